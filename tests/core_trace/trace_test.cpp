// The core's debug trace, the track-queue dump, the configuration tables and the small
// dumps, printed through the platform to the bench as the host formats them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_sth_print.h"
#include "qm_trace.h"
#include "zd/corebench.h"
#include "zd/corebench_startup.h"

namespace {

using zd::test::CoreBench;
using zd::test::RunBoot;

// Streams the exit code and signal into the failure text, so a boot that ended badly shows how it
// ended. As an EXPECT it lets the calling test carry on.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// A started core (one controller without a chip driver) on the bench without the machine.
template <typename Body>
void WithCore(Body body) {
    zd::test::BenchOptions o;
    o.on_machine = false;
    // The body runs inside the boot, and both it and the bench are taken by reference, which holds
    // because RunBoot hands back its result only once the boot is over.
    ExpectClean(RunBoot(
        [&](CoreBench& bench) {
            zd::test::StartDriverlessCore(bench);
            // An ASSERT returns from this lambda only: if start-up has not finished exactly once,
            // the test's body is skipped and the boot still runs to its end.
            ASSERT_EQ(bench.InitDoneCount(), 1u);
            // Start-up's own prints are dropped here, so that tests can compare the whole printed
            // output rather than search in it.
            bench.ClearPrints();
            body(bench);
        },
        o));
}

// Gives one string per print call, in order, without the level; a test that cares about levels
// reads bench.Prints() directly.
std::vector<std::string> Lines(const CoreBench& bench) {
    std::vector<std::string> out;
    for (const zd::test::BenchPrint& p : bench.Prints()) out.push_back(p.text);
    return out;
}

// Formats an address the way the dumps do, as its 32-bit form in eight digits. Most expected lines
// need upper case, but the "last Ioc" line of the track dump is lower case, hence the switch.
std::string Hex8(const void* p, bool upper = true) {
    char b[16];
    std::snprintf(b, sizeof b, upper ? "%08X" : "%08x", QM_PtrToU32(p));
    return b;
}

TEST(DebugTrace, RecordsKeepTheLatestFormatAndItsWords) {
    WithCore([](CoreBench&) {
        // Both values are set away from what is expected below, so the checks show that
        // QM_TraceInit itself clears the stop flag and sets the count. The count of 101 already
        // goes with a "\n" record in entry 0.
        QM_DebugTraceStopped = 1;
        QM_DebugTraceCount = 0;
        QM_TraceInit();
        EXPECT_EQ(QM_DebugTraceStopped, 0u);
        EXPECT_EQ(QM_DebugTraceCount, 101u);
        EXPECT_STREQ(DebugTraceArray[0].pFormat.get(), "\n");

        static const char kFirst[] = "first %d %s %Lx\n";
        static const char kSecond[] = "second %x %d\n";
        static const char kText[] = "text";
        QM_TracePrint(kFirst, 5u, kText, 0x1122334455667788ull);
        QM_TracePrint(kSecond, 0xABCu, 7u);
        EXPECT_EQ(QM_DebugTraceCount, 103u);
        EXPECT_EQ(QM_NextDebugTraceEntry, 0u);
        // The reference stays bound to entry 0, which each new record overwrites, so the later
        // checks through e see the newest record without fetching it again.
        const QM_DebugTraceEntry& e = DebugTraceArray[0];
        // Compares addresses, not text: the record holds a pointer to the format, so a format must
        // outlive its record. The static arrays ensure that here.
        EXPECT_EQ(e.pFormat.get(), kSecond) << "only the second record is kept";
        EXPECT_EQ(e.Args[0], 0xABCu);
        EXPECT_EQ(e.Args[1], 7u);
        // The first record filled four words (5, the text's address and two halves), so zeros from
        // index 2 on show that a new record also clears what the former one left.
        for (uint32_t i = 2; i < 8; i++) EXPECT_EQ(e.Args[i], 0u) << i;

        // Words are taken as the print path takes them: two for a 64-bit value, an address
        // for a text, none for "%%"; at most seven, the eighth always 0.
        QM_TracePrint(kFirst, 5u, kText, 0x1122334455667788ull);
        EXPECT_EQ(e.Args[0], 5u);
        EXPECT_EQ(e.Args[1], QM_PtrToU32(kText));
        // The low half of a 64-bit value comes first: 0x1122334455667788 gives 0x55667788 in word
        // 2 and 0x11223344 in word 3.
        EXPECT_EQ(e.Args[2], 0x55667788u);
        EXPECT_EQ(e.Args[3], 0x11223344u);
        // Nine values are passed for seven words. The "%%" after the second uses up none, so
        // Args[2] is 3, and the values 8 and 9 are dropped.
        QM_TracePrint("%d %d %% %d %d %d %d %d %d %d\n", 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u);
        for (uint32_t i = 0; i < 7; i++) EXPECT_EQ(e.Args[i], i + 1) << i;
        EXPECT_EQ(e.Args[7], 0u);
        QM_TracePrint("%d %d %d %d %d %d %Lx\n", 1u, 2u, 3u, 4u, 5u, 6u, 0xAAAABBBBCCCCDDDDull);
        EXPECT_EQ(e.Args[6], 0xCCCCDDDDu) << "a 64-bit value cut at the seventh word keeps its low half";
        EXPECT_EQ(e.Args[7], 0u);

        // Stopped, nothing is recorded.
        QM_DebugTraceStopped = 1;
        QM_TracePrint("stopped %d\n", 1u);
        // Three prints since the count was 103 make 106; the stopped one adds nothing.
        EXPECT_EQ(QM_DebugTraceCount, 106u);
        EXPECT_STRNE(e.pFormat.get(), "stopped %d\n");
    });
}

TEST(DebugTrace, PrintsTheRecordWithItsWords) {
    WithCore([](CoreBench& bench) {
        QM_DebugTraceStopped = 0;
        static const char kText[] = "disk";
        // Uses exactly the seven words a record can hold: four numbers, the text's address and two
        // halves. The halves 2 and 1 must be joined again to print 100000002. The text is read
        // through its address when the buffer is printed, so kText must still exist then.
        QM_TracePrint("QM_FailPrint() pIoc:0x%08x dev:%d blk:%d size:%d %s %Lx\n", 0xABCDu, 3u, 100u, 8u, kText,
                      0x100000002ull);
        QM_PrintTraceBuffer();
        EXPECT_EQ(Lines(bench),
                  std::vector<std::string>{"QM_FailPrint() pIoc:0x0000abcd dev:3 blk:100 size:8 disk 100000002\n"});
        bench.ClearPrints();
        DebugTraceArray[0].pFormat = nullptr;  // as a reset leaves it
        QM_PrintTraceBuffer();
        EXPECT_TRUE(bench.Prints().empty());
    });
}

TEST(TrackDump, TrackedBlocksQueuesAndCounters) {
    WithCore([](CoreBench& bench) {
        auto* core = static_cast<QM_CoreIoc*>(bench.HostAlloc(sizeof(QM_CoreIoc)));
        auto* host = static_cast<QM_Ioc*>(bench.HostAlloc(sizeof(QM_TopIoc)));
        auto* waiting = static_cast<QM_CoreIoc*>(bench.HostAlloc(sizeof(QM_CoreIoc)));
        // The type decides the label: this block prints as pCIoc, while the host block, given no
        // type here, prints as pIoc.
        core->IocType = QM_CORE_IOC_TYPE;
        core->LogicalSector = 0x1234;
        // A decoy: the dump must show LogicalSector (0x1234) for a core block, and SectorStart
        // (0x99) for the host block.
        core->SectorStart = 0x9999;
        core->SectorCount = 64;
        // Out of range on purpose, so the dump has to print "NOT VALID" instead of looking up a
        // name for it.
        core->TrackType = 7;
        host->SectorStart = 0x99;
        host->SectorCount = 8;
        host->TrackType = QM_TRACK_EXTERNAL;
        // The dump starts at QM_TrackQueueHead and follows the down links, so core is entry 000
        // and host entry 001, the last one.
        core->pTrackDownLink = host;
        host->pTrackUpLink = core;
        QM_TrackQueueHead = core;
        waiting->TrackType = QM_TRACK_CHILD;
        pDataMemoryWaitingQueueHead = waiting;
        QM_FreeCacheTagCount = 12;
        QM_DirtyLru.Entries = 3;
        QM_ActiveRaid5Flushes = 2;

        QM_DumpTrackQueue();
        // Both heads are unhooked before the checks, so no core code that runs later in the boot
        // finds these made-up blocks in its queues.
        pDataMemoryWaitingQueueHead = nullptr;
        QM_TrackQueueHead = nullptr;

        // The whole output is compared, so the order of the sections counts, and a queue with
        // nothing in it still prints its heading.
        const std::vector<std::string> expected = {
            "Dump of Tracked IOC's\n",
            "[000] pCIoc:0x" + Hex8(core) + " NOT VALID       blk:0x00001234 size:64 child:0x00000000 unknown Saved: unknown\n",
            "[001]  pIoc:0x" + Hex8(host) + " EXTERNAL        blk:0x00000099 size:8 child:0x00000000 unknown Saved: unknown\n",
            "QM_DumpTrackQueue: last Ioc 0x" + Hex8(host, false) + "\n",
            "Dumping pDataMemoryWaitingQueueHead\n",
            "[00] pCIoc:0x" + Hex8(waiting) + " CHILD           Callback: unknown\n",
            "Dumping pNewFlushResourceQueueHead\n",
            "Dumping pCallbackReadyQueueHead\n",
            "Dumping QM_pTagWaitingQueueHead\n",
            "QM_FreeCacheTagCount = 12\n",
            "QM_DirtyLru:0x" + Hex8(&QM_DirtyLru) + " Entries: 3\n",
            "QM_CleanLru:0x" + Hex8(&QM_CleanLru) + " Entries: 0\n",
            "QM_GhostLru:0x" + Hex8(&QM_GhostLru) + " Entries: 0\n",
            "Active Raid5 Flushes = 2\n",
            "Done!\n",
        };
        EXPECT_EQ(Lines(bench), expected);
        // The dump is not read-only: it writes the corrected kind back into the block. A kind in
        // range, as in the host block, stays as it was.
        EXPECT_EQ(core->TrackType, uint32_t{QM_TRACK_NOT_VALID}) << "a kind out of range is stored as 4";
        EXPECT_EQ(host->TrackType, uint32_t{QM_TRACK_EXTERNAL});
        EXPECT_STREQ(QM_TrackTypeName(0), "UNKNOWN");
        EXPECT_STREQ(QM_TrackTypeName(3), "CHILD");
        EXPECT_STREQ(QM_TrackTypeName(0xFFFFFFFFu), "NOT VALID");
    });
}

TEST(ConfigTables, DisksAndArraysWithTheirElements) {
    WithCore([](CoreBench& bench) {
        QM_CorePhysicalDevice disks[3] = {};
        const uint32_t types[] = {QM_DEV_QUILLMAR_DISK, QM_DEV_QUILLMAR_CORE, QM_DEV_LEGACY};
        for (uint32_t i = 0; i < 3; i++) {
            disks[i].DeviceID.DeviceID = 0x1111000000000000ull + i;
            disks[i].DeviceID.DeviceHandle.Internal = static_cast<uint16_t>(i + 1);
            disks[i].DeviceID.DeviceHandle.RoutingPath = 1;
            disks[i].Capacity = 0x100000ull * (i + 1);
            disks[i].DeviceType = types[i];
        }
        QM_PrintPhysicalDeviceHeader();
        for (const QM_CorePhysicalDevice& d : disks) QM_PrintPhysicalDevice(&d);
        EXPECT_EQ(bench.PrintedText(),
                  "\nPhysical Devices:\n"
                  "Handle     Routing    Device ID          Capacity:Sectors   Type      \n" +
                      std::string(70, '-') + "\n" +
                      "1          0x1        0x1111000000000000 0x100000           Initialize\n"
                      "2          0x1        0x1111000000000001 0x200000           Core      \n"
                      "3          0x1        0x1111000000000002 0x300000           Unknown   \n");

        bench.ClearPrints();
        // The sizes asked for must cover what is written below: elements 0 to 2 of the first row,
        // parent entry 0 and spare entry 1.
        QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(1, 3, 1, 2);
        ASSERT_NE(a, nullptr);
        a->DeviceType = QM_RAID50;
        // Called after DeviceType is set; the table then shows this QM_RAID50 array as RAID5.
        a->SetBaseType();
        a->ID.DeviceID = 0xAB00000000000001ull;
        a->ID.DeviceHandle.Internal = 2;
        a->Devices = 3;
        a->Capacity = 0x400000;
        a->State = QM_LOGICAL_STATE_CRITICAL;
        for (uint32_t e = 0; e < 3; e++) {
            QM_CoreLogicalElement* el = a->Element(0, e);
            el->ID.DeviceHandle.Internal = static_cast<uint16_t>(e + 1);
            el->ID.DeviceHandle.RoutingPath = 1;
            el->UserDataSpace.SectorOffset = 0xA000 + e;
            el->UserDataSpace.Size = 0x200000;
        }
        // Each flag adds its own word to the element's line, here "Failed" and "Updated"; the
        // memory-only flag on the next element prints "Failed - (not permanent)" instead.
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
        a->Element(0, 2)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;
        a->pParentIdList[0].DeviceID = 0xCC;
        a->pParentIdList[0].DeviceHandle.Internal = 9;
        // Spare entry 0 is left unset, and the expected text has a single spare line, so an unused
        // entry prints nothing.
        a->pSpareIdList[1].DeviceID = 0xDD;
        a->pSpareIdList[1].DeviceHandle.Internal = 4;
        QM_PrintLogicalDeviceHeader();
        QM_PrintLogicalDevice(a);
        EXPECT_EQ(bench.PrintedText(),
                  "\nLogical Devices:\n"
                  "Handle     Type    Device ID          Dev  Capacity:Sectors   1st 2nd Par State  \n" +
                      std::string(81, '-') + "\n" +
                      "2          RAID5   0xab00000000000001 3    0x400000           1   3   1   CRITICAL\n"
                      "\t1          \t0x1         0xa000             0x200000           \n"
                      "\t2          \t0x1         0xa001             0x200000            Failed  Updated \n"
                      "\t3          \t0x1         0xa002             0x200000            Failed - (not permanent) \n"
                      "        Parent: handle: 9       id: cc\n"
                      "        Spare:  handle: 4       id: dd\n");
        // The whole table walks the array slots.
        bench.ClearPrints();
        QM_CoreLogicalDeviceArray[2] = a;
        QM_PrintLogicalDeviceTable();
        // The slot is emptied before the array is freed below, so the table never points at freed
        // memory.
        QM_CoreLogicalDeviceArray[2] = nullptr;
        EXPECT_NE(bench.PrintedText().find("2          RAID5   0xab00000000000001"), std::string::npos);
        QM_InternalFree(a);
    });
}

TEST(SmallDumps, DataWordsAndAssertions) {
    WithCore([](CoreBench& bench) {
        auto* data = static_cast<uint32_t*>(bench.HostAlloc(64));
        for (uint32_t i = 0; i < 16; i++) data[i] = 0x100 + i;
        auto* block = static_cast<QM_Ioc*>(bench.HostAlloc(sizeof(QM_CoreIoc)));
        block->pAddrList = &block->AddrList;
        block->AddrList.MemoryId = QM_MEMID_KERNEL_VIRTUAL;
        block->AddrList.pAddr[0].PhysicalAddr = QM_PtrToU32(data);
        block->AddrList.pAddr[0].Size = 48;
        // Taken before the dump and compared after it, to show that printing the data leaves no
        // heap memory allocated.
        const uint32_t heap = QM_CheckAvailableMemory();
        QM_DebugPrintData(block, 64);  // never past the element's 48 bytes
        std::string expected;
        for (uint32_t i = 0; i < 12; i++) {
            char w[16];
            std::snprintf(w, sizeof w, "%-8x", 0x100 + i);
            expected += w;
            // A line holds ten words, so the 12 words of 48 bytes break after index 9 and again
            // after the last, index 11. Each word is padded to eight characters with no separator.
            if (i == 9 || i == 11) expected += "\n";
        }
        EXPECT_EQ(bench.PrintedText(), expected);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);

        bench.ClearPrints();
        QM_InternalAssertPrintBreak(77, "somefile.cpp");
        EXPECT_EQ(Lines(bench), std::vector<std::string>{"ASSERT on line 77 of file somefile.cpp, breaking...\n"})
            << "the levelled report (level 260) is above the host's level 99";
        bench.ClearPrints();
        // Raises the limit above 260, so the same assertion now gives two prints: the plain line
        // and the levelled report.
        QM_STH_MaxPrintSeverity = 999;
        QM_InternalAssertPrintBreak(77, "somefile.cpp");
        // An ASSERT, because the checks below index the second print and must not run without it.
        ASSERT_EQ(bench.Prints().size(), 2u);
        EXPECT_EQ(bench.Prints()[1].level, 260u);
        EXPECT_NE(bench.Prints()[1].text.find("qm_trace.cpp - 12754:ERROR\n"), std::string::npos);
    });
}

}  // namespace
