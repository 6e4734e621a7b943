// The memory services against the core bench's host on the simulated machine: physical
// addresses there are the machine's, so only the host can reach them, and every operation
// the memory ids send to the host must come back right through message 1009 or 11.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qm_heap.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_movers.h"
#include "qm_sth_mailbox.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

namespace {

using zd::test::CoreBench;

constexpr uint16_t kVirtual = QM_MEMID_KERNEL_VIRTUAL;
constexpr uint16_t kPhysical = QM_MEMID_PHYSICAL_PAGE;

// A chain of full lists over host memory with odd element sizes; physical lists carry the
// machine's physical addresses.
struct HostChain {
    // Neither the lists nor the data buffers are freed here, and a copied or moved HostChain
    // refers to the same memory, so `head` stays valid when a vector of chains grows.
    QM_AddrList* head = nullptr;
    std::vector<std::pair<uint8_t*, uint32_t>> elements;  // host view, in walk order

    // Sizes and contents come from the one generator in walk order, so a chain depends on the seed
    // and on the chains built before it. Swapping two constructions changes the data of the test.
    HostChain(CoreBench& bench, uint32_t lists, uint16_t id, std::mt19937& rng) {
        QM_AddrList* last = nullptr;
        for (uint32_t l = 0; l < lists; l++) {
            auto* list = zd::test::LowNew<QM_AddrList>();
            list->MemoryId = id;
            list->MemAddrCount = QM_ADDR_LIST_ELEMENTS;
            for (uint32_t e = 0; e < QM_ADDR_LIST_ELEMENTS; e++) {
                // Gives 64 to 763 bytes, so an element need not end on a sector boundary, and an
                // offset below 64 lies inside any element it is applied to.
                const uint32_t size = 64 + rng() % 700;
                auto* data = static_cast<uint8_t*>(bench.HostAlloc(size));
                for (uint32_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(rng());
                list->pAddr[e].PhysicalAddr = id == kPhysical ? bench.PhysicalAddressOf(data) : QM_PtrToU32(data);
                list->pAddr[e].Size = size;
                elements.emplace_back(data, size);
            }
            if (last != nullptr) last->pMoreAddr = list;
            if (head == nullptr) head = list;
            last = list;
        }
    }
    // Host view of `count` bytes from byte `at` of the chain.
    std::vector<uint8_t> Bytes(size_t at, size_t count) const {
        // Whole elements are skipped by subtracting their sizes from `at`; once the start is
        // found, later elements are read from byte 0. With sizes 100 and 200, `at` 150 becomes 50
        // in the second element. The result is shorter than `count` if the chain ends first, so
        // SIZE_MAX returns everything from `at` on.
        std::vector<uint8_t> out;
        for (const auto& [p, n] : elements) {
            if (at >= n) {
                at -= n;
                continue;
            }
            for (size_t i = at; i < n && out.size() < count; i++) out.push_back(p[i]);
            at = 0;
        }
        return out;
    }
    // Finds its start as Bytes does and writes through the host pointers, so it also changes the
    // contents of a physical chain. Bytes that do not fit before the end of the chain are dropped.
    void Write(size_t at, const std::vector<uint8_t>& bytes) {
        size_t k = 0;
        for (const auto& [p, n] : elements) {
            if (at >= n) {
                at -= n;
                continue;
            }
            for (size_t i = at; i < n && k < bytes.size(); i++) p[i] = bytes[k++];
            at = 0;
        }
    }
    // Elements are counted across the whole chain, not per list, and `element` must not exceed
    // their number. With sizes 100 and 200, element 1 and offset 9 give 109.
    size_t Offset(uint32_t element, uint32_t offset) const {
        size_t at = offset;
        for (uint32_t e = 0; e < element; e++) at += elements[e].second;
        return at;
    }
};

// The block callback is a plain function and cannot capture, so it reaches the test's vector
// through this pointer. The vector is local to a test body, so each body that finishes blocks must
// set the pointer first.
std::vector<QM_Ioc*>* g_finished;
void RecordFinish(QM_Ioc* block) { g_finished->push_back(block); }

// The core's structure with the platform's memory services, as start-up fills it.
void WireServices() {
    // Must run inside the boot before any memory operation there, because the operations' entry
    // points and memory ids are published through QM_pInitStruct.
    auto* init = zd::test::LowNew<QM_Init>();
    init->CpuMemory.MemoryId = kVirtual;
    init->StackMemoryId = QM_MEMID_CORE_STACK;
    init->GlobalMemoryId = QM_MEMID_CORE_GLOBAL;
    init->pMidMemMoveList = QM_STH_MemMoveList;
    init->pMidMemCompareList = QM_STH_MemCompareList;
    init->pMidMemXorList = QM_STH_MemXorList;
    init->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
    init->pMidMemClear = QM_STH_CoreGenMidMemClear;
    QM_pInitStruct = init;
    // The id of CPU memory stands both in the structure and in this global, and the two are given
    // the same value.
    QM_CpuMemoryId = kVirtual;
    qm_chk_movntq();
}

QM_CoreIoc* Block() {
    auto* b = zd::test::LowNew<QM_CoreIoc>();
    b->pDevicePrivate = zd::test::LowAlloc(96);
    b->pCallback = RecordFinish;
    // Points into the block itself, so a byte copy of a block would still refer to the list of the
    // original.
    b->pAddrList = &b->AddrList;
    b->ReturnStatus = QM_STS_SUCCESS;
    return b;
}

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Starts from zeros, so the result depends on the parts alone and not on earlier destination
// contents. There must be at least one part, and none may be shorter than the first.
std::vector<uint8_t> XorOf(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out(parts.at(0).size(), 0);
    for (const auto& p : parts)
        for (size_t i = 0; i < out.size(); i++) out[i] ^= p[i];
    return out;
}

TEST(MemOpsOnTheMachine, MovesToAndFromPhysicalListsFinishWithMessage11) {
    ExpectClean(zd::test::RunBoot([](CoreBench& bench) {
        WireServices();
        std::vector<QM_Ioc*> finished;
        g_finished = &finished;
        std::mt19937 rng(21);
        // One side is physical in each round, which is enough to send the move to the host in
        // either direction.
        for (bool physicalSource : {true, false}) {
            finished.clear();
            HostChain src(bench, 3, physicalSource ? kPhysical : kVirtual, rng);
            HostChain dst(bench, 3, physicalSource ? kVirtual : kPhysical, rng);
            constexpr uint32_t kSectors = 13;
            // Element 16 is the last of the first list, so the source range runs on into the
            // second. The 6656 bytes touch at least nine elements, as none is larger than 763
            // bytes.
            const auto moved = src.Bytes(src.Offset(16, 9), kSectors * 512);
            ASSERT_EQ(moved.size(), kSectors * 512u);
            // Holds the entire destination chain, so a byte written before or after the moved
            // range also fails the final comparison.
            auto expected = dst.Bytes(0, SIZE_MAX);
            std::copy(moved.begin(), moved.end(), expected.begin() + static_cast<long>(dst.Offset(4, 31)));

            QM_CoreIoc* b = Block();
            QM_MemMoveList(b, dst.head, 4, 31, src.head, 16, 9, kSectors);
            // An assertion that stops the test, because MemOps().back() below needs an entry.
            ASSERT_EQ(bench.PendingMemOps(), 1u);
            EXPECT_TRUE(finished.empty()) << "the continuation waits for message 11";
            EXPECT_EQ(bench.MemOps().back().opcode, ZD_MEM_MOVE_LIST);
            EXPECT_EQ(bench.MemOps().back().context, QM_PtrToU32(b));
            bench.DeliverMemOps();
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0], b);
            EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
            EXPECT_EQ(dst.Bytes(0, SIZE_MAX), expected);
        }
    }));
}

