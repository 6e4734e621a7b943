// Chip-driver registration, controller discovery, final initialisation, the periodic tick
// and the controller-table services of the hardware layer.
#include <cstring>

#include "qm_flash.h"
#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_kv.h"
#include "qm_kvsb1.h"
#include "qm_memops.h"

// Keeps the table of discovered controllers and runs whatever has to walk it, leaving
// chip-specific work to the callbacks in each controller's copy of its registration record. The
// order of calls matters: registration records must be filled before discovery can look up a chip
// type, discovery then adds one controller at a time, and final initialisation hands out mapped
// memory, builds the drive table and starts the cards. The tick, the stop and restart calls and
// the lookups share that table and are bounded by QM_CommonCtrlInfoCount.
QM_HW_Registration_Info QM_AllRegInfo[QM_HW_REG_SLOTS];
ptr32<QM_HW_CommonCtrlInfo> QM_AllControllerInfo[QM_HW_MAX_CONTROLLERS];
QM_AllDriveInfoEntry QM_AllDriveInfo[QM_HW_MAX_DRIVES];
uint32_t QM_CommonCtrlInfoCount;
uint32_t QM_CommonDriveInfoCount;
uint32_t QM_HW_CMN_IocLowerAllocSize;
uint32_t QM_HW_CMN_TimerNeeded;
uint32_t QM_HW_CMN_FinalInitDone;
uint32_t QM_PortsScan;
// Last adapter count that discovery stored; QM_KV_BiosInfo is rewritten when a new count differs
// from it.
uint32_t QM_AdapterScan = 99;

// Searched from the top, and the index handed to callers is a row's position here, so reordering
// rows changes both which one wins and what an index means.
const QM_ProductDesc QM_ProductDescTable[] = {
    {0x1166, 0x0241, 0x182F, 0x0005, 7, 6, 1, 3},
    {0x182F, 0x0005, 0x182F, 0x0005, 7, 6, 7, 3},
    {0x182F, 0x000B, 0x182F, 0x000B, 13, 2, 2, 6},
    {0x182F, 0x0009, 0x182F, 0x0009, 14, 3, 6, 7},
    {0x182F, 0x000A, 0x182F, 0x000A, 14, 3, 5, 8},
};
const uint16_t QM_PD_PRODUCT_DESC_COUNT = sizeof(QM_ProductDescTable) / sizeof(QM_ProductDescTable[0]);
const char* const QM_ProductDescText[] = {"ZD72XX", "ZD76XX", "VR6600", "ZD86XX",
                                          "ZD8XXX", "ZD83XX_B", "ZD80XX_B", "ZD76XX_N"};

int QM_HWNullPrintf(const char*, ...) { return 0; }

namespace {

// Both helpers clear low bits with a mask, so the second argument must be a power of two: with 16,
// 0x1017 goes down to 0x1010 and 0x1001 goes up to 0x1010.
uint32_t RoundDown(uint32_t v, uint32_t to) { return v & ~(to - 1); }
uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) & ~(to - 1); }

uint32_t MappedMemoryBytes(uint32_t mappable) { return RoundDown(mappable + QM_HW_MAPPED_MEMORY_SLACK, QM_HW_PAGE_BYTES); }

// Position of the chip type in the registration record's type list, or -1.
int ChipTypeSlot(const QM_HW_Registration_Info& info, uint32_t chipType) {
    // Unused entries of the zeroed registration records hold 0, so without this test chip type 0
    // would match one of them.
    if (chipType == 0) return -1;
    for (uint32_t i = 0; i < QM_HW_CHIP_TYPES; i++)
        if (info.ChipType[i] == chipType) return static_cast<int>(i);
    return -1;
}

void RaiseTo(uint32_t* output, uint32_t value) {
    if (value > *output) *output = value;
}

void* AdapterArea(QM_HW_CommonCtrlInfo* k) { return k->AdapterArea; }

}  // namespace

// ---- registration -------------------------------------------------------------------------------

