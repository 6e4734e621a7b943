// Move, exclusive-or and compare of scatter lists, done by the core or sent to the host.
#include <tuple>

#include "mem_host.h"

namespace zd::test::mem {
namespace {

// Element sizes with odd lengths and an empty element, so pieces end at odd places.
const std::vector<uint32_t> kOddSizes = {97, 512, 333, 0, 1, 700, 4096, 255};
// Six sizes against eight in kOddSizes, so the two layouts drift apart along a chain and source
// and destination elements seldom end at the same byte.
const std::vector<uint32_t> kOtherSizes = {1024, 45, 2048, 513, 77, 3000};

// Which side is expected to do the operation. A case picks it through the memory id it puts on a
// list, not through an argument of the call under test.
enum class Where { Core, Host };

const char* Name(Where w) { return w == Where::Core ? "Core" : "Host"; }

// Shared base for the move, exclusive-or and compare tests. It turns the expected side into a
// memory id before the call and completes the host's half after it, so one test body can serve
// both sides.
class ListOpTest : public MemTest {
protected:
    // Memory id that sends the operation where the case wants it.
    uint16_t IdFor(Where w) const { return w == Where::Core ? kVirtual : kPhysical; }

    // Lets the host finish the block's operation; checks that the continuation waited
    // for message 11.
    void FinishAtHost(Where w, QM_CoreIoc* block) {
        // An operation done by the core has already run its continuation inside the call, so there
        // is no pending message to deliver.
        if (w == Where::Core) return;
        EXPECT_TRUE(Finished().empty()) << "continuation ran before message 11";
        // A failing ASSERT leaves just this helper, not the test that called it. That is why the
        // callers check the size of Finished() again before they look at the result.
        ASSERT_EQ(bench_->PendingMemOps(), 1u);
        bench_->DeliverMemOps();
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(Finished()[0], block);
    }
};

// ---- move --------------------------------------------------------------------------------------

class MoveTest : public ListOpTest, public ::testing::WithParamInterface<std::tuple<Where, bool>> {};

// Destination element 5 has 3000 bytes, so the move starts 2993 bytes before its end. Source
// element 3 is empty and element 4 holds one byte, so offset 51 runs on to byte 50 of element 5.
// The 20992 bytes are more than what is left in the first list on either side, so both walks also
// follow pMoreAddr.
TEST_P(MoveTest, MovesTheBytesBetweenChainsFromOddPositions) {
    const auto [where, ordered] = GetParam();
    // Structured bindings can't be captured by a plain [&] in C++17, so both are copied into
    // captures of the same name.
    Low([&, where = where, ordered = ordered] {
        QM_AddrList* src = Chain(3, kOddSizes, IdFor(where), 11);
        QM_AddrList* dst = Chain(3, kOtherSizes, kVirtual, 12);
        constexpr uint32_t kSectors = 41;
        constexpr uint64_t kBytes = kSectors * 512;
        // A count of ~0 gathers to the end of the chain. The snapshot has to be taken before the
        // call, because a move done by the core changes the destination before the call returns.
        const auto before = Gather(dst, 0, 0, ~0ull);
        const auto expected = Gather(src, 3, 51, kBytes);
        ASSERT_EQ(expected.size(), kBytes);

        QM_CoreIoc* b = Block();
        const uint32_t r = ordered ? QM_MemMoveListOrdered(b, dst, 5, 7, src, 3, 51, kSectors)
                                   : QM_MemMoveList(b, dst, 5, 7, src, 3, 51, kSectors);
        EXPECT_EQ(r, 1u);
        // Sending the operation must leave the destination untouched; the bytes may change when
        // the host's work is delivered in FinishAtHost, not before.
        if (where == Where::Host) {
            EXPECT_EQ(Gather(dst, 0, 0, ~0ull), before);
        }
        FinishAtHost(where, b);

        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
        EXPECT_EQ(b->pCallback.get(), &RecordFinish) << "the continuation is restored";
        EXPECT_EQ(b->pMiddleCommand.get(), &b->MiddleCommand);
        EXPECT_EQ(Gather(dst, 5, 7, kBytes), expected);
        // Nothing outside the destination range changed.
        const auto after = Gather(dst, 0, 0, ~0ull);
        // Whole chain minus the part from (5, 7) to its end gives the flat index of the first
        // moved byte: 1024 + 45 + 2048 + 513 + 77 + 7 = 3714. The bytes below it and those from
        // start + kBytes on must match the snapshot.
        const size_t start = Gather(dst, 0, 0, ~0ull).size() - Gather(dst, 5, 7, ~0ull).size();
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + start, before.begin()));
        EXPECT_TRUE(std::equal(after.begin() + start + kBytes, after.end(), before.begin() + start + kBytes));
        EXPECT_EQ(HostCount(ZD_MEM_MOVE_LIST), where == Where::Core ? 0u : 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(All, MoveTest,
                         ::testing::Combine(::testing::Values(Where::Core, Where::Host),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores and must be
                             // unique in the suite; this yields CoreOrdered, HostPlain and so on.
                             return std::string(Name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "Ordered" : "Plain");
                         });

// Pieces of 8-aligned elements take the non-temporal stores (one store fence for the whole
// move) from 320 bytes on, ordinary moves below: the same bytes in every vector unit.
TEST_F(ListOpTest, AlignedPiecesMoveTheSameBytesInEveryVectorUnit) {
    // The loop ends at the widest unit this processor and its operating system report, so no pass
    // selects instructions that the machine can't run.
    const uint32_t widest = qm_widest_vector(qm_cpuid_native, qm_xgetbv_native);
    for (uint32_t unit = QM_MEM_VECTOR_MMX; unit <= widest; unit++) {
        SCOPED_TRACE(unit);
        Low([&] {
            // The unit is a global that the movers read. It is put back after the lambda, and a
            // failed ASSERT inside leaves just the lambda, so the reset below still runs.
            qm_mem_vector = unit;
            Finished().clear();
            // The sizes 320 and 319 sit on both sides of the non-temporal limit. The 319-byte
            // element also shifts source against destination, so later pieces start at positions
            // that are not multiples of 8. The seed varies with the unit, so bytes left by an
            // earlier pass can't satisfy a later one.
            QM_AddrList* src = Chain(2, {16384, 320, 4096, 648, 319, 8192, 4104}, kVirtual, 21 + unit);
            QM_AddrList* dst = Chain(2, {4096, 12288, 960, 328, 7000}, kVirtual, 31 + unit);
            constexpr uint32_t kSectors = 150;
            constexpr uint64_t kBytes = kSectors * 512;
            const auto before = Gather(dst, 0, 0, ~0ull);
            const auto expected = Gather(src, 1, 0, kBytes);
            ASSERT_EQ(expected.size(), kBytes);
            QM_CoreIoc* b = Block();
            EXPECT_EQ(QM_MemMoveList(b, dst, 2, 0, src, 1, 0, kSectors), 1u);
            ASSERT_EQ(Finished().size(), 1u);
            EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
            const auto after = Gather(dst, 0, 0, ~0ull);
            // The destination starts at element 2, so this is 4096 + 12288 = 16384.
            const size_t start = after.size() - Gather(dst, 2, 0, ~0ull).size();
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin() + start));
            EXPECT_TRUE(std::equal(after.begin(), after.begin() + start, before.begin()));
            EXPECT_TRUE(std::equal(after.begin() + start + kBytes, after.end(), before.begin() + start + kBytes));
        });
        qm_mem_vector = QM_MEM_VECTOR_MMX;
    }
}

// One physical list is enough to send the move to the host, even with a virtual source. The start
// positions travel as the caller gave them, since walking the chains is then the host's work.
TEST_F(ListOpTest, MoveToAPhysicalDestinationGoesToTheHostWithTheCommand) {
    Low([&] {
        QM_AddrList* src = Chain(1, {512}, kVirtual, 1);
        QM_AddrList* dst = Chain(1, {512}, kPhysical, 2);
        QM_CoreIoc* b = Block();
        QM_MemMoveList(b, dst, 1, 3, src, 2, 4, 2);
        // The record is noted when the message arrives, before DeliverMemOps does the work, so
        // this already holds while the move is still pending.
        ASSERT_EQ(hostOps_.size(), 1u);
        bench_->DeliverMemOps();
        // This is the copy taken on arrival. The live record may have been given a status by now,
        // so the zero status and next link are checked on the copy.
        const zd_mem_op_s& seen = hostOps_[0].seen;
        EXPECT_EQ(seen.opcode, ZD_MEM_MOVE_LIST);
        EXPECT_EQ(seen.status, 0u);
        EXPECT_EQ(seen.next, 0u);
        EXPECT_EQ(U64(seen.context), Addr(b));
        EXPECT_EQ(seen.command.get(), &b->MiddleCommand);
        EXPECT_EQ(hostOps_[0].record, b->pDevicePrivate.get()) << "the record lives in the block";
        // The host gets a pointer to the command inside the block, not a copy, so the block must
        // stay in place and its command unchanged until message 11.
        const QM_MemMoveListCommand& c = b->MiddleCommand.QM_MemMoveList;
        EXPECT_EQ(c.pDstList.get(), dst);
        EXPECT_EQ(c.DstElement, 1u);
        EXPECT_EQ(c.DstOffset, 3u);
        EXPECT_EQ(c.pSrcList.get(), src);
        EXPECT_EQ(c.SrcElement, 2u);
        EXPECT_EQ(c.SrcOffset, 4u);
        EXPECT_EQ(c.SectorCount, 2u);
    });
}

TEST_F(ListOpTest, AHostThatRefusesExclusiveOrAndCompareContinuesTheBlockWithStatusZero) {
    bench_->Options().serve_xor_and_compare = false;  // as the real host driver
    Low([&] {
        QM_AddrList* dst = Chain(1, {512}, kVirtual, 1);
        auto* lists = New<ptr32<QM_AddrList>>(2);
        // The physical list is the single source of the exclusive-or and list 0 of the compare,
        // which sends both operations to the host. The destination doubles as list 1 of the
        // compare.
        lists[0] = Chain(1, {512}, kPhysical, 2);
        lists[1] = dst;
        const auto before = Gather(dst, 0, 0, 512);
        QM_CoreIoc* x = Block();
        QM_MemXorList(x, dst, 0, lists, 1, 1, QM_XOR_SET_DESTINATION);
        QM_CoreIoc* c = Block();
        QM_MemCompareList(c, 0, lists, 2, 1);
        EXPECT_EQ(bench_->PendingMemOps(), 2u);
        bench_->DeliverMemOps();
        ASSERT_EQ(Finished().size(), 2u);
        EXPECT_EQ(x->ReturnStatus, 0u);
        EXPECT_EQ(c->ReturnStatus, 0u);
        // A refused exclusive-or must leave the destination as it was; the block continues all the
        // same.
        EXPECT_EQ(Gather(dst, 0, 0, 512), before);
    });
}

// Both moves are sent before either is finished, so neither may rely on shared state for its
// record. The second starts one element later in the same source, which would show up if the two
// commands were mixed up.
TEST_F(ListOpTest, ListOperationsOutstandingTogetherEachFinishTheirBlock) {
    Low([&] {
        QM_AddrList* src = Chain(1, {2048}, kPhysical, 1);
        QM_AddrList* dst1 = Chain(1, {2048}, kVirtual, 2);
        QM_AddrList* dst2 = Chain(1, {2048}, kVirtual, 3);
        QM_CoreIoc* a = Block();
        QM_CoreIoc* b = Block();
        QM_MemMoveList(a, dst1, 0, 0, src, 0, 0, 4);
        QM_MemMoveList(b, dst2, 0, 0, src, 1, 0, 4);
        ASSERT_EQ(bench_->PendingMemOps(), 2u);
        EXPECT_NE(hostOps_[0].record, hostOps_[1].record) << "each block carries its own record";
        bench_->DeliverMemOps();
        ASSERT_EQ(Finished().size(), 2u);
        EXPECT_EQ(Finished()[0], a);
        EXPECT_EQ(Finished()[1], b);
        EXPECT_EQ(Gather(dst1, 0, 0, 2048), Gather(src, 0, 0, 2048));
        EXPECT_EQ(Gather(dst2, 0, 0, 2048), Gather(src, 1, 0, 2048));
    });
}

TEST_F(ListOpTest, AChainEndingBeforeTheCountEndsTheMoveWithAMemoryError) {
    Low([&] {
        QM_AddrList* src = Chain(1, {512}, kVirtual, 1);   // 17 sectors
        QM_AddrList* dst = Chain(2, {512}, kVirtual, 2);   // 34 sectors
        // Element 17 is one past the end of a list, so Gather goes on at element 0 of the second
        // list. This is the half of the destination that the 17 available sectors must not reach.
        const auto tail = Gather(dst, 17, 0, ~0ull);
        QM_CoreIoc* b = Block();
        QM_MemMoveList(b, dst, 0, 0, src, 0, 0, 20);
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(b->ReturnStatus, QM_STS_MEMORY_ERROR);
        // The end of the source is found while moving, not beforehand: the 17 sectors that exist
        // are copied and the error is reported afterwards.
        EXPECT_EQ(Gather(dst, 0, 0, 17 * 512), Gather(src, 0, 0, 17 * 512));
        EXPECT_EQ(Gather(dst, 17, 0, ~0ull), tail);
    });
}

// ---- ordered moves -------------------------------------------------------------------------------

class OrderedTest : public ListOpTest {
protected:
    // The move service is a plain function pointer with no context argument, so the record has to
    // be static. It outlives a test and is therefore cleared in SetUp.
    static std::vector<QM_Ioc*>& Issued() {
        static std::vector<QM_Ioc*> v;
        return v;
    }
    static uint32_t RecordingMove(QM_Ioc* block) {
        Issued().push_back(block);
        // Passing the block on keeps the real move and its completion, so the tests can check
        // issue order and finished blocks together.
        return QM_STH_MemMoveList(block);
    }

