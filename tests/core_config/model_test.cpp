// The in-memory model: list layout, health predicates, conversions and release.
#include <set>

#include "config_fixture.h"

namespace zd::test::config {
namespace {

using Model = ConfigTest;

constexpr uint64_t kStart = 40960;
constexpr uint64_t kSize = 1000000;

// Builds n element specs in set order with ids from 0x100 and handles from 1, all with the same
// allocated range. A flag list shorter than n is padded with zeros, so Members(3, {F}) gives one
// failed and two healthy elements. Later tests recognise elements by these ids.
std::vector<ElementSpec> Members(uint32_t n, const std::vector<uint32_t>& failedFlags = {}) {
    std::vector<ElementSpec> v;
    for (uint32_t i = 0; i < n; i++)
        v.push_back({0x100 + i, static_cast<uint16_t>(i + 1), kStart, kSize,
                     i < failedFlags.size() ? failedFlags[i] : 0});
    return v;
}

// ---- list layout --------------------------------------------------------------------------------

struct Geometry {
    // Number of sets, elements per set, parents and spares, in the argument order of
    // QM_AllocLogicalDevice.
    uint32_t f, s, p, sp;
};

class ListLayout : public Model, public ::testing::WithParamInterface<Geometry> {};

// An array and its four lists share one allocation, so a wrong offset would let one list overwrite
// another or run past the block. The test recomputes each list's range from the pointers and
// compares it with the size QM_CoreLogicalDeviceSize reports for the same geometry.
TEST_P(ListLayout, ListsAreAlignedDisjointAndInsideTheBlock) {
    const Geometry g = GetParam();
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(g.f, g.s, g.p, g.sp);
    ASSERT_NE(a, nullptr);
    const auto base = reinterpret_cast<uintptr_t>(a);
    const uintptr_t end = base + QM_CoreLogicalDeviceSize(g.f, g.s, g.p, g.sp);
    EXPECT_EQ(a->FirstCount, g.f);
    EXPECT_EQ(a->ParentListSize, QM_ParentMinListSize(g.p));
    EXPECT_EQ(a->SpareListSize, QM_SpareMinListSize(g.sp));

    struct Range {
        uintptr_t from, to;
    };
    const auto table = reinterpret_cast<uintptr_t>(a->pRaidSetTable.get());
    const auto elements = reinterpret_cast<uintptr_t>(a->Element(0, 0));
    const auto parents = reinterpret_cast<uintptr_t>(a->pParentIdList.get());
    const auto spares = reinterpret_cast<uintptr_t>(a->pSpareIdList.get());
    // The rows stand in the expected address order, which the loop relies on when it compares each
    // range with the one before. The set table takes 4 bytes per set, so an odd count such as 3
    // ends it at 12 bytes and the elements must be pushed up to the next multiple of 8.
    const Range ranges[] = {
        {base, base + sizeof(QM_CoreLogicalDevice)},
        {table, table + 4 * g.f},
        {elements, elements + sizeof(QM_CoreLogicalElement) * g.f * g.s},
        {parents, parents + sizeof(QM_CoreDeviceIdentifier) * a->ParentListSize},
        {spares, spares + sizeof(QM_CoreDeviceIdentifier) * a->SpareListSize},
    };
    for (size_t i = 1; i < std::size(ranges); i++) {
        EXPECT_GE(ranges[i].from, ranges[i - 1].to) << "list " << i << " overlaps its predecessor";
        EXPECT_EQ(ranges[i].from % 8, 0u) << "list " << i;
        EXPECT_LE(ranges[i].to, end) << "list " << i << " leaves the block";
    }
    // Sets follow each other without gaps: with 3 sets of 5, Element(2, 0) lies 10 elements after
    // Element(0, 0).
    for (uint32_t s = 0; s < g.f; s++)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->Element(s, 0)), elements + s * g.s * sizeof(QM_CoreLogicalElement));
    // One free is enough, because the lists live inside the array's own block.
    QM_InternalFree(a);
}

// Besides the smallest shape, the values include 256 sets of 64 with 16 parents and 256 spares,
// the largest accepted one: InvalidGeometryAllocatesNothing goes one past each of these bounds.
// Odd set counts exercise the padding behind the set table.
INSTANTIATE_TEST_SUITE_P(Geometries, ListLayout,
                         ::testing::Values(Geometry{1, 1, 1, 0}, Geometry{1, 3, 1, 7}, Geometry{3, 5, 5, 13},
                                           Geometry{256, 64, 16, 256}, Geometry{7, 1, 2, 1}));

