// Transform set-up on the in-memory model: the size answer, the target records of the main
// layouts, the layout bits, the refusals (nothing changes on any of them), the small queries.
#include "qm_mgmt_ops.h"
#include "xform_fixture.h"

namespace zd::test::config {
namespace {

// The tests share one pattern: Make puts a source array into a slot, Request builds a transform
// request for it, and either QM_CalculateTransformMaxSize or QM_CreateTransformRaidArray is run on
// that request. A successful creation hangs the target array on the source's
// TransformLogicalDevice, and the tests read layout and flags from that pair. After a size query
// or a refusal, the element flags saved beforehand are compared with the current ones. Status 1 is
// success. Sizes in requests are megabytes, sizes in arrays are 512-byte sectors, so 1 MB is 2048
// sectors.
class XformSetup : public XformTest {
protected:
    // Returns the flags row by row, FirstCount rows of SecondCount elements. An empty slot gives
    // an empty vector, because the null test is part of the outer loop's condition.
    static std::vector<uint32_t> ElementFlags(uint32_t slot) {
        std::vector<uint32_t> f;
        const QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
        for (uint32_t i = 0; s != nullptr && i < s->FirstCount; i++)
            for (uint32_t j = 0; j < s->SecondCount; j++) f.push_back(s->Element(i, j)->Flags);
        return f;
    }
    // The source as it must look after a refusal: no task, the element marks it had before.
    void ExpectUntouched(uint32_t slot, const std::vector<uint32_t>& flags) {
        const QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
        // A failed ASSERT leaves just this helper, not the calling test; it is here so the lines
        // below don't dereference an empty slot.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->TransformType, 0u);
        EXPECT_EQ(s->TransformFlags, 0u);
        EXPECT_EQ(s->TransformLogicalDevice.get(), nullptr);
        // Comparing whole vectors also catches a changed element count, not just a changed flag.
        EXPECT_EQ(ElementFlags(slot), flags);
    }
};

TEST_F(XformSetup, SizeAnswersOnTheNamedDisks) {
    // The fields starting with s describe the source, those with t the requested target: type,
    // first count, second count, disks. The expected size is data drives times room per disk:
    // RAID5 on three disks has two data drives, 2 x 2008 = 4016, and on four disks 3 x 2008 =
    // 6024. For the move to RAID1, each disk already holds 500 MB of source data plus 10 MB in its
    // extent and a 10 MB reserve behind it, so 2008 - 520 = 1488 remain.
    struct Case {
        const char* name;
        uint32_t st, sf, ss;
        std::vector<uint16_t> sd;
        uint32_t tt, tf, ts;
        std::vector<uint16_t> td;
        uint64_t mb;
    } cases[] = {
        // A mirror's members offer their extent and the room behind it: 2008 MB per element.
        {"raid1 to raid5 x3", QM_RAID10N, 1, 2, {1, 2}, QM_RAID50, 1, 3, {1, 2, 3}, 4016},
        {"raid5 x3 to x4", QM_RAID50, 1, 3, {1, 2, 3}, QM_RAID50, 1, 4, {1, 2, 3, 4}, 6024},
        // Fewer data drives move to fresh space: the disks' free room counts.
        {"raid5 x3 to raid1", QM_RAID50, 1, 3, {1, 2, 3}, QM_RAID10N, 1, 2, {1, 2}, 1488},
        {"disjoint disks", QM_RAID10N, 1, 2, {1, 2}, QM_RAID50, 1, 3, {3, 4, 5}, 4016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t slot = Make(c.st, c.sf, c.ss, 1000, c.sd);
        // Holds in each round because the array is deleted at the end of the previous one, which
        // frees slot 1 again.
        ASSERT_EQ(slot, 1u);
        const std::vector<uint32_t> before = ElementFlags(slot);
        QM_CoreTransformLogicalDevice* r = Request(slot, c.tt, c.tf, c.ts, 1, c.td, QM_CMD_FLAG_GET_TRANSFORM_INFO);
        // Read after the request was allocated, so the comparison below covers just what the size
        // query itself takes and gives back.
        const uint32_t heap = QM_CheckAvailableMemory();
        QM_WpGetTransformInfo reply{};
        ASSERT_EQ(QM_CalculateTransformMaxSize(r, &reply), 1u);
        EXPECT_EQ(+reply.SizeInMegabytes, c.mb);
        // The answer is written to the request as well as to the reply.
        EXPECT_EQ(+r->SizeInMegabytes, c.mb);
        EXPECT_EQ(reply.RaidType, c.tt);
        EXPECT_EQ(reply.FirstCount, c.tf);
        EXPECT_EQ(reply.SecondCount, c.ts);
        ExpectUntouched(slot, before);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        // Frees the slot and the disk space; otherwise the next case would find less room and
        // another slot number.
        QM_DeleteLogicalDevice(slot);
    }
}

TEST_F(XformSetup, SizeAnswerOfAVolumeOnFullDisks) {
    // A volume filling disk 1 (2008 MB): on the same disk it may also take the 20480-sector
    // reserve behind it (2018 MB); on a full foreign disk there is nothing.
    const uint32_t slot = Make(QM_VOLUME, 1, 1, 2008, {1});
    // Fills disk 2 completely, so that it can serve as the full foreign disk.
    Make(QM_VOLUME, 1, 1, 2008, {2});
    const std::vector<uint32_t> before = ElementFlags(slot);
    QM_WpGetTransformInfo reply{};
    ASSERT_EQ(QM_CalculateTransformMaxSize(Request(slot, QM_VOLUME, 1, 1, 1, {1}, QM_CMD_FLAG_GET_TRANSFORM_INFO), &reply), 1u);
    // 20480 sectors are 10 MB, hence 2008 + 10.
    EXPECT_EQ(+reply.SizeInMegabytes, 2018u);
    // No room at all is still a successful query: status 1 with size 0, not a refusal.
    ASSERT_EQ(QM_CalculateTransformMaxSize(Request(slot, QM_VOLUME, 1, 1, 1, {2}, QM_CMD_FLAG_GET_TRANSFORM_INFO), &reply), 1u);
    EXPECT_EQ(+reply.SizeInMegabytes, 0u);
    ExpectUntouched(slot, before);
}

TEST_F(XformSetup, MirrorBecomesRaid5OnItsDisksAndOneMore) {
    const uint32_t slot = Make(QM_RAID10N, 1, 2, 1000, {1, 2});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID50, 1, 3, 1000, {1, 2, 3})), 1u);
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    // Source and target share the lower four hex digits, which describe the task. The fifth digit
    // is each array's own snap: 2 is down (source), 1 is up (target).
    EXPECT_EQ(s->TransformFlags, 0x22211u);
    EXPECT_EQ(t->TransformFlags, 0x12211u);
    EXPECT_EQ(s->TransformType, +QM_TRANSFORM_NORMAL);
    EXPECT_EQ(s->LastOperation, +QM_TRANSFORM_NORMAL);
    EXPECT_EQ(t->LastOperation, +QM_TRANSFORM_NORMAL);
    // Two data drives times 2048 sectors. The array is therefore walked in 2048000 / 4096 = 500
    // regions, starting at 0.
    EXPECT_EQ(s->TransformProtectSize, 4096u);
    EXPECT_EQ(+s->TransformProtectStart, 0u);
    EXPECT_EQ(+s->Capacity / s->TransformProtectSize, 500u);
    EXPECT_EQ(t->DeviceType, +QM_RAID50);
    EXPECT_EQ(t->FirstCount, 1u);
    EXPECT_EQ(t->SecondCount, 3u);
    EXPECT_EQ(t->Devices, 3u);
    EXPECT_EQ(+t->Capacity, 2048000u);
    // The target carries the source's device ID and slot number, so both halves of the pair answer
    // to the same identity.
    EXPECT_EQ(+t->ID.DeviceID, +s->ID.DeviceID);
    EXPECT_EQ(t->ID.DeviceHandle.Internal, slot);
    EXPECT_EQ(t->State, +QM_LOGICAL_STATE_NORMAL);
    EXPECT_EQ(t->TaskPriority, 40u);
    EXPECT_EQ(s->TaskPriority, 40u);
    EXPECT_TRUE(t->pBitMap) << "a redundant target has its own bitmap";
    EXPECT_NE(t->pBitMap.get(), s->pBitMap.get());
    // Disks 1 and 2 are reused: their target elements lie over the source's extents and need
    // protection while data moves. Disk 3 held nothing of the source, so its element is plain new
    // space.
    const uint32_t old = QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED | QM_CORE_LOG_ELEMENT_USE_OLD_SPACE;
    const uint32_t flags[] = {old, old, QM_CORE_LOG_ELEMENT_USE_NEW_SPACE};
    for (uint32_t j = 0; j < 3; j++) {
        const QM_CoreLogicalElement* e = t->Element(0, j);
        EXPECT_EQ(+e->ID.DeviceID, Disk(static_cast<uint16_t>(j + 1))) << j;
        EXPECT_EQ(+e->AllocatedSpace.SectorOffset, 40960u) << j;
        // 2048000 sectors over two data drives give 1024000 per element, plus 20480 of overhead.
        // With snap up, 2048 of these lie before the data (40960 + 2048 = 43008) and the other
        // 18432 behind it.
        EXPECT_EQ(+e->AllocatedSpace.Size, 1044480u) << j;
        EXPECT_EQ(+e->UserDataSpace.SectorOffset, 43008u) << j;
        EXPECT_EQ(+e->UserDataSpace.Size, 1024000u) << j;
        EXPECT_EQ(e->Flags, flags[j]) << j;
    }
    // A second transformation of the same array is the task engine's to refuse; the free-space
    // map already sees the target's extents.
    EXPECT_EQ(+QM_AllocateMaxSpace(t->Element(0, 2)->ID).SectorOffset, 40960u + 1044480 + 20480);
}

