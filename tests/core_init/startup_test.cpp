// The core's start-up on the platform side, through the host's messages 2, 3 and 4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_sth_print.h"
#include "qm_sth_startup.h"
#include "qm_sth_timer.h"
#include "qm_usermsg.h"
#include "zd/corebench.h"
#include "zd/corebench_startup.h"

namespace {

using zd::test::CoreBench;
using zd::test::HostController;
using zd::test::MakeHostController;
using zd::test::RunBoot;
using zd::test::StartCore;
using zd::test::StartupOptions;
using zd::test::StartupRecord;

// Multiplies the host's limits in the recommendation cases, so a budget written 64 * MB is
// 67108864 bytes.
constexpr uint32_t MB = 1024 * 1024;

// Streams both the exit code and the signal, because a body run through RunBoot can end either way
// and the bare check of Clean() would not tell which.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// A controller the product table knows but no chip driver serves: discovery records its
// memory and leaves it unregistered, without touching any register.
HostController DriverlessController() { return MakeHostController(0x182F, 0x0009, 0x182F, 0x0009); }

// The controller bytes the layer's registration asks for, from its own report.
uint32_t ExpectedControllerMemory() {
    // The report fills three values in one call; the first is fetched because the call needs a
    // place for it, and plays no part in the sum.
    uint32_t ioc = 0, mappable = 0, structure = 0;
    QM_HW_CMN_GetRegistrationInfo(&ioc, &mappable, &structure);
    // Adding 8208 and rounding down to a 4096-byte page leaves at least 4113 bytes beyond the
    // mappable size. For 0x10000 mappable bytes the sum is 0x12010, which rounds down to 0x12000.
    // The structure size is added after the rounding, so the total itself need not be a whole
    // number of pages.
    return ((mappable + 8208) & ~4095u) + structure;
}

// Returns the offset of the first match in the printed text, or std::string::npos when it is
// absent. As npos is the largest size_t, a caller must rule it out before comparing two offsets,
// or a missing line would count as a late one.
size_t Position(const CoreBench& bench, const std::string& needle) {
    const std::string text = bench.PrintedText();
    return text.find(needle);
}

// ---- message 2 ---------------------------------------------------------------------------

TEST(Register, AnswersControllerMemoryRequestAreaAndTimerPeriod) {
    // Words 7, 8 and 9 of the answer are checked: the controller memory, the private size of a
    // request and the timer period of 10. The controller memory is checked twice, against the
    // layer's own report and against the two globals that make it up, so neither can drift from
    // the answer.
    ExpectClean(RunBoot([](CoreBench& bench) {
        struct Case {
            uint32_t sgEntries, privateSize;
        };
        // The cases sit on both sides of the steps in the private size: 16 entries give 472 bytes,
        // 17 and 33 give 692, and 34 gives 912, so a step adds 220 bytes. Zero entries get the
        // same 472 bytes as 16, not less.
        for (Case c : {Case{33, 692}, Case{16, 472}, Case{17, 692}, Case{34, 912}, Case{0, 472}}) {
            StartupOptions options;
            options.maxSgEntries = c.sgEntries;
            const uint32_t* answer = zd::test::SendRegister(bench, options);
            EXPECT_EQ(answer[8], c.privateSize) << c.sgEntries;
            EXPECT_EQ(answer[9], 10u);
            EXPECT_EQ(answer[7], ExpectedControllerMemory());
            EXPECT_EQ(answer[7], QM_HW_OS_ControllerMemorySize + QM_HW_OS_MaxCPUMemory);
            EXPECT_EQ(QM_HW_OS_ControllerMemorySize % 4096, 0u);
        }
    }));
}

// The region count is set to 3 before the message so that the final check for 0 proves
// registration resets it, rather than finding a count that was 0 all along.
TEST(Register, KeepsTheHostsLimitsSeedAndTunables) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        QM_ControllerRegionCount = 3;
        StartupOptions options;
        options.printLevel = 7;
        options.maxTotalMemory = 0x11111111;
        options.maxCacheMemory = 0x2222222;
        options.maxVirtualMemory = 0x333333;
        options.randomSeed = 0xBEEF;
        // The shift makes the low 11 bits the part of a megabyte: 2048 sectors of 512 bytes are 1
        // MB. Setting them all to 1 shows that the conversion rounds down, since rounding up would
        // store 0x12345678A.
        options.maxArraySectors = 0x123456789ull << 11 | 0x7FF;
        // Bits 0, 2 and 31 are set, yet the loop below expects all 32 values to be stored.
        // Registration keeps the values whatever the mask says; slot 0 of the stored array is the
        // mask and value i sits in slot 1 + i.
        options.tuneMask = 0x80000005;
        for (uint32_t i = 0; i < 32; i++) options.tuneValues[i] = 500 + i;
        zd::test::SendRegister(bench, options);
        EXPECT_EQ(QM_STH_MaxPrintSeverity, 7u);
        EXPECT_EQ(QM_STH_MaxTotalMemory, 0x11111111u);
        EXPECT_EQ(QM_STH_MaxCacheMemory, 0x2222222u);
        EXPECT_EQ(QM_STH_MaxVirtualMemory, 0x333333u);
        EXPECT_EQ(QM_STH_Random_Seed, 0xBEEFu);
        EXPECT_EQ(QM_STH_Maximum_Array_Size_in_Megabytes, 0x123456789ull);
        EXPECT_EQ(QM_STH_Tune_Parameters[0], 0x80000005u);
        for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(QM_STH_Tune_Parameters[1 + i], 500 + i);
        EXPECT_EQ(QM_ControllerRegionCount, 0u);
    }));
}