TEST(MemOpsOnTheMachine, ExclusiveOrAndCompareOfPhysicalListsGoToTheHost) {
    for (bool served : {true, false}) {
        // The options go to RunBoot along with the body, so they are set before the machine
        // starts; the body learns the same choice through its captured `served`.
        zd::test::BenchOptions options;
        options.serve_xor_and_compare = served;
        ExpectClean(zd::test::RunBoot([served](CoreBench& bench) {
            WireServices();
            std::vector<QM_Ioc*> finished;
            g_finished = &finished;
            std::mt19937 rng(22);
            constexpr uint32_t kSectors = 5, kOffset = 77;
            HostChain dst(bench, 2, kVirtual, rng);
            std::vector<HostChain> sources;
            // Source 17 alone is physical: one such list among eighteen sends the whole operation
            // to the host.
            for (int i = 0; i < 18; i++) sources.emplace_back(bench, 2, i == 17 ? kPhysical : kVirtual, rng);
            auto* array = zd::test::LowNew<ptr32<QM_AddrList>>(18);
            std::vector<std::vector<uint8_t>> parts;
            for (int i = 0; i < 18; i++) {
                array[i] = sources[i].head;
                parts.push_back(sources[i].Bytes(kOffset, kSectors * 512));
            }
            const auto before = dst.Bytes(kOffset, kSectors * 512);

            QM_CoreIoc* x = Block();
            // Setting the destination leaves its old contents out of the result, hence the
            // comparison with the sources alone. Random sources do not cancel out, so the zero
            // check reports a nonzero result.
            QM_MemXorList(x, dst.head, kOffset, array, 18, kSectors, QM_XOR_SET_DESTINATION | QM_XOR_CHECK_ZERO);
            EXPECT_EQ(bench.MemOps().back().opcode, ZD_MEM_XOR_LIST);
            bench.DeliverMemOps();
            ASSERT_EQ(finished.size(), 1u);
            if (served) {
                EXPECT_EQ(x->ReturnStatus, QM_STS_XOR_RESULT_NOT_ZERO);
                EXPECT_EQ(dst.Bytes(kOffset, kSectors * 512), XorOf(parts));
            } else {
                // The real host refuses: the block continues with status 0, nothing written.
                EXPECT_EQ(x->ReturnStatus, 0u);
                EXPECT_EQ(dst.Bytes(kOffset, kSectors * 512), before);
                EXPECT_TRUE(bench.Printed("Unsupported memory operation- 1"));
            }

            // Makes the compared range of source 17 equal to that of source 16. The two chains
            // have different element sizes, so equal bytes lie across different element
            // boundaries.
            sources[17].Write(kOffset, parts[16]);
            auto* pair = zd::test::LowNew<ptr32<QM_AddrList>>(2);
            pair[0] = sources[16].head;
            pair[1] = sources[17].head;
            QM_CoreIoc* c = Block();
            QM_MemCompareList(c, kOffset, pair, 2, kSectors);
            EXPECT_EQ(bench.MemOps().back().opcode, ZD_MEM_COMPARE_LIST);
            bench.DeliverMemOps();
            // The vector was not cleared after the exclusive-or, so this counts both blocks.
            ASSERT_EQ(finished.size(), 2u);
            EXPECT_EQ(c->ReturnStatus, served ? QM_STS_SUCCESS : 0u);
        }, options));
    }
}