// The lists get more room than asked for: 1 parent reserves 4 entries and 5 reserve 8, while 0
// spares still reserve 6 and 7 reserve 12. Code that walks a list therefore has to use the count,
// not the list size.
TEST_F(Model, ListCapacitiesRoundUp) {
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(1, 2, 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ParentListSize, 4u);
    EXPECT_EQ(a->SpareListSize, 6u);
    QM_CoreLogicalDevice* b = QM_AllocLogicalDevice(1, 2, 5, 7);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ParentListSize, 8u);
    EXPECT_EQ(b->SpareListSize, 12u);
    QM_InternalFree(a);
    QM_InternalFree(b);
}

TEST_F(Model, InvalidGeometryAllocatesNothing) {
    const uint32_t freeBefore = QM_CheckAvailableMemory();
    // Each row breaks a single bound: too many sets, elements per set, parents or spares, then no
    // sets and no parents. Zero spares are legal, so that case is absent here. The size function
    // signals a bad geometry with 0.
    const Geometry bad[] = {{257, 1, 1, 0}, {1, 65, 1, 0}, {1, 1, 17, 0}, {1, 1, 1, 257}, {0, 1, 1, 0}, {1, 1, 0, 0}};
    for (const Geometry& g : bad) {
        EXPECT_EQ(QM_CoreLogicalDeviceSize(g.f, g.s, g.p, g.sp), 0u);
        EXPECT_EQ(QM_AllocLogicalDevice(g.f, g.s, g.p, g.sp), nullptr);
    }
    // An unchanged free total shows that a refused geometry takes nothing from the heap, not even
    // a block that is left behind.
    EXPECT_EQ(QM_CheckAvailableMemory(), freeBefore);
}

TEST_F(Model, AllocationFailsWhenTheHeapIsExhausted) {
    std::vector<void*> hog;
    while (void* p = QM_InternalMalloc(64 * 1024)) hog.push_back(p);
    // The hogs leave no free piece of 64 KB. This array has 64 * 64 = 4096 elements, and their two
    // 16-byte spaces alone need 128 KB, so the request cannot fit in what remains and must come
    // back as null.
    EXPECT_EQ(QM_AllocLogicalDevice(64, 64, 16, 256), nullptr);
    for (void* p : hog) QM_InternalFree(p);
}

// ---- predicates ---------------------------------------------------------------------------------

struct HealthCase {
    const char* name;
    // Array type, number of sets and elements per set; sets * per is the number of elements built.
    uint32_t type, sets, per;
    std::vector<uint32_t> flags;  // per element, set by set
    bool dead, critical, redundant;
};

class Health : public Model, public ::testing::WithParamInterface<HealthCase> {};

// Builds the array from the row's flags and asks the three predicates separately, since they are
// not exclusive: a dead mirror is also critical and still counts as redundant.
TEST_P(Health, PredicatesJudgeTheElements) {
    const HealthCase& c = GetParam();
    QM_CoreLogicalDevice* a = MakeArray(1, c.type, c.sets, c.per, Members(c.sets * c.per, c.flags));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->IsArrayDead(), c.dead) << c.name;
    EXPECT_EQ(a->IsArrayCritical(), c.critical) << c.name;
    EXPECT_EQ(a->IsArrayRedundant(), c.redundant) << c.name;
}

constexpr uint32_t F = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
constexpr uint32_t O = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
// Counts as a failure for array health but does not stop I/O to the element, unlike the in-memory
// failure below; CommitFailedAloneStillAllowsIo pins that difference.
constexpr uint32_t C = QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
constexpr uint32_t M = QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;

// A mirror set dies when its last copy fails, a RAID 5 set when a second element fails, and a set
// of one element at the first failure. Failures are judged set by set: in the 2x3 case the flags
// hit element 0 of set 0 and element 2 of set 1, so the array lives, whereas two failures in one
// set kill it. Redundancy follows from the shape and not from the current health.
INSTANTIATE_TEST_SUITE_P(
    Arrays, Health,
    ::testing::Values(HealthCase{"mirror 3, two failed", QM_RAID10N, 1, 3, {F, O, 0}, false, true, true},
                      HealthCase{"mirror 3, three failed", QM_RAID10N, 1, 3, {F, O, M}, true, true, true},
                      HealthCase{"raid5 of 4, two failed", QM_RAID50, 1, 4, {0, F, 0, O}, true, true, true},
                      HealthCase{"raid5 of 4, one failed", QM_RAID50, 1, 4, {0, F, 0, 0}, false, true, true},
                      HealthCase{"raid50 2x3, one failed per set", QM_RAID50, 2, 3, {F, 0, 0, 0, 0, M}, false, true, true},
                      HealthCase{"stripe, one failed", QM_RAID50, 3, 1, {0, 0, F}, true, true, false},
                      HealthCase{"mirror stripe (S=1), one failed", QM_RAID10N, 2, 1, {O, 0}, true, true, false},
                      HealthCase{"volume, one failed", QM_VOLUME, 3, 1, {0, M, 0}, true, true, false},
                      HealthCase{"commit-failed only counts", QM_RAID10N, 1, 2, {C, C}, true, true, true},
                      HealthCase{"raid50 of 2 is a mirror", QM_RAID50, 1, 2, {F, 0}, false, true, true},
                      HealthCase{"healthy raid10 2x2", QM_RAID10N, 2, 2, {0, 0, 0, 0}, false, false, true}));