TEST_F(XformSetup, Raid5GrowsOntoAFourthDisk) {
    const uint32_t slot = Make(QM_RAID50, 1, 3, 1000, {1, 2, 3});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID50, 1, 4, 1000, {1, 2, 3, 4})), 1u);
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(s->TransformFlags, 0x22211u);
    EXPECT_EQ(t->TransformFlags, 0x12211u);
    // 1000 MB do not divide evenly by three data drives, so each element is rounded up to 334 MB:
    // 334 x 2048 = 684032 sectors, and three of them make 2052096. The target is thus slightly
    // larger than requested.
    EXPECT_EQ(+t->Capacity, 2052096u);
    // Three data drives times 2048 sectors, which gives 334 regions, one for each megabyte of an
    // element.
    EXPECT_EQ(s->TransformProtectSize, 6144u);
    EXPECT_EQ(+t->Capacity / s->TransformProtectSize, 334u);
    EXPECT_EQ(t->DistributedSpare, 0u);
    for (uint32_t j = 0; j < 4; j++) {
        const QM_CoreLogicalElement* e = t->Element(0, j);
        EXPECT_EQ(+e->AllocatedSpace.SectorOffset, 40960u) << j;
        EXPECT_EQ(+e->AllocatedSpace.Size, 704512u) << j;
        EXPECT_EQ(+e->UserDataSpace.SectorOffset, 43008u) << j;
        EXPECT_EQ(+e->UserDataSpace.Size, 684032u) << j;
    }
}

