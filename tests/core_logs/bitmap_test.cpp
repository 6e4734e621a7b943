// Write-intent bitmaps at start-up: which arrays are examined, what their bitmaps decide, a
// task's target sharing the bitmap or loading its own, and the checks handed to the task engine.
#include <string>

#include "log_fixture.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "replay_recorder.h"

namespace zd::test::logs {
namespace {

// QM_ConfigBitmap leaves its verdict on an array in this bit and QM_FlushBitmap acts on it, so the
// tests look at it between the two operations.
constexpr uint32_t kPending = QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING;
constexpr uint32_t kSafeWrite = QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
constexpr uint64_t kParityId = 0x00000A1100000050ull;
constexpr uint64_t kTargetId = 0x00000A11000000F1ull;

class BitmapTest : public LogTest {};

// Bit 0 of the array's bitmap as its disks keep it (the bitmap area of element 0 of set 0).
void MarkBitmaps(const std::vector<QM_CoreLogicalDevice*>& arrays) {
    // Has to run before QM_ConfigBitmap, which reads the area. The whole sector is replaced, so
    // bit 0 ends up as the only bit set in it.
    for (QM_CoreLogicalDevice* a : arrays) {
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        std::vector<uint8_t> sector(512, 0);
        sector[0] = 1;
        LowerBusFixture::Current()->Write(e->ID.DeviceHandle.Internal,
                                          e->AllocatedSpace.SectorOffset + QM_ELEMENT_BITMAP_OFFSET, sector);
    }
}

// Reads of the array's bitmap area the bus has seen: the loads of its bitmap from the disks.
size_t BitmapReads(const QM_CoreLogicalDevice* a) {
    size_t n = 0;
    for (const LowerBusFixture::Request& r : LowerBusFixture::Current()->Log()) {
        // Writes to the same sector, such as those of MarkBitmaps, are not loads.
        if (r.flags & QM_IOC_WRITE) continue;
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t i = 0; i < a->SecondCount; i++) {
                const QM_CoreLogicalElement* e = a->Element(s, i);
                // The comparison adds 0 or 1 per element. A request counts only if it starts
                // exactly at the bitmap offset of an element on that disk; the sum over all
                // elements shows whether one member was read or several.
                n += r.handle == e->ID.DeviceHandle.Internal &&
                     r.sector == e->AllocatedSpace.SectorOffset + QM_ELEMENT_BITMAP_OFFSET;
            }
    }
    return n;
}

size_t Events(const char* kind, uint32_t slot) {
    size_t n = 0;
    for (const TaskEvent& e : g_events) n += e.kind == kind && e.slot == slot;
    return n;
}

void RunKeepingStatus(void (*op)(QM_CoreIoc*)) {
    uint32_t status = 0;
    // 77 differs from the 0 that RunOp starts with and from success, so an operation that
    // overwrites the status and does not put it back is noticed.
    ASSERT_TRUE(RunOp(op, [](QM_CoreIoc* b) { b->ReturnStatus = 77; }, &status));
    EXPECT_EQ(status, 77u) << "the caller's status is kept";
}

// The two mirrors and a parity set over disks 1-3.
QM_CoreLogicalDevice* PlaceParity() {
    // Needs the disks that PlaceArrays lists. The extents start at 300000 because disks 1-3 also
    // carry the mirrors; the separate sectors let BitmapReads tell the arrays apart.
    QM_CoreLogicalDevice* p = ArrayOn(3, kParityId, QM_RAID50, 1, 3, {1, 2, 3}, 300000, 100000);
    UseDirectDriver(3);
    return p;
}

TEST_F(BitmapTest, WithCacheAndIoLogLostEveryBitmapDecidesAndChecksAreHandedOver) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDevice* parity = PlaceParity();
        QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[1];
        QM_CoreLogicalDevice* clean = QM_CoreLogicalDeviceArray[2];
        clean->Attribute |= kPending;  // left from before; its bitmap is clear now
        MarkBitmaps({mirror, parity});
        QM_CacheLost = 1;
        QM_IoLogLost = 1;
        // Drops the requests of the boot and the set-up, leaving only what QM_ConfigBitmap itself
        // sends to be counted.
        LowerBusFixture::Current()->ClearLog();
        RunKeepingStatus(QM_ConfigBitmap);
        // One read each, also for the parity set with its three members: the bitmap is loaded from
        // a single member, and the array with a clear bitmap is examined too.
        for (const QM_CoreLogicalDevice* a : {mirror, clean, parity}) EXPECT_EQ(BitmapReads(a), 1u) << a->ID.DeviceID;
        // Masking with both bits makes the comparison prove an absence as well: the mirror must be
        // pending without safe write, while the parity set must have both.
        EXPECT_EQ(mirror->Attribute & (kPending | kSafeWrite), kPending);
        EXPECT_EQ(parity->Attribute & (kPending | kSafeWrite), kPending | kSafeWrite);
        EXPECT_EQ(clean->Attribute & kPending, 0u);
        // The recorder may hold events from earlier steps; the order below is meant for the flush
        // alone.
        g_events.clear();
        RunKeepingStatus(QM_FlushBitmap);
        std::vector<std::string> order;
        for (const TaskEvent& e : g_events) order.push_back(e.kind + std::to_string(e.slot));
        // Arrays are handled in slot order, the check before the setup of the same slot. Slot 2 is
        // missing because its pending bit was cleared above.
        EXPECT_EQ(order, (std::vector<std::string>{"check1", "setup1", "check3", "setup3"}));
        for (const TaskEvent& e : g_events) {
            if (e.kind != "setup") continue;
            EXPECT_EQ(e.request, QM_TASK_REQUEST_MANAGE);
            EXPECT_EQ(e.command, QM_CHECK_BITMAP_REDUNDANCY);
        }
    }));
}

