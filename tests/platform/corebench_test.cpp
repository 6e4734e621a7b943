// The bench itself: host formatting, the host's memory operations over chained scatter
// lists, and boots in child processes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <vector>

#include "qm_ioc.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_timer.h"
#include "sim/devices.h"
#include "sim/machine_control.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

using zd::test::CoreBench;
using zd::test::RunBoot;

namespace {

// The timer list alone: host and core agree on the period without a start-up.
void UseTimerPeriod(CoreBench& bench, uint32_t ms) {
    // Both sides get the same value so that the tick count follows bench time: with 10, seven
    // ticks bring QM_CurrentTickCount to 70.
    bench.SetTimerPeriod(ms);
    QM_STH_Timer_Interval = ms;
}

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST(CoreBench, FormatsArgumentWordsByConversion) {
    static const char kName[] = "disk";
    // %s takes its string as a 32-bit address in one argument word.
    const uint32_t name = QM_PtrToU32(kName);
    struct Case {
        const char* format;
        std::vector<uint32_t> words;
        const char* text;
    };
    // A 64-bit conversion takes two words, low one first: {1, 2} prints as 200000001 in hex. A *
    // width uses up a word of its own, a zero word for %s prints (null), a missing word reads as
    // 0, and a lone percent sign at the end is kept.
    const Case cases[] = {
        {"plain\n", {}, "plain\n"},
        {"%d|%u|%x|%X", {0xFFFFFFFF, 0xFFFFFFFF, 0xab, 0xab}, "-1|4294967295|ab|AB"},
        {"%Lx %llu %I64x", {1, 2, 3, 0, 0x10, 0x20}, "200000001 3 2000000010"},
        {"%-5s|%5s|%s", {name, name, 0}, "disk | disk|(null)"},
        {"%08x %-4d|%c", {0x1f, 7, 'z'}, "0000001f 7   |z"},
        {"100%% %d", {5}, "100% 5"},
        {"%*d|%.3s", {4, 9, name}, "   9|dis"},
        {"%d %d", {1}, "1 0"},
        {"tail %", {}, "tail %"},
    };
    for (const Case& c : cases) EXPECT_EQ(CoreBench::FormatWords(c.format, c.words), c.text) << c.format;
}

// ---- host memory operations ------------------------------------------------------------

// A chain of scatter lists over host memory with odd element sizes: physical lists carry
// the host's physical addresses, virtual lists the addresses themselves.
struct Chain {
    // In link order; lists[0] is the head that commands are given.
    std::vector<QM_AddrList*> lists;
    std::vector<std::pair<uint8_t*, uint32_t>> elements;  // in walk order

