// Sizing of the core's memory consumers and the split recommended before start-up.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "qm_init.h"

namespace {

constexpr uint32_t KB = 1024;
constexpr uint32_t MB = 1024 * KB;

// Independent statement of the buffer arithmetic: a buffer costs 16432 bytes of data
// memory (plus 16412 once), a 116-byte tag and two control blocks (at most 3000 blocks).
constexpr uint32_t kBuffer = 16432, kBufferFixed = 16412, kTag = 116;
// Consumers are sized in multiples of 8.
constexpr uint64_t Round8(uint64_t bytes) { return (bytes + 7) & ~7ull; }
uint32_t DataBufferBytes(uint32_t d) { return static_cast<uint32_t>(Round8(uint64_t{d} * kBuffer + kBufferFixed)); }
uint32_t IocBytes(uint32_t e, uint32_t d) { return e * (2 * d < 3000 ? 2 * d : 3000); }

struct Regions {
    uint32_t cpu = 0, data = 0, statics = 0, flash = 0;
    uint32_t iocPrivate = 96;
};

QM_Init MakeInit(const Regions& r) {
    QM_Init init{};
    init.CpuMemory = {0x11, 0, nullptr, r.cpu};
    init.DataMemory = {0x22, 0, nullptr, r.data};
    init.StaticMemory = {0x33, 0, nullptr, r.statics};
    init.FlashMemory = {0x44, 0, nullptr, r.flash};
    init.IocPrivateSize = r.iocPrivate;
    return init;
}

struct Sized {
    uint32_t status;
    QM_MemorySizes left;
};

Sized Size(const Regions& r, uint32_t total = 0) {
    QM_Init init = MakeInit(r);
    QM_MemorySizes sizes = {r.cpu, r.data, r.statics, r.flash};
    const uint32_t status = QM_CalculateAllMemorySizes(&init, &sizes, total);
    return {status, sizes};
}

const QM_MemoryConsumer& C(QM_MemoryConsumerIndex i) { return QM_MemAllUsers[i]; }

uint16_t IdOf(uint32_t kind) {
    switch (kind) {
        case QM_MEMORY_CPU: return 0x11;
        case QM_MEMORY_DATA: return 0x22;
        case QM_MEMORY_STATIC: return 0x33;
        default: return 0x44;
    }
}

// Every consumer is a multiple of 8, carries its region's id, and the bytes taken from
// each kind add up to what the kind lost.
void ExpectConsistent(const Regions& r, const QM_MemorySizes& left) {
    uint64_t used[4] = {};
    for (const QM_MemoryConsumer& c : QM_MemAllUsers) {
        if (c.Size == 0) continue;
        EXPECT_EQ(c.Size % 8, 0u);
        EXPECT_EQ(c.MemoryId, IdOf(c.Kind));
        used[c.Kind] += c.Size;
    }
    EXPECT_EQ(used[QM_MEMORY_CPU] + left.Cpu, r.cpu);
    EXPECT_EQ(used[QM_MEMORY_DATA] + left.Data, r.data);
    EXPECT_EQ(used[QM_MEMORY_STATIC] + left.Static, r.statics);
    EXPECT_EQ(used[QM_MEMORY_FLASH] + left.Flash, r.flash);
}

// Data bytes for which exactly d buffers fit the data region after log, user messages and
// configuration took their 512 KB of it.
uint32_t DataForBuffers(uint32_t d) { return DataBufferBytes(d) + 512 * KB; }

TEST(Sizing, BufferCountAtTheMinimum) {
    struct Case {
        uint32_t buffers;
        uint32_t status;
    };
    for (Case c : {Case{255, QM_INIT_INSUFFICIENT_CACHE_MEMORY}, Case{256, QM_INIT_SUCCESS}, Case{257, QM_INIT_SUCCESS}}) {
        Regions r;
        r.cpu = 64 * MB;
        r.data = DataForBuffers(c.buffers);
        const Sized s = Size(r);
        EXPECT_EQ(s.status, c.status) << c.buffers;
        if (c.status != QM_INIT_SUCCESS) continue;
        EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Kind, QM_MEMORY_DATA);
        EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(c.buffers));
        EXPECT_EQ(s.left.Data, 0u) << "the data region was sized to hold exactly these buffers";
        EXPECT_EQ(C(QM_MEM_CACHE_TAGS).Size, Round8(c.buffers * kTag));
        EXPECT_EQ(C(QM_MEM_IOCS).Size, IocBytes(96 + 776, c.buffers));
        ExpectConsistent(r, s.left);
    }
}

