// The packet of every drive and controller that the core reads when it scans a lower bus:
// a packet header, one disk record per drive record and one controller record per
// registered controller.
#include <cstring>

#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_hw_regs.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_memops.h"
#include "qm_sth_startup.h"

namespace {

// Unit of the block's SectorCount; a request of 8 sectors must come with a buffer element of
// exactly 4096 bytes.
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kModelBytes = 40;
constexpr uint32_t kSerialBytes = 20;
// Offset in DevicePrivate directly after the model (bytes 0 to 39) and the serial (40 to 59), so
// the field widths and these offsets must change together.
constexpr uint32_t kControllerDigit = 60;
constexpr uint32_t kChannelDigit = 61;
constexpr uint32_t kMarkByte = 62;
constexpr uint32_t kCableBit = 0x4;
// Bound on name indexes, and also the value FillController uses for "no name".
constexpr uint32_t kProductNames = 8;

// Text up to its first NUL, blank-padded to the field's width.
void BlankPadded(uint8_t* field, const char* text, uint32_t width) {
    // One index runs through both loops: blanks start where the text stopped, and a text of full
    // width gets neither a blank nor a NUL.
    uint32_t i = 0;
    for (; i < width && text[i] != '\0'; i++) field[i] = static_cast<uint8_t>(text[i]);
    for (; i < width; i++) field[i] = ' ';
}

// The byte at the lower offset is the low half: bytes 0x34, 0x12 give 0x1234.
uint16_t PciWord(const QM_HW_CommonCtrlInfo* k, uint32_t offset) {
    return static_cast<uint16_t>(k->AdapterInfo.PciHeader[offset] | k->AdapterInfo.PciHeader[offset + 1] << 8);
}

// The chip type is decided first and overrides the configuration byte, of which only the low three
// bits count: 1 gives 4 ports, 3 gives 6 and other values 8. A byte left at 0 because it could not
// be read therefore means 8 ports, unless the chip type says 4.
uint32_t TotalPorts(const QM_HW_CommonCtrlInfo* k, uint8_t portConfig) {
    const uint32_t row = k->AdapterInfo.ProductIndex;
    const uint32_t chip = row < QM_PD_PRODUCT_DESC_COUNT ? QM_ProductDescTable[row].ChipType : 0;
    if (chip == QM_CHIP_TYPE_KV241_4PORT || chip == QM_CHIP_TYPE_KVSB1 || (portConfig & 7) == 1) return 4;
    return (portConfig & 7) == 3 ? 6 : 8;
}

// Expects a zeroed record, since it writes only the fields it has values for. A drive without a
// port entry still gets its type and handle, so record positions keep matching drive indexes.
void FillDrive(QM_PhysicalDevice* d, uint32_t index) {
    const QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[index];
    const QM_HW_PortEntry* p = drive.pPortEntry;
    QM_PhysicalDeviceOnDisk& r = d->OnDisk;
    r.StructureType = QM_DST_PHYSICAL_DEVICE;
    // Drive handles are one-based: index 0 becomes handle 1, and the I/O entry subtracts the one
    // again.
    r.DeviceID.DeviceHandle.Internal = static_cast<uint16_t>(index + 1);  // the drive's physical handle
    if (p == nullptr) return;
    r.DeviceID.DeviceID = p->DeviceID;
    r.Capacity = p->Capacity;
    r.DeviceType = QM_DEV_UNKNOWN;
    r.BusType = QM_BUS_LOCAL;
    r.DeviceState = p->DeviceState;
    r.Features = QM_GetIoFlags(&drive) << 16;
    r.PortType = p->PortType;
    __wrap_memcpy(d->FirmwareRevision, p->Firmware, sizeof d->FirmwareRevision);
    char model[kModelBytes + 1] = {};
    char serial[kSerialBytes + 1] = {};
    __wrap_memcpy(model, p->Model, kModelBytes);
    __wrap_memcpy(serial, p->Serial, kSerialBytes);
    BlankPadded(d->DevicePrivate, model, kModelBytes);
    BlankPadded(d->DevicePrivate + kModelBytes, serial, kSerialBytes);
    // Single characters, not numbers: controller 1, port 3 puts '1' at byte 60 and '3' at byte 61.
    d->DevicePrivate[kControllerDigit] = static_cast<uint8_t>('0' + drive.ControllerIndex);
    d->DevicePrivate[kChannelDigit] = static_cast<uint8_t>('0' + p->Port);
    d->DevicePrivate[kMarkByte] = 'M';
}

// Like FillDrive it relies on a zeroed record. The handle here is the plain index, without the one
// added for drives, and portConfig was read from the controller by the caller.
void FillController(QM_ControllerDevice* c, uint32_t index, uint8_t portConfig) {
    const QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[index];
    c->StructureType = QM_DST_CONTROLLER_DEVICE;
    c->ControllerID.DeviceID = k->SerialNumber;
    c->ControllerID.DeviceHandle.Internal = static_cast<uint16_t>(index);
    const uint32_t row = k->AdapterInfo.ProductIndex;
    // A product row outside the table yields kProductNames, which is one past the last usable
    // index, so the next test falls back instead of reading beyond the name table.
    const uint32_t name = row < QM_PD_PRODUCT_DESC_COUNT ? QM_ProductDescTable[row].ProductNameIndex : kProductNames;
    // NUL-padded; a name of all 16 characters carries no terminator.
    const char* text = name < kProductNames ? QM_ProductDescText[name] : "";
    for (uint32_t i = 0; i < sizeof c->ControllerName && text[i] != '\0'; i++) c->ControllerName[i] = text[i];
    c->CablePresent = (k->AdapterInfo.Flags & kCableBit) ? 1 : 0;
    __wrap_memcpy(c->BiosBuildNumber, k->AdapterInfo.BiosBlock, sizeof c->BiosBuildNumber);
    c->MaxArraySize = QM_STH_Maximum_Array_Size_in_Megabytes;
    c->SerialNumber = k->SerialNumber;
    c->TotalPorts = TotalPorts(k, portConfig);
    // A PCI configuration header starts with the vendor ID at offset 0, followed by the device ID
    // at offset 2.
    c->VendorID = PciWord(k, 0);
    c->DeviceID = PciWord(k, 2);
}

// The answer for a buffer that cannot take the packet: only PacketSize is defined.  The
// status given, or a failure when the answer did not reach the buffer (a client told to retry
// would size its buffer from bytes it never received).
uint32_t ShortAnswer(QM_Ioc* block, uint32_t packetSize, uint32_t elementSize, uint32_t status) {
    uint8_t answer[QM_HW_SHORT_ANSWER_BYTES] = {};
    reinterpret_cast<QM_ConfigPacketHeader*>(answer)->PacketSize = packetSize;
    // Clipped to the smaller of element and answer, so a tiny buffer is not overrun.
    const uint32_t bytes = elementSize < sizeof answer ? elementSize : sizeof answer;
    return QM_FillInIocBuffer(block, answer, bytes) == bytes ? status : QMTL_STS_INVALID_BUFFER;
}

}  // namespace