void QM_HW_CMN_GetRegistrationInfo(uint32_t* iocPrivateBytes, uint32_t* mappableBytes, uint32_t* structureBytes) {
    std::memset(QM_AllRegInfo, 0, sizeof(QM_AllRegInfo));
    *iocPrivateBytes = *mappableBytes = *structureBytes = 0;
    QM_HW_KV241_Register(&QM_AllRegInfo[0]);
    QM_HW_KVSB1_Register(&QM_AllRegInfo[1]);
    // Takes the larger of the two drivers' values for each size, so that one allocation suits
    // either chip: 0x300 and 0x500 give 0x500.
    for (uint32_t slot = 0; slot < 2; slot++) {
        RaiseTo(iocPrivateBytes, QM_AllRegInfo[slot].IocPrivateSizeInBytes);
        RaiseTo(mappableBytes, QM_AllRegInfo[slot].MappableMemSizeInBytes);
        RaiseTo(structureBytes, QM_AllRegInfo[slot].DeviceDependentSizeInBytes);
    }
    // Saved before the common bytes are added, so it holds the chip-specific share alone.
    QM_HW_CMN_IocLowerAllocSize = *iocPrivateBytes;
    *iocPrivateBytes += QM_HW_COMMON_IOC_BYTES;
    *structureBytes += QM_HW_COMMON_STRUCTURE_BYTES;
}

// Copies the first record that lists the chip type. On failure *out stays as it was, so callers
// must test the result.
uint32_t QM_GetRegisterInfoFromChipType(uint32_t chipType, QM_HW_Registration_Info* out) {
    for (uint32_t slot = 0; slot < QM_HW_REG_SLOTS; slot++) {
        if (ChipTypeSlot(QM_AllRegInfo[slot], chipType) < 0) continue;
        __wrap_memcpy(out, &QM_AllRegInfo[slot], sizeof(*out));
        return 1;
    }
    return 0;
}

uint32_t QM_HW_CMN_GetMemoryInfoByChipType(uint32_t chipType, QM_HW_Memory_Info* out) {
    // Zeroed first, so an unknown chip type yields sizes of 0 and not stale values.
    std::memset(out, 0, sizeof(*out));
    QM_HW_Registration_Info info;
    if (chipType == 0 || !QM_GetRegisterInfoFromChipType(chipType, &info)) return 0;
    out->MappableMemSizeInBytes = info.MappableMemSizeInBytes;
    out->DeviceDependentSizeInBytes = info.DeviceDependentSizeInBytes;
    out->IocPrivateSizeInBytes = info.IocPrivateSizeInBytes;
    return 1;
}

// ---- discovery ------------------------------------------------------------------------------------

uint32_t QM_HW_CMN_FindProductIndex(uint32_t vendor, uint32_t device, uint32_t subsystemVendor,
                                    uint32_t subsystemDevice) {
    // The table holds 16-bit ids, so upper bits are dropped before comparing; 0xFFFF182F still
    // matches 0x182F.
    vendor &= 0xFFFF;
    device &= 0xFFFF;
    subsystemVendor &= 0xFFFF;
    subsystemDevice &= 0xFFFF;
    for (uint32_t i = 0; i < QM_PD_PRODUCT_DESC_COUNT; i++) {
        const QM_ProductDesc& row = QM_ProductDescTable[i];
        if (row.VendorID == vendor && row.DeviceID == device && row.SubSysVendorID == subsystemVendor &&
            row.SubSysDeviceID == subsystemDevice)
            return i;
    }
    // The second pass ignores the subsystem ids: 0x1166/0x0241 with an unlisted subsystem still
    // finds row 0. If this fails too, the row count comes back, which a caller must recognise
    // before using it as an index.
    for (uint32_t i = 0; i < QM_PD_PRODUCT_DESC_COUNT; i++)
        if (QM_ProductDescTable[i].VendorID == vendor && QM_ProductDescTable[i].DeviceID == device) return i;
    return QM_PD_PRODUCT_DESC_COUNT;
}

