// Flat-buffer moves and copies, offset search, list layout, buffer fills and chain measures.
#include "mem_host.h"
#include "qm_cache.h"

namespace zd::test::mem {
namespace {

// Chain repeats these sizes from element to element and carries on into the next list. One round
// is 5994 bytes; 17 elements end after the third size of a third round, so a second list starts
// with the 1-byte element.
const std::vector<uint32_t> kSizes = {97, 512, 333, 1, 700, 4096, 255};  // no empty element

class HelperTest : public MemTest {
protected:
    // Gives the block's embedded list `count` elements of `size` bytes (random contents).
    void Embed(QM_CoreIoc* b, uint32_t count, uint32_t size, uint16_t id = kVirtual) {
        QM_AddrList* l = Chain(1, {size}, id, 77);
        b->AddrList = *l;
        b->AddrList.MemAddrCount = static_cast<uint8_t>(count);
        // Ends the chain at the embedded list; a test that needs a second list hangs it here
        // afterwards.
        b->AddrList.pMoreAddr = nullptr;
    }
    // Uses a generator of its own, so equal seeds give equal bytes whatever ran before.
    std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    }
    // The result is a separate copy: an operation that writes to it leaves `v` unchanged for
    // comparison. The 16 bytes of room behind it are not initialised here.
    uint8_t* Low8(const std::vector<uint8_t>& v) {
        auto* p = static_cast<uint8_t*>(Alloc(v.size() + 16));
        std::memcpy(p, v.data(), v.size());
        return p;
    }
};

// ---- flat buffers ----------------------------------------------------------------------------

TEST_F(HelperTest, MovesBetweenAFlatBufferAndTheEmbeddedListInWholeSectors) {
    Low([&] {
        QM_CoreIoc* b = Block();
        Embed(b, 3, 1024);
        b->Flags = QM_IOC_WRITE | QM_IOC_SEQUENTIAL;
        // Longer than the 2000 bytes asked for, so a move that rounded up to four sectors would
        // still read valid data and be caught by the check of the tail.
        const auto data = RandomBytes(2048, 1);
        const auto listBefore = Gather(&b->AddrList, 0, 0, 3 * 1024);
        // 2000 / 512 gives three whole sectors, 1536 bytes; the remaining 464 are not moved. With
        // 1024-byte elements that fills element 0 and the first half of element 1.
        EXPECT_EQ(QM_MoveDataToIocAddrList(kVirtual, Low8(data), b, 2000), 1u);
        ASSERT_EQ(Finished().size(), 1u);
        EXPECT_EQ(b->Flags, QM_IOC_WRITE | QM_IOC_SEQUENTIAL) << "flags are restored after the call";
        EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
        auto after = Gather(&b->AddrList, 0, 0, 3 * 1024);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1536, after.begin())) << "three whole sectors";
        EXPECT_TRUE(std::equal(after.begin() + 1536, after.end(), listBefore.begin() + 1536));

        // The filler differs from the random data, so the comparison below shows that the move
        // wrote the buffer.
        std::vector<uint8_t> out(1024, 0xee);
        uint8_t* flat = Low8(out);
        EXPECT_EQ(QM_MoveDataFromIocAddrList(kVirtual, flat, b, 1024), 1u);
        // Finished() still holds the first move, so two entries mean one finish per call.
        EXPECT_EQ(Finished().size(), 2u);
        EXPECT_TRUE(std::equal(flat, flat + 1024, data.begin()));
    });
}

TEST_F(HelperTest, FlatMovesDoNothingWithoutAnAddressOrElements) {
    Low([&] {
        QM_CoreIoc* b = Block();
        Embed(b, 2, 512);
        EXPECT_EQ(QM_MoveDataToIocAddrList(kVirtual, nullptr, b, 512), 0u);
        // The address is valid in this second call, so the empty list alone is the reason for the
        // 0.
        b->AddrList.MemAddrCount = 0;
        std::vector<uint8_t> data(512, 1);
        EXPECT_EQ(QM_MoveDataFromIocAddrList(kVirtual, Low8(data), b, 512), 0u);
        EXPECT_TRUE(Finished().empty());
        // A refused move must leave the block with its own callback, as the caller may still use
        // the block.
        EXPECT_EQ(b->pCallback.get(), &RecordFinish);
    });
}

