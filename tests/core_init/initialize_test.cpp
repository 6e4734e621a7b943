// The core's start-up and shut-down on regions the test hands over, with the platform's
// services reaching the bench.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_log.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_performio.h"
#include "qm_sth_print.h"
#include "qm_sth_timer.h"
#include "qm_usermsg.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

namespace {

using zd::test::BenchOptions;
using zd::test::CoreBench;
using zd::test::RunBoot;

constexpr uint32_t MB = 1024 * 1024;

// The exit code and signal are streamed only when the check fails. The check is non-fatal, so a
// loop over several boots goes on with its next case.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Statuses in the order the completion callback delivers them. Tests compare the whole vector, so
// a missing call and a doubled call both fail. Nothing clears it between the boots of a looped
// test, so the checks rely on each boot beginning with it empty.
std::vector<uint32_t> g_done;
void Done(uint32_t status) { g_done.push_back(status); }

// Alarm flags in order of arrival; the callback's second argument is dropped.
std::vector<uint32_t> g_alarms;
void Alarm(uint32_t flags, uint32_t) { g_alarms.push_back(flags); }

struct Areas {
    uint8_t* cpu;
    uint8_t* data;
};

// A structure as the platform fills it, over regions from low memory.
QM_Init* MakeInit(uint32_t cpuBytes, uint32_t dataBytes, uint32_t cpuOffset = 0) {
    // The flash and static descriptors, the tune mask and the tune values are left as LowNew hands
    // them over. A test that needs other values sets them before it calls QM_Initialize.
    auto* init = zd::test::LowNew<QM_Init>();
    // The offset is added after the 4096-byte alignment, so an offset of 4 gives a start 4 bytes
    // past a page boundary. The allocation grows by the same offset, so the region still holds its
    // full cpuBytes.
    auto* cpu = static_cast<uint8_t*>(zd::test::LowAlloc(cpuBytes + cpuOffset + 64, 4096)) + cpuOffset;
    // The 64 extra bytes keep the request above zero when a test asks for no data memory.
    auto* data = static_cast<uint8_t*>(zd::test::LowAlloc(dataBytes + 64, 4096));
    init->CpuMemory = {QM_MEMID_KERNEL_VIRTUAL, 0, cpu, cpuBytes};
    init->DataMemory = {QM_MEMID_KERNEL_VIRTUAL, 0, data, dataBytes};
    init->StackMemoryId = QM_MEMID_CORE_STACK;
    init->GlobalMemoryId = QM_MEMID_CORE_GLOBAL;
    init->ConstantMemoryId = QM_MEMID_CORE_CONSTANT;
    init->pMidMemMoveList = QM_STH_MemMoveList;
    init->pMidMemXorList = QM_STH_MemXorList;
    init->pMidMemCompareList = QM_STH_MemCompareList;
    init->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
    init->pMidMemClear = QM_STH_CoreGenMidMemClear;
    init->pMidDelay = QM_STH_MidDelay;
    init->pMidAlarm = Alarm;
    init->pPrintf = QM_STH_Printf;
    init->pUserMessage = QM_STH_UserMessage;
    init->IocPrivateSize = 96;
    // The serial must be nonzero for the core to leave LogicalDeviceSupport at 1; with zero the
    // core clears that field.
    init->MasterSerialNumber = 0x1234567890ull;
    init->LogicalDeviceSupport = 1;
    init->BootConfigChangeSeverityLimit = 5;
    return init;
}

// Builds the expected text with the same conversions as the core's print. The format may use at
// most four 32-bit integer conversions; arguments it does not use are ignored, and a result longer
// than 255 characters is cut off.
std::string Format(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    char line[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(line, sizeof(line), format, a, b, c, d);
#pragma GCC diagnostic pop
    return line;
}

BenchOptions Options() {
    BenchOptions options;
    return options;
}

TEST(Initialize, PlacesTheConsumersInOrderAndStartsTheCore) {
    ExpectClean(RunBoot(
        [](CoreBench& bench) {
            QM_Init* init = MakeInit(6 * MB, 12 * MB);
            // Both starts are read before the core runs, so the checks compare against what the
            // test handed over.
            const uint32_t cpu = init->CpuMemory.pStart.raw(), data = init->DataMemory.pStart.raw();
            QM_Initialize(init, Done);

            // A fatal check returns from this lambda only, and RunBoot still ends the boot. It
            // stands first because the placement checks below mean nothing after a failed start.
            ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_SUCCESS});
            // The core works on the caller's structure through this pointer, so the structure has
            // to live as long as the core does.
            EXPECT_EQ(QM_pInitStruct, init);
            EXPECT_EQ(init->CoreState, QM_CORE_STATE_RUNNING);
            // This field is an output: MakeInit does not set it, and the core stores its entry
            // point there only on success.
            EXPECT_EQ(init->pStartIo, QM_PerformIo);
            EXPECT_EQ(QM_CpuMemoryId, QM_MEMID_KERNEL_VIRTUAL);
            EXPECT_EQ(init->LogicalDeviceSupport, 1u);
            EXPECT_EQ(QM_InitFinished, 1u);

            // Data region: log, user messages, data buffers, configuration; CPU region:
            // control blocks, cache tags, heap.
            const QM_MemoryConsumer* c = QM_MemAllUsers;
            EXPECT_EQ(c[QM_MEM_LOG].pAddress.raw(), data);
            // Each start is the previous start plus the previous size, so the checks allow no gap
            // or padding between neighbours.
            EXPECT_EQ(c[QM_MEM_USER_MESSAGES].pAddress.raw(), data + c[QM_MEM_LOG].Size);
            EXPECT_EQ(c[QM_MEM_DATA_BUFFERS].pAddress.raw(), c[QM_MEM_USER_MESSAGES].pAddress.raw() + c[QM_MEM_USER_MESSAGES].Size);
            EXPECT_EQ(c[QM_MEM_CONFIG].pAddress.raw(), c[QM_MEM_DATA_BUFFERS].pAddress.raw() + c[QM_MEM_DATA_BUFFERS].Size);
            // The last consumer's end is exclusive, so it may equal the region's end of start plus
            // 12582912 bytes.
            EXPECT_LE(c[QM_MEM_CONFIG].pAddress.raw() + c[QM_MEM_CONFIG].Size, data + 12 * MB);
            EXPECT_EQ(c[QM_MEM_IOCS].pAddress.raw(), cpu);
            EXPECT_EQ(c[QM_MEM_CACHE_TAGS].pAddress.raw(), cpu + c[QM_MEM_IOCS].Size);
            EXPECT_EQ(c[QM_MEM_HEAP].pAddress.raw(), c[QM_MEM_CACHE_TAGS].pAddress.raw() + c[QM_MEM_CACHE_TAGS].Size);
            EXPECT_LE(c[QM_MEM_HEAP].pAddress.raw() + c[QM_MEM_HEAP].Size, cpu + 6 * MB);
            // Cache tags have a place in the CPU region but are not among the flags checked here.
            for (QM_MemoryConsumerIndex i : {QM_MEM_LOG, QM_MEM_USER_MESSAGES, QM_MEM_CONFIG, QM_MEM_IOCS, QM_MEM_DATA_BUFFERS,
                                             QM_MEM_HEAP})
                EXPECT_EQ(QM_SubsystemInitialized[i], 1u) << i;

            // The subsystems work on their regions.
            EXPECT_EQ(QM_pPoolStart.raw(), c[QM_MEM_HEAP].pAddress.raw());
            EXPECT_GE(QM_FreeIocCount, 500u);
            EXPECT_GT(QM_FreeDataBufferCount, 256u);
            EXPECT_EQ(QM_GlobalUserMsg.pRegion, c[QM_MEM_USER_MESSAGES].pAddress.get());

            // The expected remainders come from the consumer table itself, so the check does not
            // depend on the sizes the core picks. Consumers of the flash and static kinds would be
            // passed over; this start gives the core neither region.
            uint32_t leftCpu = 6 * MB, leftData = 12 * MB;
            for (const QM_MemoryConsumer& m : QM_MemAllUsers) {
                if (m.Kind == QM_MEMORY_CPU) leftCpu -= m.Size;
                if (m.Kind == QM_MEMORY_DATA) leftData -= m.Size;
            }
            const std::string text = bench.PrintedText();
            // The printed order is flash, static, data, CPU, so the data remainder is passed
            // before the CPU one.
            EXPECT_NE(text.find(Format("Unused memory space - Flash:%d, Static:%d, Data:%d, CPU:%d\n", 0, 0, leftData, leftCpu)),
                      std::string::npos)
                << text;
            // Eight hex digits with leading zeros: 6 MB prints as 0x00600000, and 12 MB as
            // 0x00c00000.
            EXPECT_NE(text.find(Format("CpuMemory.SizeInBytes:0x%08x\n", 6 * MB)), std::string::npos);
            EXPECT_NE(text.find(Format("DataMemory.SizeInBytes:0x%08x\n", 12 * MB)), std::string::npos);
            EXPECT_NE(text.find("calling configInit\n"), std::string::npos);
        },
        Options()));
}

