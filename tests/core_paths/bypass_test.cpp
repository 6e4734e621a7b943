// Bypass I/O: disk requests cut at the device's 128-sector seams and moved through the core's
// buffers, their routing, failures, bad scatter lists, ordered delivery, configuration writes
// for a lower route, and a seeded soak against a shadow of the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../core_cache/cache_fixture.h"
#include "qm_bypassio.h"
#include "qm_heap.h"
#include "qm_serializer.h"

namespace zd::test::paths {
namespace {

using namespace zd::test::cache;

// Every request in these tests is addressed to this handle, and the fixture registers it on the
// bus before each test.
constexpr uint16_t kDisk = 0x0051;
// 65536 sectors leave room for the furthest access here: the soak ends before sector 9216.
constexpr uint64_t kDiskSectors = 1u << 16;

// The platform's list mover, made to fail chosen moves with a memory error (a host page the
// platform could not reach) and to record the chunk order of every move.
inline uint32_t g_failMove = 0;  // 1-based move to fail; 0 none
// Counts moves from 1, because FlakyMove increments it before comparing. A g_failMove of 0
// therefore never matches and every move goes through.
inline uint32_t g_moves = 0;
inline std::vector<uint32_t> g_moveChunks;
// Stands in for the platform's mover in every test of this fixture. The chunk number is recorded
// before the failure check, so a move that is made to fail still appears in g_moveChunks. A failed
// move copies no bytes: it sets the error, completes the block through its callback before
// returning, and returns 1. The others are passed on to the real mover.
uint32_t FlakyMove(QM_Ioc* block) {
    g_moves += 1;
    g_moveChunks.push_back(block->PartialRequestNumber);
    if (g_moves == g_failMove) {
        block->ReturnStatus = QM_STS_MEMORY_ERROR;
        block->pCallback(block);
        return 1;
    }
    return QM_STH_MemMoveList(block);
}

// Fixture for requests sent through QM_PerformIo to one simulated disk. Tests build a request with
// Request, give it data with Fill, send it with Submit, and then look at the bus log, the disk
// image and the host bytes. ExpectIdle at the end checks that the core's counters are back where
// SetUp left them.
class BypassTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        QM_ReservedIocLimit = 64;
        bus_.AddDisk(kDisk, kDiskSectors);
        init_->pMidMemMoveList = FlakyMove;
        g_failMove = g_moves = 0;
        g_moveChunks.clear();
        // Taken last, once the cache, the limit and the disk are in place, so that later checks
        // measure only what the test's own requests took and did not give back.
        idle_ = Counters();
    }

    // One reading of the core's resource counters. All fields have the same type and Counters
    // fills them by position, so a new field must go in the same place in both, or values land in
    // the wrong field without a compile error.
    struct Idle {
        uint32_t freeIocs, freeBuffers, reserved, accounted, inProgress, moves, bus, tracked;
        bool operator==(const Idle&) const = default;
    };
    static Idle Counters() {
        return {QM_FreeIocCount,         QM_FreeDataBufferCount, QM_ReservedIocCount,   QM_AccountedSizeOutstanding,
                QM_BuffersInProgress,    QM_Stats.MemMoveActive, QM_Stats.BusIocActive, QM_TrackQueueEntries};
    }
    // Valid only when no request is outstanding: deferred disk answers must have been completed
    // first. A block or buffer that was not returned shows as a free count below the one in idle_,
    // and the message prints both. The list of accounted requests must be empty as well.
    void ExpectIdle() {
        const Idle now = Counters();
        EXPECT_TRUE(now == idle_) << "free blocks " << now.freeIocs << "/" << idle_.freeIocs << ", buffers "
                                  << now.freeBuffers << "/" << idle_.freeBuffers << ", reserved " << now.reserved
                                  << ", accounted " << now.accounted << ", in progress " << now.inProgress
                                  << ", moves " << now.moves << ", bus " << now.bus << ", tracked " << now.tracked;
        EXPECT_EQ(QM_AccountedSizeHead, nullptr);
    }