struct CopyIocCase {
    uint16_t listId;
    uint32_t bytes;  // 0: the block's sectors
};

class CopyIocDataTest : public HelperTest, public ::testing::WithParamInterface<CopyIocCase> {};

TEST_P(CopyIocDataTest, CopiesFromTheBlocksPositionAcrossElementsAndLists) {
    const CopyIocCase c = GetParam();
    QM_CoreIoc* b = Block();
    b->pAddrList = Chain(2, kSizes, c.listId, 3);
    // Starts inside element 2, at chain byte 97 + 512 + 10 = 619. The 20 sectors then end in
    // element 12, so the copy has to handle a partial element at both ends.
    b->AddrElement = 2;
    b->AddrOffset = 10;
    b->SectorCount = 20;
    const uint32_t bytes = c.bytes ? c.bytes : 20 * 512;
    // Eight guard bytes follow the requested range; the first of them is checked to catch a copy
    // that runs over.
    std::vector<uint8_t> out(bytes + 8, 0xcd);
    uint8_t* flat = Low8(out);
    EXPECT_EQ(QM_CopyIocData(b, flat, c.bytes, kVirtual), 1u);
    const auto expected = Gather(b->pAddrList, 2, 10, bytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flat));
    EXPECT_EQ(flat[bytes], 0xcd);
    // Compares two conditions: a physical list must use host copies, and a virtual one must use
    // none.
    EXPECT_EQ(HostCount(ZD_MEM_COPY) > 0, c.listId == kPhysical);
}

INSTANTIATE_TEST_SUITE_P(All, CopyIocDataTest,
                         ::testing::Values(CopyIocCase{kVirtual, 0}, CopyIocCase{kVirtual, 777},
                                           CopyIocCase{kPhysical, 0}, CopyIocCase{kPhysical, 5000}),
                         [](const auto& info) {
                             // The name must be unique within the suite and made of letters,
                             // digits and underscores, so the byte count is appended to the kind
                             // of list, as in Physical5000.
                             return std::string(info.param.listId == kVirtual ? "Virtual" : "Physical") +
                                    std::to_string(info.param.bytes);
                         });

TEST_F(HelperTest, CopyIocDataStopsAtAnEmptyElement) {
    QM_CoreIoc* b = Block();
    b->pAddrList = Chain(1, {512}, kVirtual, 4);
    // Four sectors over 512-byte elements need elements 0 to 3, so the copy must pass through
    // element 2, which is made empty first by its address and then by its size.
    b->SectorCount = 4;
    std::vector<uint8_t> out(4 * 512);
    uint8_t* flat = Low8(out);
    b->pAddrList->pAddr[2].PhysicalAddr = 0;
    EXPECT_EQ(QM_CopyIocData(b, flat, 0, kVirtual), 0u);
    b->pAddrList->pAddr[2].PhysicalAddr = Addr(flat);
    b->pAddrList->pAddr[2].Size = 0;
    EXPECT_EQ(QM_CopyIocData(b, flat, 0, kVirtual), 0u);
    // Element 1 still has 512 bytes, yet the call fails: a start position at the end of its
    // element is refused and not carried to the next one.
    b->AddrOffset = 512;  // nothing left in the first element
    EXPECT_EQ(QM_CopyIocData(b, flat, 512, kVirtual), 0u);
}

