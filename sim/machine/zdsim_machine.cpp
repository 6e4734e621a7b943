// One boot of the emulated machine.  The core bench plays the host driver (see
// zdsim_main.cpp): it finds the core's mailbox, runs the host's start-up sequence and
// serves the core's messages, and its interrupt half turns controller interrupts into
// message 6.
#include "zdsim_machine.h"

#include <gtest/gtest.h>

#include <sim/hw/controller.h>
#include <sim/hw/drive.h>
#include <sim/machine_control.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qm_config.h"
#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_startup.h"
#include "zd/corebench.h"
#include "zd/corebench_interrupts.h"
#include "zd/corebench_startup.h"
#include "zdsim_kernel.h"

namespace zdsim {

namespace {

using zd::test::CoreBench;

constexpr uint64_t kMachineMemory = 512ull << 20;
// The host sleeps until the core reports the end of its start-up; this bounds the wait.
constexpr sim::Nanos kStartupLimit = 120 * sim::kSecond;
constexpr int kMaxPriority = 7;
// The stand-in's printk formats at most 1 KB at a time.
constexpr size_t kPrintkPiece = 512;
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

// The bench's prints reach the kernel log as the host driver hands the core's texts to
// printk: the priority (capped at 7) and "zdraid: " at the start of each line.
class HostConsole {
public:
    explicit HostConsole(const CoreBench& bench) : bench_(bench) {}

    // Everything the bench has captured since the last call.
    void Flush() {
        const std::vector<zd::test::BenchPrint>& prints = bench_.Prints();
        for (; emitted_ < prints.size(); emitted_++) Emit(prints[emitted_]);
    }

private:
    void Emit(const zd::test::BenchPrint& p) {
        const int priority = static_cast<int>(std::min<uint32_t>(p.level, kMaxPriority));
        size_t at = 0;
        while (at < p.text.size()) {
            const size_t end = p.text.find('\n', at);
            const size_t lineEnd = end == std::string::npos ? p.text.size() : end + 1;
            for (size_t piece = at; piece < lineEnd; piece += kPrintkPiece) {
                std::string text = p.text.substr(piece, std::min(kPrintkPiece, lineEnd - piece));
                if (line_start_) text = "zdraid: " + text;
                kernel::Printk(line_start_, priority, text.c_str());
                line_start_ = false;
            }
            line_start_ = end != std::string::npos;
            at = lineEnd;
        }
    }

    const CoreBench& bench_;
    size_t emitted_ = 0;
    bool line_start_ = true;
};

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

// The host's tick timer.  One message block serves every tick, as the host's timer keeps
// one: a long run must not grow the host's memory.
class HostTimer {
public:
    explicit HostTimer(CoreBench& bench) : bench_(bench), block_(bench.NewBlock(ZD_MSG_TIMER)) {}

    // One period on, then the timer message.
    void Tick() {
        bench_.AdvanceTo(bench_.Now() + Period());
        std::fill(block_, block_ + QM_MSG_WORDS, 0u);
        block_[0] = ZD_MSG_TIMER;
        bench_.Send(block_);
    }
    // Ticks for `span` of virtual time.
    void RunFor(sim::Nanos span) {
        const sim::Nanos end = bench_.Now() + span;
        while (bench_.Now() + Period() <= end) Tick();
        bench_.AdvanceTo(end);
    }

private:
    sim::Nanos Period() const { return bench_.TimerIntervalMs() * sim::kMilli; }

    CoreBench& bench_;
    uint32_t* block_;
};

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

namespace {

// The body of the boot: a kernel process context, as the host driver's module init would be.
void Boot(const MachinePlan& plan, RunReport* report) {
    zd::test::BenchOptions options;
    options.on_machine = true;
    options.seed = plan.seed;
    options.machine_memory_bytes = kMachineMemory;
    // The host driver logs a message it does not know and carries on.
    options.fail_on_unknown_message = false;
    CoreBench bench(options);
    HostConsole console(bench);
    bench.OnReceive([&](uint32_t*) { console.Flush(); });
    bench.SetHandler(ZD_MSG_PRINT, [&](uint32_t* block) {
        bench.DefaultService(block);
        console.Flush();
    });

    const Hardware hardware = PlugHardware(plan, &report->notes);

    // Probe: each function's header and register window, and its interrupt line.
    zd::test::BenchInterrupts interrupts(bench);
    std::vector<zd::test::HostController> host;
    for (const PlannedController& c : plan.controllers) {
        zd::test::HostController h;
        if (!zd::test::ProbeHostController(c.slot, &h) || !interrupts.Attach(c.slot)) {
            report->failure = "the controller in PCI slot " + std::to_string(c.slot) + " could not be set up";
            return;
        }
        host.push_back(h);
    }

    bench.Test();
    zd::test::StartupOptions startup;
    startup.randomSeed = static_cast<uint32_t>(plan.seed);
    zd::test::StartCore(bench, host, startup);
    // The host's tick timer runs from message 4 on; it sleeps until message 1003.
    const sim::Nanos deadline = bench.Now() + kStartupLimit;
    HostTimer timer(bench);
    while (bench.InitDoneCount() == 0 && bench.Now() < deadline) timer.Tick();
    report->startup_time = bench.Now();

    if (bench.InitDoneCount() == 0)
        report->failure = "no end of start-up (message 1003) within " +
                          std::to_string(kStartupLimit / sim::kSecond) + " s";
    else if (QM_InitStructure.CoreState != QM_CORE_STATE_RUNNING)
        report->failure = "the core is not running after its start-up (state " +
                          std::to_string(QM_InitStructure.CoreState) + ")";
    else if (QM_CommonCtrlInfoCount == 0)
        report->failure = "the core found no controller";
    else
        report->started = true;

    if (report->started) timer.RunFor(plan.seconds * sim::kSecond);
    console.Flush();
    report->end_time = bench.Now();
    report->interrupts = interrupts.Delivered();
    CollectHardware(report);
}

}  // namespace

RunReport RunMachine(const MachinePlan& plan) {
    RunReport report;
    sim::MachineConfig config;
    config.seed = plan.seed;
    config.memory_bytes = kMachineMemory;
    config.mode = plan.fast ? sim::TimeMode::kTest : sim::TimeMode::kInteractive;
    // The kernel log shows as it is written.
    config.echo_console = true;
    sim::Boot(config);
    // Start-up, the run, and room for the host's own waits.
    const sim::Nanos limit = kStartupLimit + plan.seconds * sim::kSecond + kStartupLimit;
    const sim::RunResult result = sim::CallInKernel([&] { Boot(plan, &report); }, limit, "insmod");
    for (const sim::LogLine& l : sim::Log()) report.log.push_back({l.level, l.time, l.text});
    if (result != sim::RunResult::kDone) {
        report.started = false;
        report.failure = std::string("the machine stopped: ") + sim::RunResultName(result);
        if (sim::Panicked()) report.failure += " (" + sim::PanicMessage() + ")";
    } else if (report.started && ::testing::Test::HasFailure()) {
        // The bench found the core breaking the host's rules (its messages say which).
        report.started = false;
        report.failure = "the core broke the host protocol";
    }
    sim::Halt();
    return report;
}

}  // namespace zdsim