    Chain(CoreBench& bench, uint32_t listCount, uint16_t memoryId, std::mt19937& rng) {
        for (uint32_t l = 0; l < listCount; l++) {
            auto* list = zd::test::LowNew<QM_AddrList>();
            list->MemoryId = memoryId;
            list->MemAddrCount = QM_ADDR_LIST_ELEMENTS;
            for (uint32_t e = 0; e < QM_ADDR_LIST_ELEMENTS; e++) {
                // Sizes stay below 512, so each sector moved crosses at least one element border.
                const uint32_t size = 97 + 2 * (rng() % 200);  // odd, 97..495
                auto* data = static_cast<uint8_t*>(bench.HostAlloc(size));
                for (uint32_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(rng());
                // The top four bits of the memory id choose the kind of address; for a virtual
                // list the PhysicalAddr field carries the pointer value itself.
                list->pAddr[e].PhysicalAddr =
                    (memoryId & 0xF000) == 0x2000 ? bench.PhysicalAddressOf(data) : QM_PtrToU32(data);
                list->pAddr[e].Size = size;
                // Numbered straight on across the lists, so a position in the chain is one element
                // index plus an offset.
                elements.emplace_back(data, size);
            }
            if (!lists.empty()) lists.back()->pMoreAddr = list;
            lists.push_back(list);
        }
    }
    // The bytes of the chain from a position, flattened.
    std::vector<uint8_t> Bytes(uint32_t element, uint32_t offset, uint32_t count) const {
        std::vector<uint8_t> out;
        for (size_t e = element; e < elements.size() && out.size() < count; e++) {
            // The offset counts in the first element alone; later elements are read from their
            // start.
            for (uint32_t i = (e == element ? offset : 0); i < elements[e].second && out.size() < count; i++)
                out.push_back(elements[e].first[i]);
        }
        // Shorter than count when the chain ends first, so a large count fetches the whole chain.
        return out;
    }
    // The inverse of Bytes: it walks from the same position and stores into the host memory behind
    // the lists. Bytes that do not fit before the end of the chain are dropped.
    void Write(uint32_t element, uint32_t offset, const std::vector<uint8_t>& bytes) {
        size_t k = 0;
        for (size_t e = element; e < elements.size() && k < bytes.size(); e++)
            for (uint32_t i = (e == element ? offset : 0); i < elements[e].second && k < bytes.size(); i++)
                elements[e].first[i] = bytes[k++];
    }
};

// The callback receives just the block, so the vector it appends to is reached through this
// global. A boot that uses RecordStatus must point it at its own vector before an operation can
// finish.
std::vector<uint32_t>* g_statuses;
void RecordStatus(QM_Ioc* block) { g_statuses->push_back(block->ReturnStatus); }

// Hands a list operation to the host as the core does: the record lives in the block's
// private area and names the block as its context.
QM_CoreIoc* StartListOperation(uint32_t opcode) {
    auto* block = zd::test::LowNew<QM_CoreIoc>();
    block->pDevicePrivate = zd::test::LowAlloc(128);
    // The command is the one embedded in the block, so what a caller fills in after this function
    // returns is what record[5] refers to.
    block->pMiddleCommand = &block->MiddleCommand;
    block->pCallback = RecordStatus;
    // Done once the callback is in place; StartMove, which swaps the callback, repeats it.
    QM_PrepareForExternalCall(block);
    auto* record = static_cast<uint32_t*>(block->pDevicePrivate.get());
    // Word 1 is the context, word 3 the opcode (1 exclusive-or, 2 move, 3 compare) and word 5 the
    // command's address. Nothing is sent yet: the caller fills the command, then calls SendMemOp.
    record[1] = QM_PtrToU32(block);
    record[3] = opcode;
    record[5] = QM_PtrToU32(&block->MiddleCommand);
    return block;
}

void SendMemOp(void* record) {
    static uint32_t block[QM_MSG_WORDS];
    // The block is reused between calls, so words of the previous message must be wiped.
    std::memset(block, 0, sizeof(block));
    block[0] = ZD_MSG_MEM_OP;
    block[2] = QM_PtrToU32(record);
    QM_STH_SendToHost(block);
}

TEST(CoreBench, HostCopiesAndClearsAtOnce) {
    // Runs the same checks with and without the simulated machine.
    for (bool onMachine : {true, false}) {
    zd::test::BenchOptions options;
    options.on_machine = onMachine;
    ExpectClean(RunBoot([](CoreBench& bench) {
        auto* src = static_cast<uint8_t*>(bench.HostAlloc(301));
        auto* dst = static_cast<uint8_t*>(bench.HostAlloc(301));
        // The step 7 is odd, so the pattern repeats only after 256 bytes and a copy shifted by one
        // would show.
        for (int i = 0; i < 301; i++) src[i] = static_cast<uint8_t>(i * 7 + 1);
        auto* record = static_cast<uint32_t*>(zd::test::LowAlloc(48));
        record[3] = 5;
        // Opcode 5 copies: word 5 is the destination, 7 the source, 9 and 10 their memory ids and
        // 11 the length. The odd offsets keep both ends unaligned, and 3 + 297 stays within the
        // 301 bytes.
        record[5] = static_cast<uint32_t>(bench.PhysicalAddressOf(dst + 1));
        record[7] = QM_PtrToU32(src + 3);
        record[9] = QM_MEMID_PHYSICAL_PAGE;
        record[10] = QM_MEMID_KERNEL_VIRTUAL;
        record[11] = 297;
        SendMemOp(record);
        // The host writes the result into word 4 before the send returns; no DeliverMemOps is
        // needed, unlike for list operations.
        EXPECT_EQ(record[4], 1u);
        EXPECT_EQ(std::memcmp(dst + 1, src + 3, 297), 0);

        std::memset(record, 0, 48);
        // Opcode 4 clears: word 5 is the destination, 7 its memory id and 8 the length.
        record[3] = 4;
        record[5] = static_cast<uint32_t>(bench.PhysicalAddressOf(dst + 10));
        record[7] = QM_MEMID_PHYSICAL_PAGE;
        record[8] = 100;
        SendMemOp(record);
        EXPECT_EQ(record[4], 1u);
        // The copy went from src + 3 to dst + 1, hence src[i + 2]: dst[110] must equal src[112].
        // Bytes 10 to 109 were cleared afterwards, and bytes 0 and 298 to 300 must still hold the
        // zeros they started with.
        for (int i = 0; i < 301; i++) EXPECT_EQ(dst[i], (i >= 10 && i < 110) ? 0 : (i >= 1 && i < 298 ? src[i + 2] : 0)) << i;
        EXPECT_EQ(bench.PendingMemOps(), 0u);

        std::memset(record, 0, 48);
        record[3] = 9;
        SendMemOp(record);
        EXPECT_EQ(record[4], 0u) << "an invalid operation fails";
        EXPECT_TRUE(bench.Printed("Invalid memory operation- 9"));
    }, options));
    }
}

TEST(CoreBench, HostMovesListsAndAnswersLaterWithMessage11) {
    for (bool onMachine : {true, false}) {
    zd::test::BenchOptions options;
    options.on_machine = onMachine;
    ExpectClean(RunBoot([](CoreBench& bench) {
        // A fixed seed gives the same element sizes and contents in both runs.
        std::mt19937 rng(11);
        std::vector<uint32_t> statuses;
        g_statuses = &statuses;
        // Physical source and virtual destination, so one move covers both kinds of address.
        Chain src(bench, 2, QM_MEMID_PHYSICAL_PAGE, rng), dst(bench, 3, QM_MEMID_KERNEL_VIRTUAL, rng);
        QM_CoreIoc* block = StartListOperation(2);
        QM_MemMoveListCommand& m = block->MiddleCommand.QM_MemMoveList;
        m.pDstList = dst.lists[0];
        // Both offsets are below 97, the smallest element size, so each start position lies inside
        // its element.
        m.DstElement = 5;
        m.DstOffset = 33;
        m.pSrcList = src.lists[0];
        m.SrcElement = 16;
        m.SrcOffset = 7;
        m.SectorCount = 9;
        // Taken before the send, as the move overwrites part of the destination.
        const std::vector<uint8_t> before = dst.Bytes(0, 0, 1u << 20);
        const std::vector<uint8_t> moved = src.Bytes(16, 7, 9 * 512);
        SendMemOp(block->pDevicePrivate);
        EXPECT_EQ(bench.PendingMemOps(), 1u);
        EXPECT_TRUE(statuses.empty()) << "a list operation finishes only with message 11";
        bench.DeliverMemOps();
        ASSERT_EQ(statuses, std::vector<uint32_t>{1});

        std::vector<uint8_t> expected = before;
        // The flat position of element 5, offset 33: the sizes of elements 0 to 4 plus 33.
        // Comparing the whole chain afterwards also catches bytes written outside the 9 * 512 =
        // 4608 moved.
        size_t start = 33;
        for (int e = 0; e < 5; e++) start += dst.elements[e].second;
        std::copy(moved.begin(), moved.end(), expected.begin() + static_cast<long>(start));
        EXPECT_EQ(dst.Bytes(0, 0, 1u << 20), expected);
    }, options));
    }
}

TEST(CoreBench, HostExclusiveOrAndCompare) {
    for (bool onMachine : {true, false}) {
    zd::test::BenchOptions options;
    options.on_machine = onMachine;
    ExpectClean(RunBoot([](CoreBench& bench) {
        std::mt19937 rng(12);
        std::vector<uint32_t> statuses;
        g_statuses = &statuses;
        constexpr uint32_t kSectors = 6, kOffset = 51, kBytes = kSectors * 512;
        std::vector<Chain> sources;
        // The sources draw their sizes one after another from the same generator, so their element
        // borders need not line up.
        for (int i = 0; i < 3; i++) sources.emplace_back(bench, 2, QM_MEMID_PHYSICAL_PAGE, rng);
        Chain dst(bench, 2, QM_MEMID_KERNEL_VIRTUAL, rng);
        auto* array = zd::test::LowNew<ptr32<QM_AddrList>>(3);
        for (int i = 0; i < 3; i++) array[i] = sources[i].lists[0];

        auto xorOf = [&](const std::vector<uint8_t>& base) {
            std::vector<uint8_t> r = base;
            for (auto& s : sources) {
                const auto b = s.Bytes(0, kOffset, kBytes);
                for (uint32_t i = 0; i < kBytes; i++) r[i] ^= b[i];
            }
            return r;
        };
        // Carries one operation through to its completion, so each call adds one status to the
        // vector.
        auto run = [&](uint32_t opcode, auto fill) {
            QM_CoreIoc* block = StartListOperation(opcode);
            fill(block->MiddleCommand);
            SendMemOp(block->pDevicePrivate);
            bench.DeliverMemOps();
        };
        auto xorCommand = [&](uint32_t flags) {
            // flags is captured by value because the returned lambda outlives this call's
            // parameter; the rest refers to locals of the boot.
            return [&, flags](QM_MidCommands& c) {
                c.QM_MemXorList.pDstList = dst.lists[0];
                c.QM_MemXorList.OffsetStart = kOffset;
                c.QM_MemXorList.pSrcListArray = array;
                c.QM_MemXorList.SourceArrayCount = 3;
                c.QM_MemXorList.SectorCount = kSectors;
                c.QM_MemXorList.Flags = flags;
            };
        };

        // Set mode: the destination receives the sources' exclusive-or.
        run(1, xorCommand(QM_XOR_SET_DESTINATION));
        // With a zero base the expected value is the sources alone, so the random bytes previously
        // in the destination must not show through.
        EXPECT_EQ(dst.Bytes(0, kOffset, kBytes), xorOf(std::vector<uint8_t>(kBytes, 0)));
        // Combine mode with the zero check: dst ^ sources = 0 now.
        run(1, xorCommand(QM_XOR_CHECK_ZERO));
        EXPECT_EQ(dst.Bytes(0, kOffset, kBytes), std::vector<uint8_t>(kBytes, 0));
        // And once more: the sources again, which are not zero.
        run(1, xorCommand(QM_XOR_CHECK_ZERO));
        // The third run starts from a zero destination and leaves the sources' exclusive-or in it,
        // so the zero check reports that status instead of 1.
        EXPECT_EQ(statuses, (std::vector<uint32_t>{1, 1, QM_STS_XOR_RESULT_NOT_ZERO}));

        // Compare: equal lists, then a difference in the last byte.
        statuses.clear();
        const auto first = sources[0].Bytes(0, kOffset, kBytes);
        // Source 1 now holds the same bytes as source 0 over its own element sizes, so equality
        // must not depend on matching borders.
        sources[1].Write(0, kOffset, first);
        auto compare = [&](QM_MidCommands& c) {
            c.QM_MemCompareList.OffsetStart = kOffset;
            c.QM_MemCompareList.pMemListArray = array;
            c.QM_MemCompareList.ArrayCount = 2;
            c.QM_MemCompareList.SectorCount = kSectors;
        };
        run(3, compare);
        auto changed = first;
        // Flips one bit in byte 3071, the last of 6 * 512, so a compare that stops early would
        // miss it.
        changed.back() ^= 1;
        sources[1].Write(0, kOffset, changed);
        run(3, compare);
        EXPECT_EQ(statuses, (std::vector<uint32_t>{1, QM_STS_COMPARE_NO_MATCH}));

        // A host that does not serve them finishes both with status 0.
        statuses.clear();
        // Switched within the running boot, so it applies to the operations sent from here on.
        bench.Options().serve_xor_and_compare = false;
        run(1, xorCommand(QM_XOR_SET_DESTINATION));
        run(3, compare);
        EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0}));
        EXPECT_TRUE(bench.Printed("zd_msg_mem_op: Unsupported memory operation- 1\n"));
    }, options));
    }
}

