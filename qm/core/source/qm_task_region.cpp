// The task's working record and its sizes, the region walk, the region drains, the task-log
// writes of the loop, the progress figures and the completion drivers.
#include <cstring>

#include "qm_arrayops.h"
#include "qm_bitmap.h"
#include "qm_cache.h"
#include "qm_configbuild.h"
#include "qm_configerror.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_mgmt_space.h"
#include "qm_performio.h"
#include "qm_task.h"

namespace {

// The low byte of a device handle is the slot number, and the bits above it are dropped. The walk
// and drain functions below find their array through this slot.
uint32_t SlotOf(const QM_CoreIoc* b) { return b->LogicalDevHandle.Internal & 0xFF; }

// Data sectors of one row of a layout: (1 for a volume, else sets) x data elements x 128.
uint32_t DataStripe(const QM_CoreLogicalDevice* d) {
    const uint32_t sets = d->DeviceType == QM_VOLUME ? 1 : d->FirstCount;
    // The 128 is the sectors one data element holds in a row, so two sets of three data elements
    // give 2 x 3 x 128 = 768. The product is 32-bit, and it is 0 when the layout has no data
    // elements, which callers have to handle before they divide by it.
    return sets * QM_SecondElementCount(d->DeviceType, d->SecondCount) * 128;
}

// The common multiple of two data stripes used by the region sizes.
uint32_t CommonMultiple(uint32_t a, uint32_t b) {
    if (a == b) return a;
    // Both values are halved together until one is no longer divisible by 4, which leaves both
    // even when they began as multiples of 128. Half of f times b is then a multiple of both. For
    // 384 and 512 the pair shrinks to 6 and 8, and 3 x 512 = 1536. The result is not always the
    // least one: 768 and 1152 give 6 x 1152 = 6912, although 2304 would do.
    uint32_t f = a, g = b;
    // The tests against 4 also end the loop for a zero, which is divisible by 4 and would
    // otherwise be halved forever.
    while (f % 4 == 0 && g % 4 == 0 && f >= 4 && g >= 4) {
        f /= 2;
        g /= 2;
    }
    return (f / 2) * b;
}

bool IsTransformOrRebuild(uint32_t type) {
    return type == QM_TRANSFORM_NORMAL || type == QM_TRANSFORM_RESTORE_SEGMENTS;
}
bool IsCheckOrCreate(uint32_t type) {
    return type == QM_TRANSFORM_CREATE_REDUNDANCY || type == QM_TRANSFORM_CHECK_REDUNDANCY ||
           type == QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY;
}

void SetStep(QM_TransformStruct* s, uint32_t step) {
    // The three step fields are set together here, so that the planned step, the current one and
    // the next one agree when a region begins.
    s->StripeSectorCount = step;
    s->IoSectorCount = step;
    s->NextIoSectorCount = step;
}

}  // namespace

// ---- the working record ------------------------------------------------------------------------------

uint32_t QM_InitTransformInfo(QM_CoreLogicalDevice* a) {
    if (a == nullptr || !a->TransformLogicalDevice) return QM_STS_INVALID_LOGICAL_DEVICE;
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    // The new record is allocated before the old one is freed, so running out of memory leaves the
    // array with the record it had. After that the order matters: types and flags are set first,
    // QM_InitTransformStruct derives the geometry from them and reads a restart's log entry, the
    // restored values are checked, and QM_SetTransformSize then picks the steps of a new task.
    auto* s = static_cast<QM_TransformStruct*>(QM_InternalMalloc(sizeof(QM_TransformStruct)));
    if (s == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    std::memset(static_cast<void*>(s), 0, sizeof(*s));
    if (a->pTransformStruct) QM_FreeLogicalTransformStruct(a, 1);
    a->pTransformStruct = s;
    s->TransformLogicalDevice = t;
    s->TransformType = a->TransformType;
    a->TransformState = QM_TRANSFORM_STARTED;
    t->TransformState = QM_TRANSFORM_STARTED;
    t->TransformType = a->TransformType;
    // This has to be decided before QM_InitTransformStruct runs, because that function turns the
    // INSTANTLY flag into a region covering the whole array.
    if (a->TransformType == QM_TRANSFORM_NORMAL &&
        ((t->TransformFlags & (QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL | QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL)) ||
         ((t->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL) && (t->IsSimpleStripe() || t->DeviceType == QM_VOLUME)))) {
        a->TransformFlags |= QM_CORE_TRANSFORM_INSTANTLY;
        t->TransformFlags |= QM_CORE_TRANSFORM_INSTANTLY;
    }
    // Sectors run from 0 to Capacity - 1, so the capacity itself is a position that no real media
    // error can have.
    a->LastMediaErrorSector = a->Capacity;
    t->LastMediaErrorSector = t->Capacity;
    QM_InitTransformStruct(a);
    constexpr uint32_t kLargestStep = 2048;  // no walk takes larger steps
    // The two start positions are tested before the sum, so the sum is formed from a start already
    // within the target. With a target of 1000 sectors, a region of 128 starting at 900 would end
    // at 1028 and is refused. A step of 0 is refused as well, since the step is used as a divisor.
    if (s->Restarted == 1 && (a->Flags & QM_CORE_TRANSFORM_STARTED) &&
        (s->SectorStart > s->DstCapacity || s->RegionSectorStart > s->DstCapacity ||
         s->RegionSectorStart + s->RegionSectorCount > s->DstCapacity || s->RegionSectorCount == 0 ||
         s->StripeSectorCount == 0 || s->StripeSectorCount > kLargestStep)) {
        // A restored record that does not fit the target would walk outside it: the task is
        // not started and its record stays for a later look.
        QM_CorePrintf("QM_InitTransformInfo: Logical Device %d - task record out of range\n",
                      static_cast<uint32_t>(a->ID.DeviceHandle.Internal));
        QM_FreeLogicalTransformStruct(a, 1);
        a->TransformState = QM_TRANSFORM_NOT_INITIALIZE;
        t->TransformState = QM_TRANSFORM_NOT_INITIALIZE;
        return QM_STS_FAILURE;
    }
    // For a copy, one record is shared by the source, the destination and the companion. It has a
    // single owner in effect: QM_CopyTaskUpdateDriver frees it through the source and clears the
    // other two pointers, and new code that ends a copy has to do the same.
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) {
        if (QM_CoreLogicalDevice* d = QM_SlotArray(s->CopyDstHandle)) {
            d->pTransformStruct = s;
            d->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
            d->TransformState = a->TransformState;
            d->TaskPriority = a->TaskPriority;
        }
        t->pTransformStruct = s;
    }
    // On a restart the position and steps came from the log entry. QM_SetTransformSize would put
    // SectorStart back to TransformProtectStart and choose new steps, so the logged place would be
    // lost.
    if (!(a->Flags & QM_CORE_TRANSFORM_RESTART)) QM_SetTransformSize(a);
    if (a->TransformType == QM_TRANSFORM_CHECK_REDUNDANCY) a->LastRepairCount = 0;
    // QM_SetTransformSize may have rounded the requested region to whole steps or cut it to the
    // capacity. The size really used is copied back here, so that the array and its companion show
    // the same figure as the record.
    if ((a->TransformFlags & (QM_CORE_TRANSFORM_FIXED_PROTECT_REGION | QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION)) &&
        s->ProtectRegionSectorCount != a->TransformProtectSize && !(a->Flags & QM_CORE_TRANSFORM_RESTART)) {
        a->TransformProtectSize = s->ProtectRegionSectorCount;
        t->TransformProtectSize = s->ProtectRegionSectorCount;
    }
    return QM_STS_SUCCESS;
}