TEST_F(HelperTest, ExtractCopiesAByteRangeCountedFromTheStartPosition) {
    QM_AddrList* chain = Chain(2, kSizes, kVirtual, 5);
    std::vector<uint8_t> out(3000);
    uint8_t* flat = Low8(out);
    // The offset of 1000 is counted from element 1, byte 5, so the range starts at chain byte 97 +
    // 5 + 1000 = 1102. That is byte 159 of element 4, and the copy goes on into element 5.
    EXPECT_EQ(QM_ExtractMemoryFromList(chain, flat, 1000, 3000, 1, 5), 1u);
    const auto expected = Gather(chain, 1, 5 + 1000, 3000);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flat));
    // Asking for more bytes than exist makes Gather return the whole chain. The two calls below
    // then differ by one byte: 11 bytes from total - 10 pass the end, 10 reach it exactly.
    const uint32_t total = static_cast<uint32_t>(Gather(chain, 0, 0, ~0ull).size());
    EXPECT_EQ(QM_ExtractMemoryFromList(chain, flat, total - 10, 11, 0, 0), 0u) << "range leaves the chain";
    EXPECT_EQ(QM_ExtractMemoryFromList(chain, flat, total - 10, 10, 0, 0), 1u);
}

// ---- offset search ------------------------------------------------------------------------------

struct FindCase {
    uint32_t offset, startElement, startOffset;
    uint32_t found;
    // These three stay zero in the cases where nothing is found, since the test returns before it
    // reads them.
    uint32_t list, element, inElement;  // expected position when found
};

class FindOffsetTest : public HelperTest, public ::testing::WithParamInterface<FindCase> {};

// Sizes 100, 200, 300 repeating; the first list holds 17 elements (3300 bytes), the second
// 5 (300, 100, 200, 300, 100: 1000 bytes).
TEST_P(FindOffsetTest, FindsThePositionOfAByteOffset) {
    const FindCase c = GetParam();
    QM_AddrList* chain = Chain(2, {100, 200, 300}, kVirtual, 6);
    // Shortens the second list through the array, which works because Chain places its lists next
    // to each other.
    chain[1].MemAddrCount = 5;
    QM_AddrListInfo info{};
    EXPECT_EQ(QM_FindOffsetInAddressList(chain, c.offset, c.startElement, c.startOffset, &info), c.found);
    if (!c.found) return;
    EXPECT_EQ(info.pList, &chain[c.list]);
    EXPECT_EQ(info.Element, c.element);
    EXPECT_EQ(info.Offset, c.inElement);
}

// From element 1, byte 50, 150 bytes remain, so offset 149 is byte 199 and offset 150 is the start
// of element 2. Offset 4299 is the last byte of the chain and 4300 is past it. A start offset
// equal to the element's size (100) moves on to the next element, while 101 is refused. Start
// element 17 is refused although a second list follows.
INSTANTIATE_TEST_SUITE_P(All, FindOffsetTest,
                         ::testing::Values(FindCase{0, 0, 0, 1, 0, 0, 0}, FindCase{99, 0, 0, 1, 0, 0, 99},
                                           FindCase{100, 0, 0, 1, 0, 1, 0}, FindCase{0, 1, 50, 1, 0, 1, 50},
                                           FindCase{149, 1, 50, 1, 0, 1, 199}, FindCase{150, 1, 50, 1, 0, 2, 0},
                                           FindCase{3300, 0, 0, 1, 1, 0, 0}, FindCase{4299, 0, 0, 1, 1, 4, 99},
                                           FindCase{4300, 0, 0, 0, 0, 0, 0}, FindCase{0, 0, 100, 1, 0, 1, 0},
                                           FindCase{0, 0, 101, 0, 0, 0, 0}, FindCase{0, 17, 0, 0, 0, 0, 0}));

TEST_F(HelperTest, FindOffsetInANullListFindsNothing) {
    QM_AddrListInfo info{};
    EXPECT_EQ(QM_FindOffsetInAddressList(nullptr, 0, 0, 0, &info), 0u);
    QM_AddrList* chain = Chain(1, {100}, kVirtual, 7);
    chain->MemAddrCount = 3;
    // The used elements are 0 to 2. Element 3 exists in the list, but its index equals the count
    // and is therefore out of range.
    EXPECT_EQ(QM_FindOffsetInAddressList(chain, 0, 3, 0, &info), 0u) << "start beyond the used elements";
}

// ---- list layout -----------------------------------------------------------------------------------

struct BuildCase {
    uint32_t elements, lists;
    std::vector<uint32_t> counts;  // embedded list, then each chained list
};