    // A host request on the disk with a scatter list of elements of the given byte sizes (the
    // last takes what is left of count x 512; `shortBy` bytes fewer in all).
    struct Host {
        QM_Ioc* request;
        std::vector<std::pair<uint8_t*, uint32_t>> pieces;
    };
    // Builds the request and its chained scatter list. The given sizes are used first and the rest
    // is cut into elements of at most 65536 bytes. For 200 sectors (102400 bytes) with sizes 1000,
    // 3000, 512 and 7, the 97881 bytes left become 65536 and 32345. With shortBy, SectorCount
    // stays as asked and only the list gets smaller.
    Host Request(uint32_t flags, uint64_t sector, uint32_t count, std::vector<uint32_t> sizes = {},
                 uint32_t shortBy = 0, uint16_t route = 1) {
        Host h;
        h.request = New<QM_Ioc>();
        QM_Ioc* r = h.request;
        r->IocCookie = QM_IOC_COOKIE;
        r->DevHandle.Internal = kDisk;
        r->DevHandle.RoutingPath = route;
        r->Flags = flags;
        r->SectorStart = sector;
        r->SectorCount = count;
        r->ReturnStatus = QM_STS_SUCCESS;
        r->pCallback = Completed;
        // Widened to 64 bits before multiplying. The subtraction is unsigned, so shortBy must not
        // exceed the request's bytes, or the loop below would run on a huge remainder.
        uint64_t left = uint64_t{count} * 512 - shortBy;
        std::vector<uint32_t> all;
        for (uint32_t s : sizes) {
            // Stops once the request is covered, so sizes beyond its end add no zero-length
            // elements.
            if (left == 0) break;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(s, left));
            all.push_back(n);
            left -= n;
        }
        while (left > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, 65536));
            all.push_back(n);
            left -= n;
        }
        QM_AddrList* list = &r->AddrList;
        r->pAddrList = list;
        list->MemoryId = QM_CpuMemoryId;
        for (size_t i = 0; i < all.size(); i++) {
            // A full list gets another one linked behind it, and the modulo below starts again at
            // element 0 there. The check for i != 0 keeps the first elements in the list embedded
            // in the request.
            if (i != 0 && i % QM_ADDR_LIST_ELEMENTS == 0) {
                auto* more = New<QM_AddrList>();
                more->MemoryId = QM_CpuMemoryId;
                list->pMoreAddr = more;
                list = more;
            }
            auto* bytes = static_cast<uint8_t*>(Alloc(all[i]));
            // The marker lets a test tell host bytes that no read has reached from bytes that were
            // delivered.
            std::memset(bytes, kUntouched, all[i]);
            QM_AddrElement& e = list->pAddr[i % QM_ADDR_LIST_ELEMENTS];
            e.PhysicalAddr = QM_PtrToU32(bytes);
            e.Size = all[i];
            // Rewritten for each element, so that every list in the chain ends up with its own
            // count and not the total.
            list->MemAddrCount = static_cast<uint8_t>(i % QM_ADDR_LIST_ELEMENTS + 1);
            h.pieces.emplace_back(bytes, all[i]);
        }
        return h;
    }
    // Host bytes of the request, in order.
    static std::vector<uint8_t> Bytes(const Host& h) {
        std::vector<uint8_t> out;
        for (const auto& [p, n] : h.pieces) out.insert(out.end(), p, p + n);
        return out;
    }
    // Builds the data as one contiguous run, each sector's pattern made from the tag and its
    // absolute sector number, then spreads it over the pieces. Elements may end in the middle of a
    // sector. The copy is bounded by what is left of the run.
    static void Fill(const Host& h, uint32_t tag) {
        std::vector<uint8_t> all(uint64_t{h.request->SectorCount} * 512);
        for (uint32_t s = 0; s < h.request->SectorCount; s++)
            SectorPattern(tag, h.request->SectorStart + s, all.data() + uint64_t{s} * 512);
        size_t at = 0;
        for (const auto& [p, n] : h.pieces) {
            const size_t take = std::min<size_t>(n, all.size() - at);
            std::memcpy(p, all.data() + at, take);
            at += take;
        }
    }
    // Returns the status the request completed with, or 0 if it has not completed by the time the
    // core is left, as happens with a deferred disk. Only completions added by this call are
    // searched, and they are matched by block.
    uint32_t Submit(const Host& h) {
        const size_t before = g_completed.size();
        CacheDriver::Enter([&] { QM_PerformIo(h.request); });
        for (size_t i = before; i < g_completed.size(); i++)
            if (g_completed[i].block == h.request) return g_completed[i].status;
        return 0;
    }
    // The sectors the bus saw, in order: (sector, count, flags).
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> Pieces() const {
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> out;
        for (const auto& r : bus_.Log())
            if (r.handle == kDisk) out.emplace_back(r.sector, r.count, r.flags);
        return out;
    }

    Idle idle_{};
};