// Works in two halves: the geometry is derived from the source and target layouts, and on a
// restart the logged position and steps are then laid over it. The record must already be attached
// to the array and know its target device. Derived values such as DstCapacity and ProtectSize are
// not in the log entry, so the first half is needed on a restart too.
void QM_InitTransformStruct(QM_CoreLogicalDevice* a) {
    QM_TransformStruct* s = a->pTransformStruct;
    QM_CoreLogicalDevice* t = s->TransformLogicalDevice;
    QM_CoreLogicalDevice* partner = nullptr;
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) {
        s->CopySrcHandle = a->ID.DeviceHandle.Internal & 0xFF;
        s->CopyDstHandle = a->CopyPartnerHandle;
        s->CopySectorStart = a->CopySectorStart;
        s->CopySizeInSectors = a->CopySizeInSectors;
        s->CopyFlags = a->CopyFlags;
        // The partner stays null when its slot is empty, which the choice of DstRedundant below
        // allows for.
        partner = QM_SlotArray(a->CopyPartnerHandle);
    }
    if (a->TransformType == QM_TRANSFORM_CREATE_ZERO) {
        s->DataDriveCount = QM_CountDataDrives(a);
        s->ZeroSectorStart = 0;
        s->TotalElementCount = a->SecondCount * a->FirstCount;
        s->ZeroRegionOffset = 0;
        s->ZeroRegionsDone = 0;
        s->ZeroRegionSectorCount = 2048;
    }
    s->SrcStripeSectorCount = a->DeviceType == QM_VOLUME ? 128 : DataStripe(a);
    s->DstStripeSectorCount = t->DeviceType == QM_VOLUME ? 128 : DataStripe(t);
    // The stripe sizes are divisors here and throughout the walk, so a layout that yields 0 falls
    // back to a single 128-sector element.
    if (s->SrcStripeSectorCount == 0) s->SrcStripeSectorCount = 128;
    if (s->DstStripeSectorCount == 0) s->DstStripeSectorCount = 128;
    // These are the indexes of the last rows, hence the minus one: a capacity of 1024 with rows of
    // 384 gives 1023 / 384 = 2. The walk from the end clamps its row numbers to them.
    s->SrcLastStripe = a->Capacity == 0 ? 0 : (a->Capacity - 1) / s->SrcStripeSectorCount;
    s->DstLastStripe = t->Capacity == 0 ? 0 : (t->Capacity - 1) / s->DstStripeSectorCount;
    s->ProtectSize = static_cast<uint32_t>(QM_TransformProtectSize(a, t));
    s->ElementCount = t->SecondCount;
    if (a->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION) {
        s->DynamicProtectSize = QM_TransformDynamicProtectSize(a, t);
        s->ProtectRegionSectorCount = s->DynamicProtectSize;
    }
    s->DstSetStripeSectorCount = t->DeviceType == QM_RAID50 ? QM_SecondElementCount(t->DeviceType, t->SecondCount) * 128 : 0;
    const uint32_t src = s->SrcStripeSectorCount, dst = s->DstStripeSectorCount;
    const uint32_t ds = QM_SecondElementCount(a->DeviceType, a->SecondCount) * a->FirstCount;
    const uint32_t dt = QM_SecondElementCount(t->DeviceType, t->SecondCount) * t->FirstCount;
    // This is the sector below which a moved row goes through the data log. With src 384, dst 512
    // and ds 3, it is 512 x (1152 / 512 + 1) = 512 x 3 = 1536, so regions starting below sector
    // 1536 are logged. The added 1 rounds up past the overlap. Equal stripes take the second form.
    s->CommonStripeSectorCount = dst > src ? dst * ((ds * src) / dst + 1) : src * ((dt * dst) / src + 1);
    // For a copy this stays 0, from the cleared record, unless the destination is both redundant
    // and created instantly. The value decides how far a copy walks: with 1 it goes on to the end
    // of the target, with 0 it stops after the copied range.
    if (a->TransformType != QM_TRANSFORM_COPY_SEGMENTS) {
        s->DstRedundant = t->IsArrayRedundant() ? 1 : 0;
    } else if (partner != nullptr && partner->IsArrayRedundant() &&
               (partner->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY)) {
        s->DstRedundant = 1;
    }
    const uint64_t n = s->DstRedundant == 1 ? t->Capacity : a->Capacity;
    // The division rounds up so that a partial region at the top is counted. A capacity of 100000
    // with regions of 32768 gives 4. A walk from the end therefore starts at 4 x 32768 = 131072,
    // above the capacity, and its first region is clipped.
    s->RegionCount = s->ProtectSize == 0 ? 0 : (n + s->ProtectSize - 1) / s->ProtectSize;
    s->DstCapacity = t->Capacity;
    if (a->TransformFlags & QM_CORE_TRANSFORM_INSTANTLY) {
        // QM_PROTECT_REGION_ALL stands for the whole array rather than for a sector count;
        // BeginRegionDrain replaces it with the target's capacity before it looks for requests. It
        // is set after RegionCount was worked out from the ordinary region size.
        a->TransformProtectSize = QM_PROTECT_REGION_ALL;
        s->ProtectRegionSectorCount = QM_PROTECT_REGION_ALL;
        s->ProtectSize = QM_PROTECT_REGION_ALL;
    }
    if (!(a->Flags & QM_CORE_TRANSFORM_RESTART) || !a->pTaskLog) return;
    QM_TaskLog r;
    // Restarted is set further down, once the entry has been read, and it is what makes
    // QM_InitTransformInfo check the restored values against the target.
    if (!QM_ReadLogEntry(a->pTaskLog.raw(), &r, sizeof(r))) return;
    s->TransformType = r.TransformType;
    s->SectorStart = r.SectorStart;
    s->StripeSectorCount = r.StripeSectorCount;
    s->IoSectorCount = r.StripeSectorCount;
    s->NextIoSectorCount = r.StripeSectorCount;
    s->TransformFlags = r.TransformFlags;
    // Where the data log stood (a step logged, or being written in place) is the record's.
    a->TransformFlags = (a->TransformFlags & ~QM_CORE_TRANSFORM_ELEMENT_LOG_MASK) |
                        (r.TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_MASK);
    s->CurrentStripe = r.CurrentStripe;
    s->RegionStripeCount = r.RegionStripeCount;
    s->StripeLogInterval = r.StripeLogInterval;
    s->RegionSectorStart = r.RegionSectorStart;
    s->RegionSectorCount = r.RegionSectorCount;
    // The logged region is not yet closed to host requests, so the record starts with an empty
    // protected range.
    s->ProtectRegionStart = 0;
    s->ProtectRegionSectorCount = 0;
    s->Restarted = 1;
    if (a->TransformType == QM_TRANSFORM_CREATE_ZERO) {
        // The logged start is turned back into rounds of zeroing, where one round writes
        // ZeroRegionSectorCount sectors on each data drive. With a start of 40960, 2048 sectors
        // and 4 drives, 40960 / 2048 / 4 gives 5 rounds done.
        if (s->DataDriveCount != 0)
            s->ZeroRegionsDone = static_cast<uint32_t>((s->RegionSectorStart / s->ZeroRegionSectorCount) / s->DataDriveCount);
        if (a->DeviceType == QM_VOLUME) {
            uint64_t offset = 0, total = 0;
            uint32_t count = 0, size = 0;
            // A volume's elements differ in size, so the offset inside them cannot be had by
            // division; the earlier regions are replayed instead. For elements of 30000 and 50000
            // sectors and a logged start of 60000, the passes add 2 x 20480 and 2 x 9520, which
            // reaches 60000 at offset 30000. The next region is then 20000 sectors on one element.
            while (total < s->RegionSectorStart) {
                size = QM_MaxMPVolumeZeroSizeSectors(a, offset, &count);
                // With no element left beyond the offset the total would stop growing, and the
                // loop would not end without this.
                if (size == 0 || count == 0) break;
                total += static_cast<uint64_t>(size) * count;
                offset += size;
            }
            s->ZeroVolumeOffset = offset;
            size = QM_MaxMPVolumeZeroSizeSectors(a, offset, &count);
            s->ProtectSize = size * count;
        }
        s->ZeroSectorStart = s->RegionSectorStart;
    }
}