class BuildTest : public HelperTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(BuildTest, ChainsAsManyListsAsTheElementsNeed) {
    const BuildCase c = GetParam();
    QM_CoreIoc* b = Block();
    // A count that no layout in these cases gives the embedded list, so it shows whether the call
    // left the list alone.
    b->AddrList.MemAddrCount = 3;
    auto* lists = New<QM_AddrList>(3);
    // Filled with a nonzero byte so that the checks below can tell cleared memory from memory that
    // was not touched.
    std::memset(lists, 0x5a, 3 * sizeof(QM_AddrList));
    // The size covers all three lists whatever c.lists says. The checks of unused lists therefore
    // expect clearing to follow the byte size, not the number of lists.
    QM_BuildAddressList(b, lists, c.lists, 3 * sizeof(QM_AddrList), c.elements);
    std::vector<uint32_t> counts;
    if (c.elements == 0 || c.lists == 0) {
        EXPECT_EQ(b->AddrList.MemAddrCount, 3) << "untouched";
    } else {
        for (QM_AddrList* l = &b->AddrList; l != nullptr; l = l->pMoreAddr) counts.push_back(l->MemAddrCount);
    }
    EXPECT_EQ(counts, c.counts);
    // Every byte of the list block was cleared except what the layout wrote.
    for (uint32_t i = static_cast<uint32_t>(counts.size() > 1 ? counts.size() - 1 : 0); i < 3; i++)
        EXPECT_EQ(lists[i].MemAddrCount, 0) << i;
    // Also runs for the cases with no elements or no lists: the list block is cleared even when
    // nothing is laid out.
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(U64(lists[i].pAddr[5].PhysicalAddr), 0u) << i;
}

// 60 elements fill three lists of 17 and leave 9 for the last. 100 elements with two chained lists
// have room for 51, so the counts stop there. With 5 elements the embedded list is enough and no
// chained list is linked.
INSTANTIATE_TEST_SUITE_P(All, BuildTest,
                         ::testing::Values(BuildCase{17, 3, {17}}, BuildCase{18, 3, {17, 1}},
                                           BuildCase{60, 3, {17, 17, 17, 9}}, BuildCase{100, 2, {17, 17, 17}},
                                           BuildCase{5, 3, {5}}, BuildCase{0, 3, {}}, BuildCase{5, 0, {}}));

// ---- buffer fills ------------------------------------------------------------------------------------

class FillTest : public HelperTest {
protected:
    // 17 buffers in the embedded list and 3 in a chained list (the last one short).
    QM_CoreIoc* Buffers(uint16_t chainedId) {
        QM_CoreIoc* b = Block();
        Embed(b, 17, QM_DATA_BUFFER_SIZE);
        b->AddrList.pMoreAddr = Chain(1, {QM_DATA_BUFFER_SIZE, QM_DATA_BUFFER_SIZE, 1024}, chainedId, 8);
        // Chain fills a whole list, so the count is cut to the three buffers wanted. The last
        // holds 1024 bytes, or 2 sectors, which makes 19 * 32 + 2 = 610 sectors in all.
        b->AddrList.pMoreAddr->MemAddrCount = 3;
        // Needs more than 32 bits, so the high half of each written word is tested as well.
        b->SectorStart = 0x100000005ull;
        return b;
    }
    static uint64_t Word(const QM_AddrElement& e, uint32_t i) {
        uint64_t v;
        std::memcpy(&v, At(e.PhysicalAddr) + 8 * i, 8);
        return v;
    }
};

