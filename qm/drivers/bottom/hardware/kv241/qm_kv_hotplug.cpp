// Hot plug of the KV chip code: the removal of a port (all its I/O failed, its drive marked
// absent) and the plug and unplug events of a port.
#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kv_periodic.h"

void QM_RemovePort(QM_KV_AdapterHandle* h, uint32_t port, uint32_t unmapCount) {
    QM_FlushCommandQueue(h, port, QM_KV_FLUSH_FAIL, QM_KV_COMMAND_ENTRIES, unmapCount);
    QM_FlushQueueList(&h->Queues[port]);
    QM_HW_CMN_DeviceDisconnect(h, port);
    h->PortState[port] = QM_DEVICE_DISABLE;
    if (h->Ops.PortDisableInterrupts) h->Ops.PortDisableInterrupts(h, port);
}

void QM_KV_DevicePlugEvent(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    p.PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    switch (h->PortState[port]) {
    case QM_DEVICE_DISABLE:
        h->PortState[port] = QM_DEVICE_CONNECTED;
        p.PlugTick = h->TickCount;
        if (h->ChipId == QM_KV_CHIP_ZA0241) p.ResetTick = h->TickCount + QM_KV_PLUG_RESET_TICKS;
        QM_KV_PostPortMessage(h, QM_MSG_PORT_CONNECTED, port);
        QM_HWNullPrintf("%s: Port %d connected, DeviceStatus = QM_DEVICE_CONNECTED\n", __func__, port);
        break;
    case QM_DEVICE_NEW_DRIVE:
    case QM_DEVICE_READY:
        // The reconnect tells a swapped drive by its serial number.
        h->PortState[port] = QM_DEVICE_RESET_PENDING;
        QM_HWNullPrintf("%s: Port %d already connected, DeviceStatus = QM_DEVICE_RESET_PENDING\n", __func__, port);
        break;
    default:
        break;
    }
}

void QM_KV_DeviceUnplugEvent(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    p.PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
    p.PlugTick = p.ResetTick = 0;
    if (h->PortState[port] == QM_DEVICE_DISABLE) {
        QM_HWNullPrintf("%s: Port %d already disconnected\n", __func__, port);
        return;
    }
    h->PortState[port] = QM_DEVICE_DISABLE;
    QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
    QM_KV_PostPortMessage(h, QM_MSG_PORT_DISCONNECTED, port);
    QM_HWNullPrintf("%s: Port %d drive removed, DeviceStatus = QM_DEVICE_DISABLE\n", __func__, port);
}