TEST_F(Model, CommitFailedAloneStillAllowsIo) {
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, Members(2, {C, 0}));
    EXPECT_TRUE(a->Element(0, 0)->IsFailed());
    EXPECT_FALSE(a->Element(0, 0)->IsIoFailed());
    a->Element(0, 1)->Flags = M;
    EXPECT_TRUE(a->Element(0, 1)->IsIoFailed());
}

// The base type depends on the elements per set as well as on the array type: RAID50 becomes RAID
// 5 with 3, a mirror with 2 and a plain volume with 1. A volume stays a volume even with 4 per
// set.
TEST_F(Model, BaseTypes) {
    struct {
        uint32_t type, per, base;
    } cases[] = {
        {QM_RAID50, 3, QM_SIMPLE_RAID5},   {QM_RAID50, 2, QM_SIMPLE_RAID1N},   {QM_RAID50, 1, QM_SIMPLE_VOLUME},
        {QM_RAID10N, 2, QM_SIMPLE_RAID1N}, {QM_RAID10N, 1, QM_SIMPLE_VOLUME},  {QM_VOLUME, 4, QM_SIMPLE_VOLUME},
        {QM_RAW_DEVICE, 1, QM_SIMPLE_VOLUME}, {QM_LEGACY_DEVICE, 1, QM_SIMPLE_VOLUME},
    };
    for (const auto& c : cases) {
        QM_CoreLogicalDevice* a = MakeArray(0, c.type, 1, c.per, {});
        // The result is both returned and stored in BaseType, so the two are checked against the
        // same expectation.
        EXPECT_EQ(a->SetBaseType(), c.base) << c.type << "/" << c.per;
        EXPECT_EQ(a->BaseType, c.base);
        QM_InternalFree(a);
    }
}

// The simple shapes are special cases of the general types: a RAID10N array with one element per
// set is a stripe, with a single set it is a mirror, and a RAID50 array is a simple RAID 5 only
// while it has one set.
TEST_F(Model, ShapePredicates) {
    QM_CoreLogicalDevice* stripe = MakeArray(1, QM_RAID10N, 4, 1, {});
    QM_CoreLogicalDevice* mirror = MakeArray(2, QM_RAID10N, 1, 3, {});
    QM_CoreLogicalDevice* raid5 = MakeArray(3, QM_RAID50, 1, 4, {});
    QM_CoreLogicalDevice* raid50 = MakeArray(4, QM_RAID50, 2, 4, {});
    EXPECT_TRUE(stripe->IsSimpleStripe());
    EXPECT_FALSE(stripe->IsSimpleMirror());
    EXPECT_TRUE(mirror->IsSimpleMirror());
    EXPECT_FALSE(mirror->IsSimpleStripe());
    EXPECT_TRUE(raid5->IsSimpleRaid5());
    EXPECT_FALSE(raid50->IsSimpleRaid5());
}

TEST_F(Model, RaidSetStates) {
    // The six flags fill set 0 with F, F, 0 and leave set 1 healthy. Two failures exceed what a
    // RAID 5 set tolerates, so set 0 is offline, while the three-way mirror further down survives
    // the same pattern until its last copy goes.
    QM_CoreLogicalDevice* r5 = MakeArray(1, QM_RAID50, 2, 3, Members(6, {F, F, 0, 0, 0, 0}));
    EXPECT_TRUE(r5->IsRaidSetOffline(0));
    EXPECT_FALSE(r5->IsRaidSetOffline(1));
    EXPECT_TRUE(r5->IsRaidSetCritical(0));
    EXPECT_FALSE(r5->IsRaidSetCritical(1));
    // The array has sets 0 and 1, so index 2 is past the end. It is answered with the worst state,
    // offline and critical, rather than as healthy.
    EXPECT_TRUE(r5->IsRaidSetOffline(2));
    EXPECT_TRUE(r5->IsRaidSetCritical(2));
    QM_CoreLogicalDevice* m = MakeArray(2, QM_RAID10N, 1, 3, Members(3, {F, F, 0}));
    EXPECT_FALSE(m->IsRaidSetOffline(0));
    m->Element(0, 2)->Flags = O;
    EXPECT_TRUE(m->IsRaidSetOffline(0));
}