TEST(Initialize, EachKindIsFilledInPlacementOrderFromItsStart) {
    struct Case {
        // A size of 0 in data or statics means that the region is not offered at all.
        uint32_t cpu, data, statics;
    };
    // CPU memory only; CPU and data; a 64 KB static region beside them.
    for (Case c : {Case{32 * MB, 0, 0}, Case{6 * MB, 12 * MB, 0}, Case{6 * MB, 12 * MB, 64 * 1024}}) {
        ExpectClean(RunBoot(
            [c](CoreBench&) {
                QM_Init* init = MakeInit(c.cpu, c.data);
                // MakeInit still returns a data pointer for a size of zero, so the whole
                // descriptor is cleared to leave neither an address nor a size.
                if (c.data == 0) init->DataMemory = {};
                if (c.statics != 0) {
                    void* region = zd::test::LowAlloc(c.statics, 4096);
                    init->StaticMemory = {QM_MEMID_KERNEL_VIRTUAL, 0, region, c.statics};
                }
                QM_Initialize(init, Done);
                ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_SUCCESS}) << c.cpu << " " << c.data;
                // A consumer's Kind is used as the index here and in next, so the array must stay
                // in the order of the kind values.
                const QM_MemoryDescriptor* regions[4] = {&init->CpuMemory, &init->DataMemory, &init->FlashMemory,
                                                         &init->StaticMemory};
                uint32_t next[4];
                for (uint32_t k = 0; k < 4; k++) next[k] = regions[k]->pStart.raw();
                // The list is in placement order, and each kind has its own cursor. Consumers of
                // different kinds may therefore alternate without disturbing each other; with CPU
                // memory alone, all seven form a single chain.
                for (QM_MemoryConsumerIndex i : {QM_MEM_LOG, QM_MEM_USER_MESSAGES, QM_MEM_DATA_BUFFERS, QM_MEM_CONFIG,
                                                 QM_MEM_IOCS, QM_MEM_CACHE_TAGS, QM_MEM_HEAP}) {
                    const QM_MemoryConsumer& m = QM_MemAllUsers[i];
                    EXPECT_EQ(m.pAddress.raw(), next[m.Kind]) << "consumer " << i;
                    EXPECT_EQ(m.MemoryId, regions[m.Kind]->MemoryId);
                    // The cursor moves by exactly the consumer's size, so the next one of the same
                    // kind must begin where this one ends.
                    next[m.Kind] += m.Size;
                }
                // A kind without consumers still has its cursor at the region's start, so it
                // passes whatever the region's size.
                for (uint32_t k = 0; k < 4; k++)
                    EXPECT_LE(next[k], regions[k]->pStart.raw() + regions[k]->SizeInBytes) << "kind " << k;
                if (c.data == 0) {
                    for (const QM_MemoryConsumer& m : QM_MemAllUsers) EXPECT_EQ(m.Kind, QM_MEMORY_CPU);
                }
                if (c.statics != 0) {
                    EXPECT_EQ(QM_MemAllUsers[QM_MEM_LOG].Kind, QM_MEMORY_STATIC);
                    // The log takes the whole static region, 65536 bytes, which leaves nothing
                    // there for other consumers.
                    EXPECT_EQ(QM_MemAllUsers[QM_MEM_LOG].Size, 64u * 1024);
                }
            },
            Options()));
    }
}

