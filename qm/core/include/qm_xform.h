// Online transformation and copy of arrays, their set-up half: the transform request in core
// form, the layout bits a transformation carries, the matching of a target element against the
// source element on the same disk, the target built from a request (or only the size it could
// have), the smaller layout of a rebuild onto the built-in spare, and the copy link.
#ifndef QM_XFORM_H
#define QM_XFORM_H

#include <cstddef>
#include <cstdint>

#include "qm_configbuild.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_map.h"
#include "qm_mgmt_create.h"

#pragma pack(push, 4)
// The transform request in core form (QM_WpGetTransformInfo with 20-byte identifiers).
struct QM_CoreTransformLogicalDevice {
    uint32_t RaidType;
    QM_CoreDeviceIdentifier LogicalDevice;  // the source; its Internal handle is its slot
    uint32_t DeviceCount;                   // a volume's member count after placement
    uint32_t SpareDeviceCount;
    uint32_t Flags;  // QM_CMD_FLAG_AUTO_PROTECT, QM_CMD_FLAG_GET_TRANSFORM_INFO
    uint64_t SizeInMegabytes;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    QM_CoreDeviceIdentifier SpareDeviceList[QM_CW_MAX_SPARE_DEVICES];
    QM_CoreDeviceIdentifier DeviceList[1];  // DeviceCount entries

    static uint32_t Bytes(uint32_t devices) {
        return QM_RequestBytes(offsetof(QM_CoreTransformLogicalDevice, DeviceList), devices);
    }
    // The payload's fields, its first min(SpareDeviceCount, 4) spares and DeviceCount members;
    // the record must have room for them.
    QM_CoreTransformLogicalDevice& operator=(const QM_WpGetTransformInfo& payload);
};
#pragma pack(pop)

// ---- matching one target element against the source ---------------------------------------------
// Sectors per data drive by which a kept element's data may lag its new place.
constexpr uint64_t QM_TRANSFORM_CONFLICT_ALLOWANCE = 128;
// Where the data extents of a target element and of the source element on the same disk meet,
// and where each of six sample points (start, middle, end of either extent) lies logically in
// either layout.  Plain value; nothing is stored.
class QM_CoreTransformMatchDevice {
public:
    QM_CoreTransformMatchDevice(const QM_CoreLogicalElement& target, const QM_CoreLogicalDevice* source,
                                const QM_CoreLogicalDevice* destination);

    bool IsSrcElementFail() const;
    bool IsElementConflictDown() const;
    bool IsElementConflictUp() const;
    uint64_t MaxElementConflictDown() const;
    uint64_t MaxElementConflictUp() const;
    bool IsElementLogicalIdentical() const;
    bool IsElementPhysicalIdentical() const;
    bool IsElementIdentical() const;
    bool IsElementSrcIdentical() const;
    bool IsDeviceTypeOK() const;
    uint64_t GetSrcLogical(uint64_t sector) const;
    uint64_t GetDstLogical(uint64_t sector) const;

    // Sample points in the order SrcStart, SrcMiddle, SrcEnd, DstStart, DstMiddle, DstEnd.
    enum Point : uint32_t { kSrcStart, kSrcMiddle, kSrcEnd, kDstStart, kDstMiddle, kDstEnd, kPoints };
    uint64_t Physical(uint32_t point) const { return point < 3 ? SrcPoint[point] : DstPoint[point - 3]; }
    bool Overlaps(uint32_t point) const { return Overlap[point]; }
    uint64_t SrcLogicalAt(uint32_t point) const { return SrcLogical[point]; }
    uint64_t DstLogicalAt(uint32_t point) const { return DstLogical[point]; }

private:
    uint64_t Map(bool source, uint64_t sector) const;

    const QM_CoreLogicalDevice* SrcDevice;
    const QM_CoreLogicalDevice* DstDevice;
    QM_CoreLogicalElement SrcElement;
    QM_CoreLogicalElement DstElement;
    bool SrcPresent;
    uint32_t SrcType, DstType;
    uint32_t SrcSet, SrcIndex, SrcFirstCount, SrcSecondCount;
    uint32_t DstSet, DstIndex, DstFirstCount, DstSecondCount;
    uint64_t SrcPoint[3];
    uint64_t DstPoint[3];
    bool Overlap[kPoints];
    uint64_t SrcLogical[kPoints];
    uint64_t DstLogical[kPoints];
};

// True when a disk carries an element of both arrays; every such element of both is marked
// QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED.
bool QM_CheckMatchDevice(QM_CoreLogicalDevice* source, QM_CoreLogicalDevice* target);
// 1 when a protected target element conflicts (down for direction 1, else up) by more than
// 128 sectors per data drive of the target.
uint32_t QM_CheckMatchDeviceSpaceConflict(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target,
                                          uint32_t direction, uint32_t unused = 0);
// Takes the source's marks back (a refused request, an information run).
void QM_ClearMatchDevice(QM_CoreLogicalDevice* array);

// ---- transform set-up --------------------------------------------------------------------------------
// What a request must have before any disk is looked at: a layout that holds moved data (not a
// raw or legacy one), at most 256 sets of 64 elements, a disk for every place.  1 or 7.
uint32_t QM_CheckTransformRequest(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint32_t deviceCount);
bool QM_CheckDuplicateDevice(const QM_CoreTransformLogicalDevice* request);
uint32_t QM_CheckExpansion(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target);
uint32_t QM_CheckSpaceType(const QM_CoreLogicalDevice* target);
uint32_t QM_FindSameVolumeDrive(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target);
uint32_t QM_FindSrcMirrorSameVolumeDrive(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target);
uint32_t QM_SetupTransformParams(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target);
void QM_SetupMatchDeviceSpace(const QM_CoreLogicalDevice* source, QM_CoreLogicalDevice* target, uint64_t allocation,
                              uint64_t dataSize, uint32_t mode, uint32_t sameDrives, uint32_t sourceSnap);
// Builds the target and links it to the source as its task; a QM_GlobalStatusCodes value.
uint32_t QM_CreateTransformRaidArray(QM_CoreTransformLogicalDevice* request);
// The information run: the largest size on the named disks into reply (and the request).
uint32_t QM_CalculateTransformMaxSize(QM_CoreTransformLogicalDevice* request, QM_WpGetTransformInfo* reply);

// ---- task targets --------------------------------------------------------------------------------------
// The one way a task target is made: a companion of `from` with the given geometry, its fields
// but none of its run-time state (companion, copy and conflict links, queues, flush locks,
// started-I/O counts, task record or log).  Null when the heap has no room or the geometry is
// invalid.
QM_CoreLogicalDevice* QM_MakeTaskTarget(const QM_CoreLogicalDevice* from, uint32_t firstCount, uint32_t secondCount,
                                        uint32_t parentCount, uint32_t spareCount);
// The rebuild onto the built-in spare: 1 when a smaller layout was set up as the array's target.
uint32_t QM_CreateTransformProtectDevice(QM_CoreLogicalDevice* array);

#endif