TEST_F(XformSetup, VolumeGrowsInPlaceOntoOneMember) {
    const uint32_t slot = Make(QM_VOLUME, 1, 1, 1000, {1});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    // Two members are offered, but 2000 MB fit on disk 1 alone, where up to 2018 MB are possible
    // for a volume already there.
    QM_CoreTransformLogicalDevice* r = Request(slot, QM_VOLUME, 2, 1, 2000, {1, 2});
    ASSERT_EQ(QM_CreateTransformRaidArray(r), 1u);
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->FirstCount, 1u);
    // The request is updated too: its counts drop from two to the one member really used, so a
    // caller must not rely on the values it passed in.
    EXPECT_EQ(r->DeviceCount, 1u);
    EXPECT_EQ(r->FirstCount, 1u);
    EXPECT_EQ(+t->Capacity, 4096000u);
    const QM_CoreLogicalElement* e = t->Element(0, 0);
    EXPECT_EQ(+e->ID.DeviceID, Disk(1));
    EXPECT_EQ(+e->AllocatedSpace.SectorOffset, 40960u);
    EXPECT_EQ(+e->AllocatedSpace.Size, 4116480u);
    // Snap down puts the overhead in front: data starts at 40960 + 20480 and ends exactly where
    // the extent ends, at 4157440. The extent can therefore grow at its end without the start of
    // the data moving.
    EXPECT_EQ(+e->UserDataSpace.SectorOffset, 61440u);
    EXPECT_EQ(+e->UserDataSpace.Size, 4096000u);
    // The data stays where it is: the task moves nothing.
    const uint32_t expected = QM_CORE_TRANSFORM_GET_APPEND_SPACE | QM_CORE_TRANSFORM_FROM_BEGINNING |
                              QM_CORE_TRANSFORM_DATA_NOT_SHIFT | QM_CORE_TRANSFORM_FIXED_PROTECT_REGION |
                              QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN | QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL;
    EXPECT_EQ(s->TransformFlags, expected);
    EXPECT_EQ(t->TransformFlags, expected);
    EXPECT_TRUE(e->Flags & QM_CORE_LOG_ELEMENT_SPACE_SRC_IDENTICAL);
    EXPECT_FALSE(t->pBitMap) << "a volume has no bitmap";
}