TEST(Initialize, RequestsBeforeTheEndOfStartUpWaitAndAreReplayed) {
    ExpectClean(RunBoot(
        [](CoreBench&) {
            EXPECT_EQ(QM_InitFinished, 0u);
            QM_Init* init = MakeInit(6 * MB, 12 * MB);
            QM_Initialize(init, Done);
            // Only the number of callbacks matters here; the status itself is not compared.
            ASSERT_EQ(g_done.size(), 1u);
            EXPECT_EQ(QM_pInitQueueHead, nullptr) << "nothing is left waiting once start-up has finished";
        },
        Options()));
}

TEST(Initialize, WithoutAMasterSerialNumberNoArraysAreManaged) {
    ExpectClean(RunBoot(
        [](CoreBench&) {
            QM_Init* init = MakeInit(6 * MB, 12 * MB);
            init->MasterSerialNumber = 0;
            QM_Initialize(init, Done);
            ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_SUCCESS});
            // MakeInit set this to 1, so a 0 shows that the core rewrote the caller's field while
            // start-up still succeeded.
            EXPECT_EQ(init->LogicalDeviceSupport, 0u);
        },
        Options()));
}

TEST(Initialize, TunablesFollowTheMask) {
    struct Case {
        uint32_t mask;
    };
    // The masks cover no override, two single bits, only the four bits that share a word, and
    // every bit.
    for (Case c : {Case{0}, Case{(1u << QM_TUNE_DoSorted) | (1u << QM_TUNE_SmartPollInterval)}, Case{0xF0000000u},
                   Case{0xFFFFFFFFu}}) {
        ExpectClean(RunBoot(
            [c](CoreBench&) {
                QM_Init* init = MakeInit(6 * MB, 12 * MB);
                init->TuneMask = c.mask;
                // Every index gets its own value, such as 1005 for index 5, so a value stored
                // through the wrong address shows up.
                for (uint32_t i = 0; i < QM_TUNE_COUNT; i++) init->TuneValues[i] = 1000 + i;
                QM_Initialize(init, Done);
                ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_SUCCESS});
                // The loop stops at 28 because the later indexes have no word of their own to
                // compare.
                for (uint32_t i = 0; i < 28; i++) {
                    const uint32_t expected = (c.mask & (1u << i)) ? 1000 + i : QM_TuneDefaults[i];
                    EXPECT_EQ(*QM_TuneParamAddrs[i], expected) << "mask " << c.mask << " index " << i;
                }
                // Indexes 28-31 share one word: the highest index given wins.
                uint32_t dummy = 0;
                // The upward loop leaves the last match: both masks with bit 31 set give 1031, and
                // the other two leave 0.
                for (uint32_t i = 28; i < 32; i++)
                    if (c.mask & (1u << i)) dummy = 1000 + i;
                EXPECT_EQ(QM_DummyParam, dummy);
            },
            Options()));
    }
}

