/*
 * Gives the tests polled ATA register access, a DMA command ring and a booted machine to run on.
 * Task-file commands go through Issue; NonData, PioIn and PioOut then poll the alternate status
 * and gather the end state with Result. Ring pairs each descriptor slot with its own PRD table and
 * tracks the producer index itself, so Init has to run before the first Post. The fixture boots
 * the machine before a test adds controllers, and destroys them before it halts the machine.
 */
#include "bench.h"

#include <sim/machine_control.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace hwt {

// ---- task file -------------------------------------------------------------------------

bool AtaPort::WaitStatus(uint8_t mask, uint8_t want, uint64_t limit_us, unsigned step_us) const {
    // Time is the sum of the requested delays, not a clock reading. The status is tested before
    // the limit, so a limit of 0 still samples once; with limit 25 and step 10 the samples fall at
    // 0, 10, 20 and 30.
    for (uint64_t waited = 0;; waited += step_us) {
        if ((Status() & mask) == want) return true;
        if (waited >= limit_us) return false;
        Udelay(step_us);
    }
}

bool AtaPort::HardReset(uint64_t ready_limit_us) const {
    W(port::kSControl, kSControlDetReset);
    // SATA wants the reset condition held for at least 1 ms before DET is released.
    Udelay(1500);
    W(port::kSControl, 0);
    Mdelay(1);
    bool up = false;
    // The assignment inside the condition keeps the last sample in `up`, so the loop ends either
    // on a link or after 500 tries of 1 ms.
    for (int i = 0; i < 500 && !(up = LinkUp()); ++i) Mdelay(1);
    if (!up) return false;
    // BSY clear and DRDY set must show in the same sample; a link whose drive stays busy therefore
    // returns false.
    return WaitStatus(ata::kBsy | ata::kDrdy, ata::kDrdy, ready_limit_us, 100);
}

bool AtaPort::SoftReset() const {
    W(port::kQcr, kQcrReset);
    bool done = false;
    for (int i = 0; i < 5000 && !(done = R(port::kQsr) & kQsrResetDone); ++i) Mdelay(1);
    // Without reset-done the function leaves here, before any SRST is sent and before the stop
    // command below.
    if (!done) return false;
    W(port::kDevCtl, kDevCtlNien);
    // nIEN stays set in all three device-control writes, so the drive's interrupt is off during
    // the reset and after it.
    W(port::kDevCtl, kDevCtlNien | kDevCtlSrst);
    Udelay(10);
    W(port::kDevCtl, kDevCtlNien);
    // ATA hosts wait at least 2 ms after releasing SRST before they trust the status.
    Udelay(2500);
    const bool ready = WaitStatus(ata::kBsy, 0, 1000000, 10);
    // The engine is stopped whether or not the drive came ready; a ring needs Init again before it
    // runs.
    W(port::kQcr, kQcrStop);
    return ready;
}

void AtaPort::Issue(uint8_t cmd, uint16_t features, uint16_t count, uint64_t lba, bool ext) const {
    const uint32_t b = base_;
    if (ext) {
        w_.W8(b + port::kDevice, 0x40);
        w_.W16(b + port::kFeatures, features);
        w_.W16(b + port::kCount, count);
        // Each 16-bit write carries the HOB byte on top and the current byte below. LBA
        // 0x123456789ABC goes out as low 0x56BC, mid 0x349A, high 0x1278.
        w_.W16(b + port::kLbaLow, uint16_t(((lba >> 24) & 0xFF) << 8 | (lba & 0xFF)));
        w_.W16(b + port::kLbaMid, uint16_t(((lba >> 32) & 0xFF) << 8 | ((lba >> 8) & 0xFF)));
        w_.W16(b + port::kLbaHigh, uint16_t(((lba >> 40) & 0xFF) << 8 | ((lba >> 16) & 0xFF)));
    } else {
        // LBA bits 24-27 travel in the device register and higher bits are dropped. Features and
        // count shrink to 8 bits, so a count of 256 becomes 0, which ATA reads as 256 sectors.
        w_.W8(b + port::kDevice, uint8_t(0x40 | ((lba >> 24) & 0x0F)));
        w_.W8(b + port::kFeatures, uint8_t(features));
        w_.W8(b + port::kCount, uint8_t(count));
        w_.W8(b + port::kLbaLow, uint8_t(lba));
        w_.W8(b + port::kLbaMid, uint8_t(lba >> 8));
        w_.W8(b + port::kLbaHigh, uint8_t(lba >> 16));
    }
    // The command register goes last because writing it starts the command with whatever the other
    // registers hold.
    w_.W8(b + port::kCommand, cmd);
}