TEST_F(XformSetup, TheArrayAskedForAsItIsNeedsNoTask) {
    const uint32_t slot = Make(QM_RAID50, 1, 3, 1000, {1, 2, 3});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    const std::vector<uint32_t> before = ElementFlags(slot);
    // Read before the request exists, which is why the request has to be freed before the second
    // reading.
    const uint32_t heap = QM_CheckAvailableMemory();
    // Status 49 says there is nothing to do; like a refusal, it must leave no task behind.
    EXPECT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID50, 1, 3, 1000, {1, 2, 3})), 49u);
    ExpectUntouched(slot, before);
    QM_InternalFree(requests_.back());
    // The freed pointer must not stay in the fixture's list.
    requests_.pop_back();
    EXPECT_EQ(QM_CheckAvailableMemory(), heap);
    // The same layout for an array in another state is a task over the old space.
    s->State = QM_LOGICAL_STATE_CRITICAL;
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID50, 1, 3, 1000, {1, 2, 3})), 1u);
    EXPECT_EQ(s->TransformFlags & QM_CORE_TRANSFORM_SPACE_MASK, QM_CORE_TRANSFORM_GET_OLD_SPACE);
    EXPECT_EQ(s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_IDENTICAL_MASK, QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL);
}

TEST_F(XformSetup, LayoutBitsByDataDrivesAndSnap) {
    // Fewer data drives: fresh space from the beginning, whatever the source's layout.
    uint32_t slot = Make(QM_RAID50, 1, 4, 900, {1, 2, 3, 4});
    // The source has three data drives, the mirror one.
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID10N, 1, 2, 900, {1, 2})), 1u);
    EXPECT_EQ(s->TransformLogicalDevice->TransformFlags, 0x21241u);
    EXPECT_EQ(s->TransformFlags, 0x21241u);
    for (uint32_t j = 0; j < 2; j++)
        EXPECT_TRUE(s->TransformLogicalDevice->Element(0, j)->Flags & QM_CORE_LOG_ELEMENT_USE_NEW_SPACE);
    // Computing the parameters again from the finished pair must give the same bits as creation
    // did.
    EXPECT_EQ(QM_SetupTransformParams(s, s->TransformLogicalDevice.get()), 0x21241u);

    // A snap-up source onto as many data drives walks from the end and shifts its data down.
    slot = Make(QM_RAID50, 1, 3, 500, {4, 5, 6});
    s = QM_CoreLogicalDeviceArray[slot];
    // Must come before the request: the direction of the walk is chosen from where the source's
    // data lies inside its extents. The ASSERT after it makes sure the array really counts as snap
    // up.
    for (uint32_t j = 0; j < 3; j++) s->Element(0, j)->SetUserDataSpaceUp();
    ASSERT_EQ(QM_CheckSnap(s), QM_CORE_TRANSFORM_ELEMENT_SNAP_UP);
    // Two sets of one element form a stripe with two data drives, as many as the three-disk RAID5
    // has. Its members are therefore addressed as Element(j, 0).
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID10N, 2, 1, 500, {4, 5})), 1u);
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    // FROM_END, DATA_SHIFT_DOWN, FIXED_PROTECT_REGION, GET_OLD_SPACE; the target snaps down.
    EXPECT_EQ(t->TransformFlags, 0x22222u);
    EXPECT_EQ(s->TransformFlags, 0x12222u);
    for (uint32_t j = 0; j < 2; j++)
        EXPECT_TRUE(t->Element(j, 0)->IsElementSnapDown()) << j;
    // The walk starts one region below the end of the array (a stripe target: the source's end).
    EXPECT_EQ(+s->TransformProtectStart, +s->Capacity - s->TransformProtectSize);
    // With a region size of 0 the check above would also pass for a walk starting at the very end.
    EXPECT_NE(s->TransformProtectSize, 0u);
}