TEST(MemOpsOnTheMachine, CopyAndClearOfPhysicalMemoryAreDoneByTheHostAtOnce) {
    ExpectClean(zd::test::RunBoot([](CoreBench& bench) {
        WireServices();
        auto* host = static_cast<uint8_t*>(bench.HostAlloc(4096));
        auto* local = static_cast<uint8_t*>(zd::test::LowAlloc(4096));
        for (int i = 0; i < 4096; i++) local[i] = static_cast<uint8_t>(i * 13 + 5);
        const uint64_t physical = bench.PhysicalAddressOf(host);
        EXPECT_EQ(QM_STH_CoreGenMidMemCopy(physical + 3, QM_PtrToU32(local), kPhysical, kVirtual, 4000), 1u);
        EXPECT_EQ(std::memcmp(host + 3, local, 4000), 0);
        EXPECT_EQ(QM_STH_CoreGenMidMemClear(physical + 100, kPhysical, 50), 1u);
        for (int i = 100; i < 150; i++) EXPECT_EQ(host[i], 0) << i;
        // The copy began at host byte 3, so host byte 150 holds local byte 147: 147 * 13 + 5 =
        // 1916, which is 124 as a byte. Being nonzero, it shows that the clear stopped after 50
        // bytes.
        EXPECT_EQ(host[150], local[147]);
        // Without this the buffer would still hold the pattern, and the copy back would pass even
        // if it moved nothing. Its 97 bytes are host bytes 3 to 99, ending just before the cleared
        // range.
        std::memset(local, 0, 4096);
        EXPECT_EQ(QM_STH_CoreGenMidMemCopy(QM_PtrToU32(local), physical + 3, kVirtual, kPhysical, 97), 1u);
        EXPECT_EQ(std::memcmp(host + 3, local, 97), 0);
        ASSERT_EQ(bench.MemOps().size(), 3u);
        EXPECT_EQ(bench.MemOps()[0].opcode, ZD_MEM_COPY);
        EXPECT_EQ(bench.MemOps()[1].opcode, ZD_MEM_CLEAR);
        // DeliverMemOps is not called in this test, so the results above were in place when each
        // call returned.
        EXPECT_EQ(bench.PendingMemOps(), 0u);
    }));
}

TEST(MemOpsOnTheMachine, TestPatternIntoPhysicalBuffers) {
    ExpectClean(zd::test::RunBoot([](CoreBench& bench) {
        WireServices();
        // QM_InitBufferData takes a work buffer from the heap, so the heap must be set up before
        // the call.
        auto* heap = zd::test::LowAlloc(1 << 20);
        QM_MemInit(heap, 1 << 20);
        QM_CoreIoc* b = Block();
        std::vector<uint8_t*> buffers;
        b->AddrList.MemoryId = kPhysical;
        b->AddrList.MemAddrCount = 3;
        for (uint32_t e = 0; e < 3; e++) {
            buffers.push_back(static_cast<uint8_t*>(bench.HostAlloc(QM_DATA_BUFFER_SIZE)));
            b->AddrList.pAddr[e].PhysicalAddr = bench.PhysicalAddressOf(buffers.back());
            b->AddrList.pAddr[e].Size = QM_DATA_BUFFER_SIZE;
        }
        // Wider than 32 bits, so a fill that cut the sector number to 32 bits would fail.
        b->SectorStart = 0xABCDEF00123ull;
        EXPECT_EQ(QM_InitBufferData(b), 1u);
        for (uint32_t e = 0; e < 3; e++)
            for (uint32_t w = 0; w < QM_DATA_BUFFER_SIZE / 8; w++) {
                uint64_t v;
                std::memcpy(&v, buffers[e] + 8 * w, 8);
                // A buffer holds 32 sectors of 64 eight-byte words. Word 130 of buffer 1 therefore
                // expects the start plus 32 + 2, which is 0xABCDEF00145.
                ASSERT_EQ(v, 0xABCDEF00123ull + 32 * e + w / 64) << e << " " << w;
            }
        EXPECT_EQ(bench.MemOps().size(), 3u);
    }));
}

}  // namespace