// Needs the chip's Initialize to have run, because the register window and PLL state are read from
// the adapter handle. A result of 0 makes discovery drop the controller.
uint64_t QM_HW_CMN_ReadControllerSerial(QM_HW_CommonCtrlInfo* k) {
    QM_KV_AdapterHandle* adapter = QM_KV_Handle(AdapterArea(k));
    // A chip that failed its start (no register window, PLL never locked) is not usable.
    if (adapter == nullptr || adapter->pMmio == 0 || adapter->PllFlag == QM_KV_PLL_NEVER_LOCKED) return 0;
    uint64_t serial = 0;
    bool complete = static_cast<bool>(k->RegInfo.ReadEEByte);
    // Assembles the number low byte first, so 0x34, 0x12 and six zero bytes give 0x1234. A single
    // failed read ends the loop and discards the partial value.
    for (uint32_t i = 0; complete && i < 8; i++) {
        uint8_t byte = 0;
        complete = k->RegInfo.ReadEEByte(AdapterArea(k), QM_KV_EE_SERIAL + i, &byte) != 0;
        serial |= static_cast<uint64_t>(byte) << (8 * i);
    }
    // All ones is rejected along with zero, since erased EEPROM cells read as ones.
    if (complete && serial != 0 && serial != ~0ull) return serial;
    // No serial number of its own (the VR6600 has no EEPROM): the controller keeps one on
    // its drives, as the VR6600 keeps its BIOS parameters.
    return QM_HW_KVSB1_ControllerSerial(AdapterArea(k));
}

// Fills the next table entry and returns 1 if the chip type is known and a non-zero serial number
// was found. The structure behind pCtrlInfo must have room for QM_HW_OS_MaxCPUMemory bytes, which
// are cleared here, and must stay in place, because the table keeps a pointer to it.
uint32_t QM_HW_CMN_DiscoverAdapter(QM_HW_Adapter_Info* r) {
    if (QM_CommonCtrlInfoCount >= QM_HW_MAX_CONTROLLERS) return 0;
    QM_HW_CommonCtrlInfo* k = r->pCtrlInfo;
    QM_AllControllerInfo[QM_CommonCtrlInfoCount] = k;
    std::memset(k, 0, QM_HW_OS_MaxCPUMemory);
    k->SerialNumber = 0;
    r->SerialNumber = 0;
    // Returning before the count is raised leaves the entry stored above outside the table, and
    // the next adapter overwrites it.
    if (!QM_GetRegisterInfoFromChipType(r->ChipType, &k->RegInfo)) return 0;

    r->Reserved4 = 0;
    if (r->ChipType == QM_CHIP_TYPE_KVSB1) {
        const uint32_t bar = k->RegInfo.MmioBarIndex;
        // The adapter count is read through this window, so a missing one is flagged and the
        // adapter refused before the read.
        if (r->pBar[bar] == 0) {
            r->BarFlags[bar] |= QM_HW_BAR_FLAG_MISSING;
            return 0;
        }
        uint32_t reported = 0;
        k->RegInfo.ReadAdapterCount(r->pBar[bar], &reported);
        const uint32_t count = QM_HW_ClampAdapterCount(reported & 0xFFFF);
        if (count != 0 && count != QM_AdapterScan) {
            QM_AdapterScan = count;
            QM_KV_BiosInfo.AdapterCount = static_cast<uint16_t>(count);
        }
    }

    k->Index = QM_CommonCtrlInfoCount;
    if (k->RegInfo.PeriodicTask) {
        k->TimerElapsed = 0;
        QM_HW_CMN_TimerNeeded = 1;
    }
    r->Flags &= ~QM_HW_ADAPTER_FLAG_BIT0;
    r->pAdapterArea = AdapterArea(k);
    QM_CommonCtrlInfoCount++;

    // Runs before r is copied, so that what the chip driver writes into r reaches k->AdapterInfo
    // as well. After the copy the two are separate, which is why the serial number and sizes below
    // are stored in both.
    k->RegInfo.Initialize(r);
    std::memcpy(&k->AdapterInfo, r, sizeof(*r));

    // The flash probe works through these two callbacks, so they must be set before it is called.
    k->FlashFunctions.ReadByte = k->RegInfo.FlashReadByte;
    k->FlashFunctions.WriteByte = k->RegInfo.FlashWriteByte;
    k->FlashChipIndex = QM_FindFlashChipType(&k->FlashFunctions, AdapterArea(k));

    const uint64_t serial = QM_HW_CMN_ReadControllerSerial(k);
    k->SerialNumber = serial;
    r->SerialNumber = serial;
    k->AdapterInfo.SerialNumber = serial;

    QM_HW_Memory_Info memory;
    // The result needs no test, as the same chip type was already found in the registration table
    // above.
    QM_HW_CMN_GetMemoryInfoByChipType(r->ChipType, &memory);
    r->MappedMemoryBytes = k->AdapterInfo.MappedMemoryBytes = MappedMemoryBytes(memory.MappableMemSizeInBytes);
    r->StructureBytes = k->AdapterInfo.StructureBytes = memory.DeviceDependentSizeInBytes;
    r->IocPrivateBytes = k->AdapterInfo.IocPrivateBytes = memory.IocPrivateSizeInBytes;

    if (serial == 0) {
        // Not registered: its ports are not counted either.
        QM_CommonCtrlInfoCount--;
        return 0;
    }
    auto* adapter = static_cast<QM_KV_AdapterHandle*>(k->RegInfo.GetCommonHandle(AdapterArea(k)));
    if (adapter != nullptr) QM_PortsScan += adapter->PortCount;
    return 1;
}