TEST_F(XformSetup, SpaceTypeParamsAndDiskQueries) {
    QM_CoreLogicalDevice* t = zd::test::MakeArray(0, QM_RAID50, 1, 3,
                                                  {{Disk(1), 1, 40960, 1}, {Disk(2), 2, 40960, 1}, {Disk(3), 3, 40960, 1}});
    // In these cases an old-space mark outranks append marks, even when both are on one element.
    // Append marks without an old-space mark give append space, and protection alone counts as new
    // space.
    const uint32_t P = QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED, O = QM_CORE_LOG_ELEMENT_USE_OLD_SPACE,
                   A = QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE;
    struct Case {
        uint32_t f[3];
        uint32_t space;
    } cases[] = {
        {{P | O, P | A, 0}, QM_CORE_TRANSFORM_GET_OLD_SPACE},
        {{P | A, P | A, 0}, QM_CORE_TRANSFORM_GET_APPEND_SPACE},
        {{0, 0, 0}, QM_CORE_TRANSFORM_GET_NEW_SPACE},
        {{P | O, P | O, A}, QM_CORE_TRANSFORM_GET_OLD_SPACE},
        {{P, P, P | A}, QM_CORE_TRANSFORM_GET_APPEND_SPACE},
        {{P, P, P}, QM_CORE_TRANSFORM_GET_NEW_SPACE},
        {{P | O | A, P | A, 0}, QM_CORE_TRANSFORM_GET_OLD_SPACE},
    };
    for (const Case& c : cases) {
        for (uint32_t j = 0; j < 3; j++) t->Element(0, j)->Flags = c.f[j];
        EXPECT_EQ(QM_CheckSpaceType(t), c.space) << c.f[0] << " " << c.f[1] << " " << c.f[2];
    }
    QM_FreeLogicalDevice(t, 0);

    // Same disks at the same places: expansion and the leading volume members kept.
    QM_CoreLogicalDevice* v2 = zd::test::MakeArray(0, QM_VOLUME, 2, 1, {{Disk(1), 1, 40960, 1}, {Disk(2), 2, 40960, 1}});
    QM_CoreLogicalDevice* v3 = zd::test::MakeArray(
        0, QM_VOLUME, 3, 1, {{Disk(1), 1, 40960, 1}, {Disk(2), 2, 40960, 1}, {Disk(3), 3, 40960, 1}});
    QM_CoreLogicalDevice* w3 = zd::test::MakeArray(
        0, QM_VOLUME, 3, 1, {{Disk(1), 1, 40960, 1}, {Disk(4), 4, 40960, 1}, {Disk(2), 2, 40960, 1}});
    QM_CoreLogicalDevice* m2 = zd::test::MakeArray(0, QM_RAID10N, 1, 2, {{Disk(5), 5, 40960, 1}, {Disk(1), 1, 40960, 1}});
    QM_CoreLogicalDevice* u2 = zd::test::MakeArray(0, QM_VOLUME, 2, 1, {{Disk(4), 4, 40960, 1}, {Disk(1), 1, 40960, 1}});
    EXPECT_EQ(QM_CheckExpansion(v2, v3), 1u);
    // Going from three members to two is no expansion, although the two remaining disks match.
    EXPECT_EQ(QM_CheckExpansion(v3, v2), 0u);
    EXPECT_EQ(QM_CheckExpansion(v2, w3), 0u);
    EXPECT_EQ(QM_CheckExpansion(v2, m2), 0u);
    EXPECT_EQ(QM_FindSameVolumeDrive(v2, v3), 2u);
    // Counting stops at the first difference: disk 1 matches, then disk 4 stands where disk 2
    // should be. Disk 2 in third place no longer counts.
    EXPECT_EQ(QM_FindSameVolumeDrive(v2, w3), 1u);
    EXPECT_EQ(QM_FindSameVolumeDrive(v3, v2), 0u);
    EXPECT_EQ(QM_FindSrcMirrorSameVolumeDrive(m2, v2), 1u) << "disk 1 is in the mirror";
    EXPECT_EQ(QM_FindSrcMirrorSameVolumeDrive(m2, u2), 0u) << "only the first member counts";
    EXPECT_EQ(QM_FindSrcMirrorSameVolumeDrive(v2, v3), 0u) << "not a mirror";
    for (QM_CoreLogicalDevice* a : {v2, v3, w3, m2, u2}) QM_FreeLogicalDevice(a, 0);
}

