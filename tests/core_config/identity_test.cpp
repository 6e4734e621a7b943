// Device identity: the random generator, unique ids, identity replacement, the change list,
// the boot change check, global spares, look-ups and the split check.
#include <set>

#include "config_fixture.h"

namespace zd::test::config {
namespace {

using Identity = ConfigTest;

// The minimal standard generator computed the long way, for comparison.
uint32_t Reference(uint32_t seed) { return static_cast<uint32_t>((16807ull * seed) % 2147483647ull); }

// Each value is the previous one times 16807, modulo 2147483647, so seed 1 gives 16807 first and
// every result serves as the seed of the next. The loop relies on that by feeding expected back
// into Reference.
TEST_F(Identity, GeneratorFollowsTheMinimalStandard) {
    init_->RandomSeed = 1;
    EXPECT_EQ(QM_RandomGenerator(), 16807u);
    uint32_t expected = 16807;
    for (int i = 0; i < 1000; i++) {
        expected = Reference(expected);
        ASSERT_EQ(QM_RandomGenerator(), expected);
    }
    // The ten-thousandth value from seed 1 is the generator's published check value.
    QM_RandSeed = QM_RAND_SEED_UNSEEDED;
    // The count of ten thousand starts at seed 1, so the unseeded mark has to be put back first;
    // without it the draws would go on from the 1001 already made.
    uint32_t v = 0;
    for (int i = 0; i < 10000; i++) v = QM_RandomGenerator();
    EXPECT_EQ(v, 1043618065u);
}

// A zero seed would multiply to zero for ever, so the generator has to find a starting value
// elsewhere.
TEST_F(Identity, SeedZeroTakesEntropy) {
    init_->RandomSeed = 0;
    IsrReturnTrue = IsrReturnFalse = 0;
    QM_Ticks = 5;
    QM_CurrentTickCount = 7;
    // With both interrupt counters at zero the seed is 5 + 7 + 12345679 = 12345691, and the value
    // returned is already one step past it.
    EXPECT_EQ(QM_RandomGenerator(), Reference(5 + 7 + 12345679));

    // The seed is taken only while this mark is set. Without it the next draw would continue from
    // the last value and ignore the new counters.
    QM_RandSeed = QM_RAND_SEED_UNSEEDED;
    IsrReturnTrue = 30;
    IsrReturnFalse = 12;
    // 30 + 12 gives the seed 42, again advanced by one step.
    EXPECT_EQ(QM_RandomGenerator(), Reference(42));
    // These are globals, so they go back to zero to keep the values out of later tests in the same
    // process.
    IsrReturnTrue = IsrReturnFalse = 0;
    QM_Ticks = QM_CurrentTickCount = 0;
}

// Resetting the model tables also makes the generator take its seed again, while the record with
// seed 4242 stays in place. The second run therefore has to repeat the first five ids.
TEST_F(Identity, UniqueIdsAreReproducibleFromASeed) {
    init_->RandomSeed = 4242;
    std::vector<uint64_t> first;
    for (int i = 0; i < 5; i++) first.push_back(QM_GenerateUid(QM_UID_PHYSICAL));
    ResetModelGlobals();
    std::vector<uint64_t> second;
    for (int i = 0; i < 5; i++) second.push_back(QM_GenerateUid(QM_UID_PHYSICAL));
    EXPECT_EQ(first, second);
    // Low half first, then high half.
    uint32_t seed = 4242;
    // One id uses two draws. From 4242 the first is 16807 * 4242 = 71295294, which becomes the low
    // 32 bits, and the draw seeded by it becomes the high 32 bits.
    const uint32_t low = Reference(seed);
    const uint32_t high = Reference(low);
    EXPECT_EQ(first[0], (uint64_t{high} << 32) | low);
}

TEST_F(Identity, UniqueIdsAvoidIdsInUse) {
    init_->RandomSeed = 99;
    // This draw only finds out which id seed 99 produces first, so that the same id can be planted
    // as a conflict below.
    const uint64_t firstDisk = QM_GenerateUid(QM_UID_PHYSICAL);
    // With that id on a disk, drawing again from the same seed skips it.
    ResetModelGlobals();
    AddDisk(firstDisk, 1, 1000);
    // The generator starts again at seed 99 and meets the planted id first, so it has to reject
    // that one and draw another.
    const uint64_t next = QM_GenerateUid(QM_UID_PHYSICAL);
    EXPECT_NE(next, firstDisk);
    EXPECT_TRUE(QM_CheckConflictUid(firstDisk, QM_UID_PHYSICAL));
    // Disk ids and array ids are separate spaces: the same number is taken as a disk id and still
    // free as an array id.
    EXPECT_FALSE(QM_CheckConflictUid(firstDisk, QM_UID_LOGICAL));
    // Arrays are checked against the array table only.
    ResetModelGlobals();
    QM_CoreLogicalDevice* a = MakeArray(3, QM_VOLUME, 1, 1, {});
    // The id that seed 99 yields first now belongs to an array, which makes the logical draw
    // collide while a disk could still have it.
    a->ID.DeviceID = firstDisk;
    EXPECT_NE(QM_GenerateUid(QM_UID_LOGICAL), firstDisk);
    EXPECT_TRUE(QM_CheckConflictUid(firstDisk, QM_UID_LOGICAL));
    EXPECT_FALSE(QM_CheckConflictUid(firstDisk, QM_UID_PHYSICAL));
}

TEST_F(Identity, ReplaceDeviceIdRewritesEveryElementOfTheOldIdentity) {
    // The old identity sits in the array and in the array it is being transformed into, and both
    // have to be rewritten. The target's third element has the same id on handle 9, which makes it
    // a different identity that must stay.
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, {{0x11, 1, 40960, 1000}, {0x22, 2, 40960, 1000}});
    a->TransformLogicalDevice = MakeArray(0, QM_RAID10N, 1, 3,
                                          {{0x11, 1, 40960, 1000}, {0x22, 2, 40960, 1000}, {0x11, 9, 80000, 1000}});
    const QM_CoreDeviceIdentifier from = Ident(0x11, 1);
    QM_CoreDeviceIdentifier to = Ident(0x77, 5, 3);
    // Reserved is given a value to show that the whole identifier is copied into the element, not
    // just its id and handle.
    to.Reserved = 8;
    QM_ReplaceDeviceID(from, to);
    EXPECT_TRUE(QM_SameIdentity(a->Element(0, 0)->ID, to));
    EXPECT_EQ(a->Element(0, 0)->ID.Reserved, 8u);
    EXPECT_EQ(+a->Element(0, 1)->ID.DeviceID, 0x22u);
    EXPECT_TRUE(QM_SameIdentity(a->TransformLogicalDevice->Element(0, 0)->ID, to));
    EXPECT_EQ(+a->TransformLogicalDevice->Element(0, 2)->ID.DeviceID, 0x11u);  // another handle
    // The identifiers may come from an element itself.
    QM_ReplaceDeviceID(a->Element(0, 1)->ID, to);
    EXPECT_TRUE(QM_SameIdentity(a->Element(0, 1)->ID, to));
}

// ---- change list and severities ---------------------------------------------------------------

class Changes : public ConfigTest {
protected:
    // A reference disk record (the configuration stored before this start).
    QM_CorePhysicalDevice* AddReference(uint64_t id, uint16_t handle, uint32_t type = QM_DEV_QUILLMAR_DISK) {
        // AddDisk links to the current list, so the reference list is swapped in as the current
        // one for the call. Afterwards the current head and the two counts are put back, and the
        // current model looks untouched. New records go to the head, so the reference list runs
        // from newest to oldest.
        QM_CorePhysicalDevice* saved = QM_CoreDeviceListHead;
        const uint32_t count = QM_CoreDeviceCount, disks = QM_CoreDiskDeviceCount;
        QM_CoreDeviceListHead = QM_ReferenceCoreDeviceListHead;
        // The capacity follows from the id: disk 0x4 gets 4000, the same as the tests give it on
        // the current list.
        QM_CorePhysicalDevice* d = AddDisk(id, handle, 1000 * id, type);
        QM_ReferenceCoreDeviceListHead = QM_CoreDeviceListHead;
        QM_CoreDeviceListHead = saved;
        QM_CoreDeviceCount = count;
        QM_CoreDiskDeviceCount = disks;
        return d;
    }