// ---- sizes -----------------------------------------------------------------------------------

TEST(Sizes, OneAdapterWithSixtyFourKilobytesMappable) {
    // One planned adapter gives the core 4198400 + 0x800000 = 12587008 bytes, and the common part
    // half of that, 6293504. The controllers' part is the controller memory plus one page: 0x12000
    // + 4096 = 77824.
    ExpectClean(RunBoot([](CoreBench&) {
        QM_AdapterScan = 1;
        QM_HW_OS_ControllerMemorySize = (0x10000 + 8208) & ~4095u;
        ASSERT_EQ(QM_HW_OS_ControllerMemorySize, 0x12000u);
        uint32_t core = 0, common = 0, controllers = 0;
        QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
        EXPECT_EQ(core, 12587008u);
        EXPECT_EQ(common, 6293504u);
        EXPECT_EQ(controllers, 77824u);
    }));
}

// The count planned for is the larger of the scanned and the registered adapters. A scan of 1 with
// 2 registered plans for 2, and a scan of 3 with 2 registered plans for 3, so a controller that is
// already registered has its share in the sizes.
TEST(Sizes, NeverPlanFewerControllersThanAreRegistered) {
    ExpectClean(RunBoot([](CoreBench&) {
        QM_HW_OS_ControllerMemorySize = 0x64000;
        struct Case {
            uint32_t scan, registered, planned;
        };
        for (Case c : {Case{1, 0, 1}, Case{1, 2, 2}, Case{3, 2, 3}, Case{0, 1, 1}, Case{99, 0, 99}}) {
            QM_AdapterScan = c.scan;
            QM_CommonCtrlInfoCount = c.registered;
            uint32_t core = 0, common = 0, controllers = 0;
            QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
            EXPECT_EQ(core, c.planned * 4198400 + 0x800000) << c.scan << " " << c.registered;
            EXPECT_EQ(common, core / 2);
            EXPECT_EQ(controllers, c.planned * (0x64000 + 4096));
        }
        // The counts above were set by hand with no controllers behind them, so the last one is
        // taken back before the body ends.
        QM_CommonCtrlInfoCount = 0;
    }));
}

// Sizes that do not fit in 32 bits are refused whole, never wrapped.
TEST(Sizes, SizesBeyondThirtyTwoBitsAreRefused) {
    // The limit lies between 1021 and 1022 adapters: 1021 * 4198400 + 0x800000 = 4294955008 still
    // fits in 32 bits, and one more adapter passes 4294967296. With 0xFFFFFFFF adapters, 32-bit
    // arithmetic would wrap to 4190208, a believable size, which is why the status must tell the
    // two apart.
    ExpectClean(RunBoot([](CoreBench&) {
        QM_HW_OS_ControllerMemorySize = 0x64000;
        struct Case {
            uint32_t scan;
            bool fits;
        };
        for (Case c : {Case{6, true}, Case{99, true}, Case{1021, true}, Case{1022, false}, Case{1023, false},
                       Case{65535, false}, Case{0xFFFFFFFF, false}}) {
            QM_AdapterScan = c.scan;
            // Starting at 1 makes the zeros expected on refusal prove that the outputs are
            // written, not merely left alone.
            uint32_t core = 1, common = 1, controllers = 1;
            const uint32_t status = QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
            EXPECT_EQ(status, c.fits ? QM_STS_SUCCESS : QM_STS_NO_MEMORY_AVAILABLE) << c.scan;
            const uint64_t wantCore = uint64_t{c.scan} * 4198400 + 0x800000;
            if (c.fits) {
                EXPECT_EQ(core, wantCore) << c.scan;
                // The two parts are added in 64 bits so that the check itself cannot wrap.
                EXPECT_EQ(uint64_t{common} + controllers, wantCore / 2 + uint64_t{c.scan} * (0x64000 + 4096));
            } else {
                EXPECT_EQ(core, 0u) << c.scan;
                EXPECT_EQ(common, 0u);
                EXPECT_EQ(controllers, 0u);
            }
        }
    }));
}

