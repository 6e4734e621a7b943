// Bus I/O dispatch.
#include "qm_busio.h"

#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_performio.h"

// Swaps the block's callback for QM_DoBusIoDoCallback and keeps the caller's in pExternalCallback;
// the BusIocActive count raised here is lowered only there, so each prepared block must complete
// exactly once.
void QM_DoBusIoPrepareForExternalCall(QM_CoreIoc* block) {
    QM_Stat& s = QM_Stats;
    s.BusIocActive += 1;
    if (s.BusIocActive > s.BusIocActiveMax) s.BusIocActiveMax = s.BusIocActive;
    s.BusIocTotalRequests += 1;
    block->pExternalCallback = block->pCallback;
    block->pCallback = QM_DoBusIoDoCallback;
}

uint32_t QM_DoBusIo(QM_Ioc* block) {
    auto* core = static_cast<QM_CoreIoc*>(block);
    QM_DoBusIoPrepareForExternalCall(core);
    QM_Stats.DiskSectorsTransfered += block->SectorCount;
    if (block->Flags & QM_IOC_READ)
        QM_Stats.BusIocTotalSectorsRead += block->SectorCount;
    else
        QM_Stats.BusIocTotalSectorsWrite += block->SectorCount;
    // Set before the route check because the completion computes the latency from it on the
    // failure path too.
    block->TimeStamp = static_cast<int32_t>(QM_Ticks);
    // The lowest level of the path picks the bus, route 1 being pLowerStartIo[0]; the shift then
    // leaves the next level lowest.
    const uint32_t route = block->DevHandle.RoutingPath & QM_ROUTE_LEVEL_MASK;
    block->DevHandle.RoutingPath = static_cast<uint16_t>(block->DevHandle.RoutingPath >> QM_ROUTE_LEVEL_BITS);
    block->RetryCount = 0;
    // A route of 0 or of a bus without a start function cannot be sent: fail the block the way a
    // lower driver would, through its completion.
    if (route == 0 || !QM_pInitStruct->pLowerStartIo[route - 1]) {
        block->ReturnStatus = QM_STS_INVALID_ROUTING_PATH;
        QM_DoBusIoDoCallback(block);
        return 0;
    }
    return QM_pInitStruct->pLowerStartIo[route - 1](block);
}

void QM_DoBusIoDoCallback(QM_Ioc* block) {
    auto* core = static_cast<QM_CoreIoc*>(block);
    QM_HonestQueue = 0;
    // Must precede the scheduling, or the block would come back here and lower BusIocActive twice.
    core->pCallback = core->pExternalCallback;
    QM_Stats.BusIocActive -= 1;
    QM_ScheduleCallback(core);
    const uint32_t latency = QM_TicksSince(core->TimeStamp);
    if (latency > QM_Stats.WorstLatencyLower) QM_Stats.WorstLatencyLower = latency;
    QM_DrainCallbackQueue();
}
