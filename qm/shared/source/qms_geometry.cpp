/*
 * Checks array geometries and computes the bytes their stored and in-memory records take. Every
 * size function runs the validity check before its arithmetic, so a size of 0 means a refused
 * geometry and the products stay small. The in-memory size also rounds the parent and spare lists
 * up to whole steps.
 */
#include "qms_shared.h"

uint32_t QMS_IsLogicalDeviceValid(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                                  uint32_t SpareCount) {
    return FirstCount >= 1 && FirstCount <= QM_MAX_LOGICAL_DEVICE_FIRST_COUNT &&
                   SecondCount >= 1 && SecondCount <= QM_MAX_LOGICAL_DEVICE_SECOND_COUNT &&
                   ParentCount >= 1 && ParentCount <= QM_MAX_LOGICAL_DEVICE_PARENT_COUNT &&
                   SpareCount <= QM_MAX_LOGICAL_DEVICE_SPARE_COUNT
               ? 1
               : 0;
}

void QMS_LogicalDeviceSize(uint16_t FirstCount, uint16_t SecondCount, uint16_t ParentCount,
                           uint16_t SpareCount, uint64_t* pResult) {
    if (!QMS_IsLogicalDeviceValid(FirstCount, SecondCount, ParentCount, SpareCount)) {
        *pResult = 0;
        return;
    }
    *pResult = QM_LOGICAL_DEVICE_HEAD_SIZE +
               uint64_t{QM_LOGICAL_ELEMENT_LE_SIZE} * FirstCount * SecondCount +
               uint64_t{QM_DEVICE_IDENTIFIER_LE_SIZE} * (uint32_t{ParentCount} + SpareCount);
}

uint32_t QM_LogicalDeviceSize(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                              uint32_t SpareCount) {
    // Judge the full 32-bit counts first: narrowing them to 16 bits could turn an invalid
    // geometry (65537 sets) into a valid one.
    if (!QMS_IsLogicalDeviceValid(FirstCount, SecondCount, ParentCount, SpareCount)) return 0;
    uint64_t size;
    QMS_LogicalDeviceSize(static_cast<uint16_t>(FirstCount), static_cast<uint16_t>(SecondCount),
                          static_cast<uint16_t>(ParentCount), static_cast<uint16_t>(SpareCount),
                          &size);
    // Loses nothing: the largest valid geometry takes 1053440 bytes.
    return static_cast<uint32_t>(size);
}

namespace {
uint32_t RoundUpAtLeast(uint32_t count, uint32_t step) {
    // Plain rounding would give 0 here; an array without spares still gets room for six.
    if (count == 0) return step;
    // Five parents in steps of 4 give 4 + 4 = 8, while exactly four stay 4.
    return count / step * step + (count % step ? step : 0);
}
}  // namespace

uint32_t QM_ParentMinListSize(uint32_t ParentCount) { return RoundUpAtLeast(ParentCount, 4); }

uint32_t QM_SpareMinListSize(uint32_t SpareCount) { return RoundUpAtLeast(SpareCount, 6); }

uint32_t QM_CoreLogicalDeviceSize(uint32_t FirstCount, uint32_t SecondCount, uint32_t ParentCount,
                                  uint32_t SpareCount) {
    if (!QMS_IsLogicalDeviceValid(FirstCount, SecondCount, ParentCount, SpareCount)) return 0;
    // One set of two elements with one parent and no spares takes 480 + 4 + 136 + 20 * (4 + 6) =
    // 820 bytes. The largest geometry needs 1121096, well within 32 bits.
    return QM_CORE_LOGICAL_DEVICE_FIXED_SIZE + QM_CORE_LOGICAL_DEVICE_ALIGN_ROOM +
           QM_CORE_RAID_SET_POINTER_SIZE * FirstCount +
           QM_CORE_LOGICAL_ELEMENT_SIZE * FirstCount * SecondCount +
           QM_CORE_DEVICE_IDENTIFIER_SIZE *
               (QM_ParentMinListSize(ParentCount) + QM_SpareMinListSize(SpareCount));
}