// A request and the lengths of the disk pieces it must be cut into, in order.
struct ShapeCase {
    uint64_t sector;
    uint32_t count;
    std::vector<uint32_t> pieces;
};
class BypassShapes : public BypassTest, public ::testing::WithParamInterface<ShapeCase> {};
// Writes with one odd scatter list and reads back with another, so that neither direction can
// depend on list elements lining up with sectors or pieces.
TEST_P(BypassShapes, PiecesStopAtEvery128SectorSeamAndOnlyTheLastIsMarkedLast) {
    const ShapeCase& c = GetParam();
    const Host w = Request(QM_IOC_WRITE, c.sector, c.count, {1000, 3000, 512, 7});
    Fill(w, 17);
    EXPECT_EQ(Submit(w), QM_STS_SUCCESS);
    const auto seen = Pieces();
    ASSERT_EQ(seen.size(), c.pieces.size());
    uint64_t at = c.sector;
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(std::get<0>(seen[i]), at) << i;
        EXPECT_EQ(std::get<1>(seen[i]), c.pieces[i]) << i;
        EXPECT_EQ((std::get<2>(seen[i]) & QM_IOC_LAST_PARTIAL) != 0, i + 1 == seen.size()) << i;
        at += c.pieces[i];
    }
    // The expected image holds one tag per sector. The loops stop at the first mismatch, so a
    // shifted piece gives one message and not hundreds.
    Shadow shadow;
    shadow.assign(kDiskSectors, kNeverWritten);
    shadow.Set(c.sector, c.count, 17);
    for (uint64_t s = c.sector; s < c.sector + c.count; s++)
        if (!MatchesShadow(shadow[s], s, bus_.Read(kDisk, s).data(), "image")) break;
    // Read back into another odd list.
    const Host r = Request(QM_IOC_READ, c.sector, c.count, {4096, 100, 9000});
    EXPECT_EQ(Submit(r), QM_STS_SUCCESS);
    const std::vector<uint8_t> got = Bytes(r);
    for (uint32_t s = 0; s < c.count; s++)
        if (!MatchesShadow(17, c.sector + s, got.data() + uint64_t{s} * 512, "read")) break;
    ExpectIdle();
}
// The first piece runs to the next multiple of 128. From sector 1000 that is 1024, giving 24
// sectors; seven whole pieces reach 1920, and 104 remain up to 2024. A request of 2 sectors at 127
// straddles a seam and still needs two pieces.
INSTANTIATE_TEST_SUITE_P(Requests, BypassShapes,
                         ::testing::Values(ShapeCase{100, 200, {28, 128, 44}}, ShapeCase{5, 10, {10}},
                                           ShapeCase{128, 256, {128, 128}}, ShapeCase{127, 2, {1, 1}},
                                           ShapeCase{0, 1, {1}}, ShapeCase{1000, 1024, {24, 128, 128, 128, 128, 128, 128, 128, 104}}));

// The disk must see the route shifted right by three bits: 0x11 becomes 2 and 0x1F9 becomes 0x3F.
TEST_F(BypassTest, RoutingPathIsConsumedThreeBitsPerLayer) {
    for (const auto& [route, below] : std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}, {0x11, 2}, {0x1F9, 0x3F}}) {
        bus_.ClearLog();
        const Host r = Request(QM_IOC_READ, 300, 8, {}, 0, route);
        EXPECT_EQ(Submit(r), QM_STS_SUCCESS) << route;
        ASSERT_EQ(bus_.Log().size(), 1u);
        EXPECT_EQ(bus_.Log()[0].routingPath, below) << route;
    }
    ExpectIdle();
}