TEST_F(BitmapTest, WithTheIoLogKeptOnlyArraysAlreadyDueAreExamined) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDevice* due = QM_CoreLogicalDeviceArray[1];
        QM_CoreLogicalDevice* notDue = QM_CoreLogicalDeviceArray[2];
        due->Attribute |= kPending;
        // Both bitmaps carry the bit on disk, so the arrays differ only in the pending attribute.
        // If notDue were examined, it would become pending just like the mirror in the test
        // before.
        MarkBitmaps({due, notDue});
        QM_CacheLost = 1;
        QM_IoLogLost = 0;
        RunKeepingStatus(QM_ConfigBitmap);
        EXPECT_EQ(due->Attribute & kPending, kPending);
        EXPECT_EQ(notDue->Attribute & kPending, 0u);
        g_events.clear();
        RunKeepingStatus(QM_FlushBitmap);
        EXPECT_EQ(Events("setup", 1), 1u);
        EXPECT_EQ(Events("check", 2) + Events("setup", 2), 0u);
    }));
}

TEST_F(BitmapTest, RebuildTargetSharesTheBitmapOnlyWithTheSameGeometry) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same);
        ExpectCleanBoot(Boot([&](CoreBench& bench) {
            PlaceArrays();
            QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            // The same geometry means one set of two copies, as in slot 1; the other target has
            // two sets of two and so needs four disks.
            QM_CoreLogicalDevice* t = same ? ArrayOn(0, kTargetId, QM_RAID10N, 1, 2, {1, 2}, 200000, 100000)
                                           : ArrayOn(0, kTargetId, QM_RAID10N, 2, 2, {1, 2, 3, 4}, 200000, 100000);
            TargetOf(a, t);
            a->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
            // Only the target's area is marked, which makes the pending bit show whose bitmap was
            // read: a shared one comes from the array's clear area, an own one from the marked
            // area.
            MarkBitmaps({t});
            QM_CacheLost = 1;
            QM_IoLogLost = 1;
            LowerBusFixture::Current()->ClearLog();
            RunKeepingStatus(QM_ConfigBitmap);
            ASSERT_TRUE(a->pBitMap);
            char line[96];
            // Put together after the run because the expected text contains the address of the
            // array's bitmap.
            std::snprintf(line, sizeof line, "QM_ConfigBitmap: Transform Logical Device 1 use src bitmap 0x%x",
                          a->pBitMap.raw());
            EXPECT_EQ(bench.Printed(line), same) << bench.PrintedText();
            // The target's own load reads its own bitmap area (its extents start at 200000).
            EXPECT_EQ(BitmapReads(a), 1u);
            EXPECT_EQ(BitmapReads(t), same ? 0u : 1u);
            // The answer matches what QM_ConfigBitmap did: 2 for sharing the array's bitmap, 1 for
            // a bitmap of the target's own.
            EXPECT_EQ(QM_UseSrcOrNewBitmap(a), same ? 2u : 1u);
            if (same) {
                // One bitmap, as read for the array: the target takes the array's state.
                EXPECT_EQ(t->pBitMap.get(), a->pBitMap.get());
                EXPECT_EQ(t->BitmapSize, a->BitmapSize);
                EXPECT_EQ(t->Attribute, a->Attribute);
                EXPECT_EQ(a->Attribute & kPending, 0u);
            } else {
                // With its own bitmap the target alone becomes pending; the set bit must not
                // spread to the array, whose area is clear.
                EXPECT_NE(t->pBitMap.get(), a->pBitMap.get());
                EXPECT_EQ(t->Attribute & kPending, kPending);
                EXPECT_EQ(a->Attribute & kPending, 0u);
            }
            // The link is cut first, so the array no longer refers to the target when the target's
            // bitmap is released.
            a->TransformLogicalDevice = nullptr;
            QM_FreeLogicalBitmap(t, 1);
        }));
    }
}