// The answer is about each set and not the array total. Set 0 starts with two good elements beside
// the failed one; flagging another leaves it with one, and the result turns false although set 1
// still has three. A failure known from the commit alone is enough to stop an element being good.
TEST_F(Model, TwoGoodElements) {
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 2, 3, Members(6, {F, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(a->TwoGoodElements());
    a->Element(0, 1)->Flags = C;
    EXPECT_FALSE(a->TwoGoodElements());
}

// Asks whether the array would survive losing the given disk. With the first copy failed, the
// second may go because the third remains; once the second has failed too, the third is the last
// copy and must stay.
TEST_F(Model, LicenseToKill) {
    QM_CoreLogicalDevice* mirror = MakeArray(1, QM_RAID10N, 1, 3, Members(3, {F, 0, 0}));
    const QM_CoreDeviceIdentifier second = mirror->Element(0, 1)->ID;
    const QM_CoreDeviceIdentifier third = mirror->Element(0, 2)->ID;
    EXPECT_TRUE(mirror->LicenseToKill(second));
    mirror->Element(0, 1)->Flags = F;
    EXPECT_FALSE(mirror->LicenseToKill(third));

    QM_CoreLogicalDevice* raid5 = MakeArray(2, QM_RAID50, 1, 3, Members(3, {0, 0, 0}));
    EXPECT_TRUE(raid5->LicenseToKill(raid5->Element(0, 0)->ID));
    // Element 1 is already offline, so losing element 0 as well would be the second failure in a
    // RAID 5 set.
    raid5->Element(0, 1)->Flags = O;
    EXPECT_FALSE(raid5->LicenseToKill(raid5->Element(0, 0)->ID));
    // The disk must match by id and handle: another port of the same id is not an element.
    QM_CoreDeviceIdentifier elsewhere = raid5->Element(0, 0)->ID;
    // With the handle changed the identifier matches no element, so removing that disk costs the
    // array nothing and permission is given even though the array is already degraded.
    elsewhere.DeviceHandle.Internal = 77;
    EXPECT_TRUE(raid5->LicenseToKill(elsewhere));

    // Each set here has one element and no redundancy, so the loss of a healthy member is already
    // fatal.
    QM_CoreLogicalDevice* volume = MakeArray(3, QM_VOLUME, 2, 1, Members(2));
    EXPECT_FALSE(volume->LicenseToKill(volume->Element(1, 0)->ID));
}

// The failure bits F, C and M must survive the update, while the higher bits 0x10000, 0x40000 and
// 0x800000 are cleared. M is kept although its name speaks of memory only.
TEST_F(Model, UpdateElementStateDropsTheInMemoryBits) {
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, Members(2, {F | C | 0x40000 | 0x800000, M | 0x10000}));
    a->UpdateElementState();
    EXPECT_EQ(a->Element(0, 0)->Flags, F | C);
    EXPECT_EQ(a->Element(0, 1)->Flags, M);
}

// Each defect is tried alone: the capacity and device count are restored before the next one is
// introduced, so every false result has a single cause.
TEST_F(Model, ArrayValidity) {
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID50, 1, 3, Members(3));
    EXPECT_TRUE(a->IsArrayValid());
    a->Capacity = 0;
    EXPECT_FALSE(a->IsArrayValid());
    a->Capacity = 1;
    a->Devices = 0;
    EXPECT_FALSE(a->IsArrayValid());
    a->Devices = 3;
    a->DeviceType = 7156;
    EXPECT_FALSE(a->IsArrayValid());
}

TEST_F(Model, ElementSnapForms) {
    QM_CoreLogicalElement e{};
    e.AllocatedSpace = {50000, 100000};
    // The down form puts the reserved 20480 sectors in front: 50000 + 20480 = 70480, and the data
    // ends at 150000, the end of the allocation. The up form starts the data 2048 sectors in, at
    // 52048, and leaves the other 18432 behind it. Both give 79520 sectors of data.
    e.SetUserDataSpaceDown();
    EXPECT_TRUE(e.IsElementSnapDown());
    EXPECT_FALSE(e.IsElementSnapUp());
    // The unary plus yields a plain value, so the test macro binds its reference to a temporary
    // instead of to the field itself.
    EXPECT_EQ(+e.UserDataSpace.SectorOffset, 70480u);
    EXPECT_EQ(+e.UserDataSpace.Size, 79520u);
    e.SetUserDataSpaceUp();
    EXPECT_TRUE(e.IsElementSnapUp());
    EXPECT_EQ(+e.UserDataSpace.SectorOffset, 52048u);
    EXPECT_EQ(+e.UserDataSpace.Size, 79520u);
    e.AllocatedSpace.Size = 100;  // too small for the element area: no data, not a wrapped size
    e.SetUserDataSpaceDown();
    EXPECT_EQ(+e.UserDataSpace.Size, 0u);
}

