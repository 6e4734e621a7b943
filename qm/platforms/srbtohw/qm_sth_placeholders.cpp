// Least bodies for the handlers and hardware-layer services that later parts provide.
// Each entry names what it stands in for; the part that implements it removes it.
#include "qm_hw_os.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_print.h"
#include "qm_sth_timer.h"

// Stands in for registration (message 2): keeps the print level, answers the sizes.
void QM_STH_Register(uint32_t* block) {
    QM_STH_MaxPrintSeverity = block[6];
    block[7] = 0;
    block[8] = (block[5] / 17) * 220 + 472;
    block[9] = 10;
}
// Stands in for controller discovery and area sizing (message 3).
void QM_STH_InitController(uint32_t* /*block*/) {}
// Stands in for carving the areas and starting the core (message 4).
uint32_t QM_STH_FinalInit(zd_final_init_s* /*finalInit*/) { return 1; }
// Stands in for request translation (message 7): refuses every request.
uint32_t QM_STH_StartIOWithSRB(zd_srb_s* /*srb*/) { return 0; }

// Stands in for the hardware layer's interrupt-pending flag.
uint32_t QM_OtherInterruptPending;
// Stands in for the hardware layer's interrupt entry (message 6).
uint32_t QM_HW_CMN_GlobalISR() { return 0; }
// Stands in for the hardware layer's interrupt masking.
void QM_HW_CMN_DisableInterrupts(uint32_t, QM_HW_CommonCtrlInfo*, const char*, uint32_t) {}