TEST_F(BypassTest, FailedPieceFailsTheRequestAndTheOthersStillRun) {
    // Sector 200 lies in the middle piece of three, 128 to 255. The fault stays in place, so the
    // read further down meets it too.
    bus_.FailRange(kDisk, 200, 1);
    const Host w = Request(QM_IOC_WRITE, 100, 200);
    Fill(w, 5);
    EXPECT_EQ(Submit(w), QM_STS_IO_ERROR);
    EXPECT_EQ(Pieces().size(), 3u);
    EXPECT_TRUE(MatchesShadow(5, 100, bus_.Read(kDisk, 100).data(), "first piece"));
    EXPECT_TRUE(MatchesShadow(5, 299, bus_.Read(kDisk, 299).data(), "last piece"));
    // Sector 150 comes before the bad one but in the same piece, which shows that the piece fails
    // as a whole.
    EXPECT_TRUE(MatchesShadow(kNeverWritten, 150, bus_.Read(kDisk, 150).data(), "failed piece"));

    // A read: the good pieces reach the host, the failed one leaves its bytes as they were.
    const Host r = Request(QM_IOC_READ, 100, 200);
    EXPECT_EQ(Submit(r), QM_STS_IO_ERROR);
    const std::vector<uint8_t> got = Bytes(r);
    EXPECT_TRUE(MatchesShadow(5, 100, got.data(), "first piece read"));
    EXPECT_TRUE(MatchesShadow(5, 299, got.data() + 199 * 512, "last piece read"));
    // Host sector 60 is disk sector 160, inside the failed piece.
    EXPECT_EQ(got[60 * 512], kUntouched);
    ExpectIdle();
}

TEST_F(BypassTest, ScatterListShorterThanTheRequestEndsItWith57AndMovesNothing) {
    for (const uint32_t flags : {QM_IOC_WRITE, QM_IOC_READ}) {
        bus_.ClearLog();
        // The list is one sector short, which only the last piece would run into. The first two
        // pieces have all their bytes, yet nothing may reach the bus.
        const Host h = Request(flags, 100, 200, {}, 512);
        EXPECT_EQ(Submit(h), QM_STS_MEMORY_ERROR) << flags;
        EXPECT_TRUE(Pieces().empty()) << flags;
    }
    EXPECT_TRUE(MatchesShadow(kNeverWritten, 100, bus_.Read(kDisk, 100).data(), "image"));
    ExpectIdle();
}

TEST_F(BypassTest, PieceWhoseHostCopyFailedIsNotWritten) {
    g_failMove = 2;  // the second piece's copy from the host
    const Host w = Request(QM_IOC_WRITE, 100, 200);
    Fill(w, 9);
    EXPECT_EQ(Submit(w), QM_STS_MEMORY_ERROR);
    const auto seen = Pieces();
    // The piece at 128 is absent from the bus log, while the one after it still goes out.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<0>(seen[0]), 100u);
    EXPECT_EQ(std::get<0>(seen[1]), 256u);
    EXPECT_TRUE(MatchesShadow(kNeverWritten, 128, bus_.Read(kDisk, 128).data(), "piece without its data"));
    EXPECT_TRUE(MatchesShadow(9, 256, bus_.Read(kDisk, 256).data(), "third piece"));
    ExpectIdle();
}

TEST_F(BypassTest, ExternalModeDeliversReadsInRequestOrderWhateverOrderTheDiskAnswers) {
    init_->UseExternalMode = 1;
    const Host w = Request(QM_IOC_WRITE, 0, 640);
    Fill(w, 3);
    EXPECT_EQ(Submit(w), QM_STS_SUCCESS);
    // The good round has to come first, because the failing range is not healed between rounds.
    for (const bool failMiddle : {false, true}) {
        if (failMiddle) bus_.FailRange(kDisk, 300, 1);
        bus_.SetDeferred(true);
        // Drops the chunk numbers recorded by the write and by the previous round, leaving only
        // the read's deliveries.
        g_moveChunks.clear();
        const Host r = Request(QM_IOC_READ, 0, 640, {777, 5000});
        EXPECT_EQ(Submit(r), 0u);
        EXPECT_EQ(bus_.Pending(), 5u);  // every piece is out at once
        bus_.CompleteAll(true);         // newest first
        ASSERT_EQ(CompletionsOf(r.request), 1u);
        EXPECT_EQ(g_completed.back().status, failMiddle ? QM_STS_IO_ERROR : QM_STS_SUCCESS);
        // Chunks are numbered from 1. Sector 300 is in chunk 3 (256 to 383), which gets no move to
        // the host when its disk read fails, but the chunks after it must still be delivered in
        // order.
        const std::vector<uint32_t> expected = failMiddle ? std::vector<uint32_t>{1, 2, 4, 5} : std::vector<uint32_t>{1, 2, 3, 4, 5};
        EXPECT_EQ(g_moveChunks, expected);
        const std::vector<uint8_t> got = Bytes(r);
        for (uint32_t s = 0; s < 640; s++) {
            if (failMiddle && s >= 256 && s < 384) continue;
            if (!MatchesShadow(3, s, got.data() + uint64_t{s} * 512, "ordered read")) break;
        }
        bus_.SetDeferred(false);
    }
    ExpectIdle();
}