// ---- message 3 ---------------------------------------------------------------------------

TEST(InitController, RecordsTheControllerAndBuildsItsDiscoveryRecord) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        // Stops before message 4 and sends no controller of its own, so the region count is 0 and
        // the controller sent below takes slot 0.
        const StartupRecord start = StartCore(bench, {}, [] {
            StartupOptions o;
            o.sendFinalInit = false;
            return o;
        }());
        HostController c = DriverlessController();
        auto* window = static_cast<uint8_t*>(bench.HostAlloc(4096));
        c.barAddress[5] = window;
        // Slot 1 has a port and no mapped address, so its entry in the record is the port number
        // itself, while slot 5 is mapped and gives the address of the window.
        c.ioPort[1] = 0xE000;
        c.barAddress[0] = window + 256;
        c.ioPort[0] = 0xD000;                   // a mapped register wins over its port
        // The type is read from the low bits: bit 0 marks I/O, and bit 2 marks a 64-bit register
        // for memory only. Slot 3 also has bit 2 set, so examining it on its own would flag slot
        // 4; the expected 0 there shows that the upper half is stepped over.
        zd::test::SetBarConfig(c, 2, 0x0000000C);  // 64-bit prefetchable memory: slots 2 and 3
        zd::test::SetBarConfig(c, 3, 0x00000004);  // the upper half: not examined itself
        zd::test::SetBarConfig(c, 1, 0x0000E005);  // an I/O register whose address has bit 2
        auto* memory = static_cast<uint8_t*>(zd::test::HostDmaAlloc(bench, start.controllerMemoryBytes));
        // A non-zero fill lets the checks below tell cleared bytes from untouched ones.
        std::memset(memory, 0xA5, start.controllerMemoryBytes);

        zd::test::SendInitController(bench, c, memory);

        ASSERT_EQ(QM_ControllerRegionCount, 1u);
        EXPECT_EQ(QM_pControllerRegionStart[0], memory);
        EXPECT_EQ(QM_ControllerRegionSizeInBytes[0], start.controllerMemoryBytes);
        EXPECT_EQ(QM_pControllerRegionEnd[0], memory + start.controllerMemoryBytes);
        EXPECT_EQ(QM_ControllerRegionMemoryId[0], QM_MEMID_KERNEL_VIRTUAL);
        // The controller record's bytes are cleared; the mappable memory after them is not.
        for (uint32_t i = 0; i < QM_HW_OS_MaxCPUMemory; i += 97) ASSERT_EQ(memory[i], 0) << i;
        // The first byte past the cleared part must still hold the fill. The controller's record
        // comes first in the area and the mappable memory follows it, which is also where
        // pMappableMemory has to point.
        EXPECT_EQ(memory[QM_HW_OS_MaxCPUMemory], 0xA5);

        const QM_HW_Adapter_Info& r = QM_STH_AdapterInfo;
        EXPECT_EQ(r.pCtrlInfo.raw(), QM_PtrToU32(memory));
        EXPECT_EQ(r.pMappableMemory.raw(), QM_PtrToU32(memory + QM_HW_OS_MaxCPUMemory));
        EXPECT_EQ(r.MemoryId, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(r.MemoryId2, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(r.ChipType, 14u);
        EXPECT_EQ(r.ProductIndex, 3u);
        EXPECT_NE(r.pOsAdapter.raw(), 0u);
        EXPECT_EQ(std::memcmp(r.PciHeader, c.pciConfig.data(), 64), 0);
        const uint64_t serial = r.SerialNumber;  // packed: read through a copy
        EXPECT_EQ(serial, 0u);

        EXPECT_EQ(r.pBar[0], QM_PtrToU32(window + 256));
        EXPECT_EQ(r.pBar[1], 0xE000u);
        EXPECT_EQ(r.pBar[5], QM_PtrToU32(window));
        EXPECT_EQ(r.pBar[2], 0u);
        const uint32_t flags[6] = {0, QM_HW_BAR_FLAG_IO, QM_HW_BAR_FLAG_64BIT_HALF, QM_HW_BAR_FLAG_64BIT_HALF, 0, 0};
        for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(r.BarFlags[i], flags[i]) << i;
    }));
}