TEST_F(FillTest, InitBufferDataWritesEachWordAsItsSectorNumber) {
    for (uint16_t id : {kVirtual, kPhysical}) {
        // The host operations are counted per round; without this the second round would include
        // those of the first.
        hostOps_.clear();
        QM_CoreIoc* b = Buffers(id);
        const uint32_t freeBefore = QM_CheckAvailableMemory();
        const uint64_t start = b->SectorStart;
        EXPECT_EQ(QM_InitBufferData(b), 1u);
        EXPECT_EQ(QM_CheckAvailableMemory(), freeBefore) << "the work buffer is returned";
        uint64_t sector = start;
        uint32_t elements = 0;
        QM_AddrList* chained = b->AddrList.pMoreAddr;
        for (QM_AddrList* l : {&b->AddrList, chained}) {
            for (uint32_t e = 0; e < l->MemAddrCount; e++, elements++) {
                const uint32_t words = l->pAddr[e].Size / 8;
                for (uint32_t w = 0; w < words; w++) ASSERT_EQ(Word(l->pAddr[e], w), sector + w / 64) << e << " " << w;
                EXPECT_EQ(At(l->pAddr[e].PhysicalAddr)[l->pAddr[e].Size], 0) << "nothing beyond the element";
                // The sector number runs on through the elements and from the embedded list into
                // the chained one. It rises by 32 for a full buffer, so the final sector is the
                // start plus 609, 0x100000266.
                sector += l->pAddr[e].Size / 512;
            }
        }
        EXPECT_EQ(elements, 20u);
        // The embedded list is virtual in both rounds, so just the three chained buffers can need
        // the host, with one copy each.
        EXPECT_EQ(HostCount(ZD_MEM_COPY), id == kPhysical ? 3u : 0u);

        EXPECT_EQ(QM_ClearBufferData(b), 1u);
        for (QM_AddrList* l : {&b->AddrList, chained})
            for (uint32_t e = 0; e < l->MemAddrCount; e++)
                for (uint32_t w = 0; w < l->pAddr[e].Size / 8; w++) ASSERT_EQ(Word(l->pAddr[e], w), 0u);
        EXPECT_EQ(QM_CheckAvailableMemory(), freeBefore);
    }
}

TEST_F(FillTest, WithoutHeapMemoryNothingIsWritten) {
    QM_CoreIoc* b = Buffers(kVirtual);
    // Set after the buffers are built, so the missing work buffer is the one thing that differs
    // from the fill that succeeds.
    QM_MemInit(heap_, 64);  // too small for a 16 KB work buffer
    const auto before = Gather(&b->AddrList, 0, 0, 4096);
    EXPECT_EQ(QM_InitBufferData(b), 0u);
    EXPECT_EQ(Gather(&b->AddrList, 0, 0, 4096), before);
}

// ---- chain measures ------------------------------------------------------------------------------

class MeasureTest : public HelperTest {
protected:
    // The addresses are plain numbers with no memory behind them, so the layout suits functions
    // that measure a chain without reading its data. The smallest address is in the second list
    // and the highest end in the first, so both lists must be visited.
    QM_AddrList* Layout() {
        auto* l = New<QM_AddrList>(2);
        l[0].MemAddrCount = 4;
        l[0].pMoreAddr = &l[1];
        l[0].pAddr[0] = {0x5000, 0x100};
        l[0].pAddr[1] = {0x3000, 0x10};
        l[0].pAddr[2] = {0, 0};  // empty: ignored by the range check
        l[0].pAddr[3] = {0x9000, 0x800};
        // Lies beyond the count of 4; a walk that read it would report a minimum of 1.
        l[0].pAddr[4] = {0x1, 0x1};  // not used
        l[1].MemAddrCount = 1;
        l[1].pAddr[0] = {0x2000, 0x20};
        return l;
    }
};

TEST_F(MeasureTest, MinimumAndMaximumOverTheUsedElementsOfTheChain) {
    QM_AddrList* l = Layout();
    // Replaces the empty element by one that lies between the others, so neither result comes from
    // it. The maximum is an end, address plus size: 0x9000 + 0x800 = 0x9800.
    l[0].pAddr[2] = {0x4000, 0x10};
    EXPECT_EQ(QM_GetMinAddress(l), 0x2000u);
    EXPECT_EQ(QM_GetMaxAddress(l), 0x9800u);
}

