// Interrupt masking and the pending-status check of the KV chips: each port has its own
// QDMA status (QSR) and mask (QMR) registers; the port's flags remember whether it is
// unmasked.
#include "qm_kv.h"
#include "qm_kv_io.h"

namespace {

// Applies `fn` to one port, or to every port of the adapter for QM_HW_ALL_PORTS.  A chip
// without a register window has no port to touch.
template <typename F>
void ForPorts(QM_KV_AdapterHandle* h, uint32_t port, F fn) {
    if (h->pMmio == 0) return;
    if (port == QM_HW_ALL_PORTS) {
        for (uint32_t p = 0; p < h->PortCount && p < QM_KV_MAX_PORTS; p++) fn(p);
    } else if (port < QM_KV_MAX_PORTS) {
        fn(port);
    }
}

}  // namespace

uint32_t QM_HW_KV_CheckInterrupt(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    if (h->pMmio == 0) return 0;
    for (uint32_t port = 0; port < h->PortCount && port < QM_KV_MAX_PORTS; port++) {
        if ((h->Ports[port].PortFlags & QM_KV_PF_INT_ENABLED) == 0) continue;
        if (QM_KV_Read32(h, port, QM_KV_REG_QSR) != 0) return 1;
    }
    return 0;
}

uint32_t QM_HW_KV_EnableInterrupts(void* adapterArea, uint32_t port) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    ForPorts(h, port, [h](uint32_t p) {
        QM_KV_Write32(h, p, QM_KV_REG_QMR, QM_KV_QMR_ALL);
        h->Ports[p].PortFlags |= QM_KV_PF_INT_ENABLED;
    });
    return 1;
}

uint32_t QM_HW_KV_DisableInterrupts(void* adapterArea, uint32_t port) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    ForPorts(h, port, [h](uint32_t p) {
        QM_KV_Write32(h, p, QM_KV_REG_QMR, 0);
        h->Ports[p].PortFlags &= ~QM_KV_PF_INT_ENABLED;
    });
    return 1;
}

uint32_t QM_KV_ClearAllPendingInterrupt(QM_KV_AdapterHandle* h) {
    if (h->pMmio == 0) return 1;
    for (uint32_t port = 0; port < h->PortCount && port < QM_KV_MAX_PORTS; port++)
        QM_KV_Write32(h, port, QM_KV_REG_QSR, QM_KV_QSR_CLEAR_ALL);
    return 1;
}