// Picks the region and the step for a new task from its type and the target layout. Later branches
// override earlier ones, so their order counts: the step starts at 512, the task type may replace
// it, a mirror target replaces it again, and the cap for check and create tasks comes last.
void QM_SetTransformSize(QM_CoreLogicalDevice* a) {
    QM_TransformStruct* s = a->pTransformStruct;
    const QM_CoreLogicalDevice* t = s->TransformLogicalDevice;
    const uint32_t type = a->TransformType;
    s->SectorStart = a->TransformProtectStart;
    s->ProtectRegionStart = a->TransformProtectStart;
    s->TransformFlags = a->TransformFlags;
    // Unlike DataStripe, this takes one element per set as redundancy whenever a set has three or
    // more, whatever the device type.
    const uint32_t dataStripe = t->SecondCount >= 3 ? t->FirstCount * (t->SecondCount - 1) * 128 : t->FirstCount * 128;
    if ((a->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION) &&
        !(a->TransformFlags & (QM_CORE_TRANSFORM_FIXED_PROTECT_REGION | QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION))) {
        // A dynamic region moves one target row at a time and logs after each, which is the finest
        // grain. The walk refines these first values in DynamicSteps once the real region is
        // known.
        const uint32_t step = t->FirstCount * QM_SecondElementCount(t->DeviceType, t->SecondCount) * 128;
        SetStep(s, step);
        s->CurrentStripe = 0;
        s->StripeLogInterval = 1;
        s->RegionStripeCount = (step != 0 && s->DynamicProtectSize > step) ? s->DynamicProtectSize / step : 1;
        a->TransformProtectSize = s->ProtectRegionSectorCount;
        return;
    }
    uint64_t region = a->TransformProtectSize;
    if (a->Capacity < region) region = a->Capacity;
    uint32_t step = 512;
    if (IsTransformOrRebuild(type) && t->DeviceType == QM_RAID50) {
        if (dataStripe <= 2048) {
            // The step is the largest number of whole rows that fits in 2048 sectors, and the
            // region is then cut to whole steps. Two sets of four elements give a row of 768, a
            // step of 1536, and a region of 32768 becomes 21 x 1536 = 32256. A region smaller than
            // one step grows to one step, so the capacity has to be applied again.
            step = (2048 / dataStripe) * dataStripe;
            if (step == 0) step = dataStripe;
            if (region % step != 0) region = region / step == 0 ? step : region / step * step;
            if (a->Capacity < region) region = a->Capacity;
            if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) {
                // A walk from the end starts with the topmost region, whose place depends on the
                // rounded size, so the start is recomputed here.
                a->TransformProtectStart = t->Capacity > region ? t->Capacity - region : 0;
                s->ProtectRegionStart = a->TransformProtectStart;
                a->TransformProtectSize = static_cast<uint32_t>(region);
            }
        } else if (t->SecondCount >= 3) {
            // A row across all sets is too large here, so the step falls back to the data row of
            // one set. Four sets of six elements make a row of 2560, and the step becomes 5 x 128
            // = 640.
            const uint32_t set = (t->SecondCount - 1) * 128;
            if (set <= 2047) {
                step = set;
                if (region % step != 0) region = region / step == 0 ? step : region / step * step;
                if (a->Capacity < region) region = a->Capacity;
            } else {
                step = 512;
            }
        } else {
            step = 2048;
        }
    } else if (IsTransformOrRebuild(type)) {
        step = 512;
    } else if (IsCheckOrCreate(type)) {
        step = 128;
        s->ElementCount = t->SecondCount;
        if (t->BaseType == QM_SIMPLE_RAID5) {
            s->CopyElementCount = t->SecondCount;
            if (dataStripe != 0 && t->TransformProtectSize % dataStripe != 0) {
                region = t->TransformProtectSize / dataStripe * dataStripe;
                if (region == 0) region = dataStripe;
            }
        } else if (t->BaseType == QM_SIMPLE_RAID1N) {
            uint32_t f = 1;
            if (t->FirstCount <= 1) {
                // With a single mirror set the step may double. Two elements give 2048 / 256 = 8,
                // limited to 2, so the step is 256; more than sixteen elements would give 0, which
                // is raised to 1.
                f = t->SecondCount != 0 ? 2048 / (t->SecondCount * 128) : 1;
                if (f < 1) f = 1;
                if (f > 2) f = 2;
            }
            step = 128 * f;
            s->CopyElementCount = 1;
        }
    }
    if (!IsTransformOrRebuild(type) && t->IsSimpleMirror() && t->SecondCount != 0) {
        s->ElementCount = t->SecondCount;
        s->CopyElementCount = t->SecondCount;
        // The step is sized so that the copies together come to about 512 sectors. Two elements
        // give 256 each. Three do not divide evenly: 170 + 128 = 298, and the mask brings it down
        // to 256, a multiple of 128.
        step = 512 % t->SecondCount == 0 ? 512 / t->SecondCount : ((512 / t->SecondCount + 128) & 0x780);
    }
    // This comes after the mirror rule, so it limits the step whichever branch chose it.
    if (IsCheckOrCreate(type) && step > 256) step = 256;
    SetStep(s, step);
    s->ProtectRegionSectorCount = static_cast<uint32_t>(region);
}

// Chooses larger steps for the current region. Callers first put the region's number of target
// rows into StripeLogInterval and RegionStripeCount; this function groups rows into steps and
// rewrites both counts to match. An empty region is left as it is.
void QM_MaxDynamicTransformIoSize(QM_TransformStruct* s, uint32_t targetType) {
    const uint32_t r = s->RegionSectorCount;
    if (r == 0) return;
    if (s->RegionStripeCount == 0) s->RegionStripeCount = 1;
    SetStep(s, r / s->RegionStripeCount);
    uint32_t best = 1;
    for (uint32_t i = 2; i <= 15; i++) {
        // Only a group that divides the row count evenly is taken, so that whole steps cover the
        // region. With rows of 384 and a region of 6144 there are 16 rows: 2 and 4 rows fit, 8
        // rows would be 3072 and too large. The step becomes 1536 and the region has 4 steps.
        if (s->StripeLogInterval % i != 0) continue;
        const uint64_t step = static_cast<uint64_t>(i) * s->DstStripeSectorCount;
        if (step < 2048 && step < r) best = i;
    }
    if (best > 1) {
        const uint32_t step = best * s->DstStripeSectorCount;
        SetStep(s, step);
        s->StripeLogInterval = s->RegionStripeCount = r / step;
    }
    // A region this small goes in one step, which replaces whatever grouping was chosen above.
    if (r <= 2048) {
        SetStep(s, r);
        s->StripeLogInterval = s->RegionStripeCount = 1;
    } else if (best <= 1 && s->DstStripeSectorCount > 2048) {
        if (targetType == QM_RAID50 && s->DstSetStripeSectorCount != 0) {
            SetStep(s, s->DstSetStripeSectorCount);
            s->StripeLogInterval = s->RegionStripeCount = r / s->DstSetStripeSectorCount;
        } else {
            // A single row is larger than the biggest step, so it is halved while the step count
            // doubles, which keeps their product. A region of 40960 with rows of 2560 goes from 16
            // steps of 2560 to 32 steps of 1280.
            while (s->StripeSectorCount > 2048) {
                s->StripeSectorCount /= 2;
                s->NextIoSectorCount = s->StripeSectorCount;
                s->StripeLogInterval *= 2;
                s->RegionStripeCount = s->StripeLogInterval;
            }
            s->IoSectorCount = s->StripeSectorCount;
        }
    }
}

// ---- sizes ---------------------------------------------------------------------------------------------

uint64_t QM_TransformProtectSize(QM_CoreLogicalDevice* src, QM_CoreLogicalDevice* dst) {
    constexpr uint32_t kZeroPerDrive = 204800;
    constexpr uint32_t kLargest = 32768;
    if (src->TransformType == QM_TRANSFORM_CREATE_ZERO) {
        uint64_t zero;
        if (src->DeviceType == QM_VOLUME) {
            uint32_t count = 0;
            const uint32_t size = QM_MaxMPVolumeZeroSizeSectors(src, 0, &count);
            zero = static_cast<uint64_t>(size) * count;
        } else {
            zero = static_cast<uint64_t>(QM_CountDataDrives(src)) * kZeroPerDrive;
        }
        return zero < src->Capacity ? zero : src->Capacity;
    }
    const uint32_t a = DataStripe(src);
    const uint32_t b = DataStripe(dst);
    // Without a data row there is nothing to align to. The caller turns a size of 0 into a region
    // count of 0 instead of dividing by it.
    if (a == 0 || b == 0) return 0;
    const uint32_t m = CommonMultiple(a, b);
    uint64_t size;
    if (a == b) {
        size = static_cast<uint64_t>(a) * 16;
    } else {
        // A region is about 16 target rows, cut to a common multiple so that it starts and ends on
        // a row boundary in both layouts. For rows of 384 and 512 the multiple is 1536 and the
        // limit 8192, which gives 5 x 1536 = 7680. If not even one multiple fits, one is taken
        // anyway.
        const uint64_t limit = static_cast<uint64_t>(b) * 16;
        size = limit < m ? m : limit / m * m;
    }
    if (size > kLargest) {
        // The upper bound applies when neither side is RAID50, and the alignment is then restored.
        // Equal rows of 2560 ask for 40960, are cut to 32768 and end at 12 x 2560 = 30720.
        if (src->DeviceType != QM_RAID50 && dst->DeviceType != QM_RAID50) size = kLargest;
        size = size < m ? m : size / m * m;
    }
    return size;
}

// Finds the next piece that can be zeroed on several elements at once. The count is the number of
// elements reaching beyond the offset, and the size is the shortest remainder among them, at most
// 20480. The early return leaves the count unwritten, so callers set it to 0 first.
uint32_t QM_MaxMPVolumeZeroSizeSectors(QM_CoreLogicalDevice* a, uint64_t offset, uint32_t* count) {
    if (a == nullptr || a->DeviceType != QM_VOLUME || a->TransformType != QM_TRANSFORM_CREATE_ZERO) return 0;
    uint64_t smallest = 20480;
    uint32_t n = 0;
    for (uint32_t set = 0; set < a->FirstCount; set++) {
        for (uint32_t e = 0; e < a->SecondCount; e++) {
            const QM_CoreLogicalElement* el = a->Element(set, e);
            if (el->UserDataSpace.Size <= offset) continue;
            n += 1;
            const uint64_t left = el->UserDataSpace.Size - offset;
            if (left < smallest) smallest = left;
        }
    }
    if (count != nullptr) *count = n;
    return n == 0 ? 0 : static_cast<uint32_t>(smallest);
}

