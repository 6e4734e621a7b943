// The array driver table: one (start, exit) pair per logical handle.  Every array request
// leaves the entry through the start function of its row; the generic I/O path calls the
// row's exit function once the request has finished.  Swapping a row's pair changes what
// happens to an array's I/O: the null pair for a missing or offline array, the generic pair,
// the copy-source start, and the drain pairs that hold requests while an array is quiesced.
#ifndef QM_DRIVERTABLE_H
#define QM_DRIVERTABLE_H

#include <cstdint>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_types.h"

struct QM_CoreLogicalDeviceDriver {
    QM_StartDriverPtr pStartIo;  // takes the request; every outcome reaches its pCallback
    QM_StartDriverPtr pExitIo;   // once per finished request; calls the request's pCallback
};
static_assert(sizeof(QM_CoreLogicalDeviceDriver) == 8);

// Row i belongs to array handle i; row 0 is never used.
extern QM_CoreLogicalDeviceDriver QM_CoreLogicalDeviceDriverArray[QM_MAX_LOGICAL_DEVICES];

// ---- the pairs ---------------------------------------------------------------------------------
void QM_NullDriver(QM_Ioc* request);  // status 25 at once
void QM_NullDriverExit(QM_Ioc* request);
void QM_ExitDriver(QM_Ioc* request);
void QM_DrainDriver(QM_Ioc* request);  // holds the request on the array's drain queue
void QM_DrainExitDriver(QM_Ioc* request);
void QM_DrainRegionDriver(QM_Ioc* request);  // holds requests that touch the protected region
void QM_DrainRegionExitDriver(QM_Ioc* request);
// True when [sector, sector + count) of the array touches its task's protected region (the
// region drain driver holds such a host request).
bool QM_TouchesProtectRegion(const QM_CoreLogicalDevice* a, uint64_t sector, uint64_t count);

// ---- binding -----------------------------------------------------------------------------------
// Rows 1 to 255 get the null pair (start-up, before any array exists).
void QM_NullDriverInit();
// Binds one row by its array's state, type and copy links.
void QM_ConfigUpdateDriver(uint32_t handle);
void QM_ConfigUpdateDriver(QM_CoreIoc* block);  // the block's LogicalDevHandle without bit 0x8000
// Rebinds every row whose slot holds an array.
void QM_ConfigUpdateAllDriver();
// Sets the array's map functions by its type.
void QM_ConfigUpdateMapDriver(QM_CoreLogicalDevice* device);
void QM_ConfigUpdateMapDriver(QM_CoreIoc* block);  // the array in the slot of its LogicalDevHandle
// Ends a drain: rebinds the row and replays the held requests in arrival order.
void QM_ReleaseDrainQueue(uint32_t handle);
void QM_ReleaseAllDrainQueue();
// The held requests of every array join the queue the restart replays (the core is stopping).
void QM_DeferAllDrainQueue();
// Re-creates the copy links of copy sources after start-up and rescan.
void QM_ConfigCopyLogicalDevice();

// Hands a finished request to the exit function of its row (the row is looked up now, so a
// drain installed while the request ran counts it).
void QM_CallExitDriver(QM_Ioc* request);

// ---- services of other parts used here -----------------------------------------------------------
// Start functions of the generic I/O path and of a copy source.
void QM_StartGenericIo(QM_Ioc* request);
void QM_StartMirrorIo(QM_Ioc* request);

#pragma pack(push, 4)
// A copy request in core form (array management).
struct QM_CoreCopyLogicalDevice {
    QM_CoreDeviceIdentifier SrcLogicalDevice;
    QM_CoreDeviceIdentifier DstLogicalDevice;
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;  // 0: the source's whole capacity
    uint32_t Flags;              // QM_COPY_REMOVE_LINK_ON_COMPLETED
    uint32_t TaskPriority;       // 0: priority 1
};
static_assert(sizeof(QM_CoreCopyLogicalDevice) == 64);
#pragma pack(pop)

// Array management: handles of a copy pair's source and target (0 when absent), and the
// set-up of a copy link.
uint16_t QM_FindCopySrcIndex(QM_CoreLogicalDevice* device);
uint16_t QM_FindCopyDstIndex(QM_CoreLogicalDevice* device);
uint32_t QM_CreateCopyRaidArray(QM_CoreCopyLogicalDevice* request);

#endif