TEST_F(XformSetup, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        uint32_t type, first, second;
        uint64_t mb;
        std::vector<uint16_t> disks;
        uint32_t status;
        // Null where just the status is checked.
        const char* print;
        // Zero leaves the count as Request set it. The "short list" case writes 2 while the layout
        // needs three disks.
        uint32_t count = 0;  // DeviceCount written over the list's size
        // Goes into DistributedSpare; the value 9 is reported as protect level 8. Further points
        // in the table: the "too small" message is in hex sectors, 0x1c2000 = 900 MB and 0x1f4000
        // = 1000 MB. The 17-element and 257-set cases repeat disk 1 yet expect 7, not 44, so the
        // counts are checked before duplicates. "No room" asks for 4100 MB where three disks give
        // at most 4016.
        uint32_t protect = 0;
    } cases[] = {
        {"protect level", QM_RAID50, 1, 4, 2000, {1, 2, 3, 4}, 7,
         "QM_CreateTransformRaidArray: Error, invalid protect level 8", 0, 9},
        {"no sets", QM_RAID50, 0, 3, 2000, {1, 2, 3}, 7, "QM_CreateTransformRaidArray: Error, first_count = 0, second_count = 3"},
        {"raid0 of one", QM_RAID10N, 1, 1, 2000, {1}, 7, "QM_CreateTransformRaidArray: Error, raid0 set with only 1 element"},
        {"raid5 of two", QM_RAID50, 1, 2, 2000, {1, 2}, 7,
         "QM_CreateTransformRaidArray: Error, second_count = 2, less than raid5 minimum element 3"},
        {"raid1 of 17", QM_RAID10N, 1, 17, 2000, std::vector<uint16_t>(17, 1), 7,
         "QM_CreateTransformRaidArray: Error, raid1 set greater than 16 elements"},
        {"size 0", QM_RAID50, 1, 3, 0, {1, 2, 3}, 7, "QM_CreateTransformRaidArray: Error - segment size less than 1 M"},
        {"too small", QM_RAID50, 1, 3, 900, {1, 2, 3}, 7,
         "QM_CreateTransformRaidArray: Error - Array size too small: 1c2000, old size 1f4000"},
        {"one disk twice", QM_RAID50, 1, 3, 2000, {1, 2, 1}, 44, "QM_CreateTransformRaidArray: Error - Duplicate devices"},
        {"missing disk", QM_RAID50, 1, 3, 2000, {1, 2, 7}, 42,
         "QM_CreateTransformRaidArray: Error - Invalid or missing device: Handle 7, Device ID = d7"},
        {"uninitialised disk", QM_RAID50, 1, 3, 2000, {1, 2, 8}, 55,
         "QM_CreateTransformRaidArray: Error - Device not initialize: Handle 8, Device ID = d8"},
        {"short list", QM_RAID50, 1, 3, 2000, {1, 2, 3}, 7, nullptr, 2},
        {"too many sets", QM_RAID10N, 257, 1, 2000, std::vector<uint16_t>(257, 1), 7, nullptr},
        {"no room", QM_RAID50, 1, 3, 4100, {1, 2, 3}, 45, nullptr},
        {"raw layout", QM_RAW_DEVICE, 1, 1, 2000, {3}, 7, nullptr},
        {"legacy layout", QM_LEGACY_DEVICE, 1, 1, 2000, {3}, 7, nullptr},
        {"unknown layout", 0, 1, 1, 2000, {3}, 7, "QM_CreateTransformRaidArray: unknown base_type"},
    };
    // Disk 8 exists but is not initialised, while disk 7 is not there at all; this separates
    // status 55 from 42.
    AddDisk(Disk(8), 8, kDiskSectors, QM_DEV_NOT_INITIALIZE);
    // One source serves all cases, which works because no refusal alters it.
    const uint32_t slot = Make(QM_RAID10N, 1, 2, 1000, {1, 2});
    const std::vector<uint32_t> before = ElementFlags(slot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a message from an earlier case could satisfy the check.
        g_printed.clear();
        const uint32_t heap = QM_CheckAvailableMemory();
        QM_CoreTransformLogicalDevice* r = Request(slot, c.type, c.first, c.second, c.mb, c.disks);
        if (c.count != 0) r->DeviceCount = c.count;
        r->DistributedSpare = c.protect;
        EXPECT_EQ(QM_CreateTransformRaidArray(r), c.status);
        if (c.print != nullptr) {
            EXPECT_TRUE(Printed(c.print)) << (g_printed.empty() ? "" : g_printed.back());
        }
        ExpectUntouched(slot, before);
        requests_.pop_back();
        // The request is the test's own allocation and has to go before the heap is compared.
        QM_InternalFree(r);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
    }
    // The same refusals in information mode print with their own name.
    g_printed.clear();
    QM_WpGetTransformInfo reply{};
    EXPECT_EQ(QM_CalculateTransformMaxSize(Request(slot, QM_RAID10N, 1, 1, 0, {1}), &reply), 7u);
    EXPECT_TRUE(Printed("QM_CalculateTransformMaxSize: Error, raid0 set with only 1 element"));
    EXPECT_EQ(QM_CalculateTransformMaxSize(Request(slot, QM_RAID50, 1, 3, 0, {1, 3, 1}), &reply), 44u);
    EXPECT_EQ(QM_CalculateTransformMaxSize(Request(slot, QM_RAID50, 1, 3, 0, {1, 2, 8}), &reply), 55u);
    // The disk check prints under the creation function's name in information mode too, and with
    // different wording from the message in the table above.
    EXPECT_TRUE(Printed("QM_CreateTransformRaidArray: Error - Device not initialized: Handle 8"));
    EXPECT_EQ(+reply.SizeInMegabytes, 0u);
    ExpectUntouched(slot, before);
}

