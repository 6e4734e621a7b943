// The configuration packet: building it from the in-memory configuration, sizing it, checking
// it, and turning a stored packet back into in-memory disks and arrays.
#ifndef QM_PACKET_H
#define QM_PACKET_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_ondisk.h"

// Bytes of a physical record in each form.
constexpr uint32_t QM_PHYSICAL_RECORD_ON_DISK = sizeof(QM_PhysicalDeviceOnDisk);
constexpr uint32_t QM_PHYSICAL_RECORD_HOST = sizeof(QM_PhysicalDevice);
constexpr uint32_t QM_CONTROLLER_RECORD = sizeof(QM_ControllerDevice);
constexpr uint32_t QM_CORE_PHYSICAL_DEVICE_SIZE = sizeof(QM_CorePhysicalDevice);  // 240
// The physical records may begin at most this far into a packet.
constexpr uint32_t QM_MAX_PHYSICAL_DEVICE_OFFSET = 40960;
// The largest packet a configuration change may leave.  A commit writes its packet behind the
// committed one in the ring, or at the ring's start, never over it: two packets of a third of
// the ring always find room so, wherever the committed one lies, while a larger packet may find
// none and stay in memory only.  Never more than the checksum covers either.
constexpr uint32_t QM_MAX_CHANGE_PACKET_SIZE =
    (QM_CONFIG_RING_SECTORS + 1) / 3 * QM_SECTOR_SIZE < QM_MAX_CHECKED_PACKET_SIZE
        ? (QM_CONFIG_RING_SECTORS + 1) / 3 * QM_SECTOR_SIZE
        : QM_MAX_CHECKED_PACKET_SIZE;

// Fills the zeroed buffer of packetSize bytes (sized by QM_CalculateConfigPacketSize) from the
// in-memory configuration; flags QM_BUILD_*.  Returns the bytes of records written behind the
// header, or 0 when the records would not fit in packetSize (nothing is written past it) or a
// packet with a header would not be a whole number of sectors.
uint32_t QM_BuildConfigMetadataFromMemory(uint32_t bufferAddress, uint32_t packetSize, uint32_t previousOffset,
                                          uint32_t flags);
// Bytes a packet of the current configuration may need, a multiple of 512 (an upper bound).
uint32_t QM_CalculateConfigPacketSize(uint32_t onDisk);
// Bytes an array adds to that packet: its record and its task target's (0 while either is not
// valid: such an array is not stored).
uint32_t QM_StoredArrayBytes(const QM_CoreLogicalDevice* array);
// Bytes of records the stored configuration can still take before its packet would be larger
// than a change may leave (0 when it already is).
uint32_t QM_ConfigPacketRoom();
// Whether a change that adds `added` bytes of stored records and drops `dropped` leaves the
// stored packet within that bound, or no larger than it was; `who` names the change in the
// print when it does not.
bool QM_ConfigChangeFits(uint64_t added, uint64_t dropped, const char* who);
// 1 when the packet's PacketSize fits the bytes read and its checksum matches, else 0.
uint32_t QM_CheckConfigPacket(const QM_ConfigPacketHeader* header, uint32_t bytesRead);
// 1 when the stored array record has a known type, an allowed geometry, members and a capacity.
uint32_t QM_IsLogicalArrayValid(const QM_LogicalDevice* record);
// Sizes the in-memory records a stored packet (of bytesRead bytes) needs; 1, or 0 when the
// packet cannot be used.
uint32_t QM_CalculateInMemoryConfigPacketSize(const QM_ConfigPacketHeader* header, uint32_t bytesRead,
                                              uint32_t* physicalBytes, uint32_t* logicalBytes,
                                              uint32_t* physicalCount, uint32_t* logicalCount);
// Turns a stored on-disk packet into in-memory disks (physicalArea, 240 bytes each) and arrays
// (logicalArea, staged in QM_NewCoreLogicalDeviceArray; a second copy in secondLogicalArea, when
// given, staged in QM_ReferenceCoreLogicalDeviceArray and kept as QM_pReferenceLogicalDeviceArea).
// The areas are sized by QM_CalculateInMemoryConfigPacketSize.  Returns 1, or 0 when the
// packet cannot be used.
uint32_t QM_BuildConfigMetadataFromRing(const QM_ConfigPacketHeader* header, uint32_t bytesRead, void* physicalArea,
                                        void* logicalArea, void* secondLogicalArea, QM_CoreDeviceIdentifier sourceID,
                                        uint32_t withReference);

// The record of the array with that id in a usable packet (of bytesRead bytes), not counting
// transformation targets; none when the packet holds none or cannot be used.
const QM_LogicalDevice* QM_FindLogicalRecord(const QM_ConfigPacketHeader* header, uint32_t bytesRead, uint64_t id);

// ---- services of other parts used here ------------------------------------------------------
// 1: the reader takes only the disk records of a packet.  Off (0) unless a caller sets it.
extern uint32_t QM_ConfigPhysicalDeviceFromRingOnly;

#endif