TaskFileRegs AtaPort::Result() const {
    const uint32_t b = base_;
    TaskFileRegs r;
    r.error = w_.R8(b + port::kError);
    r.count = w_.R16(b + port::kCount);
    const uint64_t lo = w_.R16(b + port::kLbaLow), mid = w_.R16(b + port::kLbaMid),
                   hi = w_.R16(b + port::kLbaHigh);
    // Reverses the split done in Issue: 0x56BC, 0x349A and 0x1278 give 0x123456789ABC again. The
    // device register is not read, so bits 24-27 of a 28-bit address are not recovered from it.
    r.lba = (lo & 0xFF) | (mid & 0xFF) << 8 | (hi & 0xFF) << 16 | (lo >> 8) << 24 | (mid >> 8) << 32 |
            (hi >> 8) << 40;
    r.status = w_.R8(b + port::kStatus);
    return r;
}

TaskFileRegs AtaPort::NonData(uint8_t cmd, uint16_t features, uint16_t count, uint64_t lba, bool ext,
                              uint64_t limit_us) const {
    Issue(cmd, features, count, lba, ext);
    // A time-out is not reported separately; the caller sees it as BSY still set in the returned
    // status.
    WaitStatus(ata::kBsy, 0, limit_us, 10);
    return Result();
}

bool AtaPort::PioIn(uint8_t cmd, uint16_t features, uint16_t count, uint64_t lba, bool ext, uint8_t* buf,
                    uint32_t blocks, TaskFileRegs* end) const {
    Issue(cmd, features, count, lba, ext);
    bool ok = true;
    for (uint32_t i = 0; i < blocks && ok; ++i) {
        WaitStatus(ata::kBsy, 0, 1000000, 10);
        const uint8_t s = Status();
        // Data may move only with DRQ set and ERR clear. A wait that timed out also ends up here
        // and is judged by the same two bits.
        if ((s & (ata::kDrq | ata::kErr)) != ata::kDrq) {
            ok = false;
            break;
        }
        for (int j = 0; j < 256; ++j) {
            const uint16_t word = w_.R16(base_ + port::kData);
            buf[512 * i + 2 * j] = uint8_t(word);
            buf[512 * i + 2 * j + 1] = uint8_t(word >> 8);
        }
    }
    WaitStatus(ata::kBsy, 0, 1000000, 10);
    if (end) *end = Result();
    // DRQ still set after the last block means the drive expects a longer transfer than `blocks`,
    // which counts as failure.
    return ok && !(Status() & (ata::kErr | ata::kDrq));
}

bool AtaPort::PioOut(uint8_t cmd, uint16_t count, uint64_t lba, bool ext, const uint8_t* buf, uint32_t blocks,
                     TaskFileRegs* end) const {
    Issue(cmd, 0, count, lba, ext);
    bool ok = true;
    for (uint32_t i = 0; i < blocks && ok; ++i) {
        WaitStatus(ata::kBsy, 0, 1000000, 10);
        if ((Status() & (ata::kDrq | ata::kErr)) != ata::kDrq) {
            ok = false;
            break;
        }
        for (int j = 0; j < 256; ++j)
            w_.W16(base_ + port::kData, uint16_t(buf[512 * i + 2 * j] | buf[512 * i + 2 * j + 1] << 8));
    }
    // The drive may still be working on the last block, so an error in it shows up only after this
    // wait.
    WaitStatus(ata::kBsy, 0, 1000000, 10);
    if (end) *end = Result();
    return ok && !(Status() & (ata::kErr | ata::kDrq));
}

