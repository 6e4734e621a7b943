// One boot of the emulated machine for the timed run: zdraid, the host driver linked with the
// core, is loaded as on a real machine; it finds the core's mailbox, starts it, turns
// controller interrupts into messages and registers the SCSI host whose devices the midlayer
// and sd present.
#include "zdsim_machine.h"

#include <sim/blockdev.h>
#include <sim/hw/controller.h>
#include <sim/hw/drive.h>
#include <sim/machine_control.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm_config.h"
#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_sth_startup.h"

namespace zdsim {

namespace {

// The hardware layer sets up only drives larger than this.
constexpr uint64_t kMinimumDriveSectors = 2048;

sim::hw::ControllerConfig ModelConfig(const PlannedController& c) {
    sim::hw::ControllerConfig cfg;
    cfg.chip = c.kind == ControllerKind::kVr6600 ? sim::hw::Chip::kVr6600 : sim::hw::Chip::kZa0241;
    cfg.ports = PortCount(c.kind);
    cfg.eeprom_file = c.eeprom_file;
    cfg.flash_file = c.flash_file;
    cfg.bios_master = c.bios_master;
    cfg.bios_adapter_count = c.adapter_count;
    cfg.adapter_count = c.adapter_count;
    return cfg;
}

std::string AtaText(const char* bytes, size_t n) {
    std::string s(bytes, strnlen(bytes, n));
    const size_t first = s.find_first_not_of(' ');
    const size_t last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

const char* ChipName(uint32_t chipType) {
    switch (chipType) {
        case QM_CHIP_TYPE_KV241:
            return "ZA0241";
        case QM_CHIP_TYPE_KV241_4PORT:
            return "ZA0241, 4-port";
        case QM_CHIP_TYPE_KVSB1:
            return "VR6600";
        default:
            return "no chip driver";
    }
}

const char* StateName(uint32_t state) {
    switch (state) {
        case QM_DEV_STATE_ONLINE:
            return "online";
        case QM_DEV_STATE_OFFLINE:
            return "offline";
        case QM_DEV_STATE_SMARTERR:
            return "online, SMART threshold exceeded";
        default:
            return "state unknown";
    }
}

// The controllers and drives as the core's hardware layer set them up.
void CollectHardware(RunReport* report) {
    const uint64_t master = QM_InitStructure.MasterSerialNumber;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount && c < QM_HW_MAX_CONTROLLERS; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        if (k == nullptr) continue;
        ControllerEntry e;
        e.index = c;
        const uint32_t product = k->AdapterInfo.ProductIndex;
        e.product = product < QM_PD_PRODUCT_DESC_COUNT
                        ? QM_ProductDescText[QM_ProductDescTable[product].ProductNameIndex]
                        : "unknown product";
        e.chip = ChipName(k->AdapterInfo.ChipType);
        // The ports the chip serves (its EEPROM's count), not the chip type's table entry.
        const QM_KV_AdapterHandle* adapter = QM_KV_Handle(k->AdapterArea);
        e.ports = adapter != nullptr ? adapter->PortCount : k->PortCount;
        e.serial = k->SerialNumber;
        e.master = e.serial != 0 && e.serial == master;
        e.started = k->Started != 0;
        report->controllers.push_back(e);
    }
    for (uint32_t d = 0; d < QM_CommonDriveInfoCount && d < QM_HW_MAX_DRIVES; d++) {
        const QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[d];
        const QM_HW_PortEntry* p = drive.pPortEntry;
        if (p == nullptr) continue;
        DriveEntry e;
        e.controller = drive.ControllerIndex;
        e.port = p->Port;
        e.model = AtaText(p->Model, sizeof(p->Model));
        e.serial = AtaText(p->Serial, sizeof(p->Serial));
        e.firmware = AtaText(p->Firmware, sizeof(p->Firmware));
        e.sectors = p->Capacity;
        e.device_id = p->DeviceID;
        e.state = StateName(p->DeviceState);
        report->drives.push_back(e);
    }
}

}  // namespace

Hardware PlugHardware(const MachinePlan& plan, std::vector<std::string>* notes) {
    Hardware h;
    for (const PlannedController& c : plan.controllers) {
        h.models.push_back(std::make_unique<sim::hw::Controller>(ModelConfig(c)));
        h.models.back()->Attach(c.slot, 10 + c.slot);
    }
    for (const PlannedDrive& d : plan.drives) {
        sim::hw::DriveConfig cfg;
        cfg.image = d.image;
        cfg.sectors = plan.disk_sectors;
        if (!plan.drive_latency) {
            // Commands end as soon as the controller has moved the data.
            cfg.timing.command = 0;
            cfg.timing.bytes_per_us = UINT32_MAX;
            cfg.timing.non_data = 0;
            cfg.timing.pio_sector = 0;
            cfg.timing.flush = 0;
        }
        auto drive = std::make_unique<sim::hw::Drive>(cfg);
        // The hardware layer sets up no drive of this size; say so rather than lose it quietly.
        if (drive->sectors() <= kMinimumDriveSectors) {
            const std::string note = "disk image " + d.image + " has " + std::to_string(drive->sectors()) +
                                     " sectors: too small to become a drive (more than " +
                                     std::to_string(kMinimumDriveSectors) + " are needed)";
            std::fprintf(stderr, "zdsim: %s\n", note.c_str());
            notes->push_back(note);
        }
        h.models[d.controller]->Plug(d.port, std::move(drive));
    }
    return h;
}

// The devices the midlayer registered and the disks sd made of them.
void CollectScsi(RunReport* report) {
    for (const sim::blockdev::ScsiDevice& d : sim::blockdev::ScsiDevices()) {
        ScsiDeviceEntry e;
        e.address = std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" + std::to_string(d.id) + ":" +
                    std::to_string(d.lun);
        e.type = d.type;
        e.vendor = AtaText(d.vendor.data(), d.vendor.size());
        e.model = AtaText(d.model.data(), d.model.size());
        e.rev = AtaText(d.rev.data(), d.rev.size());
        e.driver = d.driver;
        e.disk = d.disk;
        report->devices.push_back(e);
    }
    for (const sim::blockdev::Disk& d : sim::blockdev::Disks()) report->disks.push_back({d.name, d.capacity_sectors, d.scsi_device});
}

RunReport RunMachine(const MachinePlan& plan) {
    RunReport report;
    sim::MachineConfig config;
    config.seed = plan.seed;
    config.memory_bytes = plan.memory_bytes;
    config.lowmem_bytes = std::min<uint64_t>(config.lowmem_bytes, plan.memory_bytes);
    config.mode = plan.fast ? sim::TimeMode::kTest : sim::TimeMode::kInteractive;
    // The kernel log shows as it is written.
    config.echo_console = true;
    sim::Boot(config);
    Hardware hardware = PlugHardware(plan, &report.notes);

    // insmod returns once the core has started and the host's scan is done.
    const int loaded = sim::LoadModule("zdraid", plan.zdraid_params);
    report.startup_time = static_cast<uint64_t>(sim::Now());
    if (sim::Panicked())
        report.failure = "the machine stopped: " + sim::PanicMessage();
    else if (loaded != 0)
        report.failure = "loading zdraid" + (plan.zdraid_params.empty() ? "" : " (" + plan.zdraid_params + ")") +
                         " failed: " + std::strerror(-loaded);
    else if (QM_InitStructure.CoreState != QM_CORE_STATE_RUNNING)
        report.failure = "the core is not running after zdraid's start-up (state " +
                         std::to_string(QM_InitStructure.CoreState) + "; see the kernel log)";
    else if (QM_CommonCtrlInfoCount == 0)
        report.failure = "the core found no controller";
    else
        report.started = true;

    if (report.started && sim::RunFor(static_cast<sim::Nanos>(plan.seconds) * sim::kSecond) != sim::RunResult::kDone) {
        report.started = false;
        report.failure = "the machine stopped during the run" + (sim::Panicked() ? ": " + sim::PanicMessage() : "");
    }
    report.end_time = static_cast<uint64_t>(sim::Now());
    CollectHardware(&report);
    CollectScsi(&report);
    if (loaded == 0 && !sim::Panicked()) sim::UnloadModule("zdraid");
    for (const sim::LogLine& l : sim::Log()) report.log.push_back({l.level, static_cast<uint64_t>(l.time), l.text});
    hardware.models.clear();
    sim::Halt();
    return report;
}

}  // namespace zdsim