// Slots 4 and 5 both have bit 2 set. Slot 5 is flagged as the upper half of slot 4, and any mark
// carried one slot further would land outside the array, which the check of Reserved4 is there to
// catch.
TEST(InitController, SixtyFourBitFlagInTheLastSlotHasNoPartner) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        StartupOptions o;
        o.sendFinalInit = false;
        const StartupRecord start = StartCore(bench, {}, o);
        HostController c = DriverlessController();
        zd::test::SetBarConfig(c, 4, 0x4);
        zd::test::SetBarConfig(c, 5, 0x4);
        zd::test::SendInitController(bench, c, zd::test::HostDmaAlloc(bench, start.controllerMemoryBytes));
        const QM_HW_Adapter_Info& r = QM_STH_AdapterInfo;
        EXPECT_EQ(r.BarFlags[4], QM_HW_BAR_FLAG_64BIT_HALF);
        EXPECT_EQ(r.BarFlags[5], QM_HW_BAR_FLAG_64BIT_HALF);
        EXPECT_EQ(r.Reserved4, 0u) << "nothing is written past the six slots";
    }));
}

// A controller that is not recognised takes no region, but the host still needs area sizes to go
// on to message 4. The scan count is 99 here, so the answer plans for 99 adapters: 99 * 4198400 +
// 0x800000 = 424030208 bytes for the core.
TEST(InitController, UnknownControllerIsSkippedButAnswered) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        StartupOptions o;
        o.sendFinalInit = false;
        const StartupRecord start = StartCore(bench, {MakeHostController(0x1166, 0x0242, 0x182F, 0x0005)}, o);
        EXPECT_EQ(QM_ControllerRegionCount, 0u);
        EXPECT_EQ(QM_AdapterScan, 99u);
        ASSERT_EQ(start.controllerAnswers.size(), 1u);
        uint32_t core = 0, common = 0, controllers = 0;
        QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
        // In the recorded answer, word 3 is the size of the cache area and word 2 that of the
        // virtual area, which holds the common part and the controllers' part together. Words 0
        // and 1 carry the recommended split.
        EXPECT_EQ(start.controllerAnswers[0][3], core);
        EXPECT_EQ(start.controllerAnswers[0][2], common + controllers);
    }));
}

TEST(InitController, ControllerWithoutConfigurationOrMemoryIsSkipped) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        StartupOptions o;
        o.sendFinalInit = false;
        const StartupRecord start = StartCore(bench, {}, o);
        const HostController c = DriverlessController();
        auto* config = static_cast<uint8_t*>(bench.HostAlloc(64));
        std::memcpy(config, c.pciConfig.data(), 64);
        struct Case {
            uint8_t* config;
            uint32_t size;
            bool memory;
        };
        // One requirement is broken at a time: no configuration pointer, a configuration of 32
        // bytes where 64 are needed, and no controller memory. The value-initialised message
        // leaves the memory pointer null in the last case.
        for (Case k : {Case{nullptr, 64, true}, Case{config, 32, true}, Case{config, 64, false}}) {
            zd_init_controller_s init{};
            init.pci_config = k.config;
            init.pci_config_size = k.size;
            if (k.memory) init.controller_memory = zd::test::HostDmaAlloc(bench, start.controllerMemoryBytes);
            init.memory_id = QM_MEMID_KERNEL_VIRTUAL;
            const uint32_t* answer = bench.InitController(init);
            EXPECT_EQ(QM_ControllerRegionCount, 0u) << k.size;
            EXPECT_NE(answer[24], 0u) << "the sizes are answered all the same";
        }
    }));
}

TEST(InitController, RecommendationFollowsTheHostsLimits) {
    struct Case {
        uint32_t total, cache, virt;
    };
    // The cases cover no limits at all, a total above the cache limit, a total below it, and a
    // total of only 100 KB. In the third the data budget is bounded by the total, not by the cache
    // limit of 256 MB.
    for (Case c : {Case{0, 0, 0}, Case{256 * MB, 128 * MB, 64 * MB}, Case{64 * MB, 256 * MB, 32 * MB},
                   Case{100 * 1024, 64 * MB, 64 * MB}}) {
        ExpectClean(RunBoot([c](CoreBench& bench) {
            QM_AdapterScan = 1;
            StartupOptions o;
            o.sendFinalInit = false;
            o.maxTotalMemory = c.total;
            o.maxCacheMemory = c.cache;
            o.maxVirtualMemory = c.virt;
            const StartupRecord start = StartCore(bench, {DriverlessController()}, o);
            uint32_t core = 0, common = 0, controllers = 0;
            QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
            // The budgets less what the controllers take; a budget that does not cover them
            // leaves nothing.
            auto less = [&](uint32_t v) { return v > controllers ? v - controllers : 0; };
            // The controllers' share comes off the total and the virtual limit but not off the
            // cache limit, as controllers live in the virtual area. The result stops at 0 because
            // an unsigned subtraction would otherwise wrap to a huge budget.
            const uint32_t total = less(c.total), cpu = less(c.virt);
            const uint32_t data = total < c.cache ? total : c.cache;
            uint32_t recCpu = 0, recData = 0;
            // The expected split comes from the same recommendation function, so this checks the
            // budgets handed to it and not its arithmetic. Printing goes to QM_PrintNothing, so
            // the line looked for below has to come from the message. The private size has a floor
            // of 96 bytes.
            QM_RecommendCoreMemorySizes(total, cpu, data, QM_HW_OS_IocAllocSize > 96 ? QM_HW_OS_IocAllocSize : 96,
                                        QM_PrintNothing, &recCpu, &recData);
            const auto& a = start.controllerAnswers.at(0);
            EXPECT_EQ(a[1], recData) << c.total;
            // The virtual figure gets the controllers' part added back, since the host must
            // provide that memory as well. The saved split limits hold the core's share alone,
            // without it.
            EXPECT_EQ(a[0], controllers + recCpu) << c.total;
            EXPECT_EQ(QM_STH_MaxSplitCacheMemory, recData);
            EXPECT_EQ(QM_STH_MaxSplitVirtualMemory, recCpu);
            if (c.total == 0 || c.total <= controllers) {
                // A zero total makes the recommendation return zeros without printing, so the
                // printed line is expected only when the total exceeds the controllers' part.
                EXPECT_EQ(a[1], 0u);
            }
            if (c.total != 0 && c.total > controllers) {
                EXPECT_TRUE(bench.Printed("RECOMMENDED memory split - Max Total:")) << bench.PrintedText();
            }
        }));
    }
}

