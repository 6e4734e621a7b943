// Least bodies for the handlers and hardware-layer services that later parts provide.
// Each entry names what it stands in for; the part that implements it removes it.
#include "qm_hw_os.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_print.h"
#include "qm_sth_startup.h"
#include "qm_sth_timer.h"