std::array<uint16_t, 256> AtaPort::Identify() const {
    std::array<uint8_t, 512> raw{};
    std::array<uint16_t, 256> w{};
    // A failed command yields 256 zero words rather than partial data.
    if (!PioIn(ata::kIdentify, 0, 0, 0, false, raw.data(), 1)) return w;
    for (int i = 0; i < 256; ++i) w[size_t(i)] = uint16_t(raw[size_t(2 * i)] | raw[size_t(2 * i + 1)] << 8);
    return w;
}

std::vector<uint8_t> ReadImageFile(const std::string& path, uint64_t lba, size_t bytes) {
    // The zero fill is what the caller gets for a missing file or for the part of the range past
    // its end.
    std::vector<uint8_t> v(bytes, 0);
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(lba * 512));
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(bytes));
    return v;
}

void FillPattern(uint8_t* p, size_t bytes, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16-23 are used because the low bits of such a generator repeat after short periods.
        // Equal seeds give equal bytes, whatever the length.
        p[i] = uint8_t(x >> 16);
    }
}

std::string AtaString(const std::array<uint16_t, 256>& id, int first, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        // ATA strings keep the first character in the high byte: word 0x4142 gives "AB".
        s += char(id[size_t(first + i)] >> 8);
        s += char(id[size_t(first + i)] & 0xFF);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

uint64_t Capacity48(const std::array<uint16_t, 256>& id) {
    return uint64_t(id[100]) | uint64_t(id[101]) << 16 | uint64_t(id[102]) << 32 | uint64_t(id[103]) << 48;
}

// ---- ring ------------------------------------------------------------------------------

Ring::Ring(const AtaPort& port) : port_(port) {
    ring_ = DmaAlloc(kRingSlots * kDescriptorBytes);
    // 512 bytes per slot hold 64 entries of 8 bytes, the upper limit for the pieces passed to
    // Fill.
    prds_ = DmaAlloc(kRingSlots * 512);
}

Ring::~Ring() {
    DmaFree(ring_);
    DmaFree(prds_);
}

void Ring::Init(uint32_t qmr) {
    port_.W(port::kQcr, kQcrStop);
    port_.W(port::kQsr, kQsrClearAll);
    port_.W(port::kQmr, qmr);
    port_.W(port::kQal, uint32_t(ring_.bus));
    port_.W(port::kQau, uint32_t(ring_.bus >> 32));
    // The register takes the last slot index, not the number of slots.
    port_.W(port::kQdr, kRingSlots - 1);
    port_.W(port::kQpi, 0);
    // Must match the QPI register just written, since Fill picks its slot from this copy.
    qpi_ = 0;
    port_.W(port::kQcr, kQcrRun);
}

uint8_t* Ring::Fill(uint8_t cmd, uint64_t lba, uint16_t count, bool to_host, const std::vector<Piece>& prd) {
    const uint32_t slot = qpi_;
    uint8_t* t = prd_table(slot);
    std::memset(t, 0, 512);
    for (size_t i = 0; i < prd.size(); ++i) {
        uint8_t* e = t + 8 * i;
        const uint64_t a = prd[i].bus;
        for (int k = 0; k < 4; ++k) e[k] = uint8_t(a >> (8 * k));
        e[4] = uint8_t(prd[i].bytes);
        e[5] = uint8_t(prd[i].bytes >> 8);
        // The last two bytes combine the upper address bits with the end mark, set on the final
        // piece alone. An empty `prd` leaves a zeroed table without an end mark.
        const uint16_t high = uint16_t((a >> 32) & prd::kHighMask) | (i + 1 == prd.size() ? prd::kLast : 0);
        e[6] = uint8_t(high);
        e[7] = uint8_t(high >> 8);
    }
    const bool ext = cmd == ata::kReadDmaExt || cmd == ata::kWriteDmaExt || cmd == ata::kReadFpdmaQueued ||
                     cmd == ata::kWriteFpdmaQueued;
    uint8_t* d = descriptor(slot);
    std::memset(d, 0, kDescriptorBytes);
    d[desc::kControl] = uint8_t(desc::kCtlValid | (to_host ? desc::kCtlToHost : 0));
    d[desc::kTag0] = uint8_t(slot);
    const uint64_t pb = prd_bus(slot);
    for (int k = 0; k < 4; ++k) d[desc::kPrdLow + uint32_t(k)] = uint8_t(pb >> (8 * k));
    d[desc::kPrdHigh] = uint8_t(pb >> 32);
    d[desc::kPrdHigh + 1] = uint8_t(pb >> 40);
    d[desc::kAtaCommand] = cmd;
    d[desc::kDeviceHead] = uint8_t(0x40 | ((lba >> 24) & 0x0F));
    // Extended commands take six LBA bytes, others four, the fourth then cut to bits 24-27.
    for (int k = 0; k < (ext ? 6 : 4); ++k) d[desc::kLba + uint32_t(k)] = uint8_t(lba >> (8 * k));
    if (!ext) d[desc::kLba + 3] &= 0x0F;
    d[desc::kSectorCount] = uint8_t(count);
    d[desc::kSectorCount + 1] = uint8_t(count >> 8);
    return d;
}

void Ring::Advance() {
    qpi_ = (qpi_ + 1) % kRingSlots;
    // This write hands the slot to the engine, so the descriptor must be complete. Nothing
    // compares against the consumer index: keep fewer than kRingSlots commands outstanding, as a
    // full lap returns to the same value.
    port_.W(port::kQpi, qpi_);
}

void Ring::Post(uint8_t cmd, uint64_t lba, uint16_t count, bool to_host, const std::vector<Piece>& prd) {
    Fill(cmd, lba, count, to_host, prd);
    Advance();
}

bool Ring::WaitQci(uint32_t qci, uint64_t limit_us) const {
    for (uint64_t waited = 0;; waited += 10) {
        // Tests for equality, and before the error bit, so reaching `qci` wins over an error seen
        // at the same time. After Init, the first Post is complete at index 1.
        if (port_.R(port::kQci) == qci) return true;
        if ((port_.R(port::kQsr) & kQsrError) || waited >= limit_us) return false;
        Udelay(10);
    }
}

// ---- fixture ---------------------------------------------------------------------------

void HwTest::SetUp() {
    sim::MachineConfig mc;
    mc.memory_bytes = 256ull << 20;
    mc.lowmem_bytes = 128ull << 20;
    sim::Boot(mc);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/sim_hw_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
}

void HwTest::TearDown() {
    // Controllers go while the machine they are attached to still exists.
    controllers_.clear();
    sim::Halt();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Controller& HwTest::AddController(ControllerConfig cfg, int slot, int irq) {
    controllers_.push_back(std::make_unique<Controller>(std::move(cfg)));
    controllers_.back()->Attach(slot, irq);
    // The reference survives later additions, because the vector holds pointers and growing it
    // does not move the controllers. DropControllers and TearDown end its life.
    return *controllers_.back();
}

ControllerConfig HwTest::Za(const std::string& name, int ports) const {
    ControllerConfig c;
    c.chip = Chip::kZa0241;
    c.ports = ports;
    // The paths depend only on `name`, so a second board with the same name opens the files the
    // first one left.
    c.eeprom_file = Path(name + ".eeprom");
    c.flash_file = Path(name + ".flash");
    return c;
}

ControllerConfig HwTest::Vr() const {
    ControllerConfig c;
    c.chip = Chip::kVr6600;
    return c;
}

DriveConfig HwTest::DriveCfg(const std::string& name, uint64_t sectors) const {
    DriveConfig d;
    d.image = Path(name + ".img");
    d.sectors = sectors;
    return d;
}

void HwTest::InKernel(const std::function<void()>& fn) {
    // An ASSERT that fails inside `fn` returns from the lambda alone, and one here returns from
    // InKernel alone; the test body goes on after either.
    ASSERT_EQ(sim::CallInKernel(fn), sim::RunResult::kDone);
}

void HwTest::Run(sim::Nanos d) { ASSERT_EQ(sim::RunFor(d), sim::RunResult::kDone); }

}  // namespace hwt