    void SetUp() override {
        // The base SetUp builds init_ and installs the normal move service, so it must run before
        // the settings below replace parts of it.
        ListOpTest::SetUp();
        Issued().clear();
        // External mode is what makes chunks wait for their turn; the internal-mode tests further
        // down set it back to 0.
        init_->UseExternalMode = 1;
        init_->pMidMemMoveList = RecordingMove;
        request_ = New<QM_Ioc>();
        // Number of the chunk whose turn it is. Chunks count from 1, so a request starts by
        // waiting for chunk 1.
        request_->NextOrderedCount = 1;
    }

    // A block for chunk `number` of the request, moving one sector of its own.
    QM_CoreIoc* Chunk(uint32_t number, bool last = false) {
        QM_CoreIoc* b = Block();
        // The chunks of a request meet through this pointer: the request holds the turn counter
        // and the head of the list of waiting chunks.
        b->pExternalIoc = request_;
        b->PartialRequestNumber = number;
        b->Flags = last ? QM_IOC_LAST_PARTIAL : 0;
        return b;
    }
    void Move(QM_CoreIoc* b) {
        QM_AddrList* src = Chain(1, {512}, kVirtual, b->PartialRequestNumber);
        QM_AddrList* dst = Chain(1, {512}, kVirtual, 100 + b->PartialRequestNumber);
        QM_MemMoveListOrdered(b, dst, 0, 0, src, 0, 0, 1);
    }