TEST(Sizing, ControlBlocksStopAtThreeThousand) {
    Regions r;
    r.cpu = 64 * MB;
    r.data = DataForBuffers(2000);
    const Sized s = Size(r);
    ASSERT_EQ(s.status, QM_INIT_SUCCESS);
    EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(2000));
    EXPECT_EQ(C(QM_MEM_IOCS).Size, 3000u * (96 + 776)) << "2000 buffers give 3000 blocks, not 4000";
    EXPECT_EQ(C(QM_MEM_CACHE_TAGS).Size, Round8(2000u * kTag));
    ExpectConsistent(r, s.left);
}

TEST(Sizing, CpuBoundCacheLeavesRoomForTheBlockCap) {
    // Tags and blocks limit the buffers: t = h / (2e + 116), and past 1500 buffers the
    // blocks are capped so the tags take the rest: t = (h - 3000e) / 116.
    struct Case {
        uint32_t cpuAfterHeap;
        uint32_t iocPrivate;
    };
    for (Case c : {Case{1000 * 1860, 96}, Case{1400 * 1860 + 1859, 96}, Case{3 * MB, 96}, Case{3 * MB, 400}}) {
        Regions r;
        r.iocPrivate = c.iocPrivate;
        r.cpu = c.cpuAfterHeap + MB;  // the heap takes 1 MB (the total stays small)
        r.data = 32 * MB;
        const Sized s = Size(r);
        const uint64_t e = c.iocPrivate + 776;
        uint64_t t = c.cpuAfterHeap / (2 * e + kTag);
        if (2 * t > 3000) t = (c.cpuAfterHeap - 3000 * e) / kTag;
        const uint64_t a = (r.data - 512 * KB - kBufferFixed) / kBuffer;
        const uint32_t d = static_cast<uint32_t>(t < a ? t : a);
        ASSERT_EQ(s.status, QM_INIT_SUCCESS) << c.cpuAfterHeap;
        EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(d)) << c.cpuAfterHeap;
        EXPECT_LE(C(QM_MEM_CACHE_TAGS).Size + C(QM_MEM_IOCS).Size, c.cpuAfterHeap) << "tags and blocks fit";
        ExpectConsistent(r, s.left);
    }
}

// A CPU region whose bytes are used up exactly by the raw figures of an odd buffer count:
// the tags (116 bytes each) and, with no data region, the buffers too (16412 bytes of fixed
// part) round up to 8 bytes, so that count no longer fits and one buffer less is taken.
TEST(Sizing, ConsumersRoundedUpStillFitTheirRegion) {
    struct Case {
        const char* name;
        bool dataRegion;
        uint32_t buffers;  // the raw figures' count (odd), of which one less fits
    };
    for (Case c : {Case{"tags and blocks in CPU memory", true, 301}, Case{"tags and blocks", true, 1257},
                   Case{"everything in CPU memory", false, 257}, Case{"everything", false, 1401}}) {
        SCOPED_TRACE(c.name);
        const uint64_t e = 96 + 776;
        Regions r;
        if (c.dataRegion) {
            r.data = DataForBuffers(c.buffers + 100);
            r.cpu = static_cast<uint32_t>(c.buffers * (2 * e + kTag)) + MB;  // after the 1 MB heap
        } else {
            // Log, user messages and configuration take 512 KB, the heap 1 MB.
            r.cpu = static_cast<uint32_t>(c.buffers * (2 * e + kBuffer + kTag) + kBufferFixed) + 512 * KB + MB;
        }
        const Sized s = Size(r);
        ASSERT_EQ(s.status, QM_INIT_SUCCESS);
        EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(c.buffers - 1));
        EXPECT_EQ(C(QM_MEM_CACHE_TAGS).Size, Round8(uint64_t{c.buffers - 1} * kTag));
        uint64_t cpu = 0;
        for (const QM_MemoryConsumer& consumer : QM_MemAllUsers)
            if (consumer.Kind == QM_MEMORY_CPU) cpu += consumer.Size;
        EXPECT_LE(cpu, r.cpu) << "nothing is placed past the CPU region";
        ExpectConsistent(r, s.left);
    }
}