// ---- the walk -------------------------------------------------------------------------------------------

void QM_TransformUpdateNextRegion(QM_CoreIoc* block) {
    // Chooses the region to work on next. The first call after a restart uses up the RESTART flag
    // and usually takes the logged region again; otherwise the direction and the region kind
    // select one of four walk functions.
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr || !a->pTransformStruct) return;
    QM_TransformStruct* s = a->pTransformStruct;
    s->NextIoSectorCount = s->StripeSectorCount;
    s->IoSectorCount = s->StripeSectorCount;
    if (a->Flags & QM_CORE_TRANSFORM_RESTART) {
        a->Flags = (a->Flags & ~(QM_CORE_TRANSFORM_READY | QM_CORE_TRANSFORM_STARTED | QM_CORE_TRANSFORM_RESTART)) |
                   QM_CORE_TRANSFORM_STARTED;
        s->ProtectRegionSectorCompleted = 0;
        bool goOn = true;
        if (a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA) {
            if (a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA)
                a->TransformFlags |= QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG;
            // If every step of the logged region was done, the task moves on to a fresh region.
            // ProtectRegionStart is set to the region's start because a walk from the end takes
            // that as the top of the next region.
            if (s->CurrentStripe == s->RegionStripeCount || s->CurrentStripe == s->StripeLogInterval) {
                s->ProtectRegionStart = s->RegionSectorStart;
                goOn = false;
            }
        } else if (a->TransformFlags & QM_CORE_TRANSFORM_FIXED_PROTECT_REGION) {
            // A fixed region is repeated from its first sector, so the logged position inside it
            // is not used.
            s->SectorStart = s->RegionSectorStart;
        }
        if (goOn) {
            if (s->RegionSectorCount != 0) {
                // The logged region is worked again from its start.
                s->RegionValid = 1;
                s->TransformFlags = a->TransformFlags;
                return;
            }
            // An empty logged region has nothing to repeat, so the walk goes on from its start.
            s->ProtectRegionStart = s->RegionSectorStart;
        }
    }
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_BEGINNING) {
        if (a->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION)
            QM_TransformUpdateNextDynamicRegionFromBeginning(block);
        else
            QM_TransformUpdateNextRegionFromBeginning(block);
    } else if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) {
        if (a->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION)
            QM_TransformUpdateNextDynamicRegionFromEnd(block);
        else
            QM_TransformUpdateNextRegionFromEnd(block);
    }
    // The walk functions change the log bits on the array, so the record's copy is refreshed after
    // them.
    s->TransformFlags = a->TransformFlags;
}

namespace {

// The end of a walk: nothing left to move, the region fields at `at`.
void CompleteWalk(QM_CoreLogicalDevice* a, QM_TransformStruct* s, uint64_t at) {
    // The flags are assigned rather than combined, which also drops STARTED. QM_TransformCompleted
    // looks for COMPLETED together with a protect size of 0, so the zero counts below belong to
    // the end signal; ShowPlace later copies the same zero to the array.
    a->Flags = QM_CORE_TRANSFORM_COMPLETED;
    a->TransformProtectSize = 0;
    a->TransformPercentDone = QM_MILLI_PERCENT;
    s->RegionSectorStart = at;
    s->ProtectRegionStart = at;
    s->RegionSectorCount = 0;
    s->ProtectRegionSectorCount = 0;
}

// A new task's first region: READY becomes STARTED.
bool StartWalk(QM_CoreLogicalDevice* a) {
    // Returns true for one call per task, since READY is cleared here. The callers use that to set
    // the starting position of the walk.
    if (!(a->Flags & QM_CORE_TRANSFORM_READY)) return false;
    a->Flags = (a->Flags & ~QM_CORE_TRANSFORM_READY) | QM_CORE_TRANSFORM_STARTED;
    a->TransformPercentDone = 0;
    return true;
}

// A region was chosen: it is protected by the loop's drain; the array shows the walk's place.
void RegionChosen(QM_CoreLogicalDevice* a, QM_TransformStruct* s, uint32_t forward) {
    s->ProtectRegionSectorCount = 0;
    s->RegionValid = 1;
    // The figure is taken from ProtectRegionStart, so a caller has to set that field before it
    // calls this.
    a->TransformPercentDone = QM_TransformPercentDone(s, forward);
}

// Steps of a fixed region: the region's target rows, then the step size of the target.
void FixedSteps(QM_TransformStruct* s) {
    s->RegionStripeCount = s->StripeLogInterval =
        s->DstStripeSectorCount != 0 ? s->RegionSectorCount / s->DstStripeSectorCount : 0;
    QM_MaxDynamicTransformIoSize(s, s->TransformLogicalDevice->DeviceType);
}

// Steps of a dynamic region.  A region of one target row per step (no room ahead, or the data
// log, which holds one row) logs after every step.  The steps always cover the whole region:
// a walk from the end must not leave the region's lowest sectors behind.
void DynamicSteps(QM_CoreLogicalDevice* a, QM_TransformStruct* s, bool oneRow) {
    const uint32_t r = s->RegionSectorCount;
    const uint32_t row = s->DstStripeSectorCount;
    if (oneRow || (a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG)) {
        // Just the step and the interval are set here; the number of steps is worked out below for
        // both branches.
        SetStep(s, row);
        s->StripeLogInterval = 1;
    } else {
        s->RegionStripeCount = s->StripeLogInterval = row != 0 ? r / row : 0;
        QM_MaxDynamicTransformIoSize(s, s->TransformLogicalDevice->DeviceType);
    }
    const uint32_t step = s->StripeSectorCount != 0 ? s->StripeSectorCount : 1;
    // Rounding up keeps the short rest of a clipped region: 1000 sectors in steps of 384 need
    // (1000 + 383) / 384 = 3 steps, where plain division would give 2 and leave 232 sectors
    // unmoved. An interval of 0, or one longer than the region, becomes one log point at the
    // region's end.
    s->RegionStripeCount = (r + step - 1) / step;
    if (s->StripeLogInterval == 0 || s->StripeLogInterval > s->RegionStripeCount) s->StripeLogInterval = s->RegionStripeCount;
}

// Size of a dynamic region: as much as the gap allows without meeting unread data.
uint64_t DynamicSize(const QM_TransformStruct* s, uint64_t gap, bool* oneRow) {
    // With a ProtectSize of 7680 and a dynamic size of 512, a gap of 8192 gives the full 7680 and
    // a gap of 1536 gives 1536. A gap of 0 still gives 512, because the walk has to advance, and
    // oneRow then tells the caller to take it row by row.
    const uint64_t dynamic = s->DynamicProtectSize != 0 ? s->DynamicProtectSize : s->DstStripeSectorCount;
    *oneRow = false;
    if (gap >= s->ProtectSize) return s->ProtectSize;
    if (gap >= dynamic) return gap / dynamic * dynamic;
    *oneRow = true;
    return dynamic;
}

// The data log's alternation between two calls of one region: a step logged is then written
// in place, a step written in place lets the next one be logged.
void AlternateLog(QM_CoreLogicalDevice* a) {
    // Without LOG_DATA, or with neither write bit set, the flags stay as they are. The two write
    // bits are exchanged, so at most one of them is set if that was so before.
    uint32_t f = a->TransformFlags;
    if (!(f & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA)) return;
    if (f & QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG)
        f = (f & ~QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG) | QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA;
    else if (f & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA)
        f = (f & ~QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA) | QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG;
    a->TransformFlags = f;
}

// A dynamic region is due for a new task and once every step of the current one is done.
bool NewDynamicRegion(QM_CoreLogicalDevice* a, QM_TransformStruct* s, bool started) {
    if (started) return true;
    // The test for 0 keeps a region on which no step has been done from being taken as finished.
    // While steps remain, false is returned: the caller keeps its region, and just the data log's
    // state changes.
    if (s->CurrentStripe != 0 && s->CurrentStripe >= s->RegionStripeCount) {
        s->CurrentStripe = 0;
        return true;
    }
    AlternateLog(a);
    return false;
}

// The array's own fields are what is seen from outside the record, so the walk functions call this
// after their last change to the protected range.
void ShowPlace(QM_CoreLogicalDevice* a, const QM_TransformStruct* s) {
    a->TransformProtectStart = s->ProtectRegionStart;
    a->TransformProtectSize = s->ProtectRegionSectorCount;
}

}  // namespace

