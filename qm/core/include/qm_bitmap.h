// Write-intent bitmaps: one bit per region of a redundant array, set before writes to the
// region are issued and cleared once the region is consistent again, so that after a crash
// only marked regions need checking.  The bitmap lives in core memory and is written whole to
// the bitmap area of the array's first element whenever it changes.
#ifndef QM_BITMAP_H
#define QM_BITMAP_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_types.h"

// CoreFlags of a bitmap update.
constexpr uint32_t QM_CORE_IOC_BITMAP_CLEAR = 0x400000;        // clear instead of set
constexpr uint32_t QM_CORE_IOC_BITMAP_LARGE_COUNT = 0x2000000;  // length = SectorCount x 2^31 sectors
// CoreFlags of the bitmap write child: bitmap area, free its buffers, copy index 1.
constexpr uint32_t QM_CORE_IOC_BITMAP_CHILD = 0x200201;
// A block's SectorCount standing for the array's whole capacity.
constexpr uint32_t QM_BITMAP_WHOLE_ARRAY = 0xFFFFFFFFu;

// ---- geometry ------------------------------------------------------------------------------
uint32_t QM_BitMapSize(uint64_t capacity);       // bytes of the bitmap
uint64_t QM_BitCoverSize(QM_CoreLogicalDevice* array);  // sectors per bit
void QM_SetupLogicalBitmap(QM_CoreLogicalDevice* array, uint64_t capacity);
// all = 1: release it from every array sharing it.
void QM_FreeLogicalBitmap(QM_CoreLogicalDevice* device, uint32_t all);
uint32_t QM_FindLogicalDeviceBitmapInstance(const uint8_t* bitmap);
void QM_FreeLogicalDeviceBitmapInstance(uint8_t* bitmap);

// ---- in memory: 0 when nothing was done (no bitmap, empty range) -----------------------------
uint32_t QM_SetMemLogicalBitmap64(QM_CoreLogicalDevice* array, uint64_t start, uint64_t count);
uint32_t QM_ClearMemLogicalBitmap64(QM_CoreLogicalDevice* array, uint64_t start, uint64_t count);
// The block's array, LogicalSector and SectorCount (all ones: to the end of the array).
uint32_t QM_SetMemLogicalBitmap(QM_CoreIoc* block);
uint32_t QM_ClearMemLogicalBitmap(QM_CoreIoc* block);
uint32_t QM_IsMemLogicalBitmapSet(QM_CoreIoc* block);  // every touched bit set
uint32_t QM_IsAnyBitInBitmapSet(QM_CoreIoc* block);    // some touched bit set

// ---- on disk: continuation state machines on the caller's block -------------------------------
// Updates the bits, writes the bitmap to disk and schedules the block with LogicalSector and
// SectorCount restored from SavedLogicalSector and SavedSectorCount.  A failed write leaves
// the bits in memory and gives the block 25; no heap memory: 48 and nothing changed.
void QM_SetLogicalBitmap(QM_Ioc* block);
// Reads the on-disk bitmap into memory; a failed read sets every bit in memory and gives 25.
void QM_GetLogicalBitmap(QM_Ioc* block);

// Saves the block's LogicalSector and SectorCount and sets its range to every 1 GiB write
// region that [SectorStart, SectorStart + SectorCount) touches: what a host write marks.
void QM_SetWriteRegionRange(QM_CoreIoc* block);

// ---- services of array management used here -------------------------------------------------
uint64_t QM_TransformProtectSize(QM_CoreLogicalDevice* a, QM_CoreLogicalDevice* b);
uint32_t QM_SecondElementCount(uint32_t type, uint32_t secondCount);

#endif