// ---- conversions ---------------------------------------------------------------------------------

std::vector<uint8_t> Store(const QM_CoreLogicalDevice& a) {
    // The buffer has the full packet length because the assignment writes elements and ids beyond
    // the fixed part of the record. Filling it with 0xEE first exposes bytes the conversion leaves
    // untouched, which would otherwise pass as zeros.
    std::vector<uint8_t> bytes(QM_LogicalDeviceSize(a), 0xEE);
    *reinterpret_cast<QM_LogicalDevice*>(bytes.data()) = a;
    return bytes;
}

// Builds 2 sets of 2 with capacity 777, 2 parents and 3 spares, and puts values into two reserved
// fields. Those values must not reach the stored record, even with the flag set that lets the
// tools see all element flags.
TEST_F(Model, StoredRecordLayout) {
    QM_CoreLogicalDevice* a = MakeArray(3, QM_RAID10N, 2, 2, Members(4), 777, 2, 3);
    a->Flags = QM_CORE_LOGICAL_TRANSFER_TO_HOST;
    a->CopyToID = 0x1122334455667788ull;
    a->Element(1, 1)->Reserved[0] = 9;
    a->ID.Reserved = 5;
    const std::vector<uint8_t> bytes = Store(*a);
    const auto* r = reinterpret_cast<const QM_LogicalDevice*>(bytes.data());
    EXPECT_EQ(r->StructureType, 9661u);
    EXPECT_EQ(r->LogicalElementOffset, 512u);
    // The length here is 512 + 256 + 80 = 848 bytes.
    EXPECT_EQ(r->PacketSize, 512u + 64 * 4 + 16 * (2 + 3));
    EXPECT_EQ(r->PacketSize, bytes.size());
    EXPECT_EQ(r->ID.Reserved, 0u);
    EXPECT_EQ(r->ID.DeviceHandle.Internal, 3u);
    EXPECT_EQ(+r->CopyToID, 0x1122334455667788ull);
    EXPECT_EQ(r->ReferenceCount, 0u);
    for (uint32_t w : r->Reserved) EXPECT_EQ(w, 0u);
    // Elements in set order from byte 512, then parents, then spares.
    for (uint32_t i = 0; i < 4; i++) {
        const auto* e = reinterpret_cast<const QM_LogicalElement_LE*>(bytes.data() + 512 + 64 * i);
        EXPECT_EQ(+e->ID.DeviceID, 0x100u + i);
        EXPECT_EQ(+e->AllocatedSpace.SectorOffset, kStart);
        EXPECT_EQ(e->Reserved[0], 0u);
    }
    // The ids start at byte 768 and are packed by count: the spares follow the second parent
    // directly at index 2, although the lists in memory reserve more entries than are used.
    const auto* ids = reinterpret_cast<const QM_DeviceIdentifier_LE*>(bytes.data() + 512 + 64 * 4);
    EXPECT_EQ(+ids[0].DeviceID, 0xB000u);
    EXPECT_EQ(+ids[1].DeviceID, 0xB001u);
    EXPECT_EQ(+ids[2].DeviceID, 0xC000u);
    EXPECT_EQ(+ids[4].DeviceID, 0xC002u);
}

TEST_F(Model, StoredElementFlagsByForm) {
    // The mixture holds a failure, a low bit, a commit failure and a high bit, so the masks give
    // different results. A redundant array loses 0x40000 when stored, while a stripe or volume
    // keeps it and loses just F.
    const uint32_t flags = F | 0x2 | C | 0x40000;
    struct {
        uint32_t type, sets, per, arrayFlags, stored;
    } cases[] = {
        {QM_RAID10N, 1, 2, 0, flags & 0xfff},                              // redundant: disk bits only
        {QM_RAID50, 2, 1, 0, flags & ~F},                                  // plain stripe
        {QM_VOLUME, 2, 1, 0, flags & ~F},                                  // volume
        {QM_RAID10N, 1, 2, QM_CORE_LOGICAL_TRANSFER_TO_HOST, flags},       // tools see everything
    };
    for (const auto& c : cases) {
        QM_CoreLogicalDevice* a = MakeArray(0, c.type, c.sets, c.per, Members(2, {flags, flags}));
        a->Flags = c.arrayFlags;
        const std::vector<uint8_t> bytes = Store(*a);
        EXPECT_EQ(reinterpret_cast<const QM_LogicalElement_LE*>(bytes.data() + 512)->Flags, c.stored) << c.type;
        QM_InternalFree(a);
    }
}