// Takes the next fixed region below ProtectRegionStart, which serves as the top of what is left.
// This function does not lower that field after choosing, so it has to be brought down to
// RegionSectorStart before the next call, or the same region would be chosen again.
void QM_TransformUpdateNextRegionFromEnd(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr || !a->pTransformStruct) return;
    QM_TransformStruct* s = a->pTransformStruct;
    if (StartWalk(a)) {
        s->ProtectRegionStart = uint64_t(s->ProtectSize) * s->RegionCount;
        s->ProtectRegionSectorCount = 0;
    }
    if (s->ProtectRegionStart == 0) {
        CompleteWalk(a, s, 0);
        s->SectorStart = 0;
        ShowPlace(a, s);
        return;
    }
    // The next region ends where the last one began.
    uint64_t start = 0, count = s->ProtectRegionStart;
    // Near the bottom less than a full region may be left; the region then starts at 0 and takes
    // the rest.
    if (s->ProtectRegionStart >= s->ProtectSize) {
        start = s->ProtectRegionStart - s->ProtectSize;
        count = s->ProtectSize;
    }
    // The start value was rounded up to whole regions, so the topmost region may reach past the
    // target. With a capacity of 100000, the region from 98304 is cut from 32768 to 1696 sectors.
    if (start + count > s->DstCapacity) count = s->DstCapacity > start ? s->DstCapacity - start : 0;
    s->RegionSectorStart = start;
    s->SectorStart = start;
    s->RegionSectorCount = static_cast<uint32_t>(count);
    FixedSteps(s);
    RegionChosen(a, s, 0);
    ShowPlace(a, s);
}

// Walks up while the old layout is overwritten in place, so the region size depends on how far the
// writes lag behind the reads. While steps of the current region remain, the call returns early
// with the region unchanged. SectorStart is where the next region begins.
void QM_TransformUpdateNextDynamicRegionFromBeginning(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr || !a->pTransformStruct) return;
    QM_TransformStruct* s = a->pTransformStruct;
    const bool started = StartWalk(a);
    if (started) {
        s->ProtectRegionStart = 0;
        s->ProtectRegionSectorCount = 0;
        s->SectorStart = 0;
        s->CurrentStripe = 0;
    }
    if (!NewDynamicRegion(a, s, started)) return;
    if (s->SectorStart >= s->DstCapacity) {
        CompleteWalk(a, s, s->DstCapacity);
        ShowPlace(a, s);
        return;
    }
    // The new layout's writes trail the old layout's reads by the gap.
    const uint64_t src = s->SectorStart / s->SrcStripeSectorCount;
    const uint64_t dst = s->SectorStart / s->DstStripeSectorCount;
    const uint64_t gap = src > dst ? (src - dst) * s->DstStripeSectorCount : 0;
    bool oneRow = false;
    uint64_t count = DynamicSize(s, gap, &oneRow);
    const uint64_t start = s->SectorStart;
    // A region moved through the data log is one row: its one step is its log point.
    if ((a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA) && start < s->CommonStripeSectorCount &&
        count > s->DstStripeSectorCount) {
        count = s->DstStripeSectorCount;
        oneRow = true;
    }
    // The subtraction cannot wrap, since a start at or beyond the capacity has already ended the
    // walk above.
    if (start + count > s->DstCapacity) count = s->DstCapacity - start;
    s->RegionSectorStart = start;
    s->ProtectRegionStart = start;
    s->RegionSectorCount = static_cast<uint32_t>(count);
    if (a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA) {
        uint32_t f = a->TransformFlags & ~(QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG | QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA |
                                           QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG);
        // Past the rows both layouts share in place nothing needs the log any more.
        if (start >= s->CommonStripeSectorCount)
            f &= ~QM_CORE_TRANSFORM_ELEMENT_LOG_DATA;
        else
            f |= QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG;
        // The flags are stored before DynamicSteps runs, because it reads WRITE_LOG from the array
        // to decide on single-row steps.
        a->TransformFlags = f;
    }
    DynamicSteps(a, s, oneRow);
    RegionChosen(a, s, 1);
    ShowPlace(a, s);
}

// Walks down, for a target whose writes stay above the unread rows of the old layout. As in the
// fixed walk, ProtectRegionStart is the top of the remaining data and is not lowered here. Regions
// turn to the data log near the bottom, where the upward walk stops using it.
void QM_TransformUpdateNextDynamicRegionFromEnd(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr || !a->pTransformStruct) return;
    QM_TransformStruct* s = a->pTransformStruct;
    const bool started = StartWalk(a);
    if (started) {
        s->ProtectRegionStart = uint64_t(s->ProtectSize) * s->RegionCount;
        s->ProtectRegionSectorCount = 0;
        s->CurrentStripe = 0;
    }
    if (!NewDynamicRegion(a, s, started)) return;
    if (s->ProtectRegionStart == 0) {
        CompleteWalk(a, s, 0);
        s->SectorStart = 0;
        ShowPlace(a, s);
        return;
    }
    // Walking down, the new layout's writes stay above the old layout's unread rows by the gap.
    const uint64_t top = s->ProtectRegionStart;
    uint64_t src = top / s->SrcStripeSectorCount, dst = top / s->DstStripeSectorCount;
    // The first top may lie beyond the capacity, because it was rounded up to whole regions.
    // Without the clamps the gap would count rows that do not exist.
    if (src > s->SrcLastStripe) src = s->SrcLastStripe;
    if (dst > s->DstLastStripe) dst = s->DstLastStripe;
    const uint64_t gap = dst > src ? (dst - src) * s->DstStripeSectorCount : 0;
    bool oneRow = false;
    uint64_t count = DynamicSize(s, gap, &oneRow);
    // This keeps the subtractions from the top below from wrapping when the last region is larger
    // than what remains.
    if (count > top) count = top;
    const bool logged = (a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA) && top - count < s->CommonStripeSectorCount;
    // A region moved through the data log is one row: its one step is its log point.
    if (logged && count > s->DstStripeSectorCount) {
        count = s->DstStripeSectorCount;
        oneRow = true;
    }
    const uint64_t start = top - count;
    if (start + count > s->DstCapacity) count = s->DstCapacity > start ? s->DstCapacity - start : 0;
    s->RegionSectorStart = start;
    s->RegionSectorCount = static_cast<uint32_t>(count);
    if (logged)
        a->TransformFlags = (a->TransformFlags & ~(QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA |
                                                   QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG)) |
                            QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG;
    DynamicSteps(a, s, oneRow);
    // Steps in this walk go from the region's upper end downwards, so the position is the start of
    // the highest step. A region of 1536 at 3072 with steps of 384 begins at 4224. DynamicSteps
    // has to run first, since it sets the step.
    s->SectorStart = count > s->StripeSectorCount ? start + count - s->StripeSectorCount : start;
    RegionChosen(a, s, 0);
    ShowPlace(a, s);
}

// Brings the record to a place from which a stopped task can go on. A finished region is exchanged
// for the next one, and a partly moved dynamic region is shortened to its unmoved part. The result
// is 1 when the walk turns out to be complete and 0 otherwise.
uint32_t QM_TransformUpdateStopRegion(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr || !a->pTransformStruct) return 0;
    QM_TransformStruct* s = a->pTransformStruct;
    const bool fromEnd = (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) != 0;
    const uint64_t end = s->RegionSectorStart + uint64_t{s->RegionSectorCount};
    // A walk up with fixed regions goes on where its last step ended, whether or not a stop
    // cut its region short.
    bool done = true;
    if (a->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION)
        done = s->CurrentStripe != 0 && s->CurrentStripe >= s->RegionStripeCount;
    else if (fromEnd)
        done = s->SectorStart >= end;
    if (done) {
        // Choosing the next region also resets the protected range. The former values are put
        // back, so that the range in force and the one shown stay as they were before the stop.
        // When the walk is complete, the values of CompleteWalk stand instead.
        const uint64_t heldStart = s->ProtectRegionStart, shownStart = a->TransformProtectStart;
        const uint32_t heldCount = s->ProtectRegionSectorCount, shownSize = a->TransformProtectSize;
        QM_TransformUpdateNextRegion(block);
        if (QM_TransformCompleted(block) == 1) return 1;
        s->ProtectRegionStart = heldStart;
        s->ProtectRegionSectorCount = heldCount;
        a->TransformProtectStart = shownStart;
        a->TransformProtectSize = shownSize;
        return 0;
    }
    if (s->CurrentStripe != 0) {
        // Steps of a dynamic region are done: their rows of the old layout may already be
        // overwritten, so the region becomes what is left of it.
        if (fromEnd) {
            // Walking down, the finished steps lie at the top, so the start stays and the count
            // shrinks. With three steps of 384 done in a region of 1536, the lowest 384 sectors
            // remain.
            s->RegionSectorCount -= s->CurrentStripe * s->StripeSectorCount;
        } else {
            // Walking up, the finished steps lie at the bottom, so the region now begins at the
            // current position and keeps its end.
            s->RegionSectorStart = s->SectorStart;
            s->RegionSectorCount = static_cast<uint32_t>(end - s->SectorStart);
        }
        // The step count shrinks with the region, and the log interval is held within it, so that
        // the remaining steps still reach a log point.
        s->RegionStripeCount -= s->CurrentStripe;
        s->CurrentStripe = 0;
        if (s->StripeLogInterval > s->RegionStripeCount) s->StripeLogInterval = s->RegionStripeCount;
    }
    // A step the data log holds but not yet its place: the old layout still holds it and takes
    // the host's writes while the task stands, so the step is moved from there again.  (Read
    // back from the log after a restart, its place may be half written: it stays so.)
    const uint32_t f = a->TransformFlags;
    if ((f & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA) && !(f & QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG))
        a->TransformFlags = (f & ~QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA) | QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG;
    s->TransformFlags = a->TransformFlags;
    return 0;
}