// Collects 1 when the continuation starts and 2 when its move completes.
std::vector<uint32_t>* g_order;
void MoveDone(QM_Ioc*) { g_order->push_back(2); }
// A continuation that starts a list operation at the host, as the engine would.
void StartMove(QM_Ioc*) {
    g_order->push_back(1);
    static std::mt19937 rng(5);
    // Built on the first call, when a bench is current, and kept so that the memory outlives this
    // function while the move is pending.
    static Chain a(*CoreBench::Current(), 1, QM_MEMID_PHYSICAL_PAGE, rng),
        b(*CoreBench::Current(), 1, QM_MEMID_PHYSICAL_PAGE, rng);
    QM_CoreIoc* block = StartListOperation(2);
    // Replaces RecordStatus, whose g_statuses is not set in this boot.
    block->pCallback = MoveDone;
    QM_PrepareForExternalCall(block);
    block->MiddleCommand.QM_MemMoveList = {a.lists[0], 0, 0, b.lists[0], 0, 0, 0, 1, 0};
    SendMemOp(block->pDevicePrivate);
}

TEST(CoreBench, ListOperationsStartedInsideAnEntryFinishAfterIt) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        std::vector<uint32_t> order;
        g_order = &order;
        auto* block = zd::test::LowNew<QM_CoreIoc>();
        block->pCallback = StartMove;
        QM_PrepareForExternalCall(block);
        // Completes the block by hand with status 1, which runs StartMove inside the bench's entry
        // into the core.
        bench.MemOpDone(QM_PtrToU32(block), 1);
        // There is no DeliverMemOps call here, so the move must have been completed before
        // MemOpDone returned.
        EXPECT_EQ(order, (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(bench.PendingMemOps(), 0u);
        // MemOps still lists the move after it finished, while the pending count is back to 0.
        EXPECT_EQ(bench.MemOps().size(), 1u);
    }));
}