// ---- message 4 ---------------------------------------------------------------------------

StartupOptions OneAdapter() {
    // The mask has one bit per tunable, and a value counts by its index, so mask and values must
    // be set together. The number of adapters is not part of these options; the tests set
    // QM_AdapterScan themselves before StartCore.
    StartupOptions o;
    o.tuneMask = (1u << QM_TUNE_DoSorted) | (1u << QM_TUNE_SmartPollInterval);
    o.tuneValues[QM_TUNE_DoSorted] = 1;
    o.tuneValues[QM_TUNE_SmartPollInterval] = 45;
    o.randomSeed = 0x5EED;
    return o;
}

TEST(FinalInit, StartsTheCoreAndReportsTheEndOfStartUp) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        QM_AdapterScan = 1;  // as the first controller's BIOS would report
        QM_HW_OS_ProductIndex = 1;
        uint32_t doneAfterPrints = 0;
        // The hook is installed before StartCore because the message arrives during it. It counts
        // the message only if the final print is already there, so a count of 1 proves the order
        // and not just that both happened.
        bench.OnReceive([&](uint32_t* block) {
            if (block[0] == ZD_MSG_INIT_DONE && bench.Printed("Final init completed!! status 0 [SUCCESS]\n"))
                doneAfterPrints++;
        });
        const StartupRecord start = StartCore(bench, {DriverlessController()}, OneAdapter());

        EXPECT_EQ(bench.InitDoneCount(), 1u);
        EXPECT_EQ(doneAfterPrints, 1u) << "1003 follows the final print";
        EXPECT_EQ(QM_STH_InitComplete, 1u);
        const size_t step1 = Position(bench, "STEP 1: After QM_STH_DeviceIOInitialize\n");
        const size_t step2 = Position(bench, "STEP 2: After QM_STH_MidInitialize\n");
        const size_t step3 = Position(bench, "STEP 3: After QM_Initialize ");
        // The three positions must be known to exist before they are compared: with step 2
        // missing, its npos would still pass as later than step 1.
        ASSERT_NE(step1, std::string::npos) << bench.PrintedText();
        ASSERT_NE(step2, std::string::npos);
        ASSERT_NE(step3, std::string::npos);
        EXPECT_LT(step1, step2);
        EXPECT_LT(step2, step3);
        EXPECT_FALSE(bench.Printed("ERROR"));

        // Regions carved from the areas.
        uint32_t core = 0, common = 0, controllers = 0;
        QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
        // Message 4 carries the virtual area in word 1 and the cache area in word 2. The names
        // cross here: the size called common makes the CPU region at the start of the virtual
        // area, and the size called controllers makes the common region behind it. The cache area
        // becomes the data region whole.
        const uint32_t virtualArea = start.finalInitBlock[1], cacheArea = start.finalInitBlock[2];
        EXPECT_EQ(start.virtualAreaBytes, common + controllers);
        EXPECT_EQ(start.cacheAreaBytes, core);
        EXPECT_EQ(QM_STH_CpuRegion.pStart.raw(), virtualArea);
        EXPECT_EQ(QM_STH_CpuRegion.SizeInBytes, common);
        EXPECT_EQ(QM_STH_CommonRegion.pStart.raw(), virtualArea + common);
        EXPECT_EQ(QM_STH_CommonRegion.SizeInBytes, controllers);
        EXPECT_EQ(QM_STH_CommonRegion.pEnd.raw(), virtualArea + common + controllers);
        EXPECT_EQ(QM_PtrToU32(QM_HW_OS_ControllerMemoryStart), virtualArea + common);
        EXPECT_EQ(QM_HW_OS_ControllerMemoryId, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(QM_STH_DataRegion.pStart.raw(), cacheArea);
        EXPECT_EQ(QM_STH_DataRegion.SizeInBytes, core);
        EXPECT_EQ(QM_STH_Timer_Interval, 10u);
        // The address of a local variable must fall inside the stack region, which checks the
        // region against the stack really in use without knowing its address beforehand.
        uint32_t onStack = 0;
        const uint32_t sp = QM_PtrToU32(&onStack);
        EXPECT_EQ(QM_STH_StackRegion.MemoryId, QM_MEMID_CORE_STACK);
        EXPECT_LT(QM_STH_StackRegion.pStart.raw(), sp);
        EXPECT_GT(QM_STH_StackRegion.pEnd.raw(), sp);
        EXPECT_EQ(QM_STH_StackRegion.SizeInBytes, 512u * 1024);
        EXPECT_EQ(QM_STH_GlobalRegion.MemoryId, QM_MEMID_CORE_GLOBAL);
        EXPECT_LT(QM_STH_GlobalRegion.pStart.raw(), QM_PtrToU32(&QM_STH_InitComplete));
        EXPECT_EQ(QM_STH_ConstantRegion.MemoryId, QM_MEMID_CORE_CONSTANT);
        EXPECT_EQ(QM_STH_ConstantRegion.SizeInBytes, 1024u * 1024);

        // The core's structure as the platform filled it.
        const QM_Init& init = QM_InitStructure;
        EXPECT_EQ(QM_pInitStruct, &QM_InitStructure);
        EXPECT_EQ(init.CoreState, QM_CORE_STATE_RUNNING);
        EXPECT_EQ(init.LowerDriverCount, 1u);
        EXPECT_EQ(init.pLowerStartIo[0], QM_HW_CMN_DeviceIO);
        // With one lower driver, the next entry of the list must be empty.
        EXPECT_EQ(init.pLowerStartIo[1].raw(), 0u);
        EXPECT_EQ(init.IocPrivateSize, QM_HW_OS_IocAllocSize > 96 ? QM_HW_OS_IocAllocSize : 96);
        EXPECT_EQ(init.CpuMemory.pStart.raw(), virtualArea);
        EXPECT_EQ(init.CpuMemory.SizeInBytes, common);
        EXPECT_EQ(init.DataMemory.SizeInBytes, core);
        EXPECT_EQ(init.DataMemoryIsNV, 0u);
        EXPECT_EQ(init.FlashMemory.SizeInBytes, 0u);
        EXPECT_EQ(init.StaticMemory.SizeInBytes, 0u);
        EXPECT_EQ(init.StackMemoryId, QM_MEMID_CORE_STACK);
        EXPECT_EQ(init.GlobalMemoryId, QM_MEMID_CORE_GLOBAL);
        EXPECT_EQ(init.ConstantMemoryId, QM_MEMID_CORE_CONSTANT);
        EXPECT_EQ(init.pMidMemMoveList, QM_STH_MemMoveList);
        EXPECT_EQ(init.pMidMemXorList, QM_STH_MemXorList);
        EXPECT_EQ(init.pMidMemCompareList, QM_STH_MemCompareList);
        EXPECT_EQ(init.pMidMemCopy, QM_STH_CoreGenMidMemCopy);
        EXPECT_EQ(init.pMidMemClear, QM_STH_CoreGenMidMemClear);
        EXPECT_EQ(init.pMidDelay, QM_STH_MidDelay);
        EXPECT_EQ(init.pMidBattery, QM_STH_MidBattery);
        EXPECT_EQ(init.pMidAlarm, QM_STH_MidAlarm);
        EXPECT_EQ(init.pPrintf, QM_STH_Printf);
        EXPECT_EQ(init.pUserMessage, QM_STH_UserMessage);
        EXPECT_STREQ(init.ProductName, "ZD76XX") << "the name of row 1 is cut at its underscore";
        EXPECT_EQ(init.RandomSeed, 0x5EEDu);
        EXPECT_EQ(init.BootConfigChangeSeverityLimit, 5u);
        EXPECT_EQ(init.TuneMask, OneAdapter().tuneMask);
        EXPECT_EQ(init.TuneValues[QM_TUNE_SmartPollInterval], 45u);
        EXPECT_EQ(QM_SmartPollInterval, 45u);
        EXPECT_EQ(QM_DoSorted, 1u);
        EXPECT_EQ(init.UseExternalMode, 0u);
        EXPECT_EQ(init.UseInternalMode, 1u);
        EXPECT_EQ(QM_IosPerUnitLimit, 500000u);
        // No controller was registered, so there is no master serial number.
        const uint64_t master = init.MasterSerialNumber;
        EXPECT_EQ(master, 0u);
        EXPECT_EQ(init.LogicalDeviceSupport, 0u);
    }));
}