// Shows an empty protected range at the walk's border. For a walk down that border is the upper
// end of the region, since everything above it has been moved.
void QM_TransformShowStopPlace(QM_CoreLogicalDevice* a) {
    const QM_TransformStruct* s = a != nullptr ? a->pTransformStruct.get() : nullptr;
    if (s == nullptr) return;
    a->TransformProtectStart = s->RegionSectorStart;
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) a->TransformProtectStart += s->RegionSectorCount;
    a->TransformProtectSize = 0;
}

// The smallest dynamic unit is one target row. A RAID50 source with a different row size needs a
// common multiple, so that the unit ends on a row boundary of both layouts.
uint32_t QM_TransformDynamicProtectSize(QM_CoreLogicalDevice* src, QM_CoreLogicalDevice* dst) {
    const uint32_t a = DataStripe(src), b = DataStripe(dst);
    if (src->DeviceType == QM_RAID50 && a != 0 && a != b) return CommonMultiple(a, b);
    return b;
}

// Takes the next fixed region at SectorStart. It relies on QM_TransformUpdateNextRegion having
// found the array and its record, and does not test for them again.
void QM_TransformUpdateNextRegionFromBeginning(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    QM_TransformStruct* s = a->pTransformStruct;
    const bool copy = a->TransformType == QM_TRANSFORM_COPY_SEGMENTS;
    if (StartWalk(a)) {
        s->ProtectRegionStart = copy ? s->CopySectorStart : 0;
        s->SectorStart = s->ProtectRegionStart;
        s->ProtectRegionSectorCount = 0;
    }
    // A copy normally ends with its copied range. With DstRedundant set to 1 it goes on to the end
    // of the target.
    const bool end = s->SectorStart >= s->DstCapacity ||
                     (copy && s->DstRedundant == 0 && s->SectorStart >= s->CopySectorStart + s->CopySizeInSectors);
    if (end) {
        CompleteWalk(a, s, s->DstCapacity);
    } else {
        uint64_t start = s->SectorStart;
        // The region of a copy is aligned down to whole regions, while SectorStart keeps the exact
        // place. A copy starting at 70000 with regions of 32768 protects from 65536.
        if (copy && s->ProtectSize != 0) start = start / s->ProtectSize * s->ProtectSize;
        s->RegionSectorStart = start;
        s->ProtectRegionStart = start;
        uint64_t count = s->ProtectSize;
        if (a->TransformType == QM_TRANSFORM_CREATE_ZERO && a->DeviceType == QM_VOLUME) {
            uint32_t n = 0;
            // For a zeroed volume the region is one piece on each element that still reaches
            // beyond the offset, so its size changes along the walk.
            count = static_cast<uint64_t>(QM_MaxMPVolumeZeroSizeSectors(a, s->ZeroVolumeOffset, &n)) * n;
        }
        if (start + count > s->DstCapacity) count = s->DstCapacity - start;
        s->RegionSectorCount = static_cast<uint32_t>(count);
        s->RegionStripeCount = s->StripeLogInterval =
            s->DstStripeSectorCount != 0 ? s->RegionSectorCount / s->DstStripeSectorCount : 0;
        // Check, create and zero tasks keep the step they already have; for the others the step is
        // fitted to the region.
        if (!IsCheckOrCreate(a->TransformType) && a->TransformType != QM_TRANSFORM_CREATE_ZERO)
            QM_MaxDynamicTransformIoSize(s, s->TransformLogicalDevice->DeviceType);
        RegionChosen(a, s, 1);
    }
    ShowPlace(a, s);
    if (copy) {
        // Both ends of a copy show the same progress, though the walk runs on the source.
        if (QM_CoreLogicalDevice* d = QM_SlotArray(s->CopyDstHandle)) d->TransformPercentDone = a->TransformPercentDone;
    }
}

// Weak: the replay tests stand in for it.
__attribute__((weak)) uint32_t QM_TransformCompleted(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr) return 0;
    // Both conditions are needed: COMPLETED comes from CompleteWalk, and the protect size of 0
    // shows that no region is left open.
    if ((a->Flags & QM_CORE_TRANSFORM_COMPLETED) && a->TransformProtectSize == 0) return 1;
    const QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    const QM_TransformStruct* s = a->pTransformStruct;
    // Past the source's end a stripe or volume holds no old data; only a walk upward is done there.
    if (a->TransformType == QM_TRANSFORM_NORMAL && t != nullptr && s != nullptr &&
        (a->TransformFlags & QM_CORE_TRANSFORM_FROM_BEGINNING) && (t->IsSimpleStripe() || t->DeviceType == QM_VOLUME) &&
        s->ProtectRegionStart >= a->Capacity)
        return 1;
    return 0;
}

// ---- progress -------------------------------------------------------------------------------------------

uint32_t QM_TransformPercentDone(QM_TransformStruct* s, uint32_t forward) {
    // The result is in thousandths of a percent. Large targets divide the position by a unit of
    // the capacity; smaller ones go by whole percents, so 1250 of 5000 sectors gives 1250 / 50 =
    // 25 and a result of 25000. Below 100 sectors even that divisor would be 0, and the task
    // counts as done. Walking down, the share still below the position is subtracted from the full
    // figure.
    const uint64_t capacity = s->DstCapacity;
    const uint64_t unit = capacity / QM_MILLI_PERCENT;
    const uint64_t p = s->ProtectRegionStart;
    if (forward != 0) {
        if (unit != 0) return p / unit > QM_MILLI_PERCENT ? QM_MILLI_PERCENT : static_cast<uint32_t>(p / unit);
        if (capacity < 100) return QM_MILLI_PERCENT;
        const uint64_t q = p / (capacity / 100);
        return q > 100 ? QM_MILLI_PERCENT : static_cast<uint32_t>(q * 1000);
    }
    if (unit != 0) {
        const uint64_t d = p / unit;
        if (d > QM_MILLI_PERCENT) return 0;
        return d != 0 ? static_cast<uint32_t>(QM_MILLI_PERCENT - d) : QM_MILLI_PERCENT;
    }
    if (capacity < 100) return QM_MILLI_PERCENT;
    const uint64_t d = p / (capacity / 100);
    if (d > 100) return 0;
    return d != 0 ? static_cast<uint32_t>(QM_MILLI_PERCENT - 1000 * d) : QM_MILLI_PERCENT;
}

// Zeroing counts rounds and, within a round, pieces of 256 sectors per drive. With 5 rounds of
// 2048 sectors, offset 3 and 4 drives, (5 x 8 + 3) x 4 x 256 = 44032 sectors are done. Results
// beyond the end are held at the full figure.
uint32_t QM_ZeroPercentDone(QM_TransformStruct* s) {
    // 64-bit: arrays above 2^32 sectors would wrap a 32-bit product.
    const uint64_t done = (static_cast<uint64_t>(s->ZeroRegionsDone) * (s->ZeroRegionSectorCount / 256) + s->ZeroRegionOffset) *
                          s->DataDriveCount * 256;
    const uint64_t capacity = s->DstCapacity;
    const uint64_t unit = capacity / QM_MILLI_PERCENT;
    if (unit != 0) return done / unit > QM_MILLI_PERCENT ? QM_MILLI_PERCENT : static_cast<uint32_t>(done / unit);
    if (capacity <= 99) return QM_MILLI_PERCENT;
    const uint64_t q = done / (capacity / 100);
    return static_cast<uint32_t>((q > 100 ? 100 : q) * 1000);
}

// ---- drains ---------------------------------------------------------------------------------------------