TEST_F(BitmapTest, CriticalArrayGetsNoCheckAndKeepsTheBit) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        // With one of its two copies failed the mirror has no redundancy left to compare, which
        // the assertion below confirms as critical.
        a->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        ASSERT_TRUE(a->IsArrayCritical());
        // The attribute, the marked bitmap and both lost logs all call for a check, so the
        // critical state is the only thing that can hold it back.
        a->Attribute |= kPending;
        MarkBitmaps({a});
        QM_CacheLost = 1;
        QM_IoLogLost = 1;
        RunKeepingStatus(QM_ConfigBitmap);
        g_events.clear();
        RunKeepingStatus(QM_FlushBitmap);
        EXPECT_EQ(Events("setup", 1), 0u);
        // The bit has to survive the flush, as the check is still owed to the array.
        EXPECT_EQ(a->Attribute & kPending, kPending);
    }));
}

TEST_F(BitmapTest, TargetKeepsSharesOrLoadsItsOwn) {
    struct Row {
        const char* name;
        uint32_t type, targetSets;
        bool bitmap, targetRedundant;
        uint32_t want;
    };
    // The last column is 0 for no bitmap, 1 for the target's own and 2 for the array's. A plain
    // target gets 0 in either case, and a redundant one gets 1 when the array has none. Otherwise
    // the task type decides: only the rebuild depends on geometry, the three redundancy tasks
    // share even with two sets, and the transformation gets 1 even with one set.
    const Row rows[] = {
        {"no bitmap, redundant target", QM_TRANSFORM_RESTORE_SEGMENTS, 1, false, true, 1},
        {"no bitmap, plain target", QM_TRANSFORM_RESTORE_SEGMENTS, 1, false, false, 0},
        {"plain target", QM_TRANSFORM_RESTORE_SEGMENTS, 1, true, false, 0},
        {"rebuild, same geometry", QM_TRANSFORM_RESTORE_SEGMENTS, 1, true, true, 2},
        {"rebuild, other geometry", QM_TRANSFORM_RESTORE_SEGMENTS, 2, true, true, 1},
        {"check", QM_TRANSFORM_CHECK_REDUNDANCY, 2, true, true, 2},
        {"create redundancy", QM_TRANSFORM_CREATE_REDUNDANCY, 2, true, true, 2},
        {"bitmap check", QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY, 2, true, true, 2},
        {"transformation", QM_TRANSFORM_NORMAL, 1, true, true, 1},
    };
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        // Serves as the array's bitmap in the rows that want one. The scratch object owns it, so
        // pBitMap points here only for the length of a row.
        QM_HeapScratch bitmap(512);
        EXPECT_EQ(QM_UseSrcOrNewBitmap(nullptr), 0u);
        EXPECT_EQ(QM_UseSrcOrNewBitmap(a), 0u) << "no target";
        for (const Row& r : rows) {
            const uint32_t per = r.targetRedundant ? 2 : 1;
            // The number of disks is sets times copies: 2 * 2 takes four, 1 * 2 takes two, and a
            // plain target of 1 * 1 takes disk 1 alone.
            const std::vector<uint16_t> disks = r.targetSets * per == 4 ? std::vector<uint16_t>{1, 2, 3, 4}
                                                : r.targetSets * per == 2 ? std::vector<uint16_t>{1, 2}
                                                                          : std::vector<uint16_t>{1};
            QM_CoreLogicalDevice* t = ArrayOn(0, kTargetId, QM_RAID10N, r.targetSets, per, disks, 200000, 100000);
            ASSERT_NE(t, nullptr) << r.name;
            TargetOf(a, t);
            a->TransformType = r.type;
            a->pBitMap = r.bitmap ? bitmap.As<uint8_t>() : nullptr;
            EXPECT_EQ(QM_UseSrcOrNewBitmap(a), r.want) << r.name;
            // The attribute follows the target's redundancy and not the answer: it is expected for
            // answers 1 and 2 alike, and absent where the target is plain.
            EXPECT_EQ((t->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP) != 0, r.targetRedundant) << r.name;
            // Both pointers are cleared before the target is freed, since slot 0 is used again by
            // the next row and the array must not keep a freed target.
            a->pBitMap = nullptr;
            a->TransformLogicalDevice = nullptr;
            QM_FreeLogicalDevice(t, 1);
        }
    }));
}

}  // namespace
}  // namespace zd::test::logs
