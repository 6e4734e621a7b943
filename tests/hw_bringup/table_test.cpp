// Tables and small services of the hardware layer: product look-up, handles, the
// controller table, the periodic tick, byte-pair swapping and the manage-code table.
#include <gtest/gtest.h>

#include <cstring>

#include "qm_hw_common.h"
#include "qm_kv.h"
#include "zd/corebench.h"

namespace {

using zd::test::CoreBench;
using zd::test::RunBoot;

// Reports the exit code and signal only when the boot did not end cleanly; EXPECT rather than
// ASSERT lets the caller go on.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST(HwTables, ProductLookupByFourIdsThenByVendorAndDevice) {
    struct Case {
        uint32_t vendor, device, subVendor, subDevice, row;
    };
    // The row is the expected index into the product table. 182F:0005 with the unknown sub-ids
    // 1234:5678 still gives row 1, because vendor and device alone decide once no entry matches
    // all four. 1166:0242 matches neither way and gives 5, which equals the entry count checked
    // below, so a caller must compare against the count before using the result as an index.
    const Case cases[] = {
        {0x1166, 0x0241, 0x182F, 0x0005, 0},
        {0x182F, 0x0005, 0x182F, 0x0005, 1},
        {0x182F, 0x0005, 0x1234, 0x5678, 1},  // second pass
        {0x182F, 0x000B, 0x182F, 0x000B, 2},
        {0x182F, 0x000A, 0x182F, 0x000A, 4},
        {0x1166, 0x0242, 0x182F, 0x0005, 5},
        {0xFFFF1166, 0xABCD0241, 0x182F, 0x0005, 0},  // only the low 16 bits take part
    };
    for (const Case& c : cases)
        EXPECT_EQ(QM_HW_CMN_FindProductIndex(c.vendor, c.device, c.subVendor, c.subDevice), c.row)
            << std::hex << c.vendor << ":" << c.device;
    EXPECT_EQ(QM_PD_PRODUCT_DESC_COUNT, 5);
    // A product row holds an index into the separate text table, not the name itself, so the two
    // tables have to stay in step.
    EXPECT_STREQ(QM_ProductDescText[QM_ProductDescTable[1].ProductNameIndex], "ZD76XX_N");
}

TEST(HwTables, CommonHandleRoundsUpToSixteen) {
    EXPECT_EQ(QM_HW_GetCommonHandle(reinterpret_cast<void*>(0x1000)), reinterpret_cast<void*>(0x1000));
    // Rounding goes upwards only: 0x1001 and 0x100F both become 0x1010, while the aligned 0x1000
    // stays. A buffer holding a handle therefore needs up to 15 spare bytes.
    EXPECT_EQ(QM_HW_GetCommonHandle(reinterpret_cast<void*>(0x1001)), reinterpret_cast<void*>(0x1010));
    EXPECT_EQ(QM_HW_GetCommonHandle(reinterpret_cast<void*>(0x100F)), reinterpret_cast<void*>(0x1010));
}

// The callback is a plain function pointer and cannot capture, so it shares its results with the
// test through these globals. Nothing resets them; the expected counts rely on starting from zero.
uint32_t g_periodicCalls;
uint32_t g_periodicTicks[4];
uint32_t g_tick;
uint32_t CountPeriodic(void*) {
    // Only the first four calls are recorded, which keeps a task that runs too often from writing
    // past the array; the count still rises and exposes it.
    if (g_periodicCalls < 4) g_periodicTicks[g_periodicCalls] = g_tick;
    return ++g_periodicCalls;
}

TEST(HwTables, PeriodicTaskRunsOnTheEleventhTickThenEveryTenth) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        auto* k = static_cast<QM_HW_CommonCtrlInfo*>(bench.HostAlloc(sizeof(QM_HW_CommonCtrlInfo)));
        k->RegInfo.TimerPeriod = 100000;
        k->RegInfo.PeriodicTask = CountPeriodic;
        QM_AllControllerInfo[0] = k;
        QM_CommonCtrlInfoCount = 1;
        // Ten calls of 10000 add up to the period of 100000, yet the task first runs on call 11,
        // so reaching the period exactly is not enough for the first run. After that the distance
        // is ten calls: 21, then 31.
        for (g_tick = 1; g_tick <= 31; g_tick++) QM_HW_CMN_TimerRoutine(10000);
        EXPECT_EQ(g_periodicCalls, 3u);
        EXPECT_EQ(g_periodicTicks[0], 11u);
        EXPECT_EQ(g_periodicTicks[1], 21u);
        EXPECT_EQ(g_periodicTicks[2], 31u);
    }));
}