// Works out the packet size, checks that the buffer can take it, builds the packet in heap memory
// and copies it over in one step. Both counts are read once at the start, so size, offsets and
// loops agree with each other.
uint32_t QM_HW_CMN_GetConfigInfo(QM_Ioc* block) {
    const uint32_t drives = QM_CommonDriveInfoCount;
    const uint32_t controllers = QM_CommonCtrlInfoCount;
    const uint32_t driveBytes = drives * sizeof(QM_PhysicalDevice);
    const uint32_t size = QM_CONFIG_PACKET_HEADER_SIZE + driveBytes + controllers * sizeof(QM_ControllerDevice);
    const QM_AddrList* list = block->pAddrList;
    // Without an address list there is nowhere to put even the short answer.
    if (!list) return QMTL_STS_INVALID_BUFFER;
    const QM_AddrElement& first = list->pAddr[0];
    // Tested before the buffer's shape, so a caller probing with a small buffer learns the size to
    // retry with.
    if (first.Size < size) return ShortAnswer(block, size, first.Size, QM_STS_BUFFER_TOO_SMALL);
    // The packet needs one element whose size matches the sector count exactly. Both sides are
    // widened to 64 bits so that a huge SectorCount cannot wrap into a match.
    if (list->MemAddrCount > 1 || uint64_t{first.Size} != uint64_t{block->SectorCount} * kSectorBytes ||
        first.PhysicalAddr == 0)
        return ShortAnswer(block, size, first.Size, QMTL_STS_INVALID_BUFFER);

    // Port configuration bytes first, for every controller, before any record is built.
    uint8_t portConfig[QM_HW_MAX_CONTROLLERS] = {};
    for (uint32_t c = 0; c < controllers && c < QM_HW_MAX_CONTROLLERS; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        // A controller without this accessor keeps the zero from the initialiser.
        if (k->RegInfo.ReadEEByte) k->RegInfo.ReadEEByte(k->AdapterArea, QM_KV_EE_PORT_CONFIG, &portConfig[c]);
    }

    // Clears the whole element, not just the packet's size, so bytes behind the packet hold no old
    // data. It also comes before the allocation, so running out of memory leaves a cleared buffer.
    QM_pInitStruct->pMidMemClear(first.PhysicalAddr, list->MemoryId, first.Size);
    auto* packet = static_cast<uint8_t*>(QM_InternalMalloc(size));
    if (packet == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    // The fill functions skip fields and pad names by leaving bytes alone, so they depend on this
    // clear.
    std::memset(packet, 0, size);
    auto* header = reinterpret_cast<QM_ConfigPacketHeader*>(packet);
    header->HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
    header->Version = QM_VERSION;
    header->PacketSize = size;
    header->PhysicalDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE;
    header->PhysicalDeviceSize = driveBytes;
    // The logical section is empty, so it shares its offset with the controller section.
    header->LogicalDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE + driveBytes;
    header->LogicalDeviceSize = 0;
    header->ControllerDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE + driveBytes;
    header->ControllerDeviceSize = controllers * sizeof(QM_ControllerDevice);
    auto* drive = reinterpret_cast<QM_PhysicalDevice*>(packet + QM_CONFIG_PACKET_HEADER_SIZE);
    for (uint32_t i = 0; i < drives; i++) FillDrive(&drive[i], i);
    auto* controller = reinterpret_cast<QM_ControllerDevice*>(packet + header->ControllerDeviceOffset);
    // Bounded like the portConfig array; it must not index past it.
    for (uint32_t j = 0; j < controllers && j < QM_HW_MAX_CONTROLLERS; j++)
        FillController(&controller[j], j, portConfig[j]);
    const uint32_t copied = QM_FillInIocBuffer(block, packet, size);
    QM_InternalFree(packet);
    // A packet that did not reach the buffer leaves only cleared bytes there.
    return copied == size ? QM_STS_SUCCESS : QMTL_STS_INVALID_BUFFER;
}
