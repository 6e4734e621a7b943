// Start-up of the core with simulated controllers on the machine's PCI bus, through the
// host's messages 2, 3 and 4, as the host driver runs it.
#include <gtest/gtest.h>

#include <sim/hw/controller.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../hw_bringup/kernel_glue.h"
#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_sth_startup.h"
#include "zd/corebench.h"
#include "zd/corebench_interrupts.h"
#include "zd/corebench_startup.h"

namespace {

using zd::test::CoreBench;
using zd::test::HostController;
using zd::test::RunBoot;
using zd::test::StartCore;
using zd::test::StartupRecord;

// Reports the boot's exit code and signal on failure and lets the test continue.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Controllers on the bus, as the host finds them: configuration header and mapped window.
struct Machine {
    // Each controller is held by pointer, so the references Add returns stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<sim::hw::Controller>> models;
    // Entry i describes models[i]; this is the list handed to StartCore, so all controllers must
    // be added before that call.
    std::vector<HostController> host;

    // Creates and attaches a controller, then records what the host would see of it. Attaching
    // comes first because MapFunction finds the function by its slot.
    sim::hw::Controller& Add(sim::hw::ControllerConfig cfg) {
        // Slots count from 1, so the first controller attaches with 1 and 11, the second with 2
        // and 12.
        const int slot = static_cast<int>(models.size()) + 1;
        models.push_back(std::make_unique<sim::hw::Controller>(cfg));
        models.back()->Attach(slot, 10 + slot);
        const hwb::PciFunction f = hwb::MapFunction(slot);
        EXPECT_TRUE(f.found) << slot;
        HostController c;
        std::memcpy(c.pciConfig.data(), f.config, sizeof(f.config));
        // The mapped window is entered as the sixth base address, index 5; the other entries keep
        // their defaults.
        c.barAddress[5] = QM_U32ToPtr(f.window);
        host.push_back(c);
        return *models.back();
    }
};

sim::hw::ControllerConfig Za0241(uint64_t serial, uint16_t biosAdapters = 1) {
    sim::hw::ControllerConfig cfg;
    cfg.chip = sim::hw::Chip::kZa0241;
    cfg.serial = serial;
    cfg.bios_adapter_count = biosAdapters;
    return cfg;
}

// No serial number is set here, so tests read the one the core registered instead of expecting a
// fixed value.
sim::hw::ControllerConfig Vr6600(uint16_t adapters) {
    sim::hw::ControllerConfig cfg;
    cfg.chip = sim::hw::Chip::kVr6600;
    cfg.ports = 4;
    cfg.adapter_count = adapters;
    return cfg;
}

// Gives the first occurrence, or npos when the text is absent. Since npos is the largest size_t,
// callers must rule it out before comparing positions.
size_t At(const CoreBench& bench, const char* text) { return bench.PrintedText().find(text); }

// Every registered controller's mappable share lies inside the common region.
void ExpectSharesInsideTheCommonRegion() {
    const uint32_t start = QM_STH_CommonRegion.pStart.raw(), end = QM_STH_CommonRegion.pEnd.raw();
    // The region's end is exclusive, so a share may finish exactly on it.
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        const QM_HW_Adapter_Info& a = QM_AllControllerInfo[c]->AdapterInfo;
        EXPECT_GE(a.pMappableMemory.raw(), start) << c;
        EXPECT_LE(a.pMappableMemory.raw() + a.MappedMemoryBytes, end) << c;
        EXPECT_EQ(a.pMappableMemory.raw() % 4096, 0u) << c;
    }
}