// Stores an array, loads the bytes into a new one and stores that again. Fields that describe the
// array must come through, while run-time state such as the restart position and the driver
// pointer must start from zero.
TEST_F(Model, LoadedRecordRoundTrips) {
    QM_CoreLogicalDevice* a = MakeArray(5, QM_RAID50, 2, 3, Members(6, {F, 0, 0, 0, 0, 0}), 123456, 3, 7);
    a->TransformFlags = QM_CORE_TRANSFORM_REMOVE_LINK_COPY;
    a->GenerationNumber = 42;
    a->RestartSectorStart = 99;  // run-time only
    a->CopySectorStart = 1000;   // a copy's range is kept
    a->CopySizeInSectors = 12000;
    // A function address serves merely as a non-null value here. A pointer from one run means
    // nothing in another, so it has to be null after loading.
    a->pStartDriver = reinterpret_cast<void (*)(QM_Ioc*)>(&QM_FreeLogicalDeviceList);
    a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
    a->DevicePrivate[31] = 0x5A;
    const std::vector<uint8_t> bytes = Store(*a);
    const auto* r = reinterpret_cast<const QM_LogicalDevice*>(bytes.data());

    // The record's own counts size the target, because its lists must exist with enough room
    // before the assignment fills them.
    QM_CoreLogicalDevice* b = QM_AllocLogicalDevice(r->FirstCount, r->SecondCount, r->ParentCount, r->SpareCount);
    ASSERT_NE(b, nullptr);
    *b = *r;
    EXPECT_EQ(+b->ID.DeviceID, +a->ID.DeviceID);
    EXPECT_EQ(+b->Capacity, 123456u);
    EXPECT_EQ(+b->GenerationNumber, 42u);
    EXPECT_EQ(b->CopyFlags, 1u);
    EXPECT_EQ(+b->RestartSectorStart, 0u);
    EXPECT_EQ(+r->CopySectorStart, 1000u);
    EXPECT_EQ(+b->CopySectorStart, 1000u);
    EXPECT_EQ(+b->CopySizeInSectors, 12000u);
    EXPECT_EQ(b->UpdateSelectFlags, 0u);
    EXPECT_FALSE(b->pStartDriver);
    // The test makes no SetBaseType call on the loaded array, so the assignment itself has to
    // derive the base type from the array type and the 3 elements per set.
    EXPECT_EQ(b->BaseType, static_cast<uint32_t>(QM_SIMPLE_RAID5));
    EXPECT_EQ(b->SpareCount, 7u);
    EXPECT_EQ(b->SpareListSize, 12u);
    EXPECT_EQ(b->DevicePrivate[31], 0x5A);
    // A stored failure is a committed failure.
    EXPECT_EQ(b->Element(0, 0)->Flags, F | C);
    // The flat index splits into set i / 3 and element i % 3, so i = 5 is element 2 of set 1 with
    // id 0x105.
    for (uint32_t i = 1; i < 6; i++) EXPECT_EQ(+b->Element(i / 3, i % 3)->ID.DeviceID, 0x100u + i);
    EXPECT_EQ(+b->pParentIdList[2].DeviceID, 0xB002u);
    EXPECT_EQ(+b->pSpareIdList[6].DeviceID, 0xC006u);
    EXPECT_EQ(b->pSpareIdList[6].DeviceHandle.Padding, 0u);
    // Storing the loaded array again gives the same bytes.
    EXPECT_EQ(Store(*b), bytes);
    QM_InternalFree(b);
}