// ---- final initialisation ---------------------------------------------------------------------------

uint32_t QM_HW_CMN_FinalInitialization() {
    // Works in two passes, so that no card is enabled until memory has been laid out for all
    // controllers that fit. The 64-bit sums keep the fit test from wrapping when the region ends
    // near the top of the 32-bit address space.
    uint64_t next = QM_PtrToU32(QM_HW_OS_ControllerMemoryStart);
    const uint64_t end = next + QM_HW_OS_ControllerMemoryBytes;
    uint32_t placed = 0;  // bit per controller laid out in the common region
    QM_CommonDriveInfoCount = 0;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        next = RoundUp(next, QM_HW_PAGE_BYTES);
        // A controller whose share does not fit is left unstarted rather than laid out over
        // whatever follows the region.
        if (next + k->AdapterInfo.MappedMemoryBytes > end) {
            QM_HW_OS_LevelDebugPrintf(2, "%s: Controller %d does not fit into the controller memory, not started\n",
                                      __func__, c);
            // The share is not added to next, so a later controller that needs less may still fit.
            continue;
        }
        // The mask has 32 bits, so a controller index has to stay below 32.
        placed |= 1u << c;
        void* mappable = QM_U32ToPtr(static_cast<uint32_t>(next));
        k->AdapterInfo.pMappableMemory = mappable;
        k->AdapterInfo.MemoryId = QM_HW_OS_ControllerMemoryId;
        std::memset(mappable, 0, k->AdapterInfo.MappedMemoryBytes);

        // The chip's second Initialize, this time with its mapped memory in place; the first ran
        // during discovery.
        k->RegInfo.Initialize(&k->AdapterInfo);
        QM_HW_CMN_AddControllerDrives(k);

        const int slot = ChipTypeSlot(k->RegInfo, k->AdapterInfo.ChipType);
        k->PortCount = slot < 0 ? 0 : k->RegInfo.PortCount[slot];
        next += k->AdapterInfo.MappedMemoryBytes;
    }
    QM_HW_CMN_FinalInitDone = 1;

    uint32_t started = 0;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        if ((placed & 1u << c) == 0) continue;
        started++;
        k->Started = 1;
        k->RegInfo.EnableCard(AdapterArea(k), 1);
        if (QM_HW_OS_UsePio)
            QM_HW_CMN_DisableInterrupts(QM_HW_INT_ONE, k, __FILE__, __LINE__);
        else
            QM_HW_CMN_EnableInterrupts(QM_HW_INT_ONE, k, __FILE__, __LINE__);
        QM_HW_CMN_LoadBiosBlock(k);
        k->RegInfo.SetActivity(AdapterArea(k), 1);
    }
    return started;
}

// ---- periodic tick --------------------------------------------------------------------------------------

void QM_HW_CMN_TimerRoutine(uint32_t elapsedMicroseconds) {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        if (!k->RegInfo.PeriodicTask) continue;
        k->TimerElapsed += elapsedMicroseconds;
        // The period must be exceeded, not just reached. With a period of 1000 and ticks of 400,
        // the third tick brings 1200, runs the task and carries 200 over.
        if (k->TimerElapsed <= k->RegInfo.TimerPeriod) continue;
        k->RegInfo.PeriodicTask(AdapterArea(k));
        k->TimerElapsed -= k->RegInfo.TimerPeriod;
        // The task runs at most once per tick. After a long gap, say 3500 against a period of
        // 1000, the remaining 2500 is dropped so that no burst of runs follows.
        if (k->TimerElapsed > k->RegInfo.TimerPeriod) k->TimerElapsed = 0;
    }
}

// ---- controller table services -------------------------------------------------------------------------