// ---- boots ---------------------------------------------------------------------------

TEST(CoreBench, BootsRunOnTheKernelStandIn) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        EXPECT_TRUE(sim::Booted());
        EXPECT_TRUE(sim::InKernelContext());
        EXPECT_EQ(bench.Now(), sim::Now());
        UseTimerPeriod(bench, 10);
        bench.RunFor(35 * zd::test::kBenchMilli);
        EXPECT_EQ(sim::Now(), 35 * zd::test::kBenchMilli);
        // Ticks fall at 10, 20 and 30 ms; the next, at 40, lies beyond the 35 ms run.
        EXPECT_EQ(QM_CurrentTickCount, 30u);
        void* p = bench.HostAlloc(256);
        EXPECT_LT(bench.PhysicalAddressOf(p), bench.Options().machine_memory_bytes);
    }));
    zd::test::BenchOptions options;
    // The same timing must hold without the simulated machine, where the bench keeps the time
    // itself.
    options.on_machine = false;
    ExpectClean(RunBoot([](CoreBench& bench) {
        EXPECT_FALSE(sim::Booted());
        UseTimerPeriod(bench, 10);
        bench.RunFor(35 * zd::test::kBenchMilli);
        EXPECT_EQ(bench.Now(), 35 * zd::test::kBenchMilli);
        EXPECT_EQ(QM_CurrentTickCount, 30u);
    }, options));
}