// Start-up runs once. The second message must be turned down before any region is set, because the
// running core already uses the memory laid out by the first.
TEST(FinalInit, SecondFinalMessageIsRefused) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        QM_AdapterScan = 1;
        const StartupRecord start = StartCore(bench, {DriverlessController()}, OneAdapter());
        ASSERT_EQ(bench.InitDoneCount(), 1u);
        const uint32_t commonStart = QM_PtrToU32(QM_HW_OS_ControllerMemoryStart);
        const uint32_t cpuStart = QM_STH_CpuRegion.pStart.raw();
        // Without this, the STEP 1 line of the first start would still be found and the check for
        // its absence would fail.
        bench.ClearPrints();

        bench.FinalInit(start.virtualAreaBytes, start.cacheAreaBytes, 10);
        EXPECT_TRUE(bench.Printed("ERROR: Could not initialize driver!\n")) << bench.PrintedText();
        EXPECT_FALSE(bench.Printed("STEP 1"));
        EXPECT_EQ(bench.InitDoneCount(), 1u) << "no second 1003";
        EXPECT_EQ(QM_InitStructure.CoreState, QM_CORE_STATE_RUNNING);
        EXPECT_EQ(QM_PtrToU32(QM_HW_OS_ControllerMemoryStart), commonStart) << "the running layout is kept";
        EXPECT_EQ(QM_STH_CpuRegion.pStart.raw(), cpuStart);
    }));
}