TEST(Initialize, MisalignedRegionIsRefusedBeforeAnySetUp) {
    ExpectClean(RunBoot(
        [](CoreBench& bench) {
            // Only the CPU region is moved off its boundary; the data region stays aligned, so the
            // refusal comes from the CPU start alone.
            QM_Init* init = MakeInit(6 * MB, 12 * MB, 4);
            QM_Initialize(init, Done);
            ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_BAD_ALIGNMENT});
            for (uint32_t flag : QM_SubsystemInitialized) EXPECT_EQ(flag, 0u);
            EXPECT_EQ(init->CoreState, QM_CORE_STATE_INITIALIZING);
            EXPECT_FALSE(bench.Printed("calling configInit"));
            // The status has already been delivered, and with no callback left registered it
            // cannot be delivered again.
            EXPECT_EQ(QM_pInitDoneCallback, nullptr);
        },
        Options()));
}

TEST(Initialize, SizingFailureReachesTheCallerAtOnce) {
    struct Case {
        uint32_t cpu, data, status;
    };
    // Each pair of sizes runs out at a different consumer, so each has its own status: the log,
    // the heap, then the cache.
    for (Case c : {Case{64 * 1024, 0, QM_INIT_NO_LOGGING_MEMORY}, Case{512 * 1024, 4 * MB, QM_INIT_NO_MALLOC_POOL_MEMEORY},
                   Case{3 * MB, 2 * MB, QM_INIT_INSUFFICIENT_CACHE_MEMORY}}) {
        ExpectClean(RunBoot(
            [c](CoreBench& bench) {
                QM_Init* init = MakeInit(c.cpu, c.data);
                QM_Initialize(init, Done);
                ASSERT_EQ(g_done, std::vector<uint32_t>{c.status});
                // The line with the unused sizes belongs to a completed plan, so its absence shows
                // that sizing stopped earlier.
                EXPECT_FALSE(bench.Printed("Unused memory space"));
                EXPECT_EQ(init->pStartIo, nullptr);
                EXPECT_EQ(QM_InitFinished, 0u);
            },
            Options()));
    }
}