namespace {

// Steps 1 to 3 of a region drain: the drain pair in, the requests inside counted.
uint32_t BeginRegionDrain(QM_CoreIoc* block, QM_CoreLogicalDevice* a) {
    // The count is taken before the drain pair goes into the slot's row, so it covers requests
    // started under the earlier drivers. An empty range counts as 0 without a search, which also
    // keeps a missing record from being read.
    const uint32_t slot = a->ID.DeviceHandle.Internal & 0xFF;
    const QM_TransformStruct* s = a->pTransformStruct;
    uint64_t count = s != nullptr ? s->ProtectRegionSectorCount : 0;
    if (count == QM_PROTECT_REGION_ALL) count = a->TransformLogicalDevice ? a->TransformLogicalDevice->Capacity : a->Capacity;
    const uint32_t n =
        count == 0 ? 0 : QM_GetExternalTrackQueueActive(a->ID.DeviceHandle, s->ProtectRegionStart, count);
    QM_CoreLogicalDeviceDriverArray[slot] = {QM_DrainRegionDriver, QM_DrainRegionExitDriver};
    a->pDrainIoc = block;
    a->RegionStartedIo = n;
    block->TimeStamp = static_cast<int32_t>(QM_Ticks);
    return n;
}

void EndRegionDrain(QM_CoreIoc* block, QM_CoreLogicalDevice* a, uint32_t n) {
    if (n != 0) return;  // the exit driver of the last request inside resumes the block
    // With nothing inside, no request would finish later and resume the block, so the drain is
    // completed here. The link to the block is cleared before the block is scheduled.
    a->Flags |= QM_CORE_LOGICAL_DRAIN_REGION_COMPLETED;
    a->pDrainIoc = nullptr;
    QM_ScheduleCallback(block);
}

// Hands the held requests of the array, in arrival order, to its row's start driver.
void ReleaseHeld(QM_CoreLogicalDevice* a) {
    // The list is detached before the first request is passed on. The start driver may hold a
    // request again, and it then joins a new, empty queue instead of the one being walked.
    const uint32_t slot = a->ID.DeviceHandle.Internal & 0xFF;
    QM_Ioc* next = a->pDrainQueueHead.get();
    a->pDrainQueueHead = nullptr;
    a->pDrainQueueTail = nullptr;
    a->DrainQueueCount = 0;
    while (next != nullptr) {
        QM_Ioc* r = next;
        // The link is read and cleared before the request is started, since the driver may use it
        // to queue the request again.
        next = r->pBlockedDownLink.get();
        r->pBlockedDownLink = nullptr;
        QM_CoreLogicalDeviceDriverArray[slot].pStartIo(r);
    }
}

}  // namespace

// Closes the next region to new requests and waits for those inside it. Requests held for the
// previous region stay held. With no array in the slot the block is still scheduled, or its
// sequence would stop here.
void QM_DrainLogicalNextRegion(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr) {
        QM_ScheduleCallback(block);
        return;
    }
    EndRegionDrain(block, a, BeginRegionDrain(block, a));
}

// As the plain drain, but the requests held for the previous region are released as well. The
// order is essential: the drain drivers are in the row first, so the released requests are judged
// against the new region. The count was taken before the release, so it leaves them out.
void QM_DrainFlushLogicalNextDeviceRegion(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr) {
        QM_ScheduleCallback(block);
        return;
    }
    const uint32_t n = BeginRegionDrain(block, a);
    ReleaseHeld(a);
    EndRegionDrain(block, a, n);
}

// Releases the held requests and schedules no callback, unlike the two drains above, so the caller
// goes on by itself.
void QM_FlushLogicalCurrentRegion(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a != nullptr) ReleaseHeld(a);
}

// ---- logs of the loop -----------------------------------------------------------------------------------

void QM_TransformMemLogNextRegion(QM_CoreIoc* block) {
    QM_SetTaskLog(block);
    QM_ScheduleCallback(block);
}

// The block is handed to the log routine and is not scheduled here, in contrast to the memory log
// above.
void QM_TransformDiskLogNextRegion(QM_CoreIoc* block) {
    if (block->CoreFlags & QM_CORE_IOC_CLEAR_TASK_LOG)
        QM_ClearLogicalDeviceTransformLog(block);
    else
        QM_WriteLogicalDeviceTransformLog(block);
}

// ---- completion -----------------------------------------------------------------------------------------

namespace {

// The array's state from its elements: normal, critical or offline.
void Restate(QM_CoreLogicalDevice* d) {
    // The element states are refreshed first, because the two tests draw on them. The dead test
    // comes last, so an array that is both critical and dead ends up offline.
    d->UpdateElementState();
    d->State = QM_LOGICAL_STATE_NORMAL;
    if (d->IsArrayCritical()) d->State = QM_LOGICAL_STATE_CRITICAL;
    if (d->IsArrayDead()) d->State = QM_LOGICAL_STATE_OFFLINE;
}

// Passes a release list to the slot's start driver, in order.
void PassReleaseList(QM_CoreLogicalDevice* d, uint32_t slot) {
    // This has to come after the slot's final drivers are installed, since the requests go
    // straight to the row's start driver. As in ReleaseHeld, the list is detached and each link
    // read before its request is started.
    QM_Ioc* next = d->pDrainReleaseHead.get();
    d->pDrainReleaseHead = nullptr;
    d->DrainReleaseCount = 0;
    while (next != nullptr) {
        QM_Ioc* r = next;
        next = r->pBlockedDownLink.get();
        r->pBlockedDownLink = nullptr;
        QM_CoreLogicalDeviceDriverArray[slot].pStartIo(r);
    }
}

// Turns a drain queue into a release list. The new head is taken before the old one is cleared, so
// the same record may be given for both, as the remove and copy paths do.
void TakeDrainQueue(QM_CoreLogicalDevice* to, QM_CoreLogicalDevice* from) {
    to->pDrainReleaseHead = from->pDrainQueueHead;
    to->DrainReleaseCount = from->DrainQueueCount;
    from->pDrainQueueHead = nullptr;
    from->pDrainQueueTail = nullptr;
    from->DrainQueueCount = 0;
}

// The record taking a slot takes what belongs to the slot's record rather than to its layout:
// the flush locks waiting on it, its whole-array flush, its copy and conflict links, and the
// copy links other arrays hold to it.
void TakeSlotLinks(QM_CoreLogicalDevice* to, QM_CoreLogicalDevice* from) {
    to->pFlushLockHead = from->pFlushLockHead;
    to->pFlushLockTail = from->pFlushLockTail;
    to->pWholeFlushHolder = from->pWholeFlushHolder;
    to->CopyLogicalDevice = from->CopyLogicalDevice;
    to->ConflictLogicalDevice = from->ConflictLogicalDevice;
    from->pFlushLockHead = nullptr;
    from->pFlushLockTail = nullptr;
    from->pWholeFlushHolder = nullptr;
    from->CopyLogicalDevice = nullptr;
    from->ConflictLogicalDevice = nullptr;
    // Copy links held by other arrays still name the record that is about to be freed, so they are
    // turned to the new one.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* other = QM_CoreLogicalDeviceArray[i];
        if (other != nullptr && other->CopyLogicalDevice.get() == from) other->CopyLogicalDevice = to;
    }
}

// Returns a record to the state of an array without a task. The pointer to the working record is
// dropped, not freed: the record is freed through QM_FreeLogicalTransformStruct on the owning
// array. The start driver is a null driver afterwards, so callers have to set up the drivers again
// before requests are passed on.
void ClearOwnTask(QM_CoreLogicalDevice* d) {
    d->TransformProtectSize = 0;
    d->TransformFlags = 0;
    d->pOwnLogicalToPhysical = nullptr;
    d->pStartDriver = QM_NullDriver;
    d->TransformLogicalDevice = nullptr;
    d->TransformProtectStart = 0;
    d->pTransformStruct = nullptr;
    d->TransformType = 0;
    d->Flags = 0;
    d->TransformPercentDone = 0;
}

}  // namespace