TEST_F(XformSetup, OneDiskNamedUnderTwoHandlesIsADuplicate) {
    const uint32_t slot = Make(QM_RAID10N, 1, 2, 1000, {1, 2});
    const std::vector<uint32_t> before = ElementFlags(slot);
    QM_CoreTransformLogicalDevice* r = Request(slot, QM_RAID50, 1, 3, 2000, {1, 2, 3});
    // Duplicates are recognised by device ID; comparing handles would see 1, 2 and 9 and let the
    // disk through twice.
    r->DeviceList[2] = Ident(Disk(1), 9);  // disk 1 again, under a handle it does not have
    EXPECT_EQ(QM_CreateTransformRaidArray(r), 44u);
    // The refusal comes back even without a reply block to fill.
    EXPECT_EQ(QM_CalculateTransformMaxSize(r, nullptr), 44u);
    ExpectUntouched(slot, before);
}

TEST_F(XformSetup, LegacySourceSharingADiskIsRefused) {
    // Built directly in slot 1: a 500 MB legacy array whose extent is 1024000 + 20480 sectors on
    // disk 1.
    QM_CoreLogicalDevice* s = zd::test::MakeArray(1, QM_LEGACY_DEVICE, 1, 1, {{Disk(1), 1, 40960, 1044480}}, 1024000);
    ASSERT_NE(s, nullptr);
    const std::vector<uint32_t> before = ElementFlags(1);
    EXPECT_EQ(QM_CreateTransformRaidArray(Request(1, QM_RAID10N, 1, 2, 1000, {1, 2})), 7u);
    ExpectUntouched(1, before);
    // On other disks it is a copy into fresh space.
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(1, QM_RAID10N, 1, 2, 1000, {2, 3})), 1u);
    EXPECT_EQ(s->TransformFlags & QM_CORE_TRANSFORM_SPACE_MASK, QM_CORE_TRANSFORM_GET_NEW_SPACE);
}