// Deferring the disk holds the request open so the counters can be read midway: 300 accounted
// sectors and one reserved block.
TEST_F(BypassTest, AccountedSizeIsHeldWhileTheRequestRuns) {
    bus_.SetDeferred(true);
    const Host r = Request(QM_IOC_READ, 0, 300);
    Submit(r);
    EXPECT_EQ(QM_AccountedSizeOutstanding, idle_.accounted + 300);
    EXPECT_EQ(QM_ReservedIocCount, idle_.reserved + 1);
    EXPECT_EQ(r.request->TrackType, 1u);
    bus_.CompleteAll();
    EXPECT_EQ(CompletionsOf(r.request), 1u);
    // The caller's callback and flags must be back in the request once it has completed.
    EXPECT_EQ(r.request->pCallback.get(), Completed);
    EXPECT_EQ(r.request->Flags, QM_IOC_READ);
    ExpectIdle();
}

TEST_F(BypassTest, ConfigurationWriteForALowerRouteCarriesTheBusStatusBack) {
    // The lower write builds its command in core heap memory; the heap goes with the test.
    constexpr uint32_t kHeapBytes = 64 * 1024;
    QM_MemInit(Alloc(kHeapBytes), kHeapBytes);
    // A destructor is used so that the heap is also detached when an ASSERT leaves the test early.
    struct HeapGone {
        ~HeapGone() { QM_MemInit(nullptr, 0); }
    } heapGone;
    struct Case {
        uint32_t command;
        uint32_t status;
    };
    // One command the bus accepts and one it refuses. Both must reach the bus exactly once, and
    // the status must come back unchanged to the caller.
    for (const Case c : {Case{29, QM_STS_SUCCESS}, Case{42, QM_STS_BAD_CONFIG_FUNCTION}}) {
        bus_.ClearLog();
        QM_Ioc* r = New<QM_Ioc>();
        r->IocCookie = QM_IOC_COOKIE;
        r->DevHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
        r->DevHandle.RoutingPath = 1;
        r->Flags = QM_IOC_WRITE;
        r->SectorCount = 2;
        r->pCallback = Completed;
        auto* data = static_cast<uint32_t*>(Alloc(1024));
        data[0] = c.command;
        r->AddrList.MemAddrCount = 1;
        r->AddrList.MemoryId = QM_CpuMemoryId;
        r->AddrList.pAddr[0].PhysicalAddr = QM_PtrToU32(data);
        r->AddrList.pAddr[0].Size = 1024;
        r->pAddrList = &r->AddrList;
        CacheDriver::Enter([&] { QM_PerformIo(r); });
        ASSERT_EQ(CompletionsOf(r), 1u) << c.command;
        EXPECT_EQ(g_completed.back().status, c.status) << c.command;
        ASSERT_EQ(bus_.Log().size(), 1u);
        EXPECT_EQ(bus_.Log()[0].handle, QM_CONFIG_DEVICE_HANDLE);
        // The route of 1 has its three bits consumed on the way down, which leaves 0.
        EXPECT_EQ(bus_.Log()[0].routingPath, 0u);
        EXPECT_EQ(r->pCallback.get(), Completed);
    }
    ExpectIdle();
}