TEST_F(MeasureTest, RangeCheckNamesTheOffendingElement) {
    QM_AddrList* l = Layout();
    // Both limits are inclusive: the lowest address may equal the minimum, and the highest end may
    // equal the maximum. Moving either limit by one makes the check fail.
    EXPECT_EQ(QM_CheckAddressRange(l, 0x2000, 0x9800), 1u);
    EXPECT_TRUE(Printed().empty());
    EXPECT_EQ(QM_CheckAddressRange(l, 0x2001, 0x9800), 0u);
    EXPECT_EQ(QM_CheckAddressRange(l, 0x2000, 0x97ff), 0u);
    ASSERT_EQ(Printed().size(), 2u);
    EXPECT_EQ(Printed()[0], "QM_CheckAddressRange: ERROR, MinAddr = 0x2001, check address - 0x2000\n");
    EXPECT_EQ(Printed()[1], "QM_CheckAddressRange: ERROR, MaxAddr = 0x97ff, check address - 0x9800\n");
}

TEST_F(HelperTest, CopyIocAddressListTakesTheHeaderAndTheElementsFromTheCurrentOne) {
    QM_CoreIoc* src = Block();
    QM_CoreIoc* dst = Block();
    QM_AddrList* more = New<QM_AddrList>();
    src->AddrList.pExternalPrivate1 = more;
    src->AddrList.pExternalPrivate2 = src;
    src->AddrList.MemAddrCount = 9;
    src->AddrList.PoolId = QM_ADDR_LIST_POOL_DATA;
    src->AddrList.MemoryId = 0x1234;
    src->AddrList.pMoreAddr = more;
    for (uint32_t e = 0; e < QM_ADDR_LIST_ELEMENTS; e++) {
        src->AddrList.pAddr[e] = {0x1000ull * (e + 1), e + 1};
        // Marks the destination elements so that those skipped by the copy can be recognised
        // afterwards.
        dst->AddrList.pAddr[e] = {0xdead, 0xbeef};
    }
    // Elements 0 to 3 lie before the current one and keep 0xdead in the destination. Elements 4 to
    // 16 are copied, including those beyond the count of 9, so element 4 becomes 0x5000.
    src->AddrElement = 4;
    QM_CopyIocAddressList(src, dst);
    EXPECT_EQ(dst->AddrList.pExternalPrivate1.get(), more);
    EXPECT_EQ(dst->AddrList.pExternalPrivate2.get(), src);
    EXPECT_EQ(dst->AddrList.MemAddrCount, 9);
    EXPECT_EQ(dst->AddrList.PoolId, QM_ADDR_LIST_POOL_DATA);
    EXPECT_EQ(dst->AddrList.MemoryId, 0x1234);
    EXPECT_EQ(dst->AddrList.pMoreAddr.get(), more);
    EXPECT_EQ(dst->AddrElement, 4u);
    for (uint32_t e = 0; e < QM_ADDR_LIST_ELEMENTS; e++) {
        const uint64_t a = dst->AddrList.pAddr[e].PhysicalAddr;
        EXPECT_EQ(a, e < 4 ? 0xdeadull : 0x1000ull * (e + 1)) << e;
    }
}

TEST_F(HelperTest, DumpIocPrintsTheRangeAndTheElements) {
    QM_CoreIoc* b = Block();
    b->DevHandle.Internal = 3;
    b->SectorStart = 0x20;
    // The current element is 1, but the dump still lists both elements from index 0.
    b->AddrElement = 1;
    b->AddrOffset = 16;
    b->SectorCount = 8;
    b->AddrList.MemAddrCount = 2;
    b->AddrList.pAddr[0] = {0x123456789ull, 512};
    b->AddrList.pAddr[1] = {0x1000, 4096};
    QM_DumpIoc(b);
    char first[64];
    // The first line contains the block's address, which is known only at run time, so it is
    // formatted here.
    std::snprintf(first, sizeof(first), "DUMP IOC 0x%08x\n", static_cast<uint32_t>(Addr(b)));
    const std::vector<std::string> expected = {
        first,
        " dev:3 blk:32 0x00000020 element:1 offset:16 0x00000010 size:8 0x00000008\n",
        " MemAddrCount:2\n",
        "  [0] 0x123456789 size:512\n",
        "  [1] 0x1000 size:4096\n",
    };
    EXPECT_EQ(Printed(), expected);
}

