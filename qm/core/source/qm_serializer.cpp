// Serializer, request accounting and the periodic engine timers.
#include "qm_serializer.h"

#include "qm_cache.h"
#include "qm_ondisk.h"
#include "qm_coremodel.h"
#include "qm_forceerror.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_trace.h"

// Doubles as a queue and a lock: the head is the request now allowed to run, and the rest wait
// behind it in order of arrival, linked through pSerializerDownLink. Head and tail are both null
// when nothing runs.
QM_Ioc* QM_SerializerListHead;
QM_Ioc* QM_SerializerListTail;
// Oldest block first. Sizes leave QM_AccountedSizeOutstanding strictly from the head: a block
// removed from the middle hands its size to its predecessor.
QM_CoreIoc* QM_AccountedSizeHead;
QM_CoreIoc* QM_AccountedSizeTail;

uint32_t QM_Ticks;
uint32_t QM_ReadIoActive;
uint32_t QM_WriteIoActive;
uint32_t QM_WritesWereActive;
uint32_t QM_ReadRate;
uint32_t QM_DoReadBypass;
uint32_t QM_DoWriteBypass;
uint32_t QM_ForceReadCache;
uint32_t QM_ForceWriteCache;
// Good until the first poll says otherwise.
uint32_t QM_BatteryIsOk = 1;
uint32_t QM_PrintTrackQueue;
QM_CoreIoc* pDataRateIoc;
QM_CoreIoc* pThrottleIoc;
QM_CoreIoc* pTouchedMapIoc;

uint32_t QM_TouchedMapDelay = 500;
// Reload value for QM_TouchedMapDelayLoop, which starts at zero, so the first round after start-up
// waits one delay and not the full count.
uint32_t QM_StartTouchedMapDelayLoop = 1200;
uint32_t QM_TouchedMapDelayLoop;
uint32_t QM_NoMapClear;

QM_Stat QM_Stats;

// ---- serializer -------------------------------------------------------------------------------

uint32_t QM_InsertSerializerList(QM_Ioc* request) {
    // Returns 1 when the request may run at once and 0 when it must wait until
    // QM_StartNextSerialized schedules it.
    if (QM_SerializerListHead == nullptr) {
        request->pSerializerDownLink = nullptr;
        QM_SerializerListHead = QM_SerializerListTail = request;
        return 1;
    }
    // A waiter scheduled by QM_StartNextSerialized is already the head, so inserting again just
    // tells it to go on. Without this test its link would be cleared, losing the waiters, and it
    // could end up linked to itself.
    if (QM_SerializerListHead == request) return 1;
    request->pSerializerDownLink = nullptr;
    QM_SerializerListTail->pSerializerDownLink = request;
    QM_SerializerListTail = request;
    return 0;
}

// Called when the head is finished. The successor becomes the head before it is scheduled, so a
// request inserted in between still queues behind it.
void QM_StartNextSerialized() {
    QM_Ioc* head = QM_SerializerListHead;
    if (head == nullptr) return;
    QM_Ioc* next = head->pSerializerDownLink;
    head->pSerializerDownLink = nullptr;
    QM_SerializerListHead = next;
    if (next == nullptr) {
        QM_SerializerListTail = nullptr;
        return;
    }
    QM_ScheduleCallback(next);
}

// ---- accounted-size list ------------------------------------------------------------------------

void QM_InsertAccountedList(QM_CoreIoc* block) {
    // The block starts with its own sector count and may gather more from later neighbours.
    // QM_AccountedSizeOutstanding is not raised here.
    block->AccountedSize = block->SectorCount;
    block->pAccountedNext = nullptr;
    block->pAccountedPrev = QM_AccountedSizeTail;
    if (QM_AccountedSizeTail != nullptr)
        QM_AccountedSizeTail->pAccountedNext = block;
    else
        QM_AccountedSizeHead = block;
    QM_AccountedSizeTail = block;
}