    // A reference array: a copy of a current array kept in the reference table.
    QM_CoreLogicalDevice* Reference(uint32_t slot, const QM_CoreLogicalDevice& current) {
        // The copy must be taken before a test alters the current array, because the check grades
        // the difference between the two. It is allocated with the same four counts so that its
        // shape matches the original.
        QM_CoreLogicalDevice* r = QM_AllocLogicalDevice(current.FirstCount, current.SecondCount, current.ParentCount,
                                                        current.SpareCount);
        *r = current;
        QM_ReferenceCoreLogicalDeviceArray[slot] = r;
        // The change check clears the reference table, so this list is what still knows the arrays
        // when they have to be freed.
        references_.push_back(r);
        return r;
    }

    // The arrays live in the core heap, which the base class releases, so they must be freed
    // before its TearDown runs.
    void TearDown() override {
        // The check frees only the reference area; these arrays were allocated one by one.
        for (auto* r : references_) QM_InternalFree(r);
        ConfigTest::TearDown();
    }

    // Owns the arrays made by Reference until TearDown; the table slots only point to them.
    std::vector<QM_CoreLogicalDevice*> references_;
};

// Three changes count: 0x2 is gone, 0x5 is new and 0x4 has another handle. The reference record
// 0x3 and the legacy disk 0x6 are not member disks, so neither adds to the total.
TEST_F(Changes, RemovedAddedMovedInThatOrder) {
    AddReference(0x1, 1);
    AddReference(0x2, 2);                          // will be gone
    AddReference(0x3, 2, QM_DEV_NOT_INITIALIZE);  // not a member: ignored
    // The earlier handle 9 is set only so that it can be recognised in the answer's
    // PreviousHandle.
    AddReference(0x4, 4)->PreviousID.DeviceHandle.Internal = 9;
    AddDisk(0x1, 1, 1000);
    AddDisk(0x4, 5, 4000);  // moved from port 4 to port 5
    AddDisk(0x5, 6, 5000);  // new
    AddDisk(0x6, 7, 6000, QM_DEV_LEGACY);

    EXPECT_EQ(QM_FindConfigChangePhysicalDevice(), 3u);
    std::vector<uint8_t> buffer(sizeof(QM_GetConfigChanges) + 3 * sizeof(QM_PhysicalDevice));
    auto* answer = reinterpret_cast<QM_GetConfigChanges*>(buffer.data());
    // The result is the full size of the answer: a header of 272 bytes and three records of 256,
    // 1040 in all, which is just what the buffer holds.
    EXPECT_EQ(QM_BuildChangePhysicalDeviceList(answer, static_cast<uint32_t>(buffer.size())), 272u + 3 * 256);
    EXPECT_EQ(answer->PacketSize, 272u + 3 * 256);
    EXPECT_EQ(answer->RemovedDeviceCount, 1u);
    EXPECT_EQ(answer->AddedDeviceCount, 1u);
    EXPECT_EQ(answer->MovedDeviceCount, 1u);
    const QM_PhysicalDevice* r = answer->PhysicalDevice;
    EXPECT_EQ(+r[0].OnDisk.DeviceID.DeviceID, 0x2u);
    EXPECT_EQ(+r[1].OnDisk.DeviceID.DeviceID, 0x5u);
    EXPECT_EQ(+r[1].OnDisk.Capacity, 5000u);
    EXPECT_EQ(+r[2].OnDisk.DeviceID.DeviceID, 0x4u);
    // A moved disk is described from its reference record, so the answer shows port 4 and the
    // caller has to look up the present port, 5, by id.
    EXPECT_EQ(r[2].OnDisk.DeviceID.DeviceHandle.Internal, 4u);  // the old handle
    EXPECT_EQ(r[2].OnDisk.PreviousHandle.Internal, 9u);
    EXPECT_EQ(r[2].OnDisk.DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    EXPECT_EQ(r[2].OnDisk.StructureType, 0u);
    EXPECT_TRUE(Printed("QM_BuildChangePhysicalDeviceList: missing device: ID = 2"));
}

// The function is told that only the header fits, while the buffer really has 64 more bytes filled
// with 0xCC. Those bytes reveal any write past the stated size.
TEST_F(Changes, ShortAnswerBufferIsNeverOverrun) {
    AddReference(0x1, 1);
    AddReference(0x2, 2);
    std::vector<uint8_t> buffer(sizeof(QM_GetConfigChanges) + 64, 0xCC);
    auto* answer = reinterpret_cast<QM_GetConfigChanges*>(buffer.data());
    // The returned size is what the whole answer needs, 272 + 512 = 784, and the header still
    // counts both removed disks. A caller can thus tell that the records were left out.
    EXPECT_EQ(QM_BuildChangePhysicalDeviceList(answer, sizeof(QM_GetConfigChanges)), 272u + 2 * 256);
    EXPECT_EQ(answer->RemovedDeviceCount, 2u);
    for (size_t i = sizeof(QM_GetConfigChanges); i < buffer.size(); i++) ASSERT_EQ(buffer[i], 0xCC);
}

// The scenario number picks a branch of the switch in GradesTheChange, so the two must be kept in
// step. Severities 1 to 4 rise with the damage, but 5 stands for no change at all and is not the
// worst grade.
struct SeverityCase {
    const char* name;
    int scenario;
    uint32_t severity;
};

class Severity : public Changes, public ::testing::WithParamInterface<SeverityCase> {};

TEST_P(Severity, GradesTheChange) {
    const SeverityCase& c = GetParam();
    AddReference(0x1, 1);
    AddReference(0x2, 2);
    AddDisk(0x1, 1, 1000);
    AddDisk(0x2, 2, 2000);
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, {{0x1, 1, 40960, 1000}, {0x2, 2, 40960, 1000}});
    QM_CoreLogicalDevice* v = MakeArray(2, QM_VOLUME, 1, 1, {{0x1, 1, 50000, 1000}});
    // Both reference copies are taken before the switch, so each scenario changes only the current
    // side and the check sees exactly that one difference.
    Reference(1, *a);
    Reference(2, *v);
    // A member found missing at start-up is marked and given a placeholder handle.
    auto missing = [](QM_CoreLogicalElement* e, uint32_t flag) {
        // The flag and the handle are changed together because the flag alone does not make the
        // array differ from its stored form, as scenario 8 shows.
        e->Flags = flag;
        e->ID.DeviceHandle.Internal = 0x9000;
    };
    switch (c.scenario) {
        case 0: break;                                                    // nothing changed
        case 1: AddDisk(0x3, 3, 3000); break;                             // a disk added
        // AddDisk links at the head of the list, so the head is disk 0x2, the one added last.
        case 2: QM_CoreDeviceListHead->DeviceID.DeviceHandle.Internal = 6; break;  // disk 2 moved
        case 3: missing(a->Element(0, 1), QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE); break;  // mirror critical
        // The volume has a single element, so losing it leaves nothing to read from, whereas the
        // mirror in scenario 3 still has one good member.
        case 4: missing(v->Element(0, 0), QM_CORE_LOG_ELEMENT_DEVICE_FAILED); break;   // volume dead
        // The slot is cleared before the memory is freed so that the check finds no array there. A
        // vanished array grades 4, the same as a dead one.
        case 5: QM_CoreLogicalDeviceArray[2] = nullptr; QM_InternalFree(v); break;   // array gone
        case 6: a->Element(0, 1)->ID = Ident(0x9, 9); break;                         // element on another disk
        case 7:  // disk added and an array became critical: the worse one wins
            // Alone, the added disk would grade 1 and the critical array 3; the result has to be
            // 3, not the last or the first change found.
            AddDisk(0x3, 3, 3000);
            missing(a->Element(0, 0), QM_CORE_LOG_ELEMENT_DEVICE_FAILED);
            break;
        case 8:  // a failure mark alone leaves the array identical to its stored form
            a->Element(0, 0)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            break;
    }
    QM_ConfigChangeDetectionCheck();
    EXPECT_EQ(QM_BootConfigChangeSeverityLevel, c.severity) << c.name;
    // The check empties the whole reference table, whatever grade it arrives at.
    for (auto* slot : QM_ReferenceCoreLogicalDeviceArray) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(QM_BlockUpdateConfig, 0u);  // limit 5: never blocked
}

INSTANTIATE_TEST_SUITE_P(Boot, Severity,
                         ::testing::Values(SeverityCase{"no change", 0, 5}, SeverityCase{"disk added", 1, 1},
                                           SeverityCase{"disk moved", 2, 2}, SeverityCase{"array critical", 3, 3},
                                           SeverityCase{"array dead", 4, 4}, SeverityCase{"array gone", 5, 4},
                                           SeverityCase{"element moved", 6, 2},
                                           SeverityCase{"added and critical", 7, 3},
                                           SeverityCase{"failure mark only", 8, 5}));

// The limit is inclusive: a critical mirror grades 3, which is enough to block configuration
// updates when the limit is 3.
TEST_F(Changes, CriticalArrayBlocksWritesAtLimitThree) {
    AddDisk(0x1, 1, 1000);
    AddDisk(0x2, 2, 2000);
    AddReference(0x1, 1);
    AddReference(0x2, 2);
    QM_CoreLogicalDevice* a = MakeArray(1, QM_RAID10N, 1, 2, {{0x1, 1, 40960, 1000}, {0x2, 2, 40960, 1000}});
    Reference(1, *a);
    a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
    a->Element(0, 1)->ID.DeviceHandle.Internal = 0x9000;
    init_->BootConfigChangeSeverityLimit = 3;
    QM_ConfigChangeDetectionCheck();
    EXPECT_EQ(QM_BootConfigChangeSeverityLevel, 3u);
    EXPECT_EQ(QM_BlockUpdateConfig, 1u);
}

// Handle 2 in the reference against handle 5 now is a move, grade 2, one below the limit of 3.
TEST_F(Changes, MovedDiskBelowTheLimitDoesNotBlock) {
    AddReference(0x1, 2);
    AddDisk(0x1, 5, 1000);
    init_->BootConfigChangeSeverityLimit = 3;
    QM_ConfigChangeDetectionCheck();
    EXPECT_EQ(QM_BootConfigChangeSeverityLevel, 2u);
    EXPECT_EQ(QM_BlockUpdateConfig, 0u);
}

// The reference disk has no current counterpart, so the grade is 1 and reaches the limit of 1.
// Only the finished start-up keeps updates from being blocked, and the grade is still recorded.
TEST_F(Changes, NothingIsBlockedOnceStartUpHasFinished) {
    AddReference(0x1, 2);
    init_->BootConfigChangeSeverityLimit = 1;
    QM_InitConfigDone = 1;
    QM_ConfigChangeDetectionCheck();
    EXPECT_EQ(QM_BootConfigChangeSeverityLevel, 1u);
    EXPECT_EQ(QM_BlockUpdateConfig, 0u);
}

// In this case the reference arrays lie inside one allocated area, and the check itself must
// release it. The array is therefore not added to references_, or TearDown would free it again.
// Equal free memory before and after shows that the block went back.
TEST_F(Changes, ReferenceAreaIsFreed) {
    const uint32_t before = QM_CheckAvailableMemory();
    QM_pReferenceLogicalDeviceArea = QM_InternalMalloc(4096);
    QM_ReferenceCoreLogicalDeviceArray[1] = static_cast<QM_CoreLogicalDevice*>(QM_pReferenceLogicalDeviceArea);
    std::memset(QM_pReferenceLogicalDeviceArea, 0, 4096);
    QM_ConfigChangeDetectionCheck();
    EXPECT_EQ(QM_pReferenceLogicalDeviceArea, nullptr);
    EXPECT_EQ(QM_CheckAvailableMemory(), before);
}

// ---- spares and look-ups ------------------------------------------------------------------------

TEST_F(Identity, GlobalSpares) {
    AddDisk(0x1, 1, 1000);
    AddDisk(0x2, 2, 1000, QM_DEV_NOT_INITIALIZE);
    AddDisk(0x3, 3, 1000, QM_DEV_QUILLMAR_DISK, QM_DEV_STATE_OFFLINE);
    AddDisk(0x4, 4, 1000, QM_DEV_QUILLMAR_DISK, QM_DEV_STATE_UNKNOWN);
    struct {
        uint64_t id;
        uint32_t status;
    } cases[] = {{0x1, QM_STS_SUCCESS}, {0x1, QM_STS_SUCCESS}, {0x2, QM_STS_DEVICE_NOT_INITIALIZE},
                 {0x3, QM_STS_DEVICE_OFFLINE}, {0x4, QM_STS_UNKNOWN_DEVICE}, {0x9, QM_STS_DEVICE_NOT_FOUND},
                 {0x0, QM_STS_DEVICE_NOT_FOUND}};
    // The identifiers carry handle 0, so disks are matched by id alone. Assigning 0x1 twice
    // succeeds both times, and id 0 matches no disk.
    for (const auto& c : cases) EXPECT_EQ(QM_AssignPhysicalDeviceGlobalSpare(Ident(c.id, 0)), c.status) << c.id;
    // The repeated assignment was accepted but not counted twice.
    EXPECT_EQ(QM_GlobalSpareCount, 1u);
    EXPECT_TRUE(QM_IsPhysicalDeviceGlobalSpare(Ident(0x1, 0)));
    EXPECT_EQ(QM_DeassignPhysicalDeviceGlobalSpare(Ident(0x1, 0)), QM_STS_SUCCESS);
    // Removing a disk that is no longer a spare also succeeds, and the count must stay at 0
    // instead of wrapping below it.
    EXPECT_EQ(QM_DeassignPhysicalDeviceGlobalSpare(Ident(0x1, 0)), QM_STS_SUCCESS);
    EXPECT_EQ(QM_GlobalSpareCount, 0u);
    EXPECT_FALSE(QM_IsPhysicalDeviceGlobalSpare(Ident(0x1, 0)));
    QM_FreePhysicalDeviceList();
    EXPECT_EQ(QM_AssignPhysicalDeviceGlobalSpare(Ident(0x1, 0)), QM_STS_DEVICE_NOT_FOUND);
}

TEST_F(Identity, LookUps) {
    QM_CorePhysicalDevice* a = AddDisk(0x1, 1, 1000);
    a->ConfigPacketOffset = 22600;
    AddDisk(0x2, 2, 2000, QM_DEV_LEGACY, QM_DEV_STATE_SMARTERR);
    QM_CorePhysicalDevice* offline = AddDisk(0x3, 3, 3000, QM_DEV_QUILLMAR_DISK, QM_DEV_STATE_OFFLINE);
    offline->DeviceID.DeviceHandle.RoutingPath = 2;

    // Look-ups by handle compare the routing path as well as Internal: 3 on path 2 finds the disk,
    // and 3 on path 1 finds nothing and reports capacity 0.
    QM_Handle h{};
    h.Internal = 3;
    h.RoutingPath = 2;
    EXPECT_EQ(QM_SearchCorePhysicalDevice(h), offline);
    EXPECT_EQ(QM_GetCorePhysicalDeviceCapacity(h), 3000u);
    h.RoutingPath = 1;
    EXPECT_EQ(QM_SearchCorePhysicalDevice(h), nullptr);
    EXPECT_EQ(QM_GetCorePhysicalDeviceCapacity(h), 0u);
    EXPECT_EQ(QM_FindPhysicalID(h), 0x3u);  // by Internal only
    EXPECT_EQ(QM_FindPhysicalHandle(Ident(0x1, 0)).Internal, 1u);
    EXPECT_EQ(QM_FindPhysicalHandle(Ident(0x9, 0)).Internal, 0u);
    EXPECT_EQ(QM_FindPhysicalType(Ident(0x2, 0)), static_cast<uint32_t>(QM_DEV_LEGACY));
    EXPECT_EQ(QM_FindPhysicalType(Ident(0x9, 0)), 0u);
    EXPECT_EQ(QM_FindPhysicalConfigOffset(Ident(0x1, 0)), 22600u);
    // An unknown disk gives all ones here, unlike the handle and type look-ups, which answer 0.
    EXPECT_EQ(QM_FindPhysicalConfigOffset(Ident(0x9, 0)), 0xFFFFFFFFu);
    EXPECT_TRUE(QM_PhysicalDeviceOnLine(Ident(0x1, 0)));
    // A disk in the SMART error state still counts as online; the offline one does not.
    EXPECT_TRUE(QM_PhysicalDeviceOnLine(Ident(0x2, 0)));
    EXPECT_FALSE(QM_PhysicalDeviceOnLine(Ident(0x3, 0)));
    // This test goes by device type, not state, so the offline member disk passes and the online
    // legacy disk 0x2 does not.
    EXPECT_TRUE(QM_PhysicalDeviceInitialize(Ident(0x3, 0)));
    EXPECT_FALSE(QM_PhysicalDeviceInitialize(Ident(0x2, 0)));
    EXPECT_FALSE(QM_PhysicalDeviceInitialize(Ident(0x0, 0)));
}

TEST_F(Identity, CountsAndLegacyLookUp) {
    AddCore();
    QM_CorePhysicalDevice* legacy = AddDisk(0x1, 1, 1000, QM_DEV_LEGACY);
    AddDisk(0x2, 2, 1000, QM_DEV_QUILLMAR_DISK, QM_DEV_STATE_OFFLINE);
    AddDisk(0x3, 3, 1000);
    EXPECT_EQ(QM_FindPhysicalDevicesInType(QM_DEV_QUILLMAR_DISK, 0), 2u);
    EXPECT_EQ(QM_FindPhysicalDevicesInType(QM_DEV_LEGACY, 0), 1u);
    // The three are the core's own record, the legacy disk and disk 0x3: the state count does not
    // filter by type.
    EXPECT_EQ(QM_FindPhysicalDevicesInState(QM_DEV_STATE_ONLINE, 0), 3u);
    EXPECT_EQ(QM_FindPhysicalDevicesInState(QM_DEV_STATE_ONLINE, 1), 0u);  // the rescan list is empty
    EXPECT_EQ(QM_FindPhysicalDevice(0x2)->DeviceID.DeviceHandle.Internal, 2u);
    EXPECT_EQ(QM_FindRescanPhysicalDevice(0x2), nullptr);
    EXPECT_EQ(QM_FindLegacyDevice(legacy).Internal, 0u);
    // The legacy look-up goes from the disk to the array built on it, so it answers 0 until an
    // array of this type has an element with the same id and handle.
    MakeArray(9, QM_LEGACY_DEVICE, 1, 1, {{0x1, 1, 0, 1000}});
    EXPECT_EQ(QM_FindLegacyDevice(legacy).Internal, 9u);
    legacy->DeviceID.DeviceHandle.Internal = 4;  // same id on another port: not that array's disk
    EXPECT_EQ(QM_FindLegacyDevice(legacy).Internal, 0u);
    // MakeArray gives an array the id 0xA000 plus its slot, so slot 9 is found as 0xA009. The id
    // 0x1 on the next line belongs to a disk and must not be found among arrays.
    EXPECT_EQ(QM_FindLogicalHandle(0xA000 + 9).Internal, 9u);
    EXPECT_EQ(QM_FindLogicalHandle(0x1).Internal, 0u);
}

TEST_F(Identity, PrintsTheDiskList) {
    AddDisk(0x1F, 1, 1000);
    AddDisk(0x2E, 2, 1000, QM_DEV_LEGACY);
    QM_PrintPhysicalDeviceList();
    EXPECT_TRUE(Printed("QM_PrintPhysicalDeviceList: physical device list"));
    EXPECT_TRUE(Printed("QM_PrintPhysicalDeviceList: device 1, p_core_phy_device 0x"));
    // Types are printed in decimal and ids in hexadecimal without a prefix.
    EXPECT_TRUE(Printed("QM_PrintPhysicalDeviceList: device type 4611, device ID 2e"));
    EXPECT_TRUE(Printed("QM_PrintPhysicalDeviceList: device type 4608, device ID 1f"));
    // A list shorter than its count ends with a zero line.
    g_printed.clear();
    // The printing runs by the count, not to the end of the list: with two records and a count of
    // 3, the third line has no record behind it.
    QM_CoreDeviceCount = 3;
    QM_PrintPhysicalDeviceList();
    EXPECT_EQ(g_printed.back(), "QM_PrintPhysicalDeviceList: device type 0, device ID 0x0\n");
    QM_ConfigRescanOn = 1;
    g_printed.clear();
    QM_PrintPhysicalDeviceList();
    QM_ConfigRescanOn = 0;
    EXPECT_EQ(g_printed.front(), "QM_PrintPhysicalDeviceList: rescan physical device list\n");
}

TEST_F(Identity, FreeingTheListsReturnsTheirMemory) {
    const uint32_t before = QM_CheckAvailableMemory();
    AddDisk(0x1, 1, 1);
    AddDisk(0x2, 2, 2);
    QM_FreePhysicalDeviceList();
    EXPECT_EQ(QM_CoreDeviceListHead, nullptr);
    // AddDisk links only to the current list, so the rescan record is made by hand, and its pNext
    // must be null because it is the end of that list.
    auto* r = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)));
    r->pNext = nullptr;
    QM_RescanCoreDeviceListHead = r;
    QM_FreeRescanPhysicalDeviceList();
    EXPECT_EQ(QM_RescanCoreDeviceListHead, nullptr);
    EXPECT_EQ(QM_CheckAvailableMemory(), before);
}

