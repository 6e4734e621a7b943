// What the core learns of hot plug: the Present word of a port entry and the user
// message of a newly connected drive.
#include "qm_hw_common.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_periodic.h"
#include "qm_usermsg.h"

void QM_HW_CMN_DeviceDisconnect(void* adapter, uint32_t port) {
    const uint32_t controller = QM_HW_CMN_FindControllerIndex(adapter);
    if (controller == QM_HW_CONTROLLER_NOT_FOUND || port >= QM_HW_MAX_PORT_ENTRIES) return;
    for (uint32_t i = 0; i < QM_CommonDriveInfoCount; i++) {
        QM_HW_PortEntry* entry = QM_AllDriveInfo[i].pPortEntry;
        if (QM_AllDriveInfo[i].ControllerIndex == controller && entry != nullptr && entry->Port == port) {
            entry->Present = 0;
            return;
        }
    }
}

void QM_HW_CMN_DeviceConnect(void* adapter, uint32_t port) {
    if (QM_pInitStruct == nullptr) return;
    QM_AddUserMessage(QM_pInitStruct->CoreState, QM_MSG_DEVICE_CONNECTED, QM_HW_CMN_FindControllerIndex(adapter),
                      port & 0xFF);
}
