/*
 * Builds a simulated PCI machine for the driver's hardware layer and works out which ATA commands
 * its drives should receive. Each controller model is attached to the bus, then found again
 * through kernel calls, and the configuration read there fills the discovery record. A chip must
 * be started before it is restarted, because the restart uses the record copy made by the first
 * start. Recorded and expected commands become the same short strings, so tests compare them as
 * plain lists.
 */
#include "rig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kernel_glue.h"
#include "qm_hw_os.h"

namespace hwb {

RigController& Rig::AddController(sim::hw::ControllerConfig cfg) {
    const int slot = static_cast<int>(controllers_.size()) + 1;
    if (cfg.chip == sim::hw::Chip::kZa0241) {
        if (cfg.eeprom_file.empty()) cfg.eeprom_file = dir_ + "/ctl" + std::to_string(slot) + ".eeprom";
        if (cfg.flash_file.empty()) cfg.flash_file = dir_ + "/ctl" + std::to_string(slot) + ".flash";
    }
    models_.push_back(std::make_unique<sim::hw::Controller>(cfg));
    sim::hw::Controller* model = models_.back().get();
    // Must come before MapFunction, which finds the controller by searching the bus for this slot.
    model->Attach(slot, 10 + slot);

    RigController c;
    c.model = model;
    c.slot = slot;
    const PciFunction f = MapFunction(slot);
    // The common and device-dependent structures take the first cpuBytes of the block; the 0x64000
    // bytes after them become pMappableMemory.
    const uint32_t cpuBytes = QM_HW_COMMON_STRUCTURE_BYTES + QM_KV_DEVICE_DEPENDENT_BYTES;
    const uint32_t memoryBytes = cpuBytes + 0x64000;
    auto* memory = static_cast<uint8_t*>(ControllerMemory(memoryBytes));
    c.info = reinterpret_cast<QM_HW_CommonCtrlInfo*>(memory);
    c.record = static_cast<QM_HW_Adapter_Info*>(bench_.HostAlloc(sizeof(QM_HW_Adapter_Info)));
    QM_HW_Adapter_Info& r = *c.record;
    r.pCtrlInfo = c.info;
    r.pMappableMemory = memory + cpuBytes;
    r.MemoryId = r.MemoryId2 = QM_MEMID_KERNEL_VIRTUAL;
    // PCI configuration words are little-endian: bytes 34 12 give 0x1234. Offsets 0, 2, 44 and 46
    // hold the vendor, device, subsystem vendor and subsystem IDs.
    const auto word = [&](int at) { return static_cast<uint32_t>(f.config[at] | f.config[at + 1] << 8); };
    r.ProductIndex = QM_HW_CMN_FindProductIndex(word(0), word(2), word(44), word(46));
    r.ChipType = r.ProductIndex < QM_PD_PRODUCT_DESC_COUNT ? QM_ProductDescTable[r.ProductIndex].ChipType : 0;
    r.pBar[5] = f.window;
    std::memcpy(r.PciHeader, f.config, sizeof(r.PciHeader));
    controllers_.push_back(c);
    return controllers_.back();
}

sim::hw::Drive* Rig::Plug(RigController& c, int port, sim::hw::DriveConfig cfg) {
    cfg.image = dir_ + "/" + std::to_string(c.slot) + "-" + std::to_string(port) + ".img";
    return c.model->Plug(port, std::make_unique<sim::hw::Drive>(cfg), 0);
}

void Rig::StartChip(RigController& c) {
    QM_HW_Adapter_Info& r = *c.record;
    c.info->Index = QM_CommonCtrlInfoCount;
    QM_AllControllerInfo[QM_CommonCtrlInfoCount++] = c.info;
    r.pAdapterArea = c.info->AdapterArea;
    QM_HW_KV_Initialize(&r);
    // Copied after the start, so that the copy holds whatever the start left in the record;
    // RestartChipAndInquire works on this copy.
    std::memcpy(&c.info->AdapterInfo, &r, sizeof(r));
}

void Rig::RestartChipAndInquire(RigController& c) {
    QM_HW_KV_Initialize(&c.info->AdapterInfo);
    // Cleared so that a port marked present afterwards was found by this inquiry.
    for (QM_HW_PortEntry& e : c.info->Ports) e.Present = 0;
    QM_HW_KV_InquireDrives(c.info->AdapterArea, c.info->Ports);
}

namespace {
std::string Hex(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof(b), "%02X", v & 0xFF);
    return b;
}
std::string SetFeatures(uint32_t sub, uint32_t count = 0) { return "EF/" + Hex(sub) + ":" + Hex(count); }
std::string Smart(uint32_t sub) { return "B0/" + Hex(sub); }
bool Bit(uint16_t w, int b) { return (w >> b) & 1; }
}  // namespace