// Takes a block out in any order while the outstanding total falls in list order. With sizes 8, 16
// and 4, removing the second leaves 24 and 4 and the total unchanged; removing the first then
// takes 24 off at once.
void QM_RemoveAccountedList(QM_CoreIoc* block) {
    QM_CoreIoc* prev = block->pAccountedPrev;
    QM_CoreIoc* next = block->pAccountedNext;
    if (block == QM_AccountedSizeHead) {
        QM_AccountedSizeHead = next;
        const uint32_t size = block->AccountedSize;
        // Subtracts no more than is outstanding, so a size of 24 against a total of 20 gives zero
        // and not a wrapped unsigned value.
        QM_AccountedSizeOutstanding -= size < QM_AccountedSizeOutstanding ? size : QM_AccountedSizeOutstanding;
    } else if (prev != nullptr) {
        prev->AccountedSize += block->AccountedSize;
        prev->pAccountedNext = next;
    } else {
        // Neither head nor linked to a predecessor. Removal clears both links below, which makes a
        // second removal of the same block end here without effect.
        return;  // not on the list
    }
    if (next != nullptr)
        next->pAccountedPrev = prev;
    else
        QM_AccountedSizeTail = prev;
    block->pAccountedPrev = nullptr;
    block->pAccountedNext = nullptr;
    block->AccountedSize = 0;
}

// Closes one counting interval: the finished count moves to LastActivityCount and a new one starts
// at zero. Slot 0 is passed over, as array numbers start at 1.
void QM_UpdateActivityCounters() {
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr) continue;
        a->LastActivityCount = a->ActivityCount;
        a->ActivityCount = 0;
    }
}

// ---- data-rate pass ------------------------------------------------------------------------------

namespace {

// A periodic block meeting a stop ends with 59 and is not re-armed; a restart runs it again.
bool Stopped(QM_Ioc* block) {
    if (QM_StopDelay != 1) return false;
    block->ReturnStatus = QM_STS_CORE_STOPPED;
    return true;
}

void QuietPeriodCheck() {
    // Tick 0 ends no quiet period: the first check comes after the first ten minutes.
    if (QM_DoTRM == 0 || QM_Ticks == 0 || QM_Ticks % QM_TRM_QUIET_TICKS != 0) return;
    // A write or a dirty line spoils the period. The flag is cleared so that the next period is
    // judged on its own, and the maps are cleared only after one that stayed quiet.
    if (QM_WritesWereActive != 0 || QM_DirtyLru.pHead) {
        QM_WritesWereActive = 0;
        return;
    }
    // The block below is taken without waiting, so a free one must exist; otherwise the chance is
    // left to a later period.
    if (QM_HW_OS_UsePio != 0 || QM_FreeIocCount == 0) return;
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    b->pCallback = QM_FlushAllBitmapsDone;
    b->State = 1;
    QM_ClearTouchedMaps(b);
}

void PollBattery() {
    // Tick 0 passes the modulo test, so the first pass already polls. Without a battery routine
    // the initial value stays in force.
    if (QM_Ticks % QM_BATTERY_POLL_TICKS != 0 || !QM_pInitStruct->pMidBattery) return;
    uint32_t out[6] = {};
    uint32_t vendor[20] = {};
    QM_pInitStruct->pMidBattery(&out[0], &out[1], &out[2], &out[3], &out[4], vendor);
    QM_BatteryIsOk = out[0] != 0 ? 1 : 0;
}

void DecideReadBypass() {
    QM_QueueData& q = QM_ReadQueueData;
    if (q.MaxActive == 0) {
        QM_DoReadBypass = 1;
        QM_ReadRate = 0;
    } else {
        // The load estimate is the peak number of active reads times the largest read: 4 active
        // reads of 32 sectors give 128.
        QM_ReadRate = q.MaxActive * q.MaxSectorCount;
        const uint32_t hit = QM_ReadCacheStatHitRate;
        // The cache is kept for reads only while the hit rate is above a threshold and the load
        // below the limit paired with it; either pair is enough. A load of zero leads to bypass.
        const bool keep = QM_ReadRate != 0 &&
                          ((hit > QM_TwoTripReadHitRate && QM_ReadRate < QM_TwoTripReadRate) ||
                           (hit > QM_OneTripReadHitRate && QM_ReadRate < QM_OneTripReadRate));
        QM_DoReadBypass = keep ? 0 : 1;
        q = QM_QueueData{};
    }
    // Comes last so that the override wins over the measured decision, while the rate and the
    // counters are still maintained.
    if (QM_ForceReadCache != 0) QM_DoReadBypass = 0;
}

void DecideWriteBypass() {
    QM_QueueData& q = QM_WriteQueueData;
    if (QM_ForceWriteCache != 0) {
        QM_DoWriteBypass = 0;
    } else {
        const uint32_t m = q.MaxActive;
        const uint32_t z = q.MaxSectorCount;
        const uint32_t h = QM_WriteCacheStatHitRate;
        // No active writes and a small largest size: caching costs little, so the hit rate is not
        // consulted.
        if (m == 0 && z <= QM_OneTripWriteRate) {
            QM_DoWriteBypass = 0;
        } else {
            uint32_t b = m * z;
            // Falls back to the size alone when the product says nothing: 0 active with a largest
            // size of 128 gives 128, not 0.
            if (m == 0 || b == 0) b = z;
            const bool sequential = QM_SequentialWriteFlag != 0;
            // The order matters. A good hit rate under a bearable load caches. A poor hit rate
            // with at most 63 active writes bypasses only sequential loads at or above the
            // threshold. All other cases bypass, except sequential loads below the threshold.
            if ((h > QM_TwoTripWriteHitRate && b <= QM_TwoTripWriteRate) ||
                (h > QM_OneTripWriteHitRate && b <= QM_OneTripWriteRate))
                QM_DoWriteBypass = 0;
            else if (h < QM_RandomWriteHitRate && m <= 63)
                QM_DoWriteBypass = sequential && b >= QM_WriteBypassThreshold ? 1 : 0;
            else
                QM_DoWriteBypass = sequential && b < QM_WriteBypassThreshold ? 0 : 1;
        }
    }
    // Starts a fresh measurement, also when the cache is forced on, so peaks of an old interval do
    // not steer the next decision.
    q = QM_QueueData{};
}

}  // namespace

