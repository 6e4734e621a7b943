// The VR6600's I/O time-out check: every command in flight is timed, in ring order.
#include "qm_kv.h"
#include "qm_kv_periodic.h"

uint32_t QM_HW_KVSB1_CheckIoTimeout(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++) {
        const QM_KV_Port& p = h->Ports[port];
        // A port's walk ends at its first timed-out command: the reconnect has reset its ring.
        for (uint32_t slot = p.StartedQPI; slot != p.ActualQPI; slot = (slot + 1) % QM_KV_RING_SLOTS)
            if (QM_KV_CheckSlotTimeout(h, port, slot, true)) break;
    }
    return 1;
}
