// Least bodies for the handlers and hardware-layer services that later parts provide.
// Each entry names what it stands in for; the part that implements it removes it.
#include "qm_hw_os.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_print.h"
#include "qm_sth_startup.h"
#include "qm_sth_timer.h"

// Stands in for the configuration-device entry of the target table (SCSI command emulation).
void QM_STH_InitConfigDevice() {}
// Stands in for rebuilding the target table's arrays (SCSI command emulation).
void QM_STH_InitLogicalArrays() {}
// Stands in for request translation (message 7): refuses every request.
uint32_t QM_STH_StartIOWithSRB(zd_srb_s* /*srb*/) { return 0; }
