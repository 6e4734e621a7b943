// The control-block pool: carving, stamps, hand-out and return.
#include <set>

#include "runtime_fixture.h"

namespace zd::test::runtime {
namespace {

using PoolTest = RuntimeTest;

// Reads the last four bytes of an entry, where carving puts the end stamp. The copy through memcpy
// keeps the read valid whatever the alignment of entry + eachIoc - 4.
uint32_t EndMarkerOf(const uint8_t* entry, uint32_t eachIoc) {
    uint32_t v;
    std::memcpy(&v, entry + eachIoc - 4, 4);
    return v;
}

// One pool geometry. The entry count must be at least 101, because the expectations subtract 101
// and 100 from it in unsigned arithmetic and would wrap below that.
struct PoolCase {
    uint32_t entries;
    uint32_t privateSize;
};

class PoolCarveTest : public RuntimeTest, public ::testing::WithParamInterface<PoolCase> {};

// Carves one region per case and checks it from both sides: first the raw bytes, entry by entry,
// then the global limits and stacks that point into it. The last part collects every block
// reachable through the globals and proves that together they are the whole region.
TEST_P(PoolCarveTest, StampsEveryEntryAndSetsTheLimits) {
    const PoolCase c = GetParam();
    const uint32_t eachIoc = c.privateSize + QM_IOC_ENTRY_OVERHEAD;
    uint8_t* region = CarvePool(c.entries, eachIoc);
    // Each entry costs its own size plus one 4-byte word of the free stack at the front of the
    // region.
    const uint32_t regionBytes = c.entries * (eachIoc + 4);

    // The set-up has to clear the whole region in a single call. SetUp empties this log for each
    // case, so earlier cases do not count here.
    ASSERT_EQ(g_clears.size(), 1u);
    EXPECT_EQ(g_clears[0].address, reinterpret_cast<uintptr_t>(region));
    EXPECT_EQ(g_clears[0].memoryId, kCpuMemoryId);
    EXPECT_EQ(g_clears[0].bytes, regionBytes);

    // The free stack occupies the first n words, the entries follow in address order.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(QM_ppFreeIocStack), region);
    // The stack area is sized for all n entries, although only n - 101 words of it are in use once
    // the other blocks are set aside.
    uint8_t* entries = region + c.entries * 4;
    for (uint32_t i = 0; i < c.entries; i++) {
        uint8_t* entry = entries + i * eachIoc;
        auto* b = reinterpret_cast<QM_CoreIoc*>(entry);
        EXPECT_EQ(b->IocCookie, QM_IOC_COOKIE) << i;
        EXPECT_EQ(b->IocType, QM_CORE_IOC_TYPE) << i;
        // The private area starts 772 bytes into the entry for both private sizes tested, so only
        // the end stamp moves when the private size changes.
        EXPECT_EQ(b->pDevicePrivate.get(), entry + 772) << i;
        EXPECT_EQ(EndMarkerOf(entry, eachIoc), QM_CORE_IOC_END_MARKER) << i;
    }

    EXPECT_EQ(QM_ReservedSizeofEachIoc, eachIoc);
    // 101 entries never reach the free stack: one commit block and 100 split blocks. With 356
    // entries, 255 stay free.
    EXPECT_EQ(QM_FreeIocCount, c.entries - 101);
    // This limit is one higher than the number of blocks actually free, so 356 entries give 256
    // here against 255 above.
    EXPECT_EQ(QM_MaxFreeIocCount, c.entries - 100);
    EXPECT_EQ(QM_ReservedIocLimit, 256u);
    // Integer division rounds down: 512 entries give 412 / 8 = 51, and 101 entries give 1 / 8 = 0.
    EXPECT_EQ(QM_BusIocActiveLimit, (c.entries - 100) / 8);
    EXPECT_EQ(QM_SplitIocStackPointer, 100u);

    // Commit block, split blocks and free blocks are distinct entries of the region;
    // only the free ones are marked free.
    std::set<QM_CoreIoc*> seen;
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(QM_pCommitErrorIoc, nullptr);
    EXPECT_EQ(QM_pCommitErrorIoc->InUse, 1u);
    seen.insert(QM_pCommitErrorIoc);
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(QM_SplitIocStack[i]->InUse, 1u);
        seen.insert(QM_SplitIocStack[i]);
    }
    // With 101 entries the free count is 0 and this loop does not run; the commit and split blocks
    // alone then make up the region.
    for (uint32_t i = 0; i < QM_FreeIocCount; i++) {
        QM_CoreIoc* b = QM_ppFreeIocStack[i];
        EXPECT_EQ(b->InUse, 0u);
        seen.insert(b);
    }
    // The three groups add up to 1 + 100 + (n - 101) = n, so a block present in two of them would
    // make the set smaller than n.
    EXPECT_EQ(seen.size(), c.entries);
    for (QM_CoreIoc* b : seen) {
        auto* p = reinterpret_cast<uint8_t*>(b);
        // Checked before the subtraction below, where a pointer in front of the entries would turn
        // into a huge unsigned offset.
        ASSERT_GE(p, entries);
        EXPECT_EQ(static_cast<size_t>(p - entries) % eachIoc, 0u);
    }
}

// The cases cover two private sizes besides the usual 96 bytes, a count that does not divide
// evenly by 8 after the subtraction (512), and the smallest pool that can fill the commit and
// split blocks (101).
INSTANTIATE_TEST_SUITE_P(Sizes, PoolCarveTest,
                         ::testing::Values(PoolCase{356, 96}, PoolCase{512, 96}, PoolCase{300, 200},
                                           PoolCase{101, 128}));

// Repeats one geometry with literal numbers, so that a mistake shared by the formulas above and
// the set-up would still show.
TEST_F(PoolTest, RegionOf356EntriesGives255FreeBlocks) {
    CarvePool(356);
    EXPECT_EQ(QM_FreeIocCount, 255u);
    EXPECT_EQ(QM_BusIocActiveLimit, 32u);
    EXPECT_EQ(QM_MaxFreeIocCount, 256u);
}

// Empties and refills the pool five times while writing over everything a user may touch. The
// stamps are written at carving time and hand-out does not renew them for the caller to see, so a
// stray write over one would still be there at the end.
TEST_F(PoolTest, StampsSurviveGetFreeCyclesWithPrivateAreaFullyUsed) {
    uint8_t* region = CarvePool(200);
    uint8_t* entries = region + 200 * 4;
    for (int cycle = 0; cycle < 5; cycle++) {
        std::vector<QM_CoreIoc*> all = TakeUntilFree(0);
        for (QM_CoreIoc* b : all) {
            // Users fill the whole private area and the working fields.
            std::memset(b->pDevicePrivate.get(), 0xEE, kPrivateSize);
            b->Flags = 0xFFFFFFFF;
            b->ChildTable[16] = b;
            std::memset(b->Reserved3, 0xCC, sizeof(b->Reserved3));
        }
        // All 99 blocks (200 - 101) must come back in each cycle; a lost or doubly counted one
        // would change the count below.
        for (QM_CoreIoc* b : all) QM_FreeIoc(b);
        EXPECT_EQ(QM_FreeIocCount, 99u);
    }
    // Walks the region by address rather than through the free stack, so the commit and split
    // blocks are checked along with the 99 that were in use.
    for (uint32_t i = 0; i < 200; i++) {
        uint8_t* entry = entries + i * kEachIoc;
        auto* b = reinterpret_cast<QM_CoreIoc*>(entry);
        EXPECT_EQ(b->IocCookie, QM_IOC_COOKIE);
        EXPECT_EQ(b->IocType, QM_CORE_IOC_TYPE);
        EXPECT_EQ(b->pDevicePrivate.get(), entry + 772);
        EXPECT_EQ(EndMarkerOf(entry, kEachIoc), QM_CORE_IOC_END_MARKER);
    }
}

// Dirties a block, returns it, takes it again and compares field by field. This pins down which
// fields a caller may rely on being reset and which it must set itself before reading.
TEST_F(PoolTest, HandOutClearsWorkingFieldsAndKeepsTheRest) {
    CarvePool(200);
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    // The last user leaves everything dirty.
    b->DevHandle = {3, 9, 1};
    b->Flags = QM_IOC_WRITE;
    b->SectorStart = 0x123456789ull;
    b->SectorCount = 77;
    b->ReturnStatus = QM_STS_IO_ERROR;
    b->pCallback = Record;
    b->pAddrList = nullptr;
    b->AddrElement = 4;
    b->AddrOffset = 5;
    b->AddrList.MemAddrCount = 3;
    b->AddrList.PoolId = 2;
    b->AddrList.MemoryId = 7;
    // Self-pointers serve as handy non-null values here and below; they are never followed, only
    // expected to be gone after the next hand-out.
    b->AddrList.pMoreAddr = &b->AddrList;
    b->AddrList.pAddr[0] = {0x4000, 0x4000};
    b->AddrList.pAddr[1] = {0x8000, 0x200};
    b->State = 9;
    b->SavedFlags = 2;
    b->pSaveCallback = Record;
    b->TimeStamp = 12;
    b->NextRegionStart = 99;
    b->pParentIoc = b;
    b->ChildCount = 4;
    b->ChildDoneCount = 4;
    b->CoreFlags = QM_COREFLAG_FREE_BUFFERS;
    b->LogicalSector = 1000;
    b->LockToken = 0x77;
    b->pWaitNext = b;
    b->pCacheNext = b;
    b->ChildTableCount = 3;
    b->ChildTable[2] = b;
    b->MiddleCommand.milliseconds = 250;
    b->IocLineNumber = 1234;
    b->RegionRetryCount = 3;
    QM_FreeIoc(b);

    QM_Ioc* requester = HostBlock();
    // The requester names itself as its external block, and the block handed out for it must show
    // that same pointer.
    requester->pExternalIoc = requester;
    QM_CoreIoc* again = QM_GetIocNonBlocking(requester);
    ASSERT_EQ(again, b);  // the free stack hands back the last block returned
    EXPECT_EQ(again->InUse, 1u);
    EXPECT_EQ(again->DevHandle.Internal, 0u);
    EXPECT_EQ(again->DevHandle.RoutingPath, 0u);
    EXPECT_EQ(again->Flags, 0u);
    EXPECT_EQ(uint64_t{again->SectorStart}, 0u);
    EXPECT_EQ(again->SectorCount, 0u);
    EXPECT_EQ(again->ReturnStatus, static_cast<uint32_t>(QM_STS_SUCCESS));
    EXPECT_FALSE(again->pCallback);
    // Reset does not mean null for this field: it was null when the block was freed and must point
    // at the block's own embedded list again.
    EXPECT_EQ(again->pAddrList.get(), &again->AddrList);
    EXPECT_EQ(again->AddrElement, 0u);
    EXPECT_EQ(again->AddrOffset, 0u);
    EXPECT_EQ(again->AddrList.MemAddrCount, 0u);
    EXPECT_EQ(again->AddrList.PoolId, 0u);
    EXPECT_EQ(again->AddrList.MemoryId, 0u);
    EXPECT_EQ(again->AddrList.pMoreAddr.get(), nullptr);
    EXPECT_EQ(uint64_t{again->AddrList.pAddr[0].PhysicalAddr}, 0u);
    EXPECT_EQ(again->pExternalIoc.get(), requester);
    EXPECT_EQ(again->State, 0u);
    EXPECT_EQ(again->SavedFlags, 0u);
    EXPECT_FALSE(again->pSaveCallback);
    EXPECT_EQ(again->TimeStamp, 0);
    EXPECT_EQ(uint64_t{again->NextRegionStart}, 0u);
    EXPECT_EQ(again->pParentIoc.get(), nullptr);
    EXPECT_EQ(again->ChildCount, 0u);
    EXPECT_EQ(again->ChildDoneCount, 0u);
    EXPECT_EQ(again->CoreFlags, 0u);
    EXPECT_EQ(uint64_t{again->LogicalSector}, 0u);
    EXPECT_EQ(again->LockToken, 0u);
    EXPECT_EQ(again->pWaitNext.get(), nullptr);
    EXPECT_EQ(again->pCacheNext.get(), nullptr);
    EXPECT_EQ(again->RegionRetryCount, 0u);
    EXPECT_EQ(again->ChildTableCount, 0u);
    // Fields users set before they read them keep what the last user left.
    EXPECT_EQ(uint64_t{again->AddrList.pAddr[1].PhysicalAddr}, 0x8000u);
    EXPECT_EQ(again->ChildTable[2].get(), b);
    EXPECT_EQ(again->MiddleCommand.milliseconds, 250u);
    EXPECT_EQ(again->IocLineNumber, 1234u);
    // Stamps stay.
    EXPECT_EQ(again->IocCookie, QM_IOC_COOKIE);
    EXPECT_EQ(again->IocType, QM_CORE_IOC_TYPE);
}

// Each bad return would leave the count one above its starting value. After the double free, a
// block stacked twice would also come out of both gets below.
TEST_F(PoolTest, ReturningAFreeBlockOrAHostBlockLeavesThePoolAlone) {
    CarvePool(200);
    const uint32_t before = QM_FreeIocCount;
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    QM_FreeIoc(b);
    QM_FreeIoc(b);
    EXPECT_EQ(QM_FreeIocCount, before);
    // A host block has no place in the pool region, so pushing it would later hand foreign memory
    // to a core user.
    QM_FreeIoc(HostBlock());
    EXPECT_EQ(QM_FreeIocCount, before);
    // Two gets never hand out the same block.
    QM_CoreIoc* x = QM_GetIocNonBlocking(nullptr);
    QM_CoreIoc* y = QM_GetIocNonBlocking(nullptr);
    EXPECT_NE(x, y);
}

// 120 entries leave 19 free blocks. Once they are taken, a get has to return null and leave the
// count at 0 instead of wrapping it.
TEST_F(PoolTest, EmptyPoolHandsOutNothing) {
    CarvePool(120);
    TakeUntilFree(0);
    EXPECT_EQ(QM_GetIocNonBlocking(nullptr), nullptr);
    EXPECT_EQ(QM_FreeIocCount, 0u);
}

}  // namespace
}  // namespace zd::test::runtime