// A tag's dump: its line and hash entry, each buffer's masks and address, and the first and last
// word of each valid sector (dirty or not); a missing tag says so.
TEST_F(HelperTest, DumpTagPrintsTheLineItsBuffersAndItsValidSectors) {
    auto* tag = static_cast<QM_CacheTag*>(Alloc(sizeof(QM_CacheTag)));
    std::memset(static_cast<void*>(tag), 0, sizeof(QM_CacheTag));
    tag->MiniTag.Sector = 0x20080;  // line 1025 of the hash table: entry 1
    auto* buffer = static_cast<uint32_t*>(Alloc(QM_DATA_BUFFER_SIZE));
    // Zeroed so that the last word of sector 34, which is not set below, has a known value in the
    // dump.
    std::memset(buffer, 0, QM_DATA_BUFFER_SIZE);
    buffer[128] = 0x11111111;    // sector 33: first word
    buffer[255] = 0x22222222;    // sector 33: last word
    buffer[128 * 2] = 0x33333333;  // sector 34
    tag->MiniTag.pBuffer[1] = static_cast<uint32_t>(Addr(buffer));
    // Bit n of a buffer's mask stands for its sector n, and buffer 1 begins at sector 32 of the
    // line. Bits 1 and 2 are therefore sectors 33 and 34, whose data start at words 128 and 256.
    tag->ValidMask[1] = 0x6;      // sectors 33 and 34
    tag->MiniTag.DirtyMask[1] = 0x2;  // sector 33
    QM_DumpTag(tag);
    char line[96];
    std::vector<std::string> expected;
    std::snprintf(line, sizeof line, "DUMP TAG 0x%08x\n", static_cast<uint32_t>(Addr(tag)));
    expected.push_back(line);
    expected.push_back(" blk:131200 0x00020080 hash_entry:1\n");
    expected.push_back("      Valid  Dirty    Address\n");
    // All four buffers get a line, including those without an address. Each covers 32 sectors, so
    // the numbers are 131200, 131232, 131264 and 131296.
    for (uint32_t b = 0; b < 4; b++) {
        std::snprintf(line, sizeof line, " 0x%016llx 0x%016llx 0x%08x %9u\n", b == 1 ? 6ull : 0ull, b == 1 ? 2ull : 0ull,
                      b == 1 ? static_cast<uint32_t>(Addr(buffer)) : 0u, 131200 + 32 * b);
        expected.push_back(line);
    }
    expected.push_back(" [33]    131233 d:        1 G:0x11111111 0x22222222\n");
    expected.push_back(" [34]    131234 d:        0 G:0x33333333 0x00000000\n");
    EXPECT_EQ(Printed(), expected);

    // Drops the first dump's lines, so the next comparison sees the output for the null tag alone.
    Printed().clear();
    QM_DumpTag(nullptr);
    EXPECT_EQ(Printed(), (std::vector<std::string>{"DUMP TAG 0x00000000\n", " null tag\n"}));
}

// The merge lists' dump: the number of element pairs, a heading, one line per pair.
TEST_F(HelperTest, DumpMergeListPrintsEveryPair) {
    QM_MergeListInit();
    // Two moves, as the merge fills the lists: the first list alone.
    QM_MergeListDst[0].pMoreAddr = QM_MergeListSrc[0].pMoreAddr = nullptr;
    QM_MergeListDst[0].pAddr[0] = {0x5000, 1024};
    QM_MergeListSrc[0].pAddr[0] = {0x9000, 1024};
    QM_MergeListDst[0].pAddr[1] = {0x6000, 512};
    QM_MergeListSrc[0].pAddr[1] = {0xA000, 512};
    // Source and destination are read as pairs by index, so both lists must have the same count.
    QM_MergeListDst[0].MemAddrCount = QM_MergeListSrc[0].MemAddrCount = 2;
    QM_DumpMergeList();
    const std::vector<std::string> expected = {
        "MERGE LIST Size:2\n",
        "               Dest       Source    DstSize SrcSize\n",
        "               5000       9000       1024    1024\n",
        "               6000       a000        512     512\n",
    };
    EXPECT_EQ(Printed(), expected);
    // The merge lists are global, so they are reset to keep these two pairs from reaching a later
    // test.
    QM_MergeListInit();
}

}  // namespace
}  // namespace zd::test::mem