TEST(Sizing, CpuMemoryOnly) {
    struct Case {
        uint32_t cpu;
        uint32_t heap;
    };
    // Below 40 MB of memory the heap takes 1 MB, from there 4 MB.
    for (Case c : {Case{32 * MB, 1 * MB}, Case{0x2800000 - 1, 1 * MB}, Case{0x2800000, 4 * MB}, Case{48 * MB, 4 * MB}}) {
        Regions r;
        r.cpu = c.cpu;
        const Sized s = Size(r);
        ASSERT_EQ(s.status, QM_INIT_SUCCESS) << c.cpu;
        for (QM_MemoryConsumerIndex i : {QM_MEM_LOG, QM_MEM_USER_MESSAGES, QM_MEM_CONFIG, QM_MEM_HEAP, QM_MEM_DATA_BUFFERS,
                                         QM_MEM_CACHE_TAGS, QM_MEM_IOCS})
            EXPECT_EQ(C(i).Kind, QM_MEMORY_CPU) << i;
        EXPECT_EQ(C(QM_MEM_LOG).Size, 128 * KB);
        EXPECT_EQ(C(QM_MEM_USER_MESSAGES).Size, 256 * KB);
        EXPECT_EQ(C(QM_MEM_CONFIG).Size, 128 * KB);
        EXPECT_EQ(C(QM_MEM_HEAP).Size, c.heap) << c.cpu;
        // Buffers, tags and blocks share what is left: C = (m - 16412) / (2e + 16548),
        // capped at 3000 blocks.
        const uint64_t m = c.cpu - 512 * KB - c.heap, e = 872;
        uint64_t d = (m - kBufferFixed) / (2 * e + kBuffer + kTag);
        if (2 * d > 3000) d = (m - kBufferFixed - 3000 * e) / (kBuffer + kTag);
        EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(static_cast<uint32_t>(d)));
        EXPECT_EQ(C(QM_MEM_CACHE_TAGS).Size, Round8(d * kTag));
        ExpectConsistent(r, s.left);
    }
}

TEST(Sizing, StaticRegionOfSixtyFourKilobytesTakesTheLog) {
    Regions r;
    r.statics = 64 * KB;
    r.cpu = 8 * MB;
    r.data = 16 * MB;
    const Sized s = Size(r);
    ASSERT_EQ(s.status, QM_INIT_SUCCESS);
    EXPECT_EQ(C(QM_MEM_LOG).Kind, QM_MEMORY_STATIC);
    EXPECT_EQ(C(QM_MEM_LOG).Size, 64 * KB);
    EXPECT_EQ(C(QM_MEM_USER_MESSAGES).Kind, QM_MEMORY_DATA) << "64 KB of static memory cannot hold 256 KB";
    EXPECT_EQ(C(QM_MEM_CONFIG).Kind, QM_MEMORY_DATA);
    EXPECT_EQ(s.left.Static, 0u);
    ExpectConsistent(r, s.left);
}

TEST(Sizing, PreferredRegionsTakeTheirShares) {
    Regions r;
    r.statics = 600 * KB;
    r.flash = 2 * MB;
    r.cpu = 8 * MB;
    r.data = 16 * MB;
    const Sized s = Size(r);
    ASSERT_EQ(s.status, QM_INIT_SUCCESS);
    EXPECT_EQ(C(QM_MEM_LOG).Kind, QM_MEMORY_STATIC);
    EXPECT_EQ(C(QM_MEM_LOG).Size, 256 * KB) << "at most 256 KB of static memory";
    EXPECT_EQ(C(QM_MEM_USER_MESSAGES).Kind, QM_MEMORY_STATIC);
    EXPECT_EQ(C(QM_MEM_CONFIG).Kind, QM_MEMORY_FLASH);
    EXPECT_EQ(C(QM_MEM_CONFIG).Size, 1 * MB) << "at most 1 MB of flash";
    EXPECT_EQ(C(QM_MEM_UNUSED).Size, 0u);
    ExpectConsistent(r, s.left);

    Regions odd;
    odd.statics = 200 * KB + 3;  // sizes round up to 8
    odd.cpu = 8 * MB;
    odd.data = 16 * MB;
    const Sized t = Size(odd);
    ASSERT_EQ(t.status, QM_INIT_SUCCESS);
    EXPECT_EQ(C(QM_MEM_LOG).Size, 200 * KB + 8);
}

