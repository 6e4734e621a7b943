// Least bodies for functions and globals that later parts of the core provide.
// Each entry names what it stands in for; the part that implements it removes it.
#include <cstring>

#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_drivertable.h"
#include "qm_forceerror.h"
#include "qm_map.h"
#include "qm_performio.h"
#include "qm_flash.h"
#include "qm_hw_deviceio.h"
#include "qm_simpleio.h"
#include "qm_stream.h"
#include "qm_configcommit.h"
#include "qm_configbuild.h"
#include "qm_kv.h"
#include "qm_kvsb1.h"
#include "qm_cache.h"
#include "qm_genio.h"
#include "qm_dispatch.h"
#include "qm_mgmt.h"
#include "qm_scan.h"
#include "qm_bitmap.h"
#include "qm_bypassio.h"
#include "qm_serializer.h"
#include "qm_simpleio.h"
#include "qm_stream.h"
#include "qm_mgmt_ops.h"
#include "qm_mgmt_space.h"
#include "qm_usermsg.h"
#include "qm_configcommit.h"
#include "qm_arrayops.h"
#include "qm_log.h"
#include "qm_task.h"




// Stands in for the platform's millisecond tick (timer list).
__attribute__((weak)) uint32_t QM_CurrentTickCount;


// ---- stand-ins used by the I/O entry, the driver table, the mapping and the fault points ----

// Stands in for the configuration read's flag of taking only the disk records of a packet.
uint32_t QM_ConfigPhysicalDeviceFromRingOnly;

// ---- stand-ins used by core start-up ----

// ---- stand-ins used by the configuration commit and read ----

// ---- stand-ins used by the management dispatcher and the configuration state machines ----
// Stand in for the variables the variable table and the statistics name whose parts are not
// built yet (log memory, tasks): their load-time values.
uint32_t QM_Microseconds;
uint32_t QM_TaskDelayConstant;

// ---- stand-ins used by the write-back cache ----
// Stands in for the shut-down flag the cache strategy reads: no shut-down.
uint32_t QM_ShutdownInProgress;
// ---- stand-ins used by array management (weak: the parts that build them replace them) ----
