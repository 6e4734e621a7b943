// Small stateless helpers shared by the core, the hardware layer and the management side:
// the 64-bit record checksum, the core's linear congruential generator, array geometry
// limits and record sizes, serial-number hashing and drive capacity rounding.
//
// The QMS_ functions return 64-bit results through a pointer so that every caller, whatever
// its calling convention for 64-bit values, can use them alike.
#ifndef QMS_SHARED_H
#define QMS_SHARED_H

#include <cstdint>

// ---- record checksum -----------------------------------------------------------------

// Checksum over the whole little-endian 64-bit words of pData[0 .. Length).  A tail of 1 to 7
// bytes is ignored, and the word count is kept in 16 bits (Length / 8 modulo 65536).
void QMS_GenerateChecksum(const void* pData, const uint64_t& Length, uint64_t* pResult);
uint64_t QM_GenerateChecksum(const void* pData, uint32_t Length);

// ---- random generator ----------------------------------------------------------------

extern uint32_t QM_RandomSeed;  // starts at 20

// Next value 0..32767.
uint32_t QM_Rand();
// A value 0..n-1 for n in 1..32767.  n = 0 gives 0; n above 32767 is served as 32768.
uint32_t QM_RandomNumber(uint32_t n);

// ---- array geometry and record sizes -------------------------------------------------

constexpr uint32_t QM_MAX_LOGICAL_DEVICE_FIRST_COUNT = 256;   // raid sets
constexpr uint32_t QM_MAX_LOGICAL_DEVICE_SECOND_COUNT = 64;   // elements per raid set
constexpr uint32_t QM_MAX_LOGICAL_DEVICE_PARENT_COUNT = 16;
constexpr uint32_t QM_MAX_LOGICAL_DEVICE_SPARE_COUNT = 256;

// Stored array record: 512-byte head, 64-byte elements, 16-byte parent and spare ids.
constexpr uint32_t QM_LOGICAL_DEVICE_HEAD_SIZE = 512;
constexpr uint32_t QM_LOGICAL_ELEMENT_LE_SIZE = 64;
constexpr uint32_t QM_DEVICE_IDENTIFIER_LE_SIZE = 16;

// In-memory array record: 448-byte fixed part plus 32 bytes of room for aligning the lists,
// then 4-byte raid-set pointers, 68-byte elements and 20-byte parent and spare ids.
constexpr uint32_t QM_CORE_LOGICAL_DEVICE_FIXED_SIZE = 448;
constexpr uint32_t QM_CORE_LOGICAL_DEVICE_ALIGN_ROOM = 32;
constexpr uint32_t QM_CORE_RAID_SET_POINTER_SIZE = 4;
constexpr uint32_t QM_CORE_LOGICAL_ELEMENT_SIZE = 68;
constexpr uint32_t QM_CORE_DEVICE_IDENTIFIER_SIZE = 20;

// 1 when 1..256 raid sets, 1..64 elements per set, 1..16 parents and at most 256 spares.
uint32_t QMS_IsLogicalDeviceValid(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                                  uint32_t SpareCount);
// Bytes of the stored array record; 0 for an invalid geometry.
void QMS_LogicalDeviceSize(uint16_t FirstCount, uint16_t SecondCount, uint16_t ParentCount,
                           uint16_t SpareCount, uint64_t* pResult);
uint32_t QM_LogicalDeviceSize(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                              uint32_t SpareCount);
// Capacities of the in-memory parent list (multiple of 4, at least 4) and spare list
// (multiple of 6, at least 6).
uint32_t QM_ParentMinListSize(uint32_t ParentCount);
uint32_t QM_SpareMinListSize(uint32_t SpareCount);
// Bytes of one heap block holding an in-memory array record; 0 for an invalid geometry.
uint32_t QM_CoreLogicalDeviceSize(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                                  uint32_t SpareCount);

// The same sizes read from a record that carries the four counts: a stored QM_LogicalDevice
// or an in-memory QM_CoreLogicalDevice.
template <typename Record>
uint32_t QM_LogicalDeviceSize(const Record& r) {
    return QM_LogicalDeviceSize(r.FirstCount, r.SecondCount, r.ParentCount, r.SpareCount);
}
template <typename Record>
uint32_t QM_CoreLogicalDeviceSize(const Record& r) {
    return QM_CoreLogicalDeviceSize(r.FirstCount, r.SecondCount, r.ParentCount, r.SpareCount);
}

// ---- drive identity and capacity -----------------------------------------------------

// 64-bit device id of a serial-number text: the first 32 bytes (padded with 't') run
// through two 31-bit shift registers.
void QMS_HashStringTo64BitsUid(const void* pText, uint16_t Length, uint64_t* pId);

// Keeps the leading two or three decimal digits of a capacity above 100 sectors, so that
// disks of nearly equal size get equal capacities.
void QMS_AlignDriveSize(const uint64_t& Capacity, uint64_t* pAligned);

#endif