// The target's geometry wins: of the source's 4 sets the first 3 are copied, ids 0x100 to 0x105,
// and one parent and no spares fit. Capacity and cache mode come from the source, while the
// activity count belongs to the target and stays at 3.
TEST_F(Model, CopyBetweenGeometriesCopiesTheCommonPart) {
    QM_CoreLogicalDevice* big = MakeArray(0, QM_RAID10N, 4, 2, Members(8), 1000, 2, 2);
    big->ActivityCount = 11;
    big->Cache = QM_LD_CACHE_WRITE;
    QM_CoreLogicalDevice* small = MakeArray(0, QM_RAID10N, 3, 2, {}, 1, 1, 0);
    small->ActivityCount = 3;
    // The table pointer leads into the target's own block. Copying the source's pointer would tie
    // the target to memory it does not own, so it must be the same after the assignment.
    const auto table = small->pRaidSetTable.get();
    *small = *big;
    EXPECT_EQ(small->FirstCount, 3u);
    EXPECT_EQ(small->ParentCount, 1u);
    EXPECT_EQ(small->SpareCount, 0u);
    EXPECT_EQ(small->pRaidSetTable.get(), table);
    EXPECT_EQ(small->ActivityCount, 3u);
    EXPECT_EQ(small->Cache, QM_LD_CACHE_WRITE);
    EXPECT_EQ(+small->Capacity, 1000u);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(+small->Element(i / 2, i % 2)->ID.DeviceID, 0x100u + i);
    EXPECT_EQ(+small->pParentIdList[0].DeviceID, 0xB000u);
}

TEST_F(Model, PhysicalRecordConversions) {
    QM_PhysicalDevice r{};
    r.OnDisk.StructureType = QM_DST_PHYSICAL_DEVICE;
    r.OnDisk.DeviceID = {0xD15C, {7, 0x11}, 3};
    r.OnDisk.PreviousHandle = {4, 0x21};
    r.OnDisk.Capacity = 156301488;
    r.OnDisk.DeviceType = QM_DEV_NOT_INITIALIZE;
    r.OnDisk.BusType = QM_BUS_LOCAL;
    r.OnDisk.DeviceState = QM_DEV_STATE_ONLINE;
    r.OnDisk.Features = 0x30005;
    r.OnDisk.PortType = QM_PDPT_SATA;
    std::memcpy(r.DevicePrivate, "MODEL", 5);
    std::memcpy(r.FirmwareRevision, "FW01", 4);
    QM_CorePhysicalDevice* d = AddDisk(1, 1, 1);
    // A preset value makes the reset visible: loading from a record clears the checksum, whereas
    // the copy from one core disk to another further down leaves the target's own checksum alone.
    d->BootRecordChecksum = 0xABCD;
    *d = r;
    EXPECT_EQ(d->pNext.get(), nullptr);
    EXPECT_EQ(+d->DeviceID.DeviceID, 0xD15Cu);
    EXPECT_EQ(d->DeviceID.DeviceHandle.RoutingPath, 0x11u);
    EXPECT_EQ(d->DeviceID.Reserved, 3u);
    // The record keeps just a handle for the previous position, so the id part has no source and
    // is zero.
    EXPECT_EQ(+d->PreviousID.DeviceID, 0u);
    EXPECT_EQ(d->PreviousID.DeviceHandle.Internal, 4u);
    EXPECT_EQ(d->DeviceState, 0u);
    EXPECT_EQ(+d->BootRecordChecksum, 0u);
    EXPECT_EQ(d->Features, 0x30005u);
    // The explicit length limits the comparison to the bytes copied in, so it does not depend on a
    // terminator in the field.
    EXPECT_EQ(std::string(d->DevicePrivate, 5), "MODEL");
    EXPECT_EQ(std::string(d->FirmwareRevision, 4), "FW01");

    QM_CorePhysicalDevice* other = AddDisk(2, 2, 2);  // other->pNext == d
    other->BootRecordChecksum = 0x1111;
    QM_CorePhysicalDevice* again = AddDisk(3, 3, 3);
    again->BootRecordChecksum = 0x2222;
    *again = *d;
    EXPECT_EQ(+again->DeviceID.DeviceID, 0xD15Cu);
    EXPECT_EQ(+again->BootRecordChecksum, 0x2222u);
    EXPECT_EQ(again->pNext.get(), other);  // stays on its own list
}

// ---- release -------------------------------------------------------------------------------------

TEST_F(Model, FreeCountsReferences) {
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, Members(2));
    QM_CoreLogicalDevice* b = MakeArray(2, QM_RAID10N, 1, 2, Members(2));
    a->TransformLogicalDevice = b;
    // The two references are table slot 2 and the transform link set just above.
    EXPECT_EQ(QM_FindLogicalDeviceInstance(b), 2u);
    // With 0 as the second argument the array is not freed while something else refers to it. The
    // result is nonzero, and both the table slot and the link stay intact.
    EXPECT_EQ(QM_FreeLogicalDevice(b, 0), 1u);
    EXPECT_EQ(QM_CoreLogicalDeviceArray[2], b);
    EXPECT_EQ(a->TransformLogicalDevice.get(), b);
    const uint32_t freeBefore = QM_CheckAvailableMemory();
    // With 1 the references are removed before the memory goes back, so neither the table nor the
    // other array keeps a dangling pointer.
    EXPECT_EQ(QM_FreeLogicalDevice(b, 1), 0u);
    EXPECT_EQ(QM_CoreLogicalDeviceArray[2], nullptr);
    EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
    EXPECT_GT(QM_CheckAvailableMemory(), freeBefore);
    // An unreferenced companion is freed at once.
    QM_CoreLogicalDevice* loose = MakeArray(0, QM_RAID10N, 1, 2, {});
    EXPECT_EQ(QM_FreeLogicalDevice(loose, 0), 0u);
}