TEST(FinalInit, FailedCoreStartStillReportsTheEnd) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        QM_AdapterScan = 1;
        StartupOptions o;
        o.sendFinalInit = false;
        StartCore(bench, {DriverlessController()}, o);
        uint32_t core = 0, common = 0, controllers = 0;
        QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
        // A virtual area that leaves the core 512 KB of CPU memory: no heap.
        bench.FinalInit(controllers + 512 * 1024, core, 10);
        // The heap comes from CPU memory and needs 1 MB while the memory adds up to less than 40
        // MB, so 512 KB cannot hold it. The host is still told that start-up ended, so the end
        // message alone does not mean success; the printed status does.
        EXPECT_TRUE(bench.Printed("Final init completed!! status 5 [NO_MALLOC_POOL_MEMEORY]\n")) << bench.PrintedText();
        EXPECT_EQ(bench.InitDoneCount(), 1u);
        EXPECT_EQ(QM_STH_InitComplete, 1u);
        EXPECT_EQ(QM_STH_CpuRegion.SizeInBytes, 512u * 1024);
    }));
}

TEST(FinalInit, AreaSmallerThanTheControllersPartGivesTheCoreNoCpuMemory) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        QM_AdapterScan = 1;
        StartupOptions o;
        o.sendFinalInit = false;
        StartCore(bench, {DriverlessController()}, o);
        uint32_t core = 0, common = 0, controllers = 0;
        QM_STH_GetSizesForCoreAndCommon(&core, &common, &controllers);
        // When the area is too short, the controllers' part is served first: it takes the whole
        // half-size area, and the CPU region gets 0 bytes instead of a wrapped difference.
        bench.FinalInit(controllers / 2, core, 10);
        EXPECT_EQ(QM_STH_CpuRegion.SizeInBytes, 0u);
        EXPECT_EQ(QM_STH_CommonRegion.SizeInBytes, controllers / 2);
        EXPECT_TRUE(bench.Printed("Final init completed!! status 5 [NO_MALLOC_POOL_MEMEORY]\n")) << bench.PrintedText();
        EXPECT_EQ(bench.InitDoneCount(), 1u);
    }));
}

TEST(FinalInit, SizesThatCannotBeMadeLeaveNoRegions) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        StartupOptions o;
        o.sendFinalInit = false;
        StartCore(bench, {DriverlessController()}, o);
        // Changed only after message 3 has been answered, so it is the size calculation in message
        // 4 that fails. For 65535 adapters the sizes pass 32 bits, and both regions carved from
        // the virtual area stay empty although the areas themselves are ample.
        QM_AdapterScan = 65535;
        bench.FinalInit(64u << 20, 16u << 20, 10);
        EXPECT_EQ(QM_STH_CpuRegion.SizeInBytes, 0u);
        EXPECT_EQ(QM_STH_CommonRegion.SizeInBytes, 0u);
        EXPECT_FALSE(bench.Printed("Final init completed!! status 0")) << bench.PrintedText();
        EXPECT_EQ(bench.InitDoneCount(), 1u) << "start-up still ends";
    }));
}