// Ends a task by putting the companion into the array's slot. The companion first gets a clean
// task state, then the queues, links, shutdown block and spares of the old record. Next the slot
// is switched and the old record freed, and last the drivers are set and the held requests
// released. This order keeps requests from reaching a record that is half built.
void QM_TransformUpdateDriver(uint32_t index, uint32_t status) {
    const uint32_t slot = index & 0xFF;
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    if (a == nullptr || !a->TransformLogicalDevice) return;
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    const uint32_t type = a->TransformType;
    QM_ClearTaskLog(slot, 1);
    if (type == QM_TRANSFORM_CREATE_REDUNDANCY || type == QM_TRANSFORM_CREATE_ZERO) {
        // The companion takes the array's record whole (its own lists and geometry agree); the
        // array's queues stay the array's until they are moved below.
        *t = *a;
        t->pDrainQueueHead = nullptr;
        t->pDrainQueueTail = nullptr;
        t->DrainQueueCount = 0;
        t->pDrainReleaseHead = nullptr;
        t->DrainReleaseCount = 0;
        t->pDrainIoc = nullptr;
    }
    if (status == QM_STS_SUCCESS) {
        t->TransformState = QM_TRANSFORM_COMPLETED;
        if (type == QM_TRANSFORM_CREATE_ZERO) t->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
    }
    if (type == QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY || !(t->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING))
        t->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    if (type == QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY) t->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING;
    // Zeroing and the bitmap check do not clear this mark, nor does a task that ended with an
    // error.
    if (status == QM_STS_SUCCESS && (type == QM_TRANSFORM_NORMAL || type == QM_TRANSFORM_CREATE_REDUNDANCY ||
                                     type == QM_TRANSFORM_CHECK_REDUNDANCY || type == QM_TRANSFORM_RESTORE_SEGMENTS))
        t->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY;
    // When the array's record was copied whole, the companion also holds the array's task links,
    // including one to itself. They are dropped here; the working record is freed through the
    // array further down.
    ClearOwnTask(t);
    QM_ConfigUpdateMapDriver(t);
    t->pOwnLogicalToPhysical = t->pLogicalToPhysical;
    t->pStartDriver = QM_StartGenericIo;
    t->pDrainQueueTail = nullptr;
    t->State = QM_LOGICAL_STATE_NORMAL;
    TakeDrainQueue(t, a);
    TakeSlotLinks(t, a);
    t->LastRepairCount = a->LastRepairCount;
    t->LastOperation = type;
    if (type == QM_TRANSFORM_RESTORE_SEGMENTS && a->DeviceType == QM_RAID10N) t->PreferReadElement = a->PreferReadElement;
    t->pTaskShutdownIoc = a->pTaskShutdownIoc;
    a->pTaskShutdownIoc = nullptr;
    // ClearOwnTask has already zeroed the flags, so the remove request has to be put back after
    // it, and just when a shutdown block is waiting.
    if ((a->Flags & QM_CORE_TRANSFORM_REMOVE) && t->pTaskShutdownIoc) t->Flags = QM_CORE_TRANSFORM_REMOVE;
    // Dedicated spares: the array's that are not members of the new record and still online.
    t->SpareCount = 0;
    if (!t->IsSimpleStripe() && t->DeviceType != QM_VOLUME) {
        for (uint32_t i = 0; i < a->SpareCount && t->SpareCount < t->SpareListSize; i++) {
            // Spares are taken in order until the new list is full. Simple stripes and volumes get
            // none.
            const QM_CoreDeviceIdentifier& sp = a->pSpareIdList[i];
            if (QM_DeviceAlreadyInRaidSet(t, sp) || !QM_PhysicalDeviceOnLine(sp)) continue;
            t->pSpareIdList[t->SpareCount++] = sp;
        }
    }
    Restate(t);
    QM_FreeLogicalTransformStruct(a, 1);
    // Both records may share one bitmap. It is freed only if the companion does not use it, and
    // the old record's pointer is cleared before that record is freed.
    if (a->pBitMap && a->pBitMap != t->pBitMap) QM_FreeLogicalBitmap(a, 0);
    a->pBitMap = nullptr;
    a->TransformLogicalDevice = nullptr;
    // The slot is switched before the old record is freed, so it does not point at freed memory in
    // between.
    QM_CoreLogicalDeviceArray[slot] = t;
    QM_FreeLogicalDevice(a, 1);
    t->ID.DeviceHandle.Internal = static_cast<uint16_t>(slot);
    QM_ConfigUpdateDriver(slot);
    PassReleaseList(t, slot);
}

// The parity bit is removed from the handle before it is used as an index, and the block's return
// status decides whether the task counts as completed.
void QM_TransformUpdateDriver(QM_CoreIoc* block) {
    QM_TransformUpdateDriver(block->LogicalDevHandle.Internal & ~QM_HANDLE_RAID5_PARITY, block->ReturnStatus);
    QM_ScheduleCallback(block);
}

// The reverse of the update above: the array keeps its slot and its old layout, and the companion
// is freed. The block is scheduled even when the slot is empty, so that its sequence goes on.
void QM_RemoveTransformUpdateDriver(QM_CoreIoc* block) {
    const uint32_t slot = SlotOf(block);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    if (a != nullptr) {
        // The working record is freed while the array still points to it; ClearOwnTask below would
        // lose the pointer.
        QM_FreeLogicalTransformStruct(a, 1);
        QM_ClearTaskLog(slot, 1);
        QM_TaskLogClearUnflushEntry(slot);
        if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) {
            // A bitmap shared with the array must outlive the companion, so it is freed just when
            // it belongs to the companion alone.
            if (t->pBitMap && t->pBitMap != a->pBitMap) QM_FreeLogicalBitmap(t, 0);
            t->pBitMap = nullptr;
            a->TransformLogicalDevice = nullptr;
            QM_FreeLogicalDevice(t, 1);
        }
        // A removed task ends REMOVED: it did not complete.
        a->TransformState = QM_TRANSFORM_REMOVED;
        ClearOwnTask(a);
        TakeDrainQueue(a, a);
        Restate(a);
        QM_ConfigUpdateMapDriver(a);
        QM_ConfigUpdateDriver(slot);
        PassReleaseList(a, slot);
    }
    QM_ScheduleCallback(block);
}

namespace {

// A copy end loses its task and its copy link; its drain queue becomes its release list.
void EndCopyLink(QM_CoreLogicalDevice* d, uint32_t slot) {
    // Clears one end's log entries, task and copy fields. The drivers of the slot and the release
    // list are left to the caller, which handles them once both ends are done.
    QM_ClearTaskLog(slot, 1);
    QM_TaskLogClearUnflushEntry(slot);
    d->TransformState = QM_TRANSFORM_COMPLETED;
    ClearOwnTask(d);
    d->pBaseStartDriver = QM_NullDriver;
    d->CopyPartnerHandle = 0;
    d->CopySectorStart = 0;
    d->CopySizeInSectors = 0;
    d->CopyFromID = 0;
    d->CopyToID = 0;
    d->CopyFlags = 0;
    d->CopyLogicalDevice = nullptr;
    TakeDrainQueue(d, d);
    Restate(d);
    QM_ConfigUpdateMapDriver(d);
}

}  // namespace

// Ends a copy given the handle of either end, since both slots are looked up from the array. An
// end whose slot is empty is skipped, and the other is still cleaned up.
void QM_CopyTaskUpdateDriver(uint32_t handle) {
    QM_CoreLogicalDevice* a = QM_SlotArray(handle & 0xFF);
    if (a == nullptr) return;
    const uint32_t srcSlot = QM_FindCopySrcIndex(a);
    const uint32_t dstSlot = QM_FindCopyDstIndex(a);
    QM_CoreLogicalDevice* src = QM_SlotArray(srcSlot);
    QM_CoreLogicalDevice* dst = QM_SlotArray(dstSlot);
    if (src != nullptr) {
        if (QM_CoreLogicalDevice* t = src->TransformLogicalDevice) {
            // The companion is a stand-in of the destination: it goes with the link.
            if (t->pBitMap && t->pBitMap != src->pBitMap && (dst == nullptr || t->pBitMap != dst->pBitMap))
                QM_FreeLogicalBitmap(t, 0);
            t->pBitMap = nullptr;
            // The companion shares the source's working record. Its pointer is dropped, so that
            // the record is freed once, through the source.
            if (t->pTransformStruct && t->pTransformStruct == src->pTransformStruct) t->pTransformStruct = nullptr;
            src->TransformLogicalDevice = nullptr;
            QM_FreeLogicalDevice(t, 1);
        }
        QM_FreeLogicalTransformStruct(src, 1);
        EndCopyLink(src, srcSlot);
    }
    if (dst != nullptr && dst != src) {
        // The shared working record has been freed through the source by now, so the destination
        // just forgets it.
        dst->pTransformStruct = nullptr;
        EndCopyLink(dst, dstSlot);
        dst->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY;
    }
    // Drivers are set and requests released in a second pass, after both ends have lost their copy
    // fields. A released request on one end therefore does not find the other still linked.
    const uint32_t slots[2] = {srcSlot, dstSlot};
    for (const uint32_t slot : slots) {
        QM_CoreLogicalDevice* d = QM_SlotArray(slot);
        if (d == nullptr || (slot == dstSlot && d == src)) continue;
        QM_ConfigUpdateDriver(slot);
        PassReleaseList(d, slot);
    }
}

// The update itself runs to its end within this call, so the block can be scheduled straight
// afterwards.
void QM_CopyUpdateDriver(QM_CoreIoc* block) {
    QM_CopyTaskUpdateDriver(SlotOf(block));
    QM_ScheduleCallback(block);
}