TEST(Sizing, EachShortageHasItsStatus) {
    struct Case {
        Regions r;
        uint32_t status;
    };
    const Case cases[] = {
        {{128 * KB - 1, 0, 64 * KB - 1, 0, 96}, QM_INIT_NO_LOGGING_MEMORY},
        {{128 * KB + 256 * KB - 1, 0, 0, 0, 96}, QM_INIT_NO_USER_MESSAGE_MEMORY},
        {{512 * KB - 1, 0, 0, 0, 96}, QM_INIT_NO_CONFIG_MEMORY},
        {{512 * KB + 1 * MB - 8, 0, 0, 0, 96}, QM_INIT_NO_MALLOC_POOL_MEMEORY},
        {{512 * KB + 1 * MB + 1 * MB, 0, 0, 0, 96}, QM_INIT_INSUFFICIENT_CACHE_MEMORY},
    };
    for (const Case& c : cases) EXPECT_EQ(Size(c.r).status, c.status) << c.r.cpu;
}

TEST(Sizing, NothingIsPlacedPastARegion) {
    // A data region smaller than the buffers' fixed part holds no buffer at all.
    Regions tiny;
    tiny.cpu = 64 * MB;
    tiny.data = 512 * KB + 100;
    EXPECT_EQ(Size(tiny).status, QM_INIT_INSUFFICIENT_CACHE_MEMORY);

    // CPU memory left below the fixed part with no data region: no buffers either.
    Regions cpuOnly;
    cpuOnly.cpu = 512 * KB + 1 * MB + 8000;
    EXPECT_EQ(Size(cpuOnly).status, QM_INIT_INSUFFICIENT_CACHE_MEMORY);

    // A large total asks for the 4 MB heap; a CPU region of 2 MB cannot hold it.
    Regions small;
    small.cpu = 2 * MB;
    small.data = 100 * MB;
    const Sized s = Size(small);
    EXPECT_EQ(C(QM_MEM_HEAP).Size, 1 * MB);
    EXPECT_LE(C(QM_MEM_HEAP).Size + C(QM_MEM_CACHE_TAGS).Size + C(QM_MEM_IOCS).Size, small.cpu);
    if (s.status == QM_INIT_SUCCESS) ExpectConsistent(small, s.left);
}

TEST(Sizing, ProgrammedIoPutsEverythingInCpuMemory) {
    QM_HW_OS_UsePio = 1;
    Regions r;
    r.cpu = 8 * MB;
    r.data = 64 * MB;
    const Sized s = Size(r);
    ASSERT_EQ(s.status, QM_INIT_SUCCESS);
    const uint32_t expected[QM_MEM_CONSUMER_COUNT] = {64 * KB, 8 * KB, 128 * KB, 0, 16 * KB, 512 * KB, 0x230000, 819200};
    for (uint32_t i = 0; i < QM_MEM_CONSUMER_COUNT; i++) {
        EXPECT_EQ(C(static_cast<QM_MemoryConsumerIndex>(i)).Size, expected[i]) << i;
        if (expected[i] != 0) {
            EXPECT_EQ(C(static_cast<QM_MemoryConsumerIndex>(i)).Kind, QM_MEMORY_CPU) << i;
        }
    }
    EXPECT_EQ(s.left.Data, r.data);
    ExpectConsistent(r, s.left);

    r.cpu = 3 * MB;  // too small for that fixed plan
    EXPECT_EQ(Size(r).status, QM_INIT_INSUFFICIENT_CACHE_MEMORY);
    QM_HW_OS_UsePio = 0;
}

TEST(Sizing, TotalBudgetSizesAgainstTheWholeBudget) {
    // With a total, the buffers are bounded by the data region, the CPU region and the
    // total budget minus what is already taken.
    Regions r;
    r.cpu = 64 * MB;
    r.data = 64 * MB;
    const uint32_t total = 24 * MB;
    const Sized s = Size(r, total);
    ASSERT_EQ(s.status, QM_INIT_SUCCESS);
    const uint64_t m = total - 512 * KB - 1 * MB, e = 872;
    uint64_t d = (m - kBufferFixed) / (2 * e + kBuffer + kTag);
    if (2 * d > 3000) d = (m - kBufferFixed - 3000 * e) / (kBuffer + kTag);
    EXPECT_EQ(C(QM_MEM_HEAP).Size, 1 * MB) << "the total, not the regions, decides the heap";
    EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Kind, QM_MEMORY_DATA);
    EXPECT_EQ(C(QM_MEM_DATA_BUFFERS).Size, DataBufferBytes(static_cast<uint32_t>(d)));
}