void QM_DoDataRates(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_IosThisUnit = 0;
    QM_FreeIoc(nullptr);
    if (Stopped(block)) return;
    QM_ReallocateBuffers();
    if (QM_PrintTrackQueue != 0) {
        QM_PrintTrackQueue = 0;
        QM_DumpTrackQueue();
    }
    block->ReturnStatus = QM_STS_SUCCESS;
    static uint32_t forceExit;
    QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_DoDataRates, &forceExit, block);
    // The block is handed to the delay before the measuring steps, so nothing after QM_Delay may
    // use it.
    block->pCallback = QM_DoDataRates;
    QM_Delay(block, QM_DATA_RATE_MS);
    QM_UpdateActivityCounters();
    QuietPeriodCheck();
    PollBattery();
    DecideReadBypass();
    DecideWriteBypass();
    // Raised last, so the checks above see 0 on the first pass. One tick is one data-rate period,
    // which is also the unit of the latency figures in the simple I/O code.
    QM_Ticks += 1;
}

void QM_FlushAllBitmapsDone(QM_Ioc* block) { QM_FreeIoc(block); }

void QM_CheckData(QM_Ioc* /*request*/) {}

// ---- throttle pass ---------------------------------------------------------------------------------

void QM_DoThrottle(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (Stopped(block)) return;
    // The per-interval I/O count is reset here as well as in the data-rate pass, but not once the
    // core is stopped.
    QM_IosThisUnit = 0;
    QM_ReallocateBuffers();
    block->pCallback = QM_DoThrottle;
    QM_Delay(block, QM_THROTTLE_MS);
}

// ---- touched-map loop ---------------------------------------------------------------------------------

void QM_ClearTouchedMapsStart(QM_Ioc* block) {
    if (QM_DoTRM == 0) return;
    if (Stopped(block)) return;
    block->pCallback = QM_ClearTouchedMapsDelayLoop;
    QM_ScheduleCallback(block);
}

void QM_ClearTouchedMapsDelayLoop(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (QM_DoTRM == 0) return;
    if (Stopped(block)) return;
    // Counts down one delay per visit. With a reload of 1200, a full round takes 1200 counted
    // delays plus the one before QM_ClearTouchedMapsDone: 1201 times 500 ms, about ten minutes.
    if (QM_TouchedMapDelayLoop != 0) {
        QM_TouchedMapDelayLoop -= 1;
        block->pCallback = QM_ClearTouchedMapsDelayLoop;
    } else {
        QM_TouchedMapDelayLoop = QM_StartTouchedMapDelayLoop;
        block->pCallback = QM_ClearTouchedMapsDone;
    }
    QM_Delay(block, QM_TouchedMapDelay);
}

void QM_ClearTouchedMapsDone(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (Stopped(block)) return;
    // Set before the clear starts, because the block returns through this callback and so begins
    // the next round.
    block->pCallback = QM_ClearTouchedMapsStart;
    // No clearing during a task timeout, a rescan or programmed I/O; the block goes straight into
    // another waiting round.
    if (QM_CheckTaskTimeout() == 1 || QM_ConfigRescanOn != 0 || QM_HW_OS_UsePio != 0) {
        QM_ClearTouchedMapsStart(block);
        return;
    }
    if (QM_NoMapClear != 0) return;
    QM_Stats.TouchedRegionMapWrites += 1;
    block->State = 1;
    QM_ClearTouchedMaps(block);
}
