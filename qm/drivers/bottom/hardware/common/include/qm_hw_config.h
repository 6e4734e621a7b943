// The hardware layer's own configuration device (handle 0xFFFF on a lower-bus route):
// channel ids and staged reads, the 1024-byte command block with its disk commands, error
// injection, rescan, controller checks and firmware frames, the packet of all drives and
// controllers, and the byte copies between a control block's buffer and CPU memory.
#ifndef QM_HW_CONFIG_H
#define QM_HW_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "qm_chidmanager.h"
#include "qm_configio.h"
#include "qm_hw_common.h"
#include "qm_types.h"

constexpr uint32_t QM_HW_CMN_CHANNEL_ENTRIES = 32;
constexpr uint32_t QM_HW_COMMAND_BLOCK_BYTES = 1024;     // what a command write carries
constexpr uint32_t QM_HW_FIRMWARE_BLOCK_BYTES = 16384;   // a firmware frame's block
constexpr uint32_t QM_HW_SMART_DATA_BYTES = 8192;        // QM_KV_GeneralDataBuf
// Devices the list of a 1024-byte disk command can hold behind its head.
constexpr uint32_t QM_HW_MANAGE_MAX_DEVICES =
    (QM_HW_COMMAND_BLOCK_BYTES - QM_CFG_WRITE_HEAD_SIZE - offsetof(QM_CW_ManagePhysicalDevice, DeviceList)) /
    sizeof(QM_DeviceIdentifier_LE);
static_assert(QM_HW_MANAGE_MAX_DEVICES == 61);
// The answer when the request's buffer does not fit the packet: only PacketSize is defined.
constexpr uint32_t QM_HW_SHORT_ANSWER_BYTES = 512;
constexpr uint32_t QM_HW_LED_MODE_LOCATE = 2;

extern QM_ChIDManager QM_HW_CMN_ChMgr;
extern QM_ChIDSearchTableEntry QM_HW_CMN_ChIDTable[QM_HW_CMN_CHANNEL_ENTRIES];

// ---- the device ---------------------------------------------------------------------------
// QM_HW_CMN_ConfigInit (qm_hw_common.h) and QM_HW_CMN_ConfigIO (qm_hw_deviceio.h) are the
// device's set-up and entry.
// Runs the disk command of the block on every drive of its list; the request's status.
uint32_t QM_ConfigIOManageDevice(const QM_CfgWrite* command, QM_Ioc* block);
// Copies the SMART data buffer into the request's first scatter element.
void QM_HW_CMN_ConfigIOReturnSmartData(QM_Ioc* block);
// Re-inquires the drives of every controller and rebuilds the drive table.
void QM_HW_CMN_RescanAll();
// 1 when a controller has that serial number and PCI ids, else 64.
uint32_t QM_HW_CMN_CheckControllerPCIID(QM_Ioc* block, const QM_CW_CheckControllerPCIID* check);
// The packet of every drive and controller (records towards the management side).
uint32_t QM_HW_CMN_GetConfigInfo(QM_Ioc* block);

// ---- copies between a block's buffer and CPU memory ----------------------------------------
// Bytes a request carries in its first scatter element: the element's size, at most its
// sector count's worth.
uint32_t QM_IocBufferBytes(const QM_Ioc* block);
// Copy from CPU memory to the start of the block's first scatter element, and back; never
// more than that element holds.  Result: bytes copied (0 when nothing could be).
uint32_t QM_FillInIocBuffer(QM_Ioc* block, const void* source, uint32_t bytes);
uint32_t QM_GetIocBufferData(QM_Ioc* block, void* destination, uint32_t bytes);

#endif