TEST_F(XformSetup, PrioritiesSparesAndPreferredElement) {
    const uint32_t slot = Make(QM_RAID10N, 1, 2, 500, {1, 2});
    QM_CoreLogicalDevice* old = QM_CoreLogicalDeviceArray[slot];
    // Give the source two dedicated spares: disk 3 (becomes a member) and disk 5.
    QM_CoreLogicalDevice* s = QM_AllocLogicalDevice(1, 2, 1, 2);
    *s = *old;
    // Set after the copy, which would otherwise overwrite it with the old array's count.
    s->SpareCount = 2;
    s->pSpareIdList[0] = Ident(Disk(3), 3);
    s->pSpareIdList[1] = Ident(Disk(5), 5);
    // The slot is switched to the new array before the old one is freed, so it does not point to
    // freed memory.
    QM_CoreLogicalDeviceArray[slot] = s;
    QM_FreeLogicalDevice(old, 0);
    // Both 0 and 100 end up as priority 1, on the source as well as on the target.
    for (uint32_t priority : {0u, 100u}) {
        QM_CoreTransformLogicalDevice* r = Request(slot, QM_RAID10N, 1, 3, 500, {1, 2, 3});
        r->TaskPriority = priority;
        r->PreferReadElement = 3;
        ASSERT_EQ(QM_CreateTransformRaidArray(r), 1u) << priority;
        const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        EXPECT_EQ(t->TaskPriority, 1u);
        EXPECT_EQ(s->TaskPriority, 1u);
        EXPECT_EQ(t->PreferReadElement, 3u);
        // Disk 3 is now a member and drops out of the spares, leaving disk 5 to move up to index
        // 0.
        ASSERT_EQ(t->SpareCount, 1u);
        EXPECT_EQ(+t->pSpareIdList[0].DeviceID, Disk(5));
        // Back to no task for the next round.
        QM_CoreLogicalDevice* target = s->TransformLogicalDevice.get();
        s->TransformLogicalDevice = nullptr;
        s->TransformType = 0;
        s->TransformFlags = 0;
        QM_FreeLogicalBitmap(target, 0);
        QM_FreeLogicalDevice(target, 0);
        QM_ClearMatchDevice(s);
    }
}

}  // namespace
}  // namespace zd::test::config

namespace zd::test::config {
namespace {

TEST_F(XformSetup, AGrowthThatKeepsTooLittleIsPlacedWhollyAfresh) {
    // A mirror of 300 MB whose second member has a volume right behind its reserve: grown to
    // 600 MB, member 1 could extend in place, member 2 cannot and moves; half kept is too little,
    // so both go to fresh space, and nothing of the first placement stays on the source's data.
    const uint32_t slot = Make(QM_RAID10N, 1, 2, 300, {1, 2});
    // Created after the mirror so that it lands behind it on disk 2 and blocks growth there; disk
    // 1 stays open.
    Make(QM_VOLUME, 1, 1, 100, {2});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    ASSERT_EQ(QM_CreateTransformRaidArray(Request(slot, QM_RAID10N, 1, 2, 600, {1, 2})), 1u);
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TransformFlags & QM_CORE_TRANSFORM_SPACE_MASK, QM_CORE_TRANSFORM_GET_NEW_SPACE);
    // A leftover bit here would claim that data already lies in its final place, though both
    // elements moved.
    EXPECT_EQ(t->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_IDENTICAL_MASK, 0u);
    EXPECT_EQ(t->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_SNAP_MASK, QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN);
    for (uint32_t j = 0; j < 2; j++) {
        SCOPED_TRACE(j);
        const QM_CoreLogicalElement* e = t->Element(0, j);
        const QM_CoreLogicalElement* old = s->Element(0, j);
        EXPECT_TRUE(e->Flags & QM_CORE_LOG_ELEMENT_USE_NEW_SPACE);
        EXPECT_EQ(+e->AllocatedSpace.Size, 600u * 2048 + 20480);
        EXPECT_TRUE(e->IsElementSnapDown());
        // Both ranges are half-open, so extents that merely touch do not count as overlapping.
        // Comparing index by index works because source and target name the same disks in the same
        // order.
        const uint64_t start = e->AllocatedSpace.SectorOffset, end = start + e->AllocatedSpace.Size;
        const uint64_t os = old->AllocatedSpace.SectorOffset, oe = os + old->AllocatedSpace.Size;
        EXPECT_TRUE(end <= os || oe <= start) << "fresh space never overlaps the source element";
    }
}

}  // namespace
}  // namespace zd::test::config