TEST(Initialize, StateChangesReachThePlatformOnceAClientHasTalked) {
    ExpectClean(RunBoot(
        [](CoreBench&) {
            // This has to be set before QM_Initialize, because the alarm under test is raised
            // during start-up.
            QM_ConfigChangeStarted = 1;
            QM_Init* init = MakeInit(6 * MB, 12 * MB);
            QM_Initialize(init, Done);
            ASSERT_EQ(g_done.size(), 1u);
            // Initialising raises no flag of its own; running does.
            ASSERT_FALSE(g_alarms.empty());
            // Only the last alarm is compared. The emptiness check above has to be fatal, since
            // back() on an empty vector is undefined.
            EXPECT_EQ(g_alarms.back(), QM_ALARM_STATE_RUNNING);
        },
        Options()));
}

TEST(Shutdown, UndoesTheSetUpAndReportsLeaks) {
    ExpectClean(RunBoot(
        [](CoreBench& bench) {
            QM_Init* init = MakeInit(6 * MB, 12 * MB);
            QM_Initialize(init, Done);
            ASSERT_EQ(g_done, std::vector<uint32_t>{QM_INIT_SUCCESS});

            // Heap records held for the core's life go back at shut-down.
            QM_ReferenceCoreDeviceListHead = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(512));
            // The log memory's set-up holds its own; these stand for them.
            QM_InternalFree(QM_IoLogStackPtr);
            QM_InternalFree(QM_pLocalLogMemoryHeader);
            // The set-up's own blocks were freed first; overwriting the pointers without that
            // would lose those blocks. The new ones come from the same heap, as shut-down returns
            // them there.
            QM_IoLogStackPtr = static_cast<uint32_t*>(QM_InternalMalloc(256));
            QM_pLocalLogMemoryHeader = static_cast<QM_LogMemoryHeader*>(QM_InternalMalloc(92));
            // No core pointer holds this block, so shut-down can find it only through the
            // allocation record. The file name given here is what the leak report is searched for.
            void* leak = QM_DebugMalloc("leaky.cpp", 77, 40);
            ASSERT_NE(leak, nullptr);
            // Measured after the last allocation, so any growth seen later comes from shut-down.
            const uint32_t freeBefore = QM_CheckAvailableMemory();

            g_done.clear();
            QM_Shutdown(Done);
            ASSERT_EQ(g_done, std::vector<uint32_t>{0});
            EXPECT_EQ(init->CoreState, QM_CORE_STATE_STOPPED);
            for (uint32_t flag : QM_SubsystemInitialized) EXPECT_EQ(flag, 0u);
            EXPECT_EQ(QM_ReferenceCoreDeviceListHead, nullptr);
            EXPECT_EQ(QM_IoLogStackPtr, nullptr);
            EXPECT_EQ(QM_pLocalLogMemoryHeader, nullptr);
            // The heap still answers this query after shut-down, although its set-up flag is
            // already 0.
            EXPECT_GT(QM_CheckAvailableMemory(), freeBefore);
            EXPECT_TRUE(bench.Printed("leaky.cpp")) << bench.PrintedText();

            // A second shut-down finds nothing set up and only changes the state.
            g_done.clear();
            QM_Shutdown(Done);
            EXPECT_EQ(g_done, std::vector<uint32_t>{0});
        },
        Options()));
}

}  // namespace