// Image files for the boots of one test (made in the test process).
class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/core_init.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made != nullptr) path_ = made;
    }
    ~ScratchDir() {
        // With an error code argument remove_all reports a failure there instead of throwing,
        // which a destructor must not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(MachineStartup, OneZa0241StartsTheCore) {
    // Declared outside the boot, so the directory exists until RunBoot has returned and is removed
    // only then.
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Machine m;
        sim::hw::Controller& za = m.Add(Za0241(0x0241000000000123ull));
        for (int port : {0, 2, 5}) {
            sim::hw::DriveConfig drive;
            // Each drive gets an image named after its port, so no two drives share a file.
            drive.image = dir.path() + "/" + std::to_string(port) + ".img";
            za.Plug(port, std::make_unique<sim::hw::Drive>(drive), 0);
        }
        uint32_t doneAfterFinalPrint = 0, doneAfterStep3 = 0;
        bench.OnReceive([&](uint32_t* block) {
            if (block[0] != ZD_MSG_INIT_DONE) return;
            // The test is made at the moment the message arrives, so a count rises only if the
            // text was already printed. This turns the order of print and message into a number.
            if (bench.Printed("Final init completed!! status 0 [SUCCESS]\n")) doneAfterFinalPrint++;
            if (bench.Printed("STEP 3: After QM_Initialize ")) doneAfterStep3++;
        });
        // The host takes the controller's interrupts from probe on; message 4 starts the core,
        // whose start-up then reads the drives and ends later, in an interrupt.
        zd::test::StartupOptions options;
        // Message 4 is held back so that the interrupts can be attached between registration and
        // the start of the core.
        options.sendFinalInit = false;
        StartupRecord r = StartCore(bench, m.host, options);
        zd::test::BenchInterrupts interrupts(bench);
        ASSERT_TRUE(interrupts.Attach(1));
        zd::test::SendFinalInit(bench, r, options);
        // Message 4 has returned by now: its own last print is there, while the final one still
        // waits for the drives.
        EXPECT_EQ(bench.InitDoneCount(), 0u) << "the drives are still being read";
        EXPECT_TRUE(bench.Printed("STEP 3: After QM_Initialize ")) << bench.PrintedText();
        EXPECT_FALSE(bench.Printed("Final init completed!!"));
        ASSERT_TRUE(zd::test::WaitForInitDone(bench)) << bench.PrintedText();
        for (int port : {0, 2, 5}) {
            bool metadataRead = false;
            // The comparison binds tighter than the assignment, so one matching command anywhere
            // in the port's log is enough.
            for (const sim::hw::CommandRecord& c : za.command_log(port).entries()) metadataRead |= c.lba == 20480;
            EXPECT_TRUE(metadataRead) << port;
        }

        // Registration: 0x62400 mappable bytes of the KV241 record make 0x64000, plus the
        // controller record around its 21892-byte adapter area.
        EXPECT_EQ(r.controllerMemoryBytes, 434112u);
        EXPECT_EQ(r.srbPrivateSize, 692u);
        EXPECT_EQ(r.timerIntervalMs, 10u);

        ASSERT_EQ(QM_CommonCtrlInfoCount, 1u);
        EXPECT_EQ(QM_AdapterScan, 1u);
        EXPECT_EQ(QM_ControllerRegionCount, 1u);
        // For one controller this is 4198400 + 8388608 = 12587008 bytes.
        EXPECT_EQ(r.cacheAreaBytes, 1u * 4198400 + 0x800000);
        // Half the cache area plus one controller's share with an extra page: 6293504 + 413696 =
        // 6707200 bytes.
        EXPECT_EQ(r.virtualAreaBytes, (1u * 4198400 + 0x800000) / 2 + (0x64000 + 4096));

        const size_t s1 = At(bench, "STEP 1: After QM_STH_DeviceIOInitialize\n");
        const size_t s2 = At(bench, "STEP 2: After QM_STH_MidInitialize\n");
        const size_t s3 = At(bench, "STEP 3: After QM_Initialize ");
        const size_t fin = At(bench, "Final init completed!! status 0 [SUCCESS]\n");
        // These checks are fatal because a missing text would give npos, and a comparison such as
        // s1 < s2 could then pass wrongly.
        ASSERT_NE(s1, std::string::npos) << bench.PrintedText();
        ASSERT_NE(s2, std::string::npos);
        ASSERT_NE(s3, std::string::npos);
        ASSERT_NE(fin, std::string::npos) << bench.PrintedText();
        EXPECT_LT(s1, s2);
        EXPECT_LT(s2, s3);
        EXPECT_LT(s3, fin) << "the start-up ends after message 4 has returned";
        // With one message in total, the two counts of 1 below can only refer to that same
        // message.
        EXPECT_EQ(bench.InitDoneCount(), 1u);
        EXPECT_EQ(doneAfterFinalPrint, 1u) << "1003 follows the end of the core's start-up";
        EXPECT_EQ(doneAfterStep3, 1u) << "and message 4's own end";

        const uint64_t master = QM_InitStructure.MasterSerialNumber;
        EXPECT_EQ(master, za.serial_number());
        EXPECT_STREQ(QM_InitStructure.ProductName, "ZD76XX");
        EXPECT_EQ(QM_InitStructure.LogicalDeviceSupport, 1u);
        EXPECT_EQ(QM_InitStructure.CoreState, QM_CORE_STATE_RUNNING);
        ExpectSharesInsideTheCommonRegion();

        // The host sends message 4 once; a second one is refused and not answered.
        bench.ClearPrints();
        // The sizes are the ones accepted the first time, so the refusal comes from the repetition
        // and not from a changed plan.
        bench.FinalInit(r.virtualAreaBytes, r.cacheAreaBytes, 10);
        EXPECT_TRUE(bench.Printed("ERROR: Could not initialize driver!\n")) << bench.PrintedText();
        EXPECT_EQ(bench.InitDoneCount(), 1u);
        ExpectSharesInsideTheCommonRegion();
    }));
}