    QM_Ioc* request_ = nullptr;
};

// Chunks 3 and 2 arrive first and are linked into the request in ascending number, whatever their
// order of arrival. Chunk 1 then releases the whole run inside its own call.
TEST_F(OrderedTest, ChunksArrivingThreeOneTwoAreIssuedOneTwoThree) {
    Low([&] {
        QM_CoreIoc* c3 = Chunk(3, true);
        QM_CoreIoc* c1 = Chunk(1);
        QM_CoreIoc* c2 = Chunk(2);
        Move(c3);
        EXPECT_TRUE(Issued().empty());
        EXPECT_EQ(request_->pNextOrderedIoc.get(), c3);
        Move(c2);
        EXPECT_TRUE(Issued().empty()) << "nothing moves before chunk 1";
        EXPECT_EQ(request_->pNextOrderedIoc.get(), c2);
        EXPECT_EQ(c2->pNextOrderedIoc.get(), c3);
        Move(c1);
        ASSERT_EQ(Issued().size(), 3u);
        EXPECT_EQ(Issued()[0], c1);
        EXPECT_EQ(Issued()[1], c2);
        EXPECT_EQ(Issued()[2], c3);
        // The counter goes from 1 to 2 to 3 and stops there, because issuing the last chunk does
        // not advance it.
        EXPECT_EQ(request_->NextOrderedCount, 3u);
        EXPECT_EQ(Finished().size(), 3u);
        for (QM_Ioc* b : Finished()) EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
    });
}

// Chunk 2 is waiting when chunk 1 arrives marked as last. The mark ends the loop, not an empty
// list, so chunk 2 is neither issued nor unlinked and the counter stays at 1.
TEST_F(OrderedTest, TheLastChunkEndsTheLoopEvenWithEntriesWaiting) {
    Low([&] {
        QM_CoreIoc* c2 = Chunk(2);
        QM_CoreIoc* c1 = Chunk(1, true);
        Move(c2);
        Move(c1);
        ASSERT_EQ(Issued().size(), 1u);
        EXPECT_EQ(Issued()[0], c1);
        EXPECT_EQ(request_->NextOrderedCount, 1u);
        EXPECT_EQ(request_->pNextOrderedIoc.get(), c1) << "the last chunk stays at the head";
        EXPECT_EQ(c1->pNextOrderedIoc.get(), c2);
    });
}

TEST_F(OrderedTest, ChunksInOrderAreIssuedAtOnce) {
    Low([&] {
        for (uint32_t n = 1; n <= 4; n++) {
            QM_CoreIoc* c = Chunk(n, n == 4);
            Move(c);
            ASSERT_EQ(Issued().size(), n);
            EXPECT_EQ(Issued().back(), c);
        }
        // Three advances for four chunks, since the last one leaves the counter alone.
        EXPECT_EQ(request_->NextOrderedCount, 4u);
    });
}

// A chunk whose disk I/O failed has nothing to move: it still takes its turn, so the
// chunks behind it are not held for ever, moves no data, and keeps its status; the request
// completes once, with the failure.
TEST_F(OrderedTest, AFailedChunkTakesItsTurnWithoutMovingData) {
    struct Case {
        const char* name;
        // With {2, 3, 1} and chunk 2 failed, chunks 2 and 3 both wait, then chunk 1 releases them:
        // chunk 1 moves, chunk 2 passes without a move, chunk 3 moves. Issued() must then hold
        // chunks 1 and 3.
        std::vector<uint32_t> arrival;  // chunk numbers in the order they come
        uint32_t failed;
    };
    const Case cases[] = {
        {"chunks 2 and 3 wait, chunk 1 fails", {3, 2, 1}, 1},
        {"chunk 2 fails while chunk 1 is still out", {2, 3, 1}, 2},
        {"the last chunk fails", {1, 2, 3}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Issued().clear();
        Finished().clear();
        // The cases share one request. Its counter must go back to 1 and its list must be emptied,
        // because the last chunk of the case before stays at the head.
        request_->NextOrderedCount = 1;
        request_->pNextOrderedIoc = nullptr;
        Low([&] {
            QM_CoreIoc* parent = Block();
            // The parent finishes when three children have reported, so a chunk that was held back
            // for good would show up as a parent missing from Finished().
            parent->ChildCount = 3;
            // Slot 0 stays unused, so that chunk numbers index the arrays directly.
            QM_CoreIoc* chunks[4] = {};
            QM_AddrList* dst[4] = {};
            std::vector<uint8_t> before[4];
            for (uint32_t n = 1; n <= 3; n++) {
                chunks[n] = Chunk(n, n == 3);
                chunks[n]->pParentIoc = parent;
                // This replaces the recording continuation of Block(), so the chunks report to the
                // parent and Finished() receives the parent alone.
                chunks[n]->pCallback = QM_ChildCompletedIoCallback;
            }
            for (uint32_t n : c.arrival) {
                QM_CoreIoc* b = chunks[n];
                QM_AddrList* src = Chain(1, {512}, kVirtual, n);
                dst[n] = Chain(1, {512}, kVirtual, 100 + n);
                before[n] = Gather(dst[n], 0, 0, 512);
                if (n == c.failed) {
                    // The failure is put into the block before it takes its turn, as the skip call
                    // has no status argument.
                    b->ReturnStatus = QM_STS_MEDIA_ERROR;
                    QM_MemMoveListOrderedSkip(b);
                } else {
                    QM_MemMoveListOrdered(b, dst[n], 0, 0, src, 0, 0, 1);
                }
                // Completions may sit in the callback queue rather than run inside the call, so
                // the queue is emptied before the next chunk arrives.
                QM_DrainCallbackQueue();  // as the outermost entry does
            }
            std::vector<QM_Ioc*> moved;
            for (uint32_t n = 1; n <= 3; n++)
                if (n != c.failed) moved.push_back(chunks[n]);
            EXPECT_EQ(Issued(), moved) << "the other chunks moved, in order";
            EXPECT_EQ(Gather(dst[c.failed], 0, 0, 512), before[c.failed]) << "nothing moved for the failed chunk";
            ASSERT_EQ(Finished().size(), 1u) << "the request completes once";
            EXPECT_EQ(Finished()[0], parent);
            // Two children succeed, yet the parent must report the one failure, whichever position
            // the failed chunk had.
            EXPECT_EQ(parent->ReturnStatus, QM_STS_MEDIA_ERROR);
            EXPECT_EQ(parent->ChildDoneCount, 3u);
        });
    }
}

// Chunk 2 comes with chunk 1 still missing. With external mode off there are no turns, so it
// continues inside the call and the request's list stays empty.
TEST_F(OrderedTest, InternalModeContinuesAFailedChunkAtOnce) {
    init_->UseExternalMode = 0;
    Low([&] {
        QM_CoreIoc* c2 = Chunk(2);
        c2->ReturnStatus = QM_STS_IO_ERROR;
        EXPECT_EQ(QM_MemMoveListOrderedSkip(c2), 1u);
        EXPECT_TRUE(Issued().empty());
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(Finished()[0], c2);
        EXPECT_EQ(c2->ReturnStatus, QM_STS_IO_ERROR) << "the block keeps its failure";
        EXPECT_EQ(c2->pCallback.get(), &RecordFinish) << "the continuation is restored";
        EXPECT_EQ(request_->pNextOrderedIoc.get(), nullptr);
    });
}

// Chunk 3 moves although the request still expects chunk 1, and neither the list nor the counter
// of the request is touched.
TEST_F(OrderedTest, InternalModeMovesAtOnce) {
    init_->UseExternalMode = 0;
    Low([&] {
        QM_CoreIoc* c3 = Chunk(3);
        Move(c3);
        ASSERT_EQ(Issued().size(), 1u);
        EXPECT_EQ(request_->pNextOrderedIoc.get(), nullptr);
        EXPECT_EQ(request_->NextOrderedCount, 1u);
    });
}

// ---- exclusive-or --------------------------------------------------------------------------------

struct XorCase {
    uint32_t sources;
    // A mix of QM_XOR_SET_DESTINATION and QM_XOR_CHECK_ZERO. Without the first, the old content of
    // the destination takes part as one more operand.
    uint32_t flags;
    bool zeroResult;  // arrange the data so that the final destination is all zero
    Where where;
};

class XorTest : public ListOpTest, public ::testing::WithParamInterface<XorCase> {};

// The expected bytes come from the bench's own Gather and XorOf, computed before the call because
// the operation overwrites the destination. The data is arranged first, then the operands are
// collected, then the result is worked out; changing that order would make the expectation stale.
TEST_P(XorTest, WritesTheExclusiveOrAndReportsANonZeroCheck) {
    const XorCase c = GetParam();
    Low([&] {
        constexpr uint32_t kSectors = 9;
        constexpr uint32_t kOffset = 37;
        constexpr uint64_t kBytes = kSectors * 512;
        QM_AddrList* dst = Chain(2, kOtherSizes, kVirtual, 500);
        auto* sources = New<ptr32<QM_AddrList>>(c.sources);
        std::vector<std::vector<uint8_t>> parts;
        const bool combine = !(c.flags & QM_XOR_SET_DESTINATION);
        for (uint32_t i = 0; i < c.sources; i++) {
            // Alternate layouts; the last source carries the memory id of the case.
            const uint16_t id = i + 1 == c.sources ? IdFor(c.where) : kVirtual;
            sources[i] = Chain(2, i % 2 ? kOddSizes : kOtherSizes, id, 600 + i);
            parts.push_back(Gather(sources[i], 0, kOffset, kBytes));
        }
        if (c.zeroResult) {
            // The destination already holds the sources' exclusive-or (combine), or the
            // last source repeats the others (set).
            if (combine) {
                // With the destination equal to the exclusive-or of the sources, combining them
                // gives x ^ x = 0 in every byte.
                ASSERT_TRUE(Scatter(dst, 0, kOffset, XorOf(parts)));
            } else {
                std::vector<std::vector<uint8_t>> others(parts.begin(), parts.end() - 1);
                // A single source has no others to repeat, so it is filled with zeros; XorOf can't
                // take an empty list because it sizes its result from the first part. The entry in
                // parts is replaced too, as it was gathered before the source is rewritten.
                parts.back() = others.empty() ? std::vector<uint8_t>(kBytes, 0) : XorOf(others);
                ASSERT_TRUE(Scatter(sources[c.sources - 1], 0, kOffset, parts.back()));
            }
        }
        if (combine) parts.push_back(Gather(dst, 0, kOffset, kBytes));
        const auto expected = XorOf(parts);
        bool nonZero = false;
        for (uint8_t v : expected) nonZero |= v != 0;
        // Guards the test data itself: a case that is meant to give a non-zero result must not
        // come out as zero by chance, or the other way round.
        ASSERT_EQ(nonZero, !c.zeroResult);

        QM_CoreIoc* b = Block();
        QM_MemXorList(b, dst, kOffset, sources, c.sources, kSectors, c.flags);
        // Checked before FinishAtHost, so the save is expected from the call itself, also when the
        // host does the work.
        EXPECT_EQ(qm_fsave_saved, 1u) << "the floating-point state is saved before the work";
        FinishAtHost(c.where, b);
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(Gather(dst, 0, kOffset, kBytes), expected);
        // A non-zero result is reported just when the check was asked for; otherwise the status is
        // success. Either way the destination must hold the full result, as the line above checks.
        const uint32_t status = (c.flags & QM_XOR_CHECK_ZERO) && nonZero ? QM_STS_XOR_RESULT_NOT_ZERO : QM_STS_SUCCESS;
        EXPECT_EQ(b->ReturnStatus, status);
        EXPECT_EQ(HostCount(ZD_MEM_XOR_LIST), c.where == Where::Core ? 0u : 1u);
    });
}

// The core works in batches of 16 sources, so the counts stand for a single source, a small batch,
// a full batch, one more than a batch (16 + 1) and two full batches with one left over (16 + 16 +
// 1). Together this makes 2 * 5 * 4 * 2 = 80 cases.
std::vector<XorCase> XorCases() {
    std::vector<XorCase> cases;
    for (Where w : {Where::Core, Where::Host})
        for (uint32_t n : {1u, 2u, 16u, 17u, 33u})
            for (uint32_t flags : {0u, 1u, 2u, 3u})
                for (bool zero : {false, true}) cases.push_back({n, flags, zero, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, XorTest, ::testing::ValuesIn(XorCases()), [](const auto& info) {
    const XorCase& c = info.param;
    // Gives names such as Core_17Sources_Flags3_Zero.
    return std::string(Name(c.where)) + "_" + std::to_string(c.sources) + "Sources_Flags" +
           std::to_string(c.flags) + (c.zeroResult ? "_Zero" : "_NonZero");
});

// A check made after the first batch would be wrong in both rounds: in one that batch is zero and
// the result 0x5a in each byte, in the other that batch is random data and source 17 cancels it.
TEST_F(ListOpTest, SeventeenSourcesCheckTheFinalDestinationNotTheFirstBatch) {
    // The first batch of 16 alone is zero; the 17th makes the result non-zero, and the
    // other way round.
    Low([&] {
        for (bool lastMakesItZero : {false, true}) {
            // Both rounds run in one test, so the block finished in the first must not count in
            // the second.
            Finished().clear();
            QM_AddrList* dst = Chain(1, {512}, kVirtual, 1);
            auto* sources = New<ptr32<QM_AddrList>>(17);
            std::vector<std::vector<uint8_t>> firstSixteen;
            for (uint32_t i = 0; i < 17; i++) {
                sources[i] = Chain(1, {512}, kVirtual, 10 + i);
                if (i < 16) firstSixteen.push_back(Gather(sources[i], 0, 0, 512));
            }
            auto batch = XorOf(firstSixteen);
            if (!lastMakesItZero) {
                // The 16th holds the exclusive-or of the first 15: the first batch is zero.
                ASSERT_TRUE(Scatter(sources[15], 0, 0, XorOf({firstSixteen.begin(), firstSixteen.end() - 1})));
                batch.assign(512, 0);
            }
            ASSERT_TRUE(Scatter(sources[16], 0, 0, lastMakesItZero ? batch : std::vector<uint8_t>(512, 0x5a)));
            QM_CoreIoc* b = Block();
            QM_MemXorList(b, dst, 0, sources, 17, 1, QM_XOR_SET_DESTINATION | QM_XOR_CHECK_ZERO);
            ASSERT_EQ(Finished().size(), 1u);
            EXPECT_EQ(b->ReturnStatus, lastMakesItZero ? QM_STS_SUCCESS : QM_STS_XOR_RESULT_NOT_ZERO);
        }
    });
}

TEST_F(ListOpTest, ExclusiveOrIntoAPhysicalDestinationGoesToTheHost) {
    Low([&] {
        QM_AddrList* dst = Chain(1, {512}, kPhysical, 1);
        auto* sources = New<ptr32<QM_AddrList>>(2);
        sources[0] = Chain(1, {512}, kVirtual, 2);
        sources[1] = Chain(1, {512}, kVirtual, 3);
        // Two sectors span two 512-byte elements. The sources are virtual, so the physical
        // destination alone decides where the work goes.
        const auto expected = XorOf({Gather(sources[0], 0, 0, 1024), Gather(sources[1], 0, 0, 1024)});
        QM_CoreIoc* b = Block();
        QM_MemXorList(b, dst, 0, sources, 2, 2, QM_XOR_SET_DESTINATION);
        EXPECT_EQ(HostCount(ZD_MEM_XOR_LIST), 1u);
        bench_->DeliverMemOps();
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(Gather(dst, 0, 0, 1024), expected);
    });
}

// ---- compare ---------------------------------------------------------------------------------------

struct CompareCase {
    // The changed data goes into this list alone, so with 1 the first pair already differs, while
    // with 2 lists 0 and 1 match and the second pair differs.
    int differAt;    // list index that differs from its predecessor, -1 none
    bool shortLast;  // the last list ends before the count: only looked at when reached
    Where where;
    uint32_t status;
};

class CompareTest : public ListOpTest, public ::testing::WithParamInterface<CompareCase> {};

// List 1 carries the memory id of the case, so one physical list among three decides the side. The
// same bytes are laid over three different element layouts, which means a match can't depend on
// elements ending together.
TEST_P(CompareTest, ComparesEachListWithThePreviousAndStopsAtTheFirstDifference) {
    const CompareCase c = GetParam();
    Low([&] {
        constexpr uint32_t kSectors = 6;
        constexpr uint32_t kOffset = 301;
        constexpr uint64_t kBytes = kSectors * 512;
        QM_AddrList* base = Chain(2, kOddSizes, kVirtual, 1);
        const auto data = Gather(base, 0, kOffset, kBytes);
        auto* lists = New<ptr32<QM_AddrList>>(3);
        lists[0] = base;
        lists[1] = Chain(2, kOtherSizes, IdFor(c.where), 2);
        // The compare needs 301 + 3072 = 3373 bytes in a chain. The short one has 17 * 128 = 2176,
        // so it runs out; the long one has 26 * 160 + 25 * 7 = 4335.
        lists[2] = c.shortLast ? Chain(1, {128}, kVirtual, 3) : Chain(3, {160, 7}, kVirtual, 3);
        ASSERT_TRUE(Scatter(lists[1], 0, kOffset, data));
        // A short last list holds as much of the data as fits.
        EXPECT_EQ(Scatter(lists[2], 0, kOffset, data), !c.shortLast);
        if (c.differAt >= 0) {
            auto changed = data;
            // One flipped bit in the third byte from the end, so a compare that stops early or
            // skips the tail of the last sector would wrongly report a match.
            changed[kBytes - 3] ^= 0x10;
            ASSERT_TRUE(Scatter(lists[c.differAt], 0, kOffset, changed));
        }
        QM_CoreIoc* b = Block();
        QM_MemCompareList(b, kOffset, lists, 3, kSectors);
        FinishAtHost(c.where, b);
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(b->ReturnStatus, c.status);
        EXPECT_EQ(HostCount(ZD_MEM_COMPARE_LIST), c.where == Where::Core ? 0u : 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    All, CompareTest,
    ::testing::Values(CompareCase{-1, false, Where::Core, QM_STS_SUCCESS},
                      CompareCase{1, false, Where::Core, QM_STS_COMPARE_NO_MATCH},
                      CompareCase{2, false, Where::Core, QM_STS_COMPARE_NO_MATCH},
                      // A difference between lists 0 and 1 stops before list 2 is read.
                      CompareCase{1, true, Where::Core, QM_STS_COMPARE_NO_MATCH},
                      CompareCase{-1, true, Where::Core, QM_STS_MEMORY_ERROR},
                      CompareCase{-1, false, Where::Host, QM_STS_SUCCESS},
                      CompareCase{1, false, Where::Host, QM_STS_COMPARE_NO_MATCH},
                      CompareCase{2, false, Where::Host, QM_STS_COMPARE_NO_MATCH}),
    [](const auto& info) {
        const CompareCase& c = info.param;
        // Gives names such as Core_DifferAt1_ShortLast; the minus sign of -1 is not allowed in a
        // test name, hence None.
        return std::string(Name(c.where)) + "_DifferAt" + (c.differAt < 0 ? "None" : std::to_string(c.differAt)) +
               (c.shortLast ? "_ShortLast" : "");
    });

// ---- delays ------------------------------------------------------------------------------------------

class DelayTest : public MemTest {
protected:
    static std::vector<std::pair<QM_Ioc*, uint32_t>>& Delays() {
        static std::vector<std::pair<QM_Ioc*, uint32_t>> v;
        return v;
    }
    static uint32_t RecordingDelay(QM_Ioc* block) {
        // Reads the time through pMiddleCommand, as a delay service would, so a pointer that was
        // not set before the call is noticed here.
        Delays().push_back({block, block->pMiddleCommand->milliseconds});
        // A value that differs from the 0 and 1 the delay functions return themselves, which shows
        // whether the service's result is passed through.
        return 7;
    }
    void SetUp() override {
        // The base SetUp creates init_, so the delay service can be installed only after it.
        MemTest::SetUp();
        Delays().clear();
        init_->pMidDelay = RecordingDelay;
    }
    void TearDown() override {
        // The stop flag is a global and would reach later tests if an assertion ended this one
        // before its own reset.
        QM_StopDelay = 0;
        MemTest::TearDown();
    }
};

TEST_F(DelayTest, HandsTheBlockToTheDelayServiceWithItsContinuationParked) {
    QM_CoreIoc* b = Block();
    EXPECT_EQ(QM_Delay(b, 250), 7u);
    ASSERT_EQ(Delays().size(), 1u);
    EXPECT_EQ(Delays()[0].first, b);
    EXPECT_EQ(Delays()[0].second, 250u);
    EXPECT_EQ(b->pMiddleCommand.get(), &b->MiddleCommand);
    // The original continuation is parked in pExternalCallback while QM_DoCallback takes its
    // place; calling that one puts the original back and runs it.
    EXPECT_EQ(b->pCallback.get(), &QM_DoCallback);
    EXPECT_EQ(b->pExternalCallback.get(), &RecordFinish);
    // The service's completion runs the continuation.
    b->pCallback(b);
    ASSERT_EQ(Finished().size(), 1u);
    EXPECT_EQ(b->pCallback.get(), &RecordFinish);
}

// The two entry points report a stopped service differently: QM_Delay returns 1 and QM_Delay1
// returns 0. In both cases the block keeps its own continuation, so nothing will run it unless the
// caller does.
TEST_F(DelayTest, WhileStoppedNothingIsScheduled) {
    QM_StopDelay = 1;
    QM_CoreIoc* b = Block();
    EXPECT_EQ(QM_Delay(b, 100), 1u);
    EXPECT_EQ(QM_Delay1(b, 100), 0u);
    EXPECT_TRUE(Delays().empty());
    EXPECT_EQ(b->pCallback.get(), &RecordFinish) << "the caller continues on its own";
    QM_StopDelay = 0;
    // The service returned 7, but QM_Delay1 answers 1 for a scheduled delay, unlike QM_Delay,
    // which hands back the service's value.
    EXPECT_EQ(QM_Delay1(b, 100), 1u);
    EXPECT_EQ(Delays().size(), 1u);
}

}  // namespace
}  // namespace zd::test::mem