TEST(HwTables, ControllerAndDriveLookups) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        // The 64 extra bytes keep AdapterArea + 64, the address used for the miss below, from
        // pointing beyond the allocation.
        auto* k = static_cast<QM_HW_CommonCtrlInfo*>(bench.HostAlloc(sizeof(QM_HW_CommonCtrlInfo) + 64));
        QM_AllControllerInfo[0] = k;
        QM_CommonCtrlInfoCount = 1;
        EXPECT_EQ(QM_HW_CMN_FindControllerIndex(k->AdapterArea), 0u);
        EXPECT_EQ(QM_HW_CMN_FindControllerIndex(k->AdapterArea + 64), 255u);
        // A first port without a drive and a second one with a drive: one record, handle 1.
        k->Ports[1].Present = 1;
        k->Ports[1].Port = 1;
        // The drive record refers to its port entry by pointer, and the look-up returns the
        // record's index, not the port number. Controller 0 with port 1 gives record 0; a wrong
        // port or a wrong controller gives -1, unlike the 255 of the controller look-up.
        QM_AllDriveInfo[0].ControllerIndex = 0;
        QM_AllDriveInfo[0].pPortEntry = &k->Ports[1];
        QM_CommonDriveInfoCount = 1;
        EXPECT_EQ(QM_HW_CMN_FindDriveIndex(0, 1), 0);
        EXPECT_EQ(QM_HW_CMN_FindDriveIndex(0, 0), -1);
        EXPECT_EQ(QM_HW_CMN_FindDriveIndex(1, 1), -1);
    }));
}

TEST(HwTables, MemCopySwapSwapsEveryBytePair) {
    const char raw[] = "EHLL OOWLR!D";
    char out[12];
    // The length counts bytes, not pairs: 12 leaves out the terminator of raw, so out is no C
    // string and is compared with an explicit length.
    QM_MemCopySwap(out, raw, sizeof(out));
    EXPECT_EQ(std::string(out, sizeof(out)), "HELLO WORLD!");
}

TEST(HwTables, ManageCodesMapToSetFeaturesSubcommands) {
    struct Case {
        uint32_t code, flagsIn, ata, flagsOut;
    };
    // Enabling sets the matching ON flag and disabling clears it, while the SUPPORTED flag stays.
    // Without that support the code maps to 0 and the flags are untouched. Flush needs no flag and
    // yields 0xE7, a full ATA command rather than a subcommand. Code 0x4005 yields 0 even with the
    // low 16 flags set.
    const Case cases[] = {
        {QM_MANAGE_ENABLE_WRITE_CACHE, QM_KV_IO_WCACHE_SUPPORTED, 0x02, QM_KV_IO_WCACHE_SUPPORTED | QM_KV_IO_WCACHE_ON},
        {QM_MANAGE_DISABLE_WRITE_CACHE, QM_KV_IO_WCACHE_SUPPORTED | QM_KV_IO_WCACHE_ON, 0x82, QM_KV_IO_WCACHE_SUPPORTED},
        {QM_MANAGE_ENABLE_WRITE_CACHE, 0, 0, 0},  // no write cache: nothing, no flag
        {QM_MANAGE_ENABLE_LOOK_AHEAD, QM_KV_IO_LOOKAHEAD_SUPPORTED, 0xAA,
         QM_KV_IO_LOOKAHEAD_SUPPORTED | QM_KV_IO_LOOKAHEAD_ON},
        {QM_MANAGE_DISABLE_LOOK_AHEAD, QM_KV_IO_LOOKAHEAD_SUPPORTED, 0x55, QM_KV_IO_LOOKAHEAD_SUPPORTED},
        {QM_MANAGE_ENABLE_APM, QM_KV_IO_APM_SUPPORTED, 0x05, QM_KV_IO_APM_SUPPORTED | QM_KV_IO_APM_ON},
        {QM_MANAGE_DISABLE_APM, QM_KV_IO_APM_SUPPORTED | QM_KV_IO_APM_ON, 0x85, QM_KV_IO_APM_SUPPORTED},
        {QM_MANAGE_ENABLE_AAM, QM_KV_IO_AAM_SUPPORTED, 0x42, QM_KV_IO_AAM_SUPPORTED | QM_KV_IO_AAM_ON},
        {QM_MANAGE_DISABLE_AAM, QM_KV_IO_AAM_SUPPORTED | QM_KV_IO_AAM_ON, 0xC2, QM_KV_IO_AAM_SUPPORTED},
        {QM_MANAGE_FLUSH_CACHE, 0, 0xE7, 0},
        {0x4005, 0xFFFF, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        // The function updates the flags through the pointer, so each row works on a copy.
        uint32_t flags = c.flagsIn;
        EXPECT_EQ(QM_ManageCommandToATACommand(c.code, &flags), c.ata) << std::hex << c.code;
        EXPECT_EQ(flags, c.flagsOut) << std::hex << c.code;
    }
}

}  // namespace