// ---- recommendation ------------------------------------------------------------------------

std::vector<std::string> g_lines;
int CapturePrint(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(line, sizeof(line), format, args);
#pragma GCC diagnostic pop
    va_end(args);
    g_lines.push_back(line);
    return 1;
}

TEST(Recommend, AnyZeroBudgetRecommendsNothing) {
    struct Case {
        uint32_t total, cpu, data;
    };
    for (Case c : {Case{0, 64 * MB, 64 * MB}, Case{64 * MB, 0, 64 * MB}, Case{64 * MB, 64 * MB, 0}}) {
        uint32_t cpu = 7, data = 7;
        g_lines.clear();
        EXPECT_EQ(QM_RecommendCoreMemorySizes(c.total, c.cpu, c.data, 96, CapturePrint, &cpu, &data), 0u);
        EXPECT_EQ(cpu, 0u);
        EXPECT_EQ(data, 0u);
        EXPECT_TRUE(g_lines.empty());
    }
}

TEST(Recommend, SplitsTheBudgetByConsumerKind) {
    g_lines.clear();
    uint32_t cpu = 0, data = 0;
    const uint32_t status = QM_RecommendCoreMemorySizes(32 * MB, 16 * MB, 24 * MB, 120, CapturePrint, &cpu, &data);
    ASSERT_EQ(status, QM_INIT_SUCCESS);
    uint32_t cpuSum = 0, dataSum = 0;
    for (const QM_MemoryConsumer& c : QM_MemAllUsers) {
        if (c.Kind == QM_MEMORY_CPU) cpuSum += c.Size;
        if (c.Kind == QM_MEMORY_DATA) dataSum += c.Size;
    }
    EXPECT_EQ(cpu, cpuSum);
    EXPECT_EQ(data, dataSum);
    EXPECT_EQ(C(QM_MEM_IOCS).Size % (120 + 776), 0u) << "the private size reaches the block size";
    EXPECT_LE(cpu + data, 32u * MB);
    ASSERT_EQ(g_lines.size(), 1u);
    char expected[160];
    std::snprintf(expected, sizeof(expected), "RECOMMENDED memory split - Max Total:%d, Data:%d, CPU:%d, retval=%d\n",
                  32 * MB, data, cpu, 0);
    EXPECT_EQ(g_lines[0], expected);
}

TEST(Recommend, FailedSizingIsReported) {
    g_lines.clear();
    uint32_t cpu = 0, data = 0;
    EXPECT_EQ(QM_RecommendCoreMemorySizes(2 * MB, 512 * KB, 1 * MB, 96, CapturePrint, &cpu, &data),
              QM_INIT_NO_MALLOC_POOL_MEMEORY);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("retval=5"), std::string::npos);
}

TEST(InitStatus, NamesAsThePlatformPrintsThem) {
    const char* names[] = {"SUCCESS",        "NO_LOGGING_MEMORY",      "NO_USER_MESSAGE_MEMORY",
                           "NO_CONFIG_MEMORY", "NO_TRACE_MEMORY",      "NO_MALLOC_POOL_MEMEORY",
                           "INSUFFICIENT_CACHE_MEMORY", "BAD_ALIGNMENT", "INTERNAL"};
    for (uint32_t i = 0; i < 9; i++) EXPECT_STREQ(QM_InitStatusName(i), names[i]);
    EXPECT_STREQ(QM_InitStatusName(9), "UNKNOWN");
}

TEST(Tunables, DefaultsAndAddressesByIndex) {
    for (uint32_t i = 0; i < QM_TUNE_COUNT; i++) EXPECT_EQ(*QM_TuneParamAddrs[i], QM_TuneDefaults[i]) << i;
    EXPECT_EQ(QM_TuneParamAddrs[QM_TUNE_AccountedSizeOutstandingLimit], &QM_AccountedSizeOutstandingLimit);
    EXPECT_EQ(QM_TuneParamAddrs[QM_TUNE_SmartPollInterval], &QM_SmartPollInterval);
    EXPECT_EQ(QM_SmartPollInterval, 300u);
    for (uint32_t i = 28; i < 32; i++) EXPECT_EQ(QM_TuneParamAddrs[i], &QM_DummyParam);
}

}  // namespace