TEST(FinalInit, TunablesPassOnlyWithAMaskAndExternalModeFollowsTheHost) {
    struct Case {
        uint32_t mask;
        uint32_t external;
    };
    // A mask of 0 must leave the core's values at 0 even though the host sent 7000 and up. Any
    // non-zero mask passes all 32 values, not just those whose bits are set: 0x3 names two
    // tunables, and value 31 still arrives as 7031.
    for (Case c : {Case{0, 0}, Case{0x3, 1}}) {
        ExpectClean(RunBoot([c](CoreBench& bench) {
            QM_AdapterScan = 1;
            StartupOptions o;
            o.tuneMask = c.mask;
            for (uint32_t i = 0; i < 32; i++) o.tuneValues[i] = 7000 + i;
            o.sendFinalInit = false;
            const StartupRecord start = StartCore(bench, {DriverlessController()}, o);
            // The external mode has to reach the platform before message 4, which copies it into
            // the core's structure. The internal flag is its complement, so exactly one of the two
            // is set.
            bench.Send(ZD_MSG_CHANGE_NAME, {{1, 0}, {2, c.external}});
            bench.FinalInit(start.controllerAnswers[0][2], start.controllerAnswers[0][3], 10);
            const QM_Init& init = QM_InitStructure;
            EXPECT_EQ(init.TuneMask, c.mask);
            for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(init.TuneValues[i], c.mask ? 7000 + i : 0) << i;
            EXPECT_EQ(init.UseExternalMode, c.external);
            EXPECT_EQ(init.UseInternalMode, 1 - c.external);
        }));
    }
}

TEST(FinalInit, ProductNameOfTheMastersRow) {
    struct Case {
        uint32_t row;
        const char* name;
    };
    // Each row needs a start of its own, as a second final message within one start is refused.
    // Rows 0 and 1 share a name once it is cut.
    for (Case c : {Case{0, "ZD76XX"}, Case{1, "ZD76XX"}, Case{2, "VR6600"}, Case{3, "ZD80XX"}, Case{4, "ZD83XX"}}) {
        ExpectClean(RunBoot([c](CoreBench& bench) {
            QM_AdapterScan = 1;
            QM_HW_OS_ProductIndex = c.row;
            StartCore(bench, {DriverlessController()}, {});
            EXPECT_STREQ(QM_InitStructure.ProductName, c.name);
        }));
    }
}

// ---- services ----------------------------------------------------------------------------

TEST(Services, BatteryIsAlwaysGood) {
    // The outputs start at values that differ from the expected answers, so a pass means they were
    // written; the third keeps its 12345 to show it was not.
    uint32_t flag1 = 9, flag2 = 9, flag3 = 12345, minutes = 0, threshold = 0, vendor[20] = {};
    EXPECT_EQ(QM_STH_MidBattery(&flag1, &flag2, &flag3, &minutes, &threshold, vendor), 1u);
    EXPECT_EQ(flag1, 1u);
    EXPECT_EQ(flag2, 0u);
    EXPECT_EQ(flag3, 12345u) << "the third answer is not used";
    EXPECT_EQ(minutes, 4320u);
    EXPECT_EQ(threshold, 1440u);
    // The twenty vendor words fall by 2 from 80 down to 42.
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(vendor[i], 80 - 2 * i) << i;
}

TEST(Services, AlarmsNotifyConfigurationChangesAndReportFatalErrors) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        zd::test::SendRegister(bench, {});
        // Both flags are raised in one call to show which is handled. The event sent is 101 with
        // 0; the alarm's second argument, 2, does not appear in it.
        QM_STH_MidAlarm(QM_ALARM_CONFIG_CHANGE | QM_ALARM_FATAL, 2);
        ASSERT_EQ(bench.Events().size(), 1u);
        EXPECT_EQ(bench.Events()[0], std::make_pair(101u, 0u));
        EXPECT_TRUE(bench.Printed("QM_STH_NotifyConfig Change message sent \n"));
        EXPECT_FALSE(bench.Printed("FATAL")) << "a configuration change wins over the fatal flag";

        bench.ClearPrints();
        QM_STH_MidAlarm(QM_ALARM_FATAL, 0);
        ASSERT_EQ(bench.Prints().size(), 1u);
        EXPECT_EQ(bench.Prints()[0].text, "FATAL Error in Quillmar stack!\n");
        EXPECT_EQ(bench.Prints()[0].level, 12u);

        bench.ClearPrints();
        QM_STH_MidAlarm(QM_ALARM_NEW_MESSAGE | QM_ALARM_STATE_RUNNING, 2);
        EXPECT_TRUE(bench.Prints().empty());
        // ClearPrints empties the prints and leaves the events, so a count of 1 is still the
        // configuration change from the start: neither the fatal alarm nor this one sent an event.
        EXPECT_EQ(bench.Events().size(), 1u);
    }));
}

}  // namespace
