// Task targets of transformations: the smaller layout of a rebuild onto the built-in spare and
// the link of a copy, with the cases either refuses.
#include <functional>

#include "xform_fixture.h"

namespace zd::test::config {
namespace {

// Checks what QM_CreateTransformProtectDevice and QM_CreateCopyRaidArray leave on an array when
// they accept or refuse a task. Arrays come from the fixture's real creation, are altered by hand
// where a case needs it, and are then passed to one of the two calls. An accepted call must leave
// a target in TransformLogicalDevice with matching flags and type; a refused one must leave the
// task fields, the element flags or copy IDs, and the free heap as they were. The task itself is
// not run here, so the looping tests undo each case by hand before starting the next.
class XformTargets : public XformTest {
protected:
    // A RAID5 of four members with a built-in spare (1000 MB), member `lost` failed.
    QM_CoreLogicalDevice* ProtectedRaid5(uint32_t lost = 3) {
        // QM_CMD_FLAG_AUTO_PROTECT is what gives the array its built-in spare: the refusal case
        // that creates the same layout without it stands for an array that has none.
        const uint32_t slot = Make(QM_RAID50, 1, 4, 1000, {1, 2, 3, 4}, QM_CREATE_INSTANTLY | QM_CMD_FLAG_AUTO_PROTECT);
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        EXPECT_EQ(a->DistributedSpare, 1u);
        // A `lost` of 4 or more leaves all members healthy. The flag is set directly on the
        // element, so no failure handling of the core runs.
        if (lost < 4) a->Element(0, lost)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        return a;
    }
    // Holds for an array that was never given a task and for one whose request was refused, so
    // both refusal tests use it.
    static void ExpectNoTask(const QM_CoreLogicalDevice* a) {
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(a->TransformType, 0u);
        EXPECT_EQ(a->TransformFlags, 0u);
        EXPECT_EQ(a->TransformProtectSize, 0u);
    }
    // Ends a copy link by hand (the task's end is the engine's).
    static void Unlink(QM_CoreLogicalDevice* s, QM_CoreLogicalDevice* d) {
        // The pointer is kept in a local and the source's link cleared before the free, so the
        // source never points at a freed target.
        QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        s->TransformLogicalDevice = nullptr;
        QM_FreeLogicalDevice(t, 0);
        // Both ends carry the task's fields, so both are reset; otherwise the next case would
        // start with an array that still looks busy.
        for (QM_CoreLogicalDevice* a : {s, d}) {
            a->TransformType = 0;
            a->TransformFlags = 0;
            a->TransformProtectSize = 0;
            a->TransformProtectStart = 0;
            a->CopyFromID = a->CopyToID = 0;
            a->CopyLogicalDevice = nullptr;
        }
    }
};

TEST_F(XformTargets, BuiltInSpareRebuildTakesOneMemberLess) {
    QM_CoreLogicalDevice* a = ProtectedRaid5();
    // Taken before the call, so that the last check can show that exactly one bit was added to the
    // element's flags.
    const uint32_t before = a->Element(0, 0)->Flags;
    ASSERT_EQ(QM_CreateTransformProtectDevice(a), 1u);
    const QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->DeviceType, +QM_RAID50);
    EXPECT_EQ(t->FirstCount, 1u);
    EXPECT_EQ(t->SecondCount, 3u);
    EXPECT_EQ(t->Devices, 3u);
    // Three members leave two for data in each row: 2 * 1026048 = 2052096 sectors, or 1002 MB.
    EXPECT_EQ(+t->Capacity, 2052096u);
    EXPECT_EQ(t->DistributedSpare, 0u);
    EXPECT_EQ(t->TransformLogicalDevice.get(), nullptr);
    // The survivors keep their order and disks, and failed member 3 drops out. The numbers fit
    // exactly: data starts 61440 - 40960 = 20480 sectors into the extent, and 20480 + 1026048 =
    // 1046528 is the extent's whole size.
    for (uint32_t j = 0; j < 3; j++) {
        const QM_CoreLogicalElement* e = t->Element(0, j);
        EXPECT_EQ(+e->ID.DeviceID, Disk(static_cast<uint16_t>(j + 1))) << j;
        EXPECT_EQ(+e->AllocatedSpace.SectorOffset, 40960u) << j;
        EXPECT_EQ(+e->AllocatedSpace.Size, 1046528u) << j;
        // 334 MB of data grow by half: 501 MB per element.
        EXPECT_EQ(+e->UserDataSpace.SectorOffset, 61440u) << j;
        EXPECT_EQ(+e->UserDataSpace.Size, 1026048u) << j;
    }
    EXPECT_EQ(a->TransformFlags, 0x124142u);
    EXPECT_EQ(t->TransformFlags, 0x124142u);
    EXPECT_EQ(a->TransformType, +QM_TRANSFORM_RESTORE_SEGMENTS);
    EXPECT_EQ(a->LastOperation, +QM_TRANSFORM_RESTORE_SEGMENTS);
    EXPECT_EQ(t->LastOperation, +QM_TRANSFORM_RESTORE_SEGMENTS);
    EXPECT_NE(a->TransformProtectSize, 0u);
    // The first protected region is the last one of the target, because this rebuild walks from
    // the end of the array down to its start.
    EXPECT_EQ(+a->TransformProtectStart, +t->Capacity - a->TransformProtectSize);
    EXPECT_TRUE(t->pBitMap);
    EXPECT_NE(t->pBitMap.get(), a->pBitMap.get()) << "the target's bitmap is its own";
    EXPECT_EQ(a->Element(0, 0)->Flags, before | QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED);
}

TEST_F(XformTargets, BuiltInSpareRebuildRefusals) {
    struct Case {
        const char* name;
        std::function<QM_CoreLogicalDevice*()> make;
        const char* print;
    } cases[] = {
        {"no built-in spare",
         [this] {
             const uint32_t slot = Make(QM_RAID50, 1, 4, 1000, {1, 2, 3, 4});
             QM_CoreLogicalDeviceArray[slot]->Element(0, 3)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
             return QM_CoreLogicalDeviceArray[slot];
         },
         nullptr},
        {"three members",
         [this] {
             QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[Make(QM_RAID50, 1, 3, 1000, {1, 2, 3})];
             // Creation ran without the auto-protect flag, so the field is set by hand to get past
             // a check for a missing spare and test the member count.
             a->DistributedSpare = 1;
             return a;
         },
         nullptr},
        {"two members lost",
         [this] {
             QM_CoreLogicalDevice* a = ProtectedRaid5(3);
             // Offline here and failed on member 3: two different flags, yet both count as a lost
             // member.
             a->Element(0, 2)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
             return a;
         },
         nullptr},
        // The smaller layout's data would run past the end of this member's extent.
        {"member too small",
         [this] {
             QM_CoreLogicalDevice* a = ProtectedRaid5(3);
             // The smaller layout needs 20480 sectors ahead of its data and 1026048 for it,
             // 1046528 in all; this extent is one sector short.
             a->Element(0, 1)->AllocatedSpace.Size = 1026048 + 20480 - 1;
             return a;
         },
         nullptr},
        // Data that lies further into its members than the smaller layout's: walking from the
        // end would overwrite sectors not read yet.
        {"conflicts upward",
         [this] {
             QM_CoreLogicalDevice* a = ProtectedRaid5(3);
             for (uint32_t j = 0; j < 3; j++) a->Element(0, j)->UserDataSpace.SectorOffset += 4096;
             return a;
         },
         "QM_CreateTransformProtectDevice: Failed to create transform device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_printed.clear();
        QM_CoreLogicalDevice* a = c.make();
        // Read after the case has marked its members, so the comparison covers those marks as well
        // as any protection bit a refused call might leave behind.
        std::vector<uint32_t> flags;
        for (uint32_t j = 0; j < a->SecondCount; j++) flags.push_back(a->Element(0, j)->Flags);
        // Taken after the array exists, so an equal figure later means the refused call gave back
        // whatever it had allocated.
        const uint32_t heap = QM_CheckAvailableMemory();
        EXPECT_EQ(QM_CreateTransformProtectDevice(a), 0u);
        ExpectNoTask(a);
        for (uint32_t j = 0; j < a->SecondCount; j++) EXPECT_EQ(a->Element(0, j)->Flags, flags[j]) << j;
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        // A null `print` demands silence. The text was cleared before the array was made, so
        // creation must not print either.
        if (c.print != nullptr) {
            EXPECT_TRUE(Printed(c.print));
        } else {
            EXPECT_TRUE(g_printed.empty());
        }
        // The cases share disks 1 to 4, so each array is removed before the next is made. Its slot
        // is emptied first, while the ID can still be read and before the table could hold a freed
        // pointer.
        QM_CoreLogicalDeviceArray[a->ID.DeviceHandle.Internal] = nullptr;
        QM_FreeLogicalBitmap(a, 1);
        QM_FreeLogicalDevice(a, 0);
    }
}

TEST_F(XformTargets, CopyLinksSourceAndDestination) {
    const uint32_t s = Make(QM_RAID10N, 1, 2, 1000, {1, 2});
    const uint32_t d = Make(QM_RAID10N, 1, 2, 1000, {3, 4});
    QM_CoreLogicalDevice* src = QM_CoreLogicalDeviceArray[s];
    QM_CoreLogicalDevice* dst = QM_CoreLogicalDeviceArray[d];
    struct Case {
        uint64_t start, size;
        uint32_t flags, priority;
        uint64_t size_out, protectStart;
        uint32_t transformFlags;
    } cases[] = {
        {0, 0, 0, 0, 2048000, 0, 0x241},
        {0, 0, QM_COPY_REMOVE_LINK_ON_COMPLETED, 30, 2048000, 0, 0x80000241},
        {5000, 1000, 0, 120, 1000, 0, 0x241},  // inside the first region
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        QM_CoreCopyLogicalDevice r{};
        r.SrcLogicalDevice = src->ID;
        r.DstLogicalDevice = dst->ID;
        r.CopySectorStart = c.start;
        r.CopySizeInSectors = c.size;
        r.Flags = c.flags;
        r.TaskPriority = c.priority;
        ASSERT_EQ(QM_CreateCopyRaidArray(&r), 1u);
        const QM_CoreLogicalDevice* t = src->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->FirstCount, dst->FirstCount);
        EXPECT_EQ(+t->Element(0, 1)->ID.DeviceID, Disk(4)) << "a shadow of the destination";
        EXPECT_EQ(t->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(src->TransformType, +QM_TRANSFORM_COPY_SEGMENTS);
        EXPECT_EQ(src->LastOperation, +QM_TRANSFORM_COPY_SEGMENTS);
        EXPECT_EQ(src->TransformFlags, c.transformFlags);
        EXPECT_EQ(dst->TransformFlags, c.transformFlags);
        // Each end records both IDs, so either array alone tells where the copy comes from and
        // where it goes.
        EXPECT_EQ(+src->CopyFromID, +src->ID.DeviceID);
        EXPECT_EQ(+dst->CopyFromID, +src->ID.DeviceID);
        EXPECT_EQ(+src->CopyToID, +dst->ID.DeviceID);
        EXPECT_EQ(+dst->CopyToID, +dst->ID.DeviceID);
        EXPECT_EQ(src->CopyLogicalDevice.get(), dst);
        EXPECT_EQ(src->CopyPartnerHandle, d);
        EXPECT_EQ(+src->CopySectorStart, c.start);
        EXPECT_EQ(+src->CopySizeInSectors, c.size_out);
        EXPECT_EQ(src->CopyFlags, c.flags);
        // Priorities outside 1 to 99 fall back to 1: 0 and 120 both become 1, while 30 is kept.
        EXPECT_EQ(src->TaskPriority, c.priority >= 1 && c.priority <= 99 ? c.priority : 1u);
        // An assertion that ends the test, since the next line divides by this size.
        ASSERT_NE(src->TransformProtectSize, 0u);
        // The start is rounded down to a region boundary: sector 5000 lies within the first
        // region, so protection starts at 0.
        EXPECT_EQ(+src->TransformProtectStart, c.start / src->TransformProtectSize * src->TransformProtectSize);
        // The destination and its shadow share the same mapping table and driver table, not copies
        // of them.
        EXPECT_EQ(dst->pLogicalToPhysical.get(), t->pLogicalToPhysical.get());
        EXPECT_EQ(dst->pStartDriver.get(), t->pStartDriver.get());
        // The same pair is linked again by the next case, so it must be free of the task first.
        Unlink(src, dst);
    }
}

TEST_F(XformTargets, CopyRefusalsChangeNothing) {
    const uint32_t s = Make(QM_RAID10N, 1, 2, 1000, {1, 2});
    const uint32_t d = Make(QM_RAID10N, 1, 2, 1000, {3, 4});
    const uint32_t small = Make(QM_RAID10N, 1, 2, 100, {5, 6});
    QM_CoreLogicalDevice* src = QM_CoreLogicalDeviceArray[s];
    QM_CoreLogicalDevice* dst = QM_CoreLogicalDeviceArray[d];
    QM_CoreLogicalDevice* sm = QM_CoreLogicalDeviceArray[small];
    struct Case {
        const char* name;
        uint64_t srcId, dstId, start, size;
        // Status 10 answers an ID that matches no array; 7 answers arrays or ranges that do not
        // fit. The small array has 204800 sectors, so a start of 204800 is already its end. In the
        // last case 4096 + (2^64 - 101) wraps round to 3995, which a plain comparison of the end
        // with the capacity would accept.
        uint32_t status;
    } cases[] = {
        {"start without size", src->ID.DeviceID, dst->ID.DeviceID, 1000, 0, 7},
        {"onto itself", src->ID.DeviceID, src->ID.DeviceID, 0, 0, 7},
        {"unknown source", 0x1234, dst->ID.DeviceID, 0, 0, 10},
        {"unknown destination", src->ID.DeviceID, 0x1234, 0, 0, 10},
        {"past the destination", src->ID.DeviceID, sm->ID.DeviceID, 0, 0, 7},
        {"past the source", sm->ID.DeviceID, dst->ID.DeviceID, 204800, 1000, 7},
        {"wrapping range", src->ID.DeviceID, dst->ID.DeviceID, 4096, ~uint64_t(0) - 100, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QM_CoreCopyLogicalDevice r{};
        // Only the device IDs are filled in; the handles stay zero.
        r.SrcLogicalDevice.DeviceID = c.srcId;
        r.DstLogicalDevice.DeviceID = c.dstId;
        r.CopySectorStart = c.start;
        r.CopySizeInSectors = c.size;
        const uint32_t heap = QM_CheckAvailableMemory();
        EXPECT_EQ(QM_CreateCopyRaidArray(&r), c.status);
        // The small array is checked too, as it is the source in one case and the destination in
        // another.
        for (QM_CoreLogicalDevice* a : {src, dst, sm}) {
            ExpectNoTask(a);
            EXPECT_EQ(+a->CopyFromID, 0u);
            EXPECT_EQ(+a->CopyToID, 0u);
        }
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
    }
}

}  // namespace
}  // namespace zd::test::config
