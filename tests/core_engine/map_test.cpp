// Logical-to-physical mapping: per-type vectors, reverse maps, element failures, the
// transformation look-ups and the stripe helpers.
#include <algorithm>

#include "engine_fixture.h"
#include "qm_task.h"

namespace zd::test::engine {
namespace {

// Tests that need a second array beside this one put it in kSlot + 1.
constexpr uint32_t kSlot = 3;

// One expected result of the forward map, which the reverse test reads the other way round.
// Sectors are counted in 128-sector chunks.
struct Vector {
    uint64_t ls;
    uint32_t set;
    uint32_t element;
    uint64_t offset;  // from the element's UserDataSpace
    int32_t parity;   // parity element of the row, -1 when the layout has none
};

// firstCount is the number of sets the data is striped over and secondCount the members in each
// set. One member per set gives plain striping, and two in a QM_RAID50 set give a mirrored pair.
struct Layout {
    const char* name;
    uint32_t type;
    uint32_t firstCount;
    uint32_t secondCount;
    std::vector<Vector> vectors;
};

// In row r the parity sits on element r modulo the member count, and data chunks fill the other
// elements in ascending order. Sector 1000 of raid5x4: a row holds 384 data sectors, so it is row
// 2, 232 sectors in, which is chunk 1 at 104. Parity is on element 2, chunks 0, 1 and 2 go to
// elements 0, 1 and 3, and the offset is 2 * 128 + 104 = 360.
const std::vector<Layout>& Layouts() {
    static const std::vector<Layout> layouts = {
        {"raid5x4",
         QM_RAID50,
         1,
         4,
         {{0, 0, 1, 0, 0},
          {128, 0, 2, 0, 0},
          {383, 0, 3, 127, 0},
          {384, 0, 0, 128, 1},
          {512, 0, 2, 128, 1},
          {1000, 0, 1, 360, 2},
          {1152, 0, 0, 384, 3},
          {1536, 0, 1, 512, 0}}},
        {"raid5x3", QM_RAID50, 1, 3, {{256, 0, 0, 128, 1}, {1000, 0, 2, 488, 0}}},
        {"raid50_2x3",
         QM_RAID50,
         2,
         3,
         {{255, 0, 2, 127, 0}, {256, 1, 1, 0, 0}, {512, 0, 0, 128, 1}, {1300, 1, 0, 276, 2}}},
        {"raid0_3_parityset", QM_RAID50, 3, 1, {{128, 1, 0, 0, -1}, {384, 0, 0, 128, -1}, {1000, 1, 0, 360, -1}}},
        {"raid0_3_mirrorset", QM_RAID10N, 3, 1, {{128, 1, 0, 0, -1}, {384, 0, 0, 128, -1}, {1000, 1, 0, 360, -1}}},
        {"raid0_4", QM_RAID50, 4, 1, {{1000, 3, 0, 232, -1}}},
        {"raid10_2x2", QM_RAID10N, 2, 2, {{256, 0, 0, 128, -1}, {1000, 1, 0, 488, -1}}},
        {"raid1_pairs_3x2", QM_RAID50, 3, 2, {{1000, 1, 0, 360, -1}}},
    };
    return layouts;
}

class MapTest : public EngineTest {};

// Maps LS on the array in kSlot; returns the result and leaves the block's target.
uint32_t Map(QM_CoreLogicalDevice* a, QM_CoreIoc* b) { return a->pLogicalToPhysical(b); }

// On a mirror the block's CoreFlags carry the copy number, and the copy picks the element, so the
// element in the vector is ignored and the same offset is expected on each member. Parity is asked
// for by a bit in the logical handle, with the data sector unchanged.
TEST_F(MapTest, ForwardVectorsNameTheMemberAndOffset) {
    for (const Layout& l : Layouts()) {
        SCOPED_TRACE(l.name);
        QM_CoreLogicalDevice* a = MakeArray(kSlot, l.type, l.firstCount, l.secondCount, 1u << 20);
        for (const Vector& v : l.vectors) {
            SCOPED_TRACE(v.ls);
            const uint32_t copies = l.type == QM_RAID10N ? l.secondCount : 1;
            for (uint32_t copy = 0; copy < copies; copy++) {
                QM_CoreIoc* b = MapBlock(kSlot, v.ls, QM_IOC_READ, copy);
                ASSERT_EQ(Map(a, b), 0u);
                const uint32_t element = l.type == QM_RAID10N ? copy : v.element;
                EXPECT_EQ(b->DevHandle.Internal, ElementHandle(kSlot, v.set, element));
                EXPECT_EQ(b->DevHandle.RoutingPath, 1);
                const uint64_t physical = b->SectorStart;
                EXPECT_EQ(physical, UserDataStart(v.set, element) + v.offset);
            }
            if (v.parity >= 0) {
                QM_CoreIoc* p = MapBlock(kSlot | QM_LOGICAL_HANDLE_PARITY, v.ls);
                ASSERT_EQ(Map(a, p), 0u);
                EXPECT_EQ(p->DevHandle.Internal, ElementHandle(kSlot, v.set, static_cast<uint32_t>(v.parity)));
                const uint64_t physical = p->SectorStart;
                EXPECT_EQ(physical, UserDataStart(v.set, static_cast<uint32_t>(v.parity)) + v.offset);
            }
        }
        // Empties the slot so that the next layout, built in the same place, does not meet the
        // array of this one.
        QM_CoreLogicalDeviceArray[kSlot] = nullptr;
    }
}

// Feeds the expected member and offset back in and expects the original sector. Together with the
// forward test this shows that both directions follow the same layout, which must stay true when
// either is changed.
TEST_F(MapTest, ReverseMapsInvertEveryForwardVector) {
    for (const Layout& l : Layouts()) {
        SCOPED_TRACE(l.name);
        QM_CoreLogicalDevice* a = MakeArray(kSlot, l.type, l.firstCount, l.secondCount, 1u << 20);
        auto reverse = l.type == QM_RAID10N ? QM_Raid10NPhysicalToLogical : QM_Raid50PhysicalToLogical;
        for (const Vector& v : l.vectors) {
            SCOPED_TRACE(v.ls);
            QM_CorePhyToLogStruct p{};
            p.pLogicalDevice = a;
            p.FirstCount = l.firstCount;
            p.SecondCount = l.secondCount;
            p.SetIndex = v.set;
            p.ElementIndex = v.element;
            // The reverse map works on the distance from the start of the element's user data, so
            // the physical sector has to be given relative to the same start.
            p.UserDataOffset = UserDataStart(v.set, v.element);
            p.PhysicalSector = p.UserDataOffset + v.offset;
            ASSERT_EQ(reverse(&p), 1u);
            const uint64_t ls = p.LogicalSector;
            EXPECT_EQ(ls, v.ls);
        }
        QM_CoreLogicalDeviceArray[kSlot] = nullptr;
    }
}

// A parity chunk has no logical sector of its own. Offset 135 on element 1 is row 1, 7 sectors in;
// row 1 starts at logical sector 384, so the answer is 391. A caller can't tell this from the
// sector of the row's first data chunk.
TEST_F(MapTest, ReverseMapOfAParityChunkGivesItsRowsFirstDataChunk) {
    QM_CorePhyToLogStruct p{};
    p.FirstCount = 1;
    p.SecondCount = 4;
    p.ElementIndex = 1;  // parity of row 1
    p.UserDataOffset = 5000;
    p.PhysicalSector = 5000 + 128 + 7;
    ASSERT_EQ(QM_Raid50PhysicalToLogical(&p), 1u);
    const uint64_t ls = p.LogicalSector;
    EXPECT_EQ(ls, 384u + 7);
    // One sector before the user data starts: both reverse maps return 0 instead of letting the
    // subtraction wrap.
    p.PhysicalSector = 4999;
    EXPECT_EQ(QM_Raid50PhysicalToLogical(&p), 0u);
    EXPECT_EQ(QM_Raid10NPhysicalToLogical(&p), 0u);
}

// With two sets of three members a set takes 256 data sectors before the next one follows, so 255
// is in set 0 and 256 in set 1. Sector 1300 is 276 into its 512-sector row, again set 1.
TEST_F(MapTest, RaidSetFunctionsGiveTheSetOfTheSector) {
    MakeArray(kSlot, QM_RAID50, 2, 3, 1u << 20);
    EXPECT_EQ(QM_Raid50LogicalToRaidSet(MapBlock(kSlot, 255)), 0u);
    EXPECT_EQ(QM_Raid50LogicalToRaidSet(MapBlock(kSlot, 256)), 1u);
    EXPECT_EQ(QM_Raid50LogicalToRaidSet(MapBlock(kSlot, 1300)), 1u);
    QM_CoreLogicalDevice* m = MakeArray(kSlot + 1, QM_RAID10N, 3, 2, 1u << 20);
    m->Cache = QM_LD_CACHE_READ;
    QM_CoreIoc* b = MapBlock(kSlot + 1, 1000);
    // Sector 1000 lies in chunk 7, and 7 modulo 3 sets is 1. The call also has a side effect: it
    // joins the array's cache bits to the block's flags.
    EXPECT_EQ(QM_Raid10NLogicalToRaidSet(b), 1u);
    EXPECT_EQ(b->Flags & QM_LD_CACHE_READ, QM_LD_CACHE_READ);
    // Sector 5 would be in set 0, yet the answer is 1, while slot 77 without an array gives 0:
    // this function tells whether there is an array, not which set. The QM_RAID50 function also
    // gives 0 for an absent array, the same value as for set 0.
    EXPECT_EQ(QM_LegacyDevLogicalToRaidSet(MapBlock(kSlot + 1, 5)), 1u);
    EXPECT_EQ(QM_Raid50LogicalToRaidSet(MapBlock(77, 5)), 0u);
    EXPECT_EQ(QM_LegacyDevLogicalToRaidSet(MapBlock(77, 5)), 0u);
}

TEST_F(MapTest, TwoMemberParitySetAndMirrorSetMapIdentically) {
    QM_CoreLogicalDevice* parity = MakeArray(kSlot, QM_RAID50, 3, 2, 1u << 20);
    QM_CoreLogicalDevice* mirror = MakeArray(kSlot + 1, QM_RAID10N, 3, 2, 1u << 20);
    // A step of 7 shares no factor with the 128-sector chunk, so the samples drift through all
    // positions within a chunk while covering 13 rows of the three sets.
    for (uint64_t ls = 0; ls < 5000; ls += 7)
        for (uint32_t copy = 0; copy < 2; copy++) {
            QM_CoreIoc* a = MapBlock(kSlot, ls, QM_IOC_READ, copy);
            QM_CoreIoc* b = MapBlock(kSlot + 1, ls, QM_IOC_READ, copy);
            ASSERT_EQ(Map(parity, a), 0u);
            ASSERT_EQ(Map(mirror, b), 0u);
            const uint64_t pa = a->SectorStart, pb = b->SectorStart;
            ASSERT_EQ(pa, pb) << ls;
            // The arrays are in different slots, so their handles are compared relative to the
            // first element of each.
            ASSERT_EQ(a->DevHandle.Internal - ElementHandle(kSlot, 0, 0),
                      b->DevHandle.Internal - ElementHandle(kSlot + 1, 0, 0))
                << ls;
        }
}

// A volume is not striped: the walk takes each member's size off the sector until it fits. Sector
// 999 is the last of member 0, and 1000 is the first of member 1.
TEST_F(MapTest, VolumeWalksItsMembersInOrder) {
    QM_CoreLogicalDevice* v = MakeArray(kSlot, QM_VOLUME, 2, 1, 3000);
    v->Element(0, 0)->UserDataSpace.Size = 1000;
    v->Element(1, 0)->UserDataSpace.Size = 2000;
    // Devices limits how many members the walk visits, so it has to agree with the sizes set
    // above.
    v->Devices = 2;
    QM_CoreIoc* b = MapBlock(kSlot, 999);
    ASSERT_EQ(Map(v, b), 0u);
    EXPECT_EQ(b->DevHandle.Internal, ElementHandle(kSlot, 0, 0));
    uint64_t physical = b->SectorStart;
    EXPECT_EQ(physical, UserDataStart(0, 0) + 999);

    b = MapBlock(kSlot, 1000);
    ASSERT_EQ(Map(v, b), 0u);
    EXPECT_EQ(b->DevHandle.Internal, ElementHandle(kSlot, 1, 0));
    physical = b->SectorStart;
    EXPECT_EQ(physical, UserDataStart(1, 0));
    EXPECT_EQ(QM_VolumeLogicalToRaidSet(b), 1u);

    // The members hold 1000 + 2000 sectors, so 3000 is the first one past the end. The marker
    // values show that a failed walk leaves the target untouched, which callers must not take for
    // a valid mapping.
    b = MapBlock(kSlot, 3000);
    b->DevHandle.Internal = 0x4242;
    b->SectorStart = 0x4242;
    EXPECT_NE(Map(v, b), 0u);
    EXPECT_EQ(b->DevHandle.Internal, 0x4242);  // nothing written
    physical = b->SectorStart;
    EXPECT_EQ(physical, 0x4242u);
    EXPECT_EQ(QM_VolumeLogicalToRaidSet(b), 1u);

    // The reverse adds up the members in front: 1000 sectors of member 0 plus 1500 into member 1
    // make 2500.
    QM_CorePhyToLogStruct p{};
    p.pLogicalDevice = v;
    p.SetIndex = 1;
    p.UserDataOffset = UserDataStart(1, 0);
    p.PhysicalSector = UserDataStart(1, 0) + 1500;
    ASSERT_EQ(QM_VolumePhysicalToLogical(&p), 1u);
    const uint64_t ls = p.LogicalSector;
    EXPECT_EQ(ls, 2500u);
}

TEST_F(MapTest, ElementAreasLieInsideTheAllocation) {
    QM_CoreLogicalDevice* a = MakeArray(kSlot, QM_RAID50, 1, 4, 1u << 20);
    QM_CoreLogicalDevice* v = MakeArray(kSlot + 1, QM_VOLUME, 1, 1, 1u << 20);
    // The data log holds one row of a layout: a sector lies at its place in its chunk's copy
    // (sector 1000 is 104 into its chunk); a concatenation's log is one run on element 0.
    struct Case {
        // These flags travel in the same CoreFlags field that carries the copy number in other
        // tests. Both offsets count from 20480 sectors before the user data, where the element's
        // reserved areas begin.
        uint32_t coreFlags;
        uint64_t sector, offset, volumeOffset;
    };
    // Sector 896 is the start of a chunk, so its place in the data log is the log's first sector,
    // 1920, while sector 1000 of the same chunk is 104 further on. Both lie on element 1, in row 2
    // of the four-member layout.
    for (const Case c : {Case{QM_COREFLAG_BITMAP_AREA, 1000, 128, 128}, Case{QM_COREFLAG_TRANSFORM_LOG_AREA, 1000, 0, 0},
                         Case{QM_COREFLAG_DATA_LOG_AREA, 1000, 1920 + 104, 1920},
                         Case{QM_COREFLAG_DATA_LOG_AREA, 896, 1920, 1920}}) {
        QM_CoreIoc* b = MapBlock(kSlot, c.sector, QM_IOC_READ, c.coreFlags);
        ASSERT_EQ(Map(a, b), 0u);
        uint64_t physical = b->SectorStart;
        // The bitmap lives on element 0 of set 0; the logs on the element of the sector.
        const uint32_t element = c.coreFlags == QM_COREFLAG_BITMAP_AREA ? 0 : 1;
        EXPECT_EQ(b->DevHandle.Internal, ElementHandle(kSlot, 0, element));
        EXPECT_EQ(physical, UserDataStart(0, element) - 20480 + c.offset);

        b = MapBlock(kSlot + 1, c.sector, QM_IOC_READ, c.coreFlags);
        ASSERT_EQ(Map(v, b), 0u);
        physical = b->SectorStart;
        EXPECT_EQ(physical, UserDataStart(0, 0) - 20480 + c.volumeOffset);
    }
}

// A task block's flags reach the I/O it starts (its bitmap writes take them): the mark that its
// failure is told must move no write out of the array's data, nor out of the bitmap area.
TEST_F(MapTest, TheTaskFailureMarkMovesNoWrite) {
    QM_CoreLogicalDevice* a = MakeArray(kSlot, QM_RAID50, 1, 4, 1u << 20);
    QM_CoreLogicalDevice* v = MakeArray(kSlot + 1, QM_VOLUME, 1, 1, 1u << 20);
    for (QM_CoreLogicalDevice* d : {a, v}) {
        const uint16_t slot = d == a ? kSlot : kSlot + 1;
        // The unmarked block gives the reference; the marked one has to reach the same member and
        // sector, since the mark shares the field that selects copies and areas.
        QM_CoreIoc* plain = MapBlock(slot, 1000, QM_IOC_WRITE, 0);
        QM_CoreIoc* marked = MapBlock(slot, 1000, QM_IOC_WRITE, QM_CORE_IOC_FAILURE_TOLD);
        ASSERT_EQ(Map(d, plain), 0u);
        ASSERT_EQ(Map(d, marked), 0u);
        EXPECT_EQ(marked->DevHandle.Internal, plain->DevHandle.Internal) << slot;
        EXPECT_EQ(static_cast<uint64_t>(marked->SectorStart), static_cast<uint64_t>(plain->SectorStart)) << slot;

        // With the area flag present as well, the area must still win: 128 sectors into the
        // reserved space of element 0, on both layouts.
        QM_CoreIoc* bitmap = MapBlock(slot, 1000, QM_IOC_WRITE, QM_CORE_IOC_FAILURE_TOLD | QM_COREFLAG_BITMAP_AREA);
        ASSERT_EQ(Map(d, bitmap), 0u);
        EXPECT_EQ(static_cast<uint64_t>(bitmap->SectorStart), UserDataStart(0, 0) - 20480 + 128) << slot;
    }
}

// Mapping a parity array adds its cache bits to those of the request, whereas the volume map
// leaves the flags alone, even though its array has the read bit set.
TEST_F(MapTest, CacheBitsOfTheArrayJoinTheRequestFlags) {
    QM_CoreLogicalDevice* a = MakeArray(kSlot, QM_RAID50, 1, 3, 1u << 20);
    a->Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
    QM_CoreIoc* b = MapBlock(kSlot, 10);
    Map(a, b);
    EXPECT_EQ(b->Flags & (QM_LD_CACHE_READ | QM_LD_CACHE_WRITE), QM_LD_CACHE_READ | QM_LD_CACHE_WRITE);
    QM_CoreLogicalDevice* v = MakeArray(kSlot + 1, QM_VOLUME, 1, 1, 1u << 20);
    v->Cache = QM_LD_CACHE_READ;
    b = MapBlock(kSlot + 1, 10);
    Map(v, b);
    EXPECT_EQ(b->Flags & QM_LD_CACHE_READ, 0u);
}

// A non-zero answer means that the member can't be used, not that nothing was mapped: the target
// sector is filled in all the same, so the result has to be checked before the block is sent.
TEST_F(MapTest, MissingOrFailedMemberAnswersNonZeroButIsStillNamed) {
    struct Case {
        const char* what;
        // Damages one element in one way; usable tells whether the map should still return 0
        // afterwards.
        void (*spoil)(QM_CoreLogicalElement*);
        bool usable;
    };
    const Case cases[] = {
        {"no handle", [](QM_CoreLogicalElement* e) { e->ID.DeviceHandle = QM_Handle{}; }, false},
        {"no id", [](QM_CoreLogicalElement* e) { e->ID.DeviceID = 0; }, false},
        {"failed", [](QM_CoreLogicalElement* e) { e->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED; }, false},
        {"offline", [](QM_CoreLogicalElement* e) { e->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE; }, false},
        {"failed in memory", [](QM_CoreLogicalElement* e) { e->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY; },
         false},
        {"failure committed only", [](QM_CoreLogicalElement* e) { e->Flags = QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new array for each case keeps the damage of one from reaching the next.
        QM_CoreLogicalDevice* a = MakeArray(kSlot, QM_RAID50, 1, 4, 1u << 20);
        c.spoil(a->Element(0, 2));
        QM_CoreIoc* b = MapBlock(kSlot, 1000 + 128);  // row 2, chunk 2 -> element 3; chunk 1 -> element 1
        EXPECT_EQ(Map(a, b), 0u);
        // Reaches the damaged element 2 through its parity chunk. The data request before it lands
        // on the healthy element 3 of the same row and has to succeed in every case.
        b = MapBlock(kSlot | QM_LOGICAL_HANDLE_PARITY, 1000);  // row 2's parity: element 2
        EXPECT_EQ(Map(a, b) == 0, c.usable);
        const uint64_t physical = b->SectorStart;
        EXPECT_EQ(physical, UserDataStart(0, 2) + 360);
    }
    // The map function is called directly here, because slot 99 has no array whose pointer could
    // be used; it answers 1 instead of reading through a null entry.
    EXPECT_EQ(QM_Raid50LogicalToPhysical(MapBlock(99, 0)), 1u);
}

// The map itself has a side effect for mirrors: a write aimed at an offline member that is not yet
// failed marks it failed, as it would now miss data. A read of the same member just gets the
// non-zero answer and changes no flag.
TEST_F(MapTest, WriteToOfflineUnfailedMirrorMemberReportsDriveError) {
    for (const uint32_t flags : {QM_IOC_READ, QM_IOC_WRITE}) {
        QM_CoreLogicalDevice* m = MakeArray(kSlot, QM_RAID10N, 1, 2, 1u << 20);
        m->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
        QM_CoreIoc* b = MapBlock(kSlot, 500, flags, 1);
        EXPECT_NE(Map(m, b), 0u);
        EXPECT_EQ(b->DevHandle.Internal, ElementHandle(kSlot, 0, 1));
        const bool reported = (m->Element(0, 1)->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED) != 0;
        EXPECT_EQ(reported, flags == QM_IOC_WRITE);
    }
    // Already failed: nothing more to report.
    QM_CoreLogicalDevice* m = MakeArray(kSlot, QM_RAID10N, 1, 2, 1u << 20);
    // Being failed in memory counts as failed already, so the write is refused without the lasting
    // failed flag being added.
    m->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE | QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;
    EXPECT_NE(Map(m, MapBlock(kSlot, 500, QM_IOC_WRITE, 1)), 0u);
    EXPECT_EQ(m->Element(0, 1)->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED, 0u);
}

TEST_F(MapTest, LegacyAndRawDevicesMapStraight) {
    // A legacy device has no chunks or sets; the sector is simply added to the start of the user
    // data.
    QM_CoreLogicalDevice* legacy = MakeArray(kSlot, QM_LEGACY_DEVICE, 1, 1, 1u << 20);
    QM_CoreIoc* b = MapBlock(kSlot, 777);
    ASSERT_EQ(Map(legacy, b), 0u);
    uint64_t physical = b->SectorStart;
    EXPECT_EQ(physical, UserDataStart(0, 0) + 777);

    QM_CoreLogicalDevice* raw = MakeArray(kSlot + 1, QM_RAW_DEVICE, 1, 1, 1u << 20);
    // Without devices the raw map still returns 0 but writes nothing, so the sector set beforehand
    // must survive. Success alone does not prove that a target was filled in.
    raw->Devices = 0;
    b = MapBlock(kSlot + 1, 777);
    b->SectorStart = 5;
    EXPECT_EQ(Map(raw, b), 0u);
    physical = b->SectorStart;
    EXPECT_EQ(physical, 5u);  // nothing written
}

// What each element must hold for the capacity is what the map reaches of it: every element
// of a striped layout the most any of them takes (the last row may hold less than a chunk of
// each), a concatenation's last member what the others leave, a legacy device all of it.
TEST_F(MapTest, ElementDataNeededIsWhatTheMapReaches) {
    struct Striped {
        const char* name;
        uint32_t type, sets, per;
    };
    const Striped layouts[] = {{"raid5x3", QM_RAID50, 1, 3},          {"raid5x4", QM_RAID50, 1, 4},
                               {"raid50_2x3", QM_RAID50, 2, 3},       {"raid0_3_parityset", QM_RAID50, 3, 1},
                               {"raid1_pairs_2x2", QM_RAID50, 2, 2},  {"mirror_1x2", QM_RAID10N, 1, 2},
                               {"mirror_1x3", QM_RAID10N, 1, 3},      {"raid10_2x2", QM_RAID10N, 2, 2},
                               {"raid0_3_mirrorset", QM_RAID10N, 3, 1}};
    // One block serves all the mappings below and is cleared at each step, so that no flag or
    // target of an earlier mapping leaks into the next.
    QM_CoreIoc* b = MapBlock(kSlot, 0);
    for (const Striped& l : layouts) {
        // Data sectors in one row across all sets. Parity costs one member when a set has three or
        // more: raid50_2x3 has 2 * 2 * 128 = 512, while pairs and mirrors hold one chunk per set,
        // so raid1_pairs_2x2 has 256.
        const uint64_t row = l.sets * (l.type == QM_RAID50 && l.per >= 3 ? (l.per - 1) * 128ull : 128ull);
        // The capacities fall on and beside chunk and row edges, and some end inside a row. For
        // raid5x3, 3 * 256 + 64 = 832 sectors reach 64 sectors into row 3, so each element needs 3
        // * 128 + 64 = 448, even one that the last row does not touch.
        for (const uint64_t capacity : std::vector<uint64_t>{1, 127, 128, 129, row - 1, row, row + 1, 3 * row,
                                                            3 * row + 64, 3 * row + 200, 5 * row - 1}) {
            SCOPED_TRACE(::testing::Message() << l.name << " capacity " << capacity);
            QM_CoreLogicalDevice* a = MakeArray(kSlot, l.type, l.sets, l.per, capacity);
            // Sized for the largest layouts in the list, three sets and four members; a larger
            // layout needs larger bounds here.
            uint64_t reached[3][4] = {};
            // Mirrors and two-member QM_RAID50 sets are mapped once for each member, since their
            // copies are chosen by number. Other layouts have a single data pass.
            const uint32_t copies = l.type == QM_RAID10N || l.per == 2 ? l.per : 1;
            for (uint64_t ls = 0; ls < capacity; ls++)
                for (uint32_t copy = 0; copy <= copies; copy++) {
                    // One pass per copy, and one more for the parity chunk of a parity set.
                    if (copy == copies && (l.type != QM_RAID50 || l.per < 3)) continue;
                    *b = QM_CoreIoc{};
                    // The pass after the last copy asks for the parity chunk of the same sector
                    // through the handle bit, and so leaves the copy number at 0.
                    b->LogicalDevHandle.Internal = copy == copies ? kSlot | QM_LOGICAL_HANDLE_PARITY : kSlot;
                    b->LogicalSector = ls;
                    b->Flags = QM_IOC_READ;
                    b->CoreFlags = copy == copies ? 0 : copy;
                    ASSERT_EQ(Map(a, b), 0u) << ls;
                    // Element handles of neighbouring sets are 0x10 apart, so a difference of 0x12
                    // is set 1, element 2. The range check that follows must come before the
                    // indices are used on the array.
                    const uint32_t h = b->DevHandle.Internal - ElementHandle(kSlot, 0, 0);
                    const uint32_t set = h / 0x10, element = h % 0x10;
                    ASSERT_TRUE(set < l.sets && element < l.per) << ls;
                    const uint64_t offset = b->SectorStart - UserDataStart(set, element);
                    // Adding 1 turns the highest offset into a size. An offset before the user
                    // data would wrap to a huge number and show up as a mismatch.
                    reached[set][element] = std::max(reached[set][element], offset + 1);
                }
            uint64_t most = 0;
            for (uint32_t s = 0; s < l.sets; s++)
                for (uint32_t e = 0; e < l.per; e++) most = std::max(most, reached[s][e]);
            // All elements are compared with the common maximum, not with what they reached
            // themselves, because the need is the same across a striped layout.
            for (uint32_t s = 0; s < l.sets; s++)
                for (uint32_t e = 0; e < l.per; e++) EXPECT_EQ(QM_ElementDataNeeded(a, a->Element(s, e)), most) << s << e;
        }
    }

    // Three members of 1000 sectors: the walk gives each member what it holds, the last one
    // the rest; sector 3000 of a 3001-sector volume has no member.
    struct Concatenation {
        // members is how many elements are built and devices how many the array claims; the last
        // claimed one carries the remainder.
        uint32_t type, members, devices;
        uint64_t capacity;
        uint64_t needed[3];
    };
    // With 2500 sectors the first two members cover 2000 and the last needs 500. With 1500 the
    // last needs nothing. With one device claimed, 1800 sectors all fall on member 0, more than
    // the 1000 it holds. Members that are not the last report 0.
    const Concatenation cases[] = {{QM_VOLUME, 3, 3, 2500, {0, 0, 500}},  {QM_VOLUME, 3, 3, 3000, {0, 0, 1000}},
                                   {QM_VOLUME, 3, 3, 3001, {0, 0, 1001}}, {QM_VOLUME, 3, 3, 1500, {0, 0, 0}},
                                   {QM_VOLUME, 3, 1, 1800, {1800, 0, 0}}, {QM_RAW_DEVICE, 2, 2, 1999, {0, 999, 0}},
                                   {QM_LEGACY_DEVICE, 1, 1, 4321, {4321, 0, 0}}};
    for (const Concatenation& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " capacity " << c.capacity);
        QM_CoreLogicalDevice* a = MakeArray(kSlot, c.type, c.members, 1, c.capacity, 1000);
        // Overrides the count after building, because the remainder goes by Devices and not by the
        // number of elements present.
        a->Devices = c.devices;
        for (uint32_t m = 0; m < c.members; m++) EXPECT_EQ(QM_ElementDataNeeded(a, a->Element(m, 0)), c.needed[m]) << m;
        // The last sector lands inside a member exactly when every member holds what it needs.
        bool holds = true;
        // Compares the calculated need with the 1000 sectors each member really has; 1001 or 4321
        // must not count as held.
        for (uint32_t m = 0; m < c.members; m++) holds = holds && c.needed[m] <= 1000;
        QM_CoreIoc* last = MapBlock(kSlot, c.capacity - 1);
        // A volume refuses a sector past its members, but a legacy device maps it without
        // complaint, so a successful map is not enough and the offset is checked against the
        // member's size as well.
        const bool mapped = Map(a, last) == 0;
        bool inside = false;
        for (uint32_t m = 0; m < c.members && mapped; m++)
            if (last->DevHandle.Internal == ElementHandle(kSlot, m, 0))
                inside = last->SectorStart - UserDataStart(m, 0) < 1000;
        EXPECT_EQ(inside, holds);
    }
}

// The helpers find the array through DevHandle, not through the logical handle that the maps use,
// which is why the slot is written there by hand.
TEST_F(MapTest, StripeHelpersWidenToWholeStripes) {
    MakeArray(kSlot, QM_RAID50, 2, 3, 1u << 20);
    QM_CoreIoc* b = MapBlock(0, 0);
    b->DevHandle.Internal = kSlot;
    b->SectorStart = 1300;
    b->SectorCount = 600;
    // The unit is one set's data stripe, 2 * 128 = 256 sectors, and not the full row of 512. The
    // start 1300 goes down to 5 * 256 = 1280 and the count 600 goes up to 3 * 256 = 768. Both
    // fields are changed in place.
    ASSERT_EQ(QM_GetStripeStartSector(b), 1u);
    uint64_t start = b->SectorStart;
    EXPECT_EQ(start, 1280u);
    EXPECT_EQ(b->SectorCount, 768u);
    EXPECT_EQ(QM_GetMinStripeSize(b), 256u);

    MakeArray(kSlot + 1, QM_RAID10N, 3, 2, 1u << 20);
    b->DevHandle.Internal = kSlot + 1;
    b->SectorStart = 1000;
    b->SectorCount = 100;  // 1000..1099 within one 384-sector row
    ASSERT_EQ(QM_GetStripeStartSector(b), 1u);
    start = b->SectorStart;
    EXPECT_EQ(start, 896u);
    EXPECT_EQ(b->SectorCount, 128u);
    EXPECT_EQ(QM_GetMinStripeSize(b), 128u);

    // No array is in slot 42, so both helpers answer 0; a caller must test for that before using
    // the size as a divisor.
    b->DevHandle.Internal = 42;
    EXPECT_EQ(QM_GetStripeStartSector(b), 0u);
    EXPECT_EQ(QM_GetMinStripeSize(b), 0u);
}

// An array in slot 5 moving from the beginning into a target, protected zone [5000, 5999].
class TransformMapTest : public MapTest {
protected:
    // Builds source and target and replaces the source's map function by the transforming one,
    // which chooses between the two layouts for each request. The zone is the part being moved:
    // below it the data is already in the target, above it still in the source.
    void SetUp() override {
        MapTest::SetUp();
        a_ = MakeArray(5, QM_RAID50, 1, 3, 100000);
        t_ = MakeArray(6, QM_RAID10N, 2, 1, 100000, 1u << 24, false);
        // Gives the target's members handles of their own, 0x7700 and 0x7701, so that InTarget can
        // tell from the mapped handle which layout was used.
        for (uint32_t s = 0; s < 2; s++) t_->Element(s, 0)->ID.DeviceHandle.Internal = static_cast<uint16_t>(0x7700 + s);
        a_->TransformLogicalDevice = t_;
        a_->TransformType = QM_TRANSFORM_NORMAL;
        a_->TransformFlags = QM_CORE_TRANSFORM_FROM_BEGINNING;
        a_->TransformProtectStart = 5000;
        a_->TransformProtectSize = 1000;
        a_->pLogicalToPhysical = QM_TransformLogicalToPhysical;
    }
    static bool InTarget(const QM_CoreIoc* b) { return (b->DevHandle.Internal & 0xFF00) == 0x7700; }

    QM_CoreLogicalDevice* a_ = nullptr;
    QM_CoreLogicalDevice* t_ = nullptr;
};

// Placement depends on the whole range, not just its start. Sectors 0 to 4999 end right before the
// zone and go to the target; 4990 to 5009 reach into it and stay in the source, unless the block
// asks for the target layout itself.
TEST_F(TransformMapTest, RequestsBelowTheZoneUseTheTargetAndTheZoneStaysOld) {
    struct Case {
        uint64_t ls;
        uint32_t count;
        uint32_t coreFlags;
        bool target;
    };
    const Case cases[] = {
        {0, 5000, 0, true},
        {4990, 20, 0, false},
        {4990, 20, QM_CORE_IOC_TARGET_LAYOUT, true},
        {5500, 10, 0, false},
        {6000, 10, 0, false},
        {90000, 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ls);
        QM_CoreIoc* b = MapBlock(5, c.ls, QM_IOC_READ, c.coreFlags, c.count);
        // Starting with the bit set proves that mapping to the source clears it, and doesn't
        // merely leave it unset.
        b->Flags |= QM_IOC_IO_IN_DEST;  // whatever a previous map left
        ASSERT_EQ(a_->pLogicalToPhysical(b), 0u);
        EXPECT_EQ(InTarget(b), c.target);
        EXPECT_EQ((b->Flags & QM_IOC_IO_IN_DEST) != 0, c.target);
    }
}

// While the move is running, sector 90000 belongs to the source, as it lies above the zone; the
// completed flag alone has to send it to the target.
TEST_F(TransformMapTest, CompletedTransformationMapsEverythingToTheTarget) {
    a_->Flags |= QM_CORE_TRANSFORM_COMPLETED;
    a_->TransformProtectSize = 0;
    QM_CoreIoc* b = MapBlock(5, 90000, QM_IOC_READ, 0, 8);
    ASSERT_EQ(a_->pLogicalToPhysical(b), 0u);
    EXPECT_TRUE(InTarget(b));
}

// Moving from the end swaps the sides: sectors above the zone are in the target and those below it
// in the source. The zone itself stays in the source either way.
TEST_F(TransformMapTest, FromTheEndTheUpperPartIsInTheTarget) {
    a_->TransformFlags = QM_CORE_TRANSFORM_FROM_END;
    struct Case {
        uint64_t ls;
        uint32_t coreFlags;
        bool target;
    };
    for (const Case c : {Case{0, 0, false}, Case{5500, 0, false}, Case{5500, QM_CORE_IOC_TARGET_LAYOUT, true},
                         Case{6000, 0, true}}) {
        QM_CoreIoc* b = MapBlock(5, c.ls, QM_IOC_READ, c.coreFlags, 10);
        ASSERT_EQ(a_->pLogicalToPhysical(b), 0u);
        EXPECT_EQ(InTarget(b), c.target) << c.ls;
    }
    QM_Ioc* r = Request(5, QM_IOC_READ, 100, 8);
    EXPECT_EQ(QM_GetCoreLogicalDevicePtr(r), a_);
    // NextRegionStart is where the answer stops being valid. A request that crosses it must be
    // split there: 5000 for the part below the zone, and the capacity of 100000 for the part
    // above.
    EXPECT_EQ(static_cast<uint64_t>(r->NextRegionStart), 5000u);
    r->SectorStart = 7000;
    EXPECT_EQ(QM_GetCoreLogicalDevicePtr(r), t_);
    EXPECT_EQ(static_cast<uint64_t>(r->NextRegionStart), 100000u);
}

TEST_F(TransformMapTest, RequestLookupGivesTheEndOfTheRegion) {
    struct Case {
        uint64_t start;
        bool target;
        uint64_t next;
    };
    // The lookup goes by the first sector and covers both edges of the zone: 5000 and 5999 are
    // inside it, and 6000 opens the last region, which ends at the capacity.
    for (const Case c : {Case{0, true, 5000}, Case{4990, true, 5000}, Case{5000, false, 6000}, Case{5999, false, 6000},
                         Case{6000, false, 100000}}) {
        QM_Ioc* r = Request(5, QM_IOC_READ, c.start, 8);
        QM_CoreLogicalDevice* found = QM_GetCoreLogicalDevicePtr(r);
        EXPECT_EQ(found, c.target ? t_ : a_) << c.start;
        EXPECT_EQ(static_cast<uint64_t>(r->NextRegionStart), c.next) << c.start;
    }
    // With no direction flag the regions can't be told apart, so the lookup gives null although
    // the array exists. Callers have to handle null for more than an empty slot.
    a_->TransformFlags = 0;
    EXPECT_EQ(QM_GetCoreLogicalDevicePtr(Request(5, QM_IOC_READ, 0, 8)), nullptr);
    QM_Ioc* r = Request(9, QM_IOC_READ, 0, 8);
    // A leftover value shows that the lookup resets the region end when the slot has no array.
    r->NextRegionStart = 77;
    EXPECT_EQ(QM_GetCoreLogicalDevicePtr(r), nullptr);
    EXPECT_EQ(static_cast<uint64_t>(r->NextRegionStart), 0u);
}

TEST_F(TransformMapTest, CoreLookupPlacesLogAreasAndMovingWritesInTheTarget) {
    // Sector 9000 is above the zone, where a plain block would get the source, so the target here
    // is due to the flags alone.
    for (const uint32_t flags : {QM_COREFLAG_TRANSFORM_LOG_AREA, QM_COREFLAG_DATA_LOG_AREA, QM_CORE_IOC_TARGET_LAYOUT}) {
        QM_CoreIoc* b = MapBlock(5, 9000, QM_IOC_READ, flags);
        EXPECT_EQ(QM_LogHandleGetCoreLogicalDevicePtr(b), t_);
        EXPECT_NE(b->Flags & QM_IOC_IO_IN_DEST, 0u);
        EXPECT_EQ(static_cast<uint64_t>(b->NextRegionStart), 5000u);
    }
    QM_CoreIoc* b = MapBlock(5, 100);
    EXPECT_EQ(QM_LogHandleGetCoreLogicalDevicePtr(b), t_);
    EXPECT_NE(b->Flags & QM_IOC_IO_IN_DEST, 0u);
    // Inside the zone the source is chosen and the destination bit stays clear, so the array
    // returned and the bit agree with each other.
    b = MapBlock(5, 5100);
    EXPECT_EQ(QM_LogHandleGetCoreLogicalDevicePtr(b), a_);
    EXPECT_EQ(b->Flags & QM_IOC_IO_IN_DEST, 0u);
    // By its sector this block would go to the target; the own-device mark keeps it on the array
    // of its handle. Without the mark, a bitmap block that carries the target in pLogicalDevice
    // resolves to the target.
    b = MapBlock(5, 100, QM_IOC_READ, QM_COREFLAG_BITMAP_AREA | QM_CORE_IOC_OWN_DEVICE);
    EXPECT_EQ(QM_LogHandleGetCoreLogicalDevicePtr(b), a_);
    b = MapBlock(5, 100, QM_IOC_READ, QM_COREFLAG_BITMAP_AREA);
    b->pLogicalDevice = t_;
    EXPECT_EQ(QM_LogHandleGetCoreLogicalDevicePtr(b), t_);
}

// Sectors 4990 to 5009, or 0x137e to 0x1391, overlap the zone 0x1388 to 0x176f while data is being
// moved, so the map prints the alert and raises one alarm.
TEST_F(TransformMapTest, MovingTaskRaisesAnAlertForForeignIoInTheZone) {
    a_->Flags |= QM_CORE_TRANSFORM_MOVE_DATA_START;
    QM_CoreIoc* b = MapBlock(5, 4990, QM_IOC_WRITE, 0, 20);
    a_->pLogicalToPhysical(b);
    EXPECT_EQ(CountPrinted("ALERT - io in protect zone: handle = 5, io_first_sector = 0x137e, io_last_sector = 0x1391"), 1u);
    EXPECT_EQ(CountPrinted("        protect_first_sector = 0x1388, protect_last_sector = 0x176f"), 1u);
    EXPECT_EQ(g_alarms.size(), 1u);
    // The same overlapping range must stay silent for blocks with an exempt mark, and so must an
    // unmarked write to 3000 to 3019, which ends below the zone. The total stays at the one alert
    // from before.
    for (const uint32_t exempt : {QM_CORE_IOC_REGION_DRAIN_EXEMPT, QM_CORE_IOC_TASK_CHILD}) {
        a_->pLogicalToPhysical(MapBlock(5, 4990, QM_IOC_WRITE, exempt, 20));
        a_->pLogicalToPhysical(MapBlock(5, 3000, QM_IOC_WRITE, 0, 20));
    }
    EXPECT_EQ(CountPrinted("ALERT - io in protect zone"), 1u);
}

}  // namespace
}  // namespace zd::test::engine