TEST(MachineStartup, TwoControllersOnABiosReportingOneArePlannedForBoth) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        Machine m;
        m.Add(Za0241(0x0241000000000001ull, 1));
        m.Add(Za0241(0x0241000000000002ull, 1));
        // No drives are plugged in, and the checks expect start-up to be over when StartCore
        // returns, so nothing waits here.
        const StartupRecord r = StartCore(bench, m.host);
        ASSERT_EQ(QM_CommonCtrlInfoCount, 2u);
        ASSERT_EQ(r.controllerAnswers.size(), 2u);
        const uint32_t perController = 0x64000 + 4096;
        // Each answer covers the controllers registered so far, so the first equals the
        // single-controller figure of 6707200 bytes.
        EXPECT_EQ(r.controllerAnswers[0][2], (4198400u + 0x800000) / 2 + perController) << "one controller so far";
        EXPECT_EQ(r.controllerAnswers[1][3], 2u * 4198400 + 0x800000);
        // The second answer grows to 8392704 + 827392 = 9220096 bytes. The cache part is halved as
        // a sum, while the per-controller part counts in full for each.
        EXPECT_EQ(r.controllerAnswers[1][2], (2u * 4198400 + 0x800000) / 2 + 2 * perController);
        EXPECT_EQ(QM_STH_CommonRegion.SizeInBytes, 2 * perController) << "message 4 agrees with the last answer";
        EXPECT_TRUE(bench.Printed("Final init completed!! status 0 [SUCCESS]\n")) << bench.PrintedText();
        ExpectSharesInsideTheCommonRegion();
        // Both shares could lie inside the region and still coincide, so their starts are compared
        // as well.
        EXPECT_NE(QM_AllControllerInfo[0]->AdapterInfo.pMappableMemory.raw(),
                  QM_AllControllerInfo[1]->AdapterInfo.pMappableMemory.raw());
    }));
}

TEST(MachineStartup, Vr6600AloneRunsTheCoreAsMaster) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        Machine m;
        m.Add(Vr6600(1));
        const StartupRecord r = StartCore(bench, m.host);
        ASSERT_EQ(QM_CommonCtrlInfoCount, 1u);
        EXPECT_TRUE(bench.Printed("Final init completed!! status 0 [SUCCESS]\n")) << bench.PrintedText();
        const uint64_t master = QM_InitStructure.MasterSerialNumber;
        const uint64_t serial = QM_AllControllerInfo[0]->SerialNumber;
        // Checked separately, because two zero serials would satisfy the comparison that follows.
        EXPECT_NE(serial, 0u);
        EXPECT_EQ(master, serial) << "with no controller claiming it, the first one found is master";
        EXPECT_EQ(QM_InitStructure.LogicalDeviceSupport, 1u);
        EXPECT_STREQ(QM_InitStructure.ProductName, "VR6600");
        EXPECT_EQ(bench.InitDoneCount(), 1u);
        (void)r;
    }));
}

}  // namespace