uint32_t QM_HW_CMN_GetControllerCount() { return QM_CommonCtrlInfoCount; }
uint32_t QM_HW_CMN_GetTotalPortCount() { return QM_PortsScan; }

uint32_t QM_HW_CMN_GetTotalControllerMappedMemoryInBytes() {
    uint32_t total = 0;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) total += QM_AllControllerInfo[c]->AdapterInfo.MappedMemoryBytes;
    return total;
}

// Sizes for the controllers actually found, whereas registration sized for the largest registered
// chip. With no controllers only the common bytes remain.
uint32_t QM_HW_CMN_AdjustIocAllocSize() {
    uint32_t largest = 0;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) RaiseTo(&largest, QM_AllControllerInfo[c]->AdapterInfo.IocPrivateBytes);
    QM_HW_OS_IocAllocSize = largest + QM_HW_COMMON_IOC_BYTES;
    return QM_HW_OS_IocAllocSize;
}

namespace {
// A null or out-of-range index gives nullptr, which turns the stop and restart calls into no-ops.
QM_HW_CommonCtrlInfo* ControllerAt(const uint32_t* index) {
    return index != nullptr && *index < QM_CommonCtrlInfoCount ? QM_AllControllerInfo[*index].get() : nullptr;
}

void EnableCardAndActivity(QM_HW_CommonCtrlInfo* k) {
    k->RegInfo.EnableCard(AdapterArea(k), 1);
    QM_HW_CMN_EnableInterrupts(QM_HW_INT_ONE, k, __FILE__, __LINE__);
    k->RegInfo.SetActivity(AdapterArea(k), 1);
}
}  // namespace

void QM_HW_CMN_StopController(uint32_t* controllerIndex) {
    QM_HW_CommonCtrlInfo* k = ControllerAt(controllerIndex);
    if (k == nullptr) return;
    k->RegInfo.DisableInterrupts(AdapterArea(k), QM_HW_ALL_PORTS);
    k->Started = 0;
}

// Undoes QM_HW_CMN_StopController. Interrupts come back last, when the ports have been restarted
// and the controller is marked as started.
void QM_HW_CMN_RestartController(uint32_t* controllerIndex) {
    QM_HW_CommonCtrlInfo* k = ControllerAt(controllerIndex);
    if (k == nullptr) return;
    k->RegInfo.RestartAllPort(AdapterArea(k));
    k->Started = 1;
    k->RegInfo.EnableInterrupts(AdapterArea(k), QM_HW_ALL_PORTS);
}

void QM_HW_CMN_RestartAllControllers() {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) EnableCardAndActivity(QM_AllControllerInfo[c]);
}

void QM_HW_CMN_RestartAllControllerPorts() {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        k->RegInfo.RestartAllPort(AdapterArea(k));
        k->Started = 1;
    }
    // A separate loop, so that the ports of all controllers have been restarted before this
    // routine enables the first card.
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) EnableCardAndActivity(QM_AllControllerInfo[c]);
}

// Rounds up to a 16-byte boundary: 0x1008 becomes 0x1010, and 0x1010 stays, so applying it twice
// does no harm.
void* QM_HW_GetCommonHandle(void* address) {
    return QM_U32ToPtr(RoundDown(QM_PtrToU32(address) + 15, 16));
}

// Both sides are aligned before the comparison, so a caller may pass the raw adapter area or the
// aligned handle.
uint32_t QM_HW_CMN_FindControllerIndex(void* handle) {
    const uint32_t wanted = QM_PtrToU32(QM_HW_GetCommonHandle(handle));
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++)
        if (QM_PtrToU32(QM_HW_GetCommonHandle(AdapterArea(QM_AllControllerInfo[c]))) == wanted) return c;
    return QM_HW_CONTROLLER_NOT_FOUND;
}

// Returns the row of a present drive, or -1 if the controller has none on that port.
int32_t QM_HW_CMN_FindDriveIndex(uint32_t controller, uint32_t port) {
    for (uint32_t d = 0; d < QM_CommonDriveInfoCount; d++) {
        const QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[d];
        if (drive.ControllerIndex != controller || !drive.pPortEntry) continue;
        if (drive.pPortEntry->Present == 1 && drive.pPortEntry->Port == port) return static_cast<int32_t>(d);
    }
    return -1;
}