// Seeded soak: random reads and writes of 1 to 1024 sectors with odd scatter lists, some with
// the disk answering out of order, some in external mode, some meeting a failing range.
class BypassSoak : public BypassTest, public ::testing::WithParamInterface<uint64_t> {};
// Each operation is checked for its status, its data and the idle counters before the next one
// starts, so a failure points at the operation that caused it. The whole image is compared at the
// end.
TEST_P(BypassSoak, ImageAndReadsMatchTheShadow) {
    Random rng(GetParam());
    Shadow shadow;
    constexpr uint64_t kSpan = 8192;
    // A request may start at sector 8191 and run for 1024 sectors, so the shadow extends that far
    // past the span of starting sectors.
    shadow.assign(kSpan + 1024, kNeverWritten);
    uint32_t tag = 1;
    for (uint32_t op = 0; op < 120; op++) {
        const uint32_t count = 1 + rng.Below(1024);
        const uint64_t sector = rng.Below(kSpan);
        std::vector<uint32_t> sizes;
        // The sizes may add up to more or less than the request; Request trims or tops up the
        // list.
        for (uint32_t i = rng.Below(40); i > 0; i--) sizes.push_back(1 + rng.Below(20000));
        init_->UseExternalMode = rng.Chance(30) ? 1 : 0;
        const bool deferred = rng.Chance(40);
        const bool fail = rng.Chance(10);
        // Always inside the request, so a chosen failure is sure to be met and the expected status
        // is certain.
        uint64_t failAt = sector + rng.Below(count);
        if (fail) bus_.FailRange(kDisk, failAt, 1);
        bus_.SetDeferred(deferred);
        const bool write = rng.Chance(50);
        const Host h = Request(write ? QM_IOC_WRITE : QM_IOC_READ, sector, count, sizes);
        // Every write gets a new tag, so data left over from an earlier write to the same sectors
        // does not match.
        if (write) Fill(h, ++tag);
        Submit(h);
        if (deferred) bus_.CompleteAll(rng.Chance(50));
        ASSERT_EQ(CompletionsOf(h.request), 1u) << "op " << op;
        const uint32_t status = g_completed.back().status;
        EXPECT_EQ(status, fail ? QM_STS_IO_ERROR : QM_STS_SUCCESS) << "op " << op;
        // The piece holding the failing sector did not reach the disk (or the host).
        const uint64_t badFirst = fail ? std::max<uint64_t>(sector, failAt / 128 * 128) : 0;
        // The piece's bounds are clipped to the request. For sectors 100 to 299, a fault at 200
        // gives 128 to 256, one at 110 gives 100 to 128, and one at 290 gives 256 to 300.
        const uint64_t badEnd = fail ? std::min<uint64_t>(sector + count, failAt / 128 * 128 + 128) : 0;
        if (write) {
            // The order matters: the whole range takes the new tag first and the failed piece is
            // then overwritten. The other way round, the shadow would claim that the failed piece
            // was written.
            shadow.Set(sector, count, tag);
            if (fail) shadow.Set(badFirst, static_cast<uint32_t>(badEnd - badFirst), kUnknown);
        } else {
            const std::vector<uint8_t> got = Bytes(h);
            for (uint32_t s = 0; s < count; s++) {
                if (fail && sector + s >= badFirst && sector + s < badEnd) continue;
                if (!MatchesShadow(shadow[sector + s], sector + s, got.data() + uint64_t{s} * 512,
                                   "read, seed " + std::to_string(GetParam())))
                    break;
            }
        }
        // Without this, a later operation touching that sector would fail while success is
        // expected.
        if (fail) bus_.Heal(kDisk);
        bus_.SetDeferred(false);
        ExpectIdle();
    }
    // Also covers the 1024 sectors past the span, which requests starting near its end can reach.
    for (uint64_t s = 0; s < kSpan + 1024; s++)
        if (!MatchesShadow(shadow[s], s, bus_.Read(kDisk, s).data(), "image, seed " + std::to_string(GetParam())))
            break;
}
// The seed drives every random choice and is printed with data mismatches, so a failing run can be
// repeated.
INSTANTIATE_TEST_SUITE_P(Seeds, BypassSoak, ::testing::ValuesIn(SoakSeeds({1, 20261217})));

}  // namespace
}  // namespace zd::test::paths