// The prefix is required, in either case, and without it the result is 0. Characters that are not
// hex digits are skipped, so 0x1-2 reads as 0x12, and more than eight digits keep the low 32 bits:
// 0x123456789 becomes 0x23456789.
TEST(IdentityText, Xtob) {
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {{"0x1F", 31}, {"0x", 0}, {"1F", 0}, {"0x123456789", 0x23456789}, {"0XaBc", 0xabc},
                 {"0x1-2", 0x12}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(QM_xtob(c.text), c.value) << c.text;
}

// ---- split check ---------------------------------------------------------------------------------

class Split : public ConfigTest {
protected:
    // Builds a split request as the command handler receives it and returns the verdict. The disk
    // ids go in with handle 0, so members are matched by id.
    bool Check(const QM_CoreLogicalDevice& array, std::vector<uint64_t> disks, uint32_t first = 1, uint32_t second = 1) {
        // The device list follows the fixed part of the request, so the size grows by one
        // identifier per disk; an empty list leaves just the fixed part.
        const size_t bytes = sizeof(QM_CoreSplitLogicalDevice) + disks.size() * sizeof(QM_CoreDeviceIdentifier);
        auto* request = static_cast<QM_CoreSplitLogicalDevice*>(LowAlloc(bytes));
        request->LogicalDevice = array.ID;
        request->DeviceCount = static_cast<uint32_t>(disks.size());
        request->FirstCount = first;
        request->SecondCount = second;
        for (size_t i = 0; i < disks.size(); i++) request->DeviceList[i] = Ident(disks[i], 0);
        auto* block = LowNew<QM_CoreIoc>();
        block->pCommandData = request;
        const bool ok = QM_CheckSplit(block);
        // The check gives its answer on return, so the block and the request it points to can be
        // released at once.
        LowFree(block);
        LowFree(request);
        return ok;
    }
};

TEST_F(Split, OnlyHealthyIdleMirrorsWithListedMembers) {
    QM_CoreLogicalDevice* m = MakeArray(1, QM_RAID10N, 1, 3, {{0x1, 1, 0, 1}, {0x2, 2, 0, 1}, {0x3, 3, 0, 1}});
    EXPECT_TRUE(Check(*m, {0x1, 0x3}));
    // One unlisted disk is enough to refuse the request, even though 0x1 is a member.
    EXPECT_FALSE(Check(*m, {0x1, 0x9}));
    EXPECT_TRUE(Check(*m, {}));
    // With a FirstCount of 0 the listed disks are not compared with the members, so even the
    // foreign disk 0x9 passes.
    EXPECT_TRUE(Check(*m, {0x9}, 0, 1));
    // The mirror is still healthy, but a running transform alone makes it unfit for a split.
    m->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
    EXPECT_FALSE(Check(*m, {}));
    m->TransformType = 0;
    QM_CoreLogicalDevice* r5 = MakeArray(2, QM_RAID50, 1, 3, {});
    EXPECT_FALSE(Check(*r5, {}));
    // The type is the same as the mirror's, but two sets of one element hold no second copy that
    // could be split off, so the element count decides and not the type alone.
    QM_CoreLogicalDevice* stripe = MakeArray(3, QM_RAID10N, 2, 1, {});
    EXPECT_FALSE(Check(*stripe, {}));
    QM_CoreLogicalDevice* dead = MakeArray(4, QM_RAID10N, 1, 2, {{0x1, 1, 0, 1, QM_CORE_LOG_ELEMENT_DEVICE_FAILED},
                                                                 {0x2, 2, 0, 1, QM_CORE_LOG_ELEMENT_DEVICE_FAILED}});
    EXPECT_FALSE(Check(*dead, {}));
    QM_CoreLogicalDevice unknown{};
    // No array has this identity, so the check must refuse instead of working on a missing array.
    unknown.ID = Ident(0xFFFF, 77, 0);
    EXPECT_FALSE(Check(unknown, {}));
}

}  // namespace
}  // namespace zd::test::config