TEST_F(Model, FreeListReleasesEverything) {
    // Taken before the first array exists, so the final comparison covers the two listed arrays,
    // the transform and conflict companions that are reachable through the first array alone, and
    // its bitmap. Forgetting one of them would leave the total lower.
    const uint32_t freeBefore = QM_CheckAvailableMemory();
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, Members(2));
    a->TransformLogicalDevice = MakeArray(0, QM_RAID10N, 1, 3, Members(3));
    a->ConflictLogicalDevice = MakeArray(0, QM_RAID10N, 1, 2, Members(2));
    a->pBitMap = static_cast<uint8_t*>(QM_InternalMalloc(128));
    MakeArray(9, QM_VOLUME, 2, 1, Members(2));
    QM_FreeLogicalDeviceList();
    for (auto* slot : QM_CoreLogicalDeviceArray) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(QM_CheckAvailableMemory(), freeBefore);
}

// A single offline array in the table is enough to turn the answer to true.
TEST_F(Model, OfflineCheck) {
    QM_CoreLogicalDevice* a = MakeArray(4, QM_RAID10N, 1, 2, Members(2));
    EXPECT_FALSE(QM_CheckLogicalDeviceOffline());
    a->State = QM_LOGICAL_STATE_OFFLINE;
    EXPECT_TRUE(QM_CheckLogicalDeviceOffline());
}

// The arrays are created in the order 7, 2, 200 but must be listed as 2, 7, 200, since the chain
// follows the table slots and not the order of creation. The distinct capacities tie each entry to
// its array.
TEST_F(Model, IdListFollowsTheTableInHandleOrder) {
    MakeArray(7, QM_RAID10N, 1, 2, Members(2), 700);
    MakeArray(2, QM_RAID50, 1, 3, Members(3), 200);
    MakeArray(200, QM_VOLUME, 4, 1, Members(4), 20000);
    QM_UpdateLogicalDeviceIdList();
    std::vector<uint16_t> handles;
    for (auto* r = static_cast<QM_LogicalDeviceIdList*>(init_->pLogicalDeviceIdList.get()); r != nullptr;
         r = r->pNextLogicalDeviceId)
        handles.push_back(r->DeviceIdentifier.DeviceHandle.Internal);
    EXPECT_EQ(handles, (std::vector<uint16_t>{2, 7, 200}));
    auto* first = static_cast<QM_LogicalDeviceIdList*>(init_->pLogicalDeviceIdList.get());
    EXPECT_EQ(+first->Capacity, 200u);
    EXPECT_EQ(first->ArrayType, static_cast<uint32_t>(QM_RAID50));
    EXPECT_EQ(first->SecondCount, 3u);
    const uint32_t freeWithList = QM_CheckAvailableMemory();
    // Removing the entry for handle 7 has to join its neighbours and give its memory back. The
    // array itself stays in the table, so the next rebuild lists it again.
    QM_RemoveLogicalDeviceIdList(first->pNextLogicalDeviceId);
    EXPECT_EQ(first->pNextLogicalDeviceId->DeviceIdentifier.DeviceHandle.Internal, 200u);
    EXPECT_GT(QM_CheckAvailableMemory(), freeWithList);
    // A rebuild replaces the chain rather than growing it.
    QM_UpdateLogicalDeviceIdList();
    // Two entries were left after the removal. Appending 3 in each of the two rebuilds would give
    // 8, while replacing the chain gives 3.
    QM_UpdateLogicalDeviceIdList();
    uint32_t n = 0;
    for (auto* r = static_cast<QM_LogicalDeviceIdList*>(init_->pLogicalDeviceIdList.get()); r != nullptr;
         r = r->pNextLogicalDeviceId)
        n++;
    EXPECT_EQ(n, 3u);
    QM_FreeLogicalDeviceIdList();
    // The head must be cleared along with the entries, or the init block would still point at
    // freed memory.
    EXPECT_EQ(init_->pLogicalDeviceIdList.get(), nullptr);
}

}  // namespace
}  // namespace zd::test::config
