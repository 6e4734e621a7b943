// Disk commands of the hardware layer's configuration device: features, cache flush,
// LEDs and activity display, link reset, SMART logs, data and tests, and the acoustic and
// power-management figures, run on each drive of the command's list.
#include <cstring>

#include "qm_hw_config.h"
#include "qm_hw_regs.h"
#include "qm_kv.h"

namespace {

constexpr uint32_t kAttributeEntries = 30;
constexpr uint32_t kAttributeBytes = 12;
constexpr uint32_t kAttributeStart = 2;
constexpr uint32_t kAttributeThresholdByte = 11;

uint8_t* SmartBytes() { return reinterpret_cast<uint8_t*>(QM_KV_GeneralDataBuf); }

// Sectors the drive's log directory gives a log (word n of the directory).
uint32_t LogSectors(const QM_AllDriveInfoEntry& drive, uint32_t log) {
    return drive.SmartLogDirectory[2 * log] | drive.SmartLogDirectory[2 * log + 1] << 8;
}

// A SMART READ LOG of a log the drive sized; a log of no sectors is not read.
uint32_t ReadSmartLog(QM_HW_CommonCtrlInfo* k, QM_KV_Port* port, const QM_AllDriveInfoEntry& drive, uint32_t log) {
    const uint32_t sectors = log == 0 ? 1 : LogSectors(drive, log);
    if (sectors == 0) {
        SmartBytes()[0] = 0;
        return 1;
    }
    return k->RegInfo.NonDMACommand(k->AdapterArea, port, QM_ATA_CMD_SMART, QM_ATA_SMART_READ_LOG, sectors, log, QM_ATA_SMART_KEY_MID,
                             QM_ATA_SMART_KEY_HIGH);
}

uint32_t ReadExtendedLog(QM_HW_CommonCtrlInfo* k, QM_KV_Port* port, const QM_AllDriveInfoEntry& drive, uint32_t log) {
    const uint32_t sectors = LogSectors(drive, log);
    if (sectors == 0) {
        SmartBytes()[0] = 0;
        return 1;
    }
    return k->RegInfo.ReadLogEXT(k->AdapterArea, port, sectors, log, 0, QM_KV_GeneralDataBuf);
}

// SMART attribute data with each entry's byte 11 replaced by the threshold of the same
// attribute at the same place in the drive's threshold table (0 when the ids differ).
uint32_t ReadSmartAttributes(QM_HW_CommonCtrlInfo* k, QM_KV_Port* port) {
    const uint32_t done = k->RegInfo.NonDMACommand(k->AdapterArea, port, QM_ATA_CMD_SMART, QM_ATA_SMART_READ_DATA, 1, 0, QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
    const uint8_t* thresholds = QM_KV_Handle(k->AdapterArea)->SmartThresholds[port->PortIndex % QM_KV_MAX_PORTS];
    uint8_t* data = SmartBytes();
    for (uint32_t i = 0; i < kAttributeEntries; i++) {
        uint8_t* entry = data + kAttributeStart + i * kAttributeBytes;
        const uint8_t* limit = thresholds + kAttributeStart + i * kAttributeBytes;
        entry[kAttributeThresholdByte] = entry[0] != 0 && entry[0] == limit[0] ? limit[1] : 0;
    }
    return done;
}

void ReadAcousticFigures(QM_HW_CommonCtrlInfo* k, QM_KV_Port* port) {
    const QM_KV_PortRecord& rec = QM_KV_Handle(k->AdapterArea)->PortRecords[port->PortIndex % QM_KV_MAX_PORTS];
    const bool on = (rec.IoFlags & QM_KV_IO_AAM_ON) != 0;
    uint8_t* data = SmartBytes();
    data[0] = on ? 1 : 0;
    data[1] = on ? static_cast<uint8_t>(rec.AamWord) : 0;
    data[2] = on ? static_cast<uint8_t>(rec.AamVendorLevel) : 0;
}

void ReadPowerFigures(QM_HW_CommonCtrlInfo* k, QM_KV_Port* port) {
    const QM_KV_PortRecord& rec = QM_KV_Handle(k->AdapterArea)->PortRecords[port->PortIndex % QM_KV_MAX_PORTS];
    const bool on = (rec.IoFlags & QM_KV_IO_APM_ON) != 0;
    uint8_t* data = SmartBytes();
    data[0] = on ? 1 : 0;
    data[1] = on ? static_cast<uint8_t>(rec.ApmLevel) : 0;
}

// The controller-wide part of the LED and activity commands.
void ManageControllers(uint32_t code) {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        if (code == QM_LED_ON || code == QM_LED_OFF) {
            auto* adapter = static_cast<QM_KV_AdapterHandle*>(k->RegInfo.GetCommonHandle(k->AdapterArea));
            if (adapter == nullptr) continue;
            if (adapter->LedActivity == 1) k->RegInfo.SetActivity(k->AdapterArea, 0);
            adapter->LedActivity = QM_HW_LED_MODE_LOCATE;
        } else if (code == QM_ACTIVITY_ON || code == QM_ACTIVITY_OFF) {
            k->RegInfo.SetActivity(k->AdapterArea, code == QM_ACTIVITY_ON ? 1 : 0);
        }
    }
}

// The drive command's own outcome: non-zero when it was carried out (or none was needed).
uint32_t ManageDrive(uint32_t code, QM_HW_CommonCtrlInfo* k, QM_KV_Port* port, const QM_AllDriveInfoEntry& drive) {
    void* area = k->AdapterArea;
    switch (code) {
        case QM_ENABLE_WRITE_CACHE:
        case QM_DISABLE_WRITE_CACHE:
        case QM_ENABLE_READ_LOOK_AHEAD:
        case QM_DISABLE_READ_LOOK_AHEAD:
        case QM_ADV_PWR_MGT_ON:
        case QM_ADV_PWR_MGT_OFF:
        case QM_ACOUSTIC_MGT_ON:
        case QM_ACOUSTIC_MGT_OFF:
        case QM_SMART_ON:
        case QM_SMART_OFF:
            return k->RegInfo.SetFeatures(area, port, code, 0, 0, 0, 0);
        case QM_FLUSH_CACHE:
            return k->RegInfo.NonDMACommand(area, port, code, 0, 0, 0, 0, 0);
        case QM_LED_ON:
        case QM_LED_OFF:
            return k->RegInfo.SetLED ? k->RegInfo.SetLED(area, port, code == QM_LED_ON ? 1 : 0) : 1;
        case QM_LINK_RESET:
            return k->RegInfo.LinkReset(area, port);
        case QM_READ_SMARTLOG_0:
            return ReadSmartLog(k, port, drive, 0);  // the log directory
        case QM_READ_SMARTLOG_1:
            return ReadSmartLog(k, port, drive, 1);  // summary error log
        case QM_READ_SMARTLOG_2:
            return ReadSmartLog(k, port, drive, 6);  // self-test log
        case QM_READ_SMARTLOG_3:
            return ReadSmartLog(k, port, drive, 2);  // comprehensive error log
        case QM_READ_SMARTLOG_4:
            return ReadExtendedLog(k, port, drive, 3);  // extended comprehensive error log
        case QM_READ_SMARTLOG_5:
            return ReadExtendedLog(k, port, drive, 7);  // extended self-test log
        case QM_READ_SMARTLOG_6:
            return ReadSmartAttributes(k, port);
        case QM_RUN_SMART_TEST_0:
        case QM_RUN_SMART_TEST_1:
        case QM_RUN_SMART_TEST_2:
        case QM_RUN_SMART_TEST_3:
            return k->RegInfo.NonDMACommand(area, port, QM_ATA_CMD_SMART, QM_ATA_SMART_OFFLINE_IMMEDIATE, 0,
                                            code - QM_RUN_SMART_TEST_0, QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
        case QM_READ_AAM_DATA:
            ReadAcousticFigures(k, port);
            return 1;
        case QM_READ_APM_DATA:
            ReadPowerFigures(k, port);
            return 1;
        default:
            return 1;  // the activity commands and unknown codes have no per-drive part
    }
}

}  // namespace

uint32_t QM_ConfigIOManageDevice(const QM_CfgWrite* command, QM_Ioc* /*block*/) {
    const QM_CW_ManagePhysicalDevice& manage = command->ManagePhysicalDevice;
    // A list longer than the block can hold would be read past the command.
    if (manage.PhysicalDeviceCount > QM_HW_MANAGE_MAX_DEVICES) return QMTL_STS_INVALID_PARAMETER;
    const uint32_t code = manage.ManageCommand;
    ManageControllers(code);

    uint32_t status = QM_STS_SUCCESS;
    const auto* list = reinterpret_cast<const QM_DeviceIdentifier_LE*>(
        reinterpret_cast<const uint8_t*>(&manage) + offsetof(QM_CW_ManagePhysicalDevice, DeviceList));
    for (uint32_t i = 0; i < manage.PhysicalDeviceCount; i++) {
        QM_DeviceIdentifier_LE device;
        std::memcpy(&device, &list[i], sizeof device);
        const uint32_t index = device.DeviceHandle.Internal <= 1 ? 0 : device.DeviceHandle.Internal - 1u;
        const QM_AllDriveInfoEntry* drive = index < QM_CommonDriveInfoCount ? &QM_AllDriveInfo[index] : nullptr;
        const QM_HW_PortEntry* entry = drive != nullptr ? drive->pPortEntry.get() : nullptr;
        QM_KV_Port* port = entry != nullptr ? entry->pPort.get() : nullptr;
        if (port == nullptr || drive->ControllerIndex >= QM_CommonCtrlInfoCount) {
            status = QM_STS_PHYSICAL_DEVICE_NOT_FOUND;
            continue;
        }
        // A drive that did not carry the command out is not reported as done (a flush above all).
        if (ManageDrive(code, QM_AllControllerInfo[drive->ControllerIndex], port, *drive) == 0 &&
            status == QM_STS_SUCCESS)
            status = QM_STS_IO_ERROR;
    }
    return status;
}