TEST(CoreBench, EveryBootStartsFromLoadTimeState) {
    // The first boot leaves the tick count at 70; the second must find 0 again.
    for (int boot = 0; boot < 2; boot++) {
        ExpectClean(RunBoot([](CoreBench& bench) {
            EXPECT_EQ(QM_CurrentTickCount, 0u);
            EXPECT_EQ(bench.Mailbox()->receive_args.raw(), 0u);
            UseTimerPeriod(bench, 10);
            bench.Ticks(7);
            EXPECT_EQ(QM_CurrentTickCount, 70u);
        }));
    }
}

TEST(CoreBench, CrashEndsTheBootAndFilesSurviveIt) {
    // mkstemp replaces the X characters in place, so this must be a writable array, and unlink
    // later uses the resulting name.
    char path[] = "/tmp/zd_corebench_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Gives the file a full 4096 bytes, since touching a mapped page beyond the end of a file
    // raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    const auto crashed = RunBoot([fd](CoreBench&) {
        // The mapping is shared so that the store reaches the file and outlives the killed
        // process; a private one would be lost with it.
        auto* data = static_cast<uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        data[0] = 0xC0FFEE;
        zd::test::CrashBoot();
    });
    EXPECT_FALSE(crashed.exited);
    EXPECT_EQ(crashed.signal, SIGKILL);
    ExpectClean(RunBoot([fd](CoreBench&) {
        auto* data = static_cast<uint32_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        EXPECT_EQ(data[0], 0xC0FFEEu);
    }));
    close(fd);
    unlink(path);
}

TEST(CoreBench, UnknownCoreMessagesAreRecorded) {
    zd::test::BenchOptions options;
    // The unknown message is the point of this boot, so it must not fail it.
    options.fail_on_unknown_message = false;
    ExpectClean(RunBoot(
        [](CoreBench& bench) {
            // Word 0 is the message type and the other words are zero; 1234 appears as 0x4d2 in
            // the log.
            static uint32_t block[QM_MSG_WORDS] = {1234};
            QM_STH_SendToHost(block);
            EXPECT_EQ(bench.CountReceived(1234), 1u);
            EXPECT_TRUE(bench.Printed("zd_receive_msg: unknown msg type 0x4d2\n"));
        },
        options));
}

}  // namespace