std::vector<std::string> CommandTrace(const sim::hw::Controller& c, int port) {
    std::vector<std::string> out;
    for (const sim::hw::CommandRecord& r : c.command_log(port).entries()) {
        if (r.command == 0xEF)
            out.push_back(SetFeatures(r.features, r.count));
        else if (r.command == 0xB0)
            out.push_back(Smart(r.features));
        else
            out.push_back(Hex(r.command));
    }
    return out;
}

std::vector<std::string> ExpectedSetup(const std::array<uint16_t, 256>& id) {
    std::vector<std::string> out{"EC"};
    if (Bit(id[83], 6) || id[2] == 0x37C8 || id[2] == 0x738C) out.push_back(SetFeatures(0x07));
    out.push_back("E3");
    out.push_back("EC");
    // Word 75 holds the queue depth minus one, so only drives with 32 entries get these. 0x90
    // turns a feature off, 0x10 turns in-order delivery on: s = 0x1E with e = 0x04 gives EF/90:02,
    // then EF/10:04.
    if (Bit(id[76], 8) && (id[75] & 0xFF) == 31) {
        const uint16_t s = id[78], e = id[79];
        if (Bit(s, 2) && Bit(e, 2)) out.push_back(SetFeatures(0x90, 2));
        if (Bit(s, 4) && !Bit(e, 4)) out.push_back(SetFeatures(0x10, 4));
        if (Bit(s, 1) && Bit(e, 1)) out.push_back(SetFeatures(0x90, 1));
        if (Bit(s, 3) && Bit(e, 3)) out.push_back(SetFeatures(0x90, 3));
    }
    if (Bit(id[86], 2)) out.push_back(SetFeatures(0x81));
    if (Bit(id[53], 1) && (id[64] & 3)) out.push_back(SetFeatures(0x03, Bit(id[64], 1) ? 0x0C : 0x0B));
    if (Bit(id[53], 2)) {
        // The highest supported Ultra DMA mode wins: word 88 = 0x003F gives mode 5, sent as
        // EF/03:45.
        for (int m = 7; m >= 0; m--)
            if (Bit(id[88], m)) {
                out.push_back(SetFeatures(0x03, 0x40 + m));
                break;
            }
    }
    if (Bit(id[82], 5)) out.push_back(SetFeatures(0x02));
    if (Bit(id[85], 8)) out.push_back(SetFeatures(0xDE));
    if (Bit(id[83], 9) && Bit(id[86], 9)) {
        // The high byte is the recommended acoustic level, the low byte the current one: 0xFE80
        // sends EF/42:FE, 0x4080 sends EF/42:80 and 0xFEFE sends nothing.
        const uint32_t vendor = (id[94] >> 8) & 0xFE, current = id[94] & 0xFE;
        if (current > 127 && current == vendor) {
        } else if (!Bit(id[94], 15)) {
            out.push_back(SetFeatures(0x42, 0x80));
        } else if (current != vendor) {
            out.push_back(SetFeatures(0x42, vendor));
        }
    }
    if (Bit(id[83], 3) && Bit(id[86], 3) && id[91] < 128) out.push_back(SetFeatures(0x05, 0x80));
    // D8 enables SMART and has to precede the other subcommands, which a drive rejects while SMART
    // is off.
    if (Bit(id[82], 0))
        for (uint32_t sub : {0xD8u, 0xD0u, 0xD5u, 0xD2u, 0xD1u}) out.push_back(Smart(sub));
    out.push_back("EC");
    return out;
}

// Trims only: the byte order is left as given, and blank text gives an empty string.
std::string AtaText(const char* bytes, size_t n) {
    std::string s(bytes, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace hwb
