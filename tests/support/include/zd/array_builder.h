// Arrays placed straight into the core's model by a test: the record filled from a geometry and
// a description of each member, installed in its slot with its map and drivers.
#ifndef ZD_TEST_ARRAY_BUILDER_H
#define ZD_TEST_ARRAY_BUILDER_H

#include <cstdint>
#include <cstring>
#include <functional>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_identity.h"

namespace zd::test {

// Where one member keeps the array's data.
struct ArrayMember {
    uint16_t handle;        // the disk's internal handle
    uint16_t routingPath;   // its route below the core
    uint64_t userStart;     // first sector of the user data on the disk
    uint64_t sectors;       // user data sectors
};

// A member disk's record, at the head of the core's disk list (as the bus scan would have put
// it there), so that the configuration code finds the disk behind the element `id` names.
// `storage` holds sizeof(QM_CorePhysicalDevice) bytes the record lives in.
inline QM_CorePhysicalDevice* PlaceDisk(void* storage, uint64_t id, uint16_t handle, uint16_t routingPath,
                                        uint64_t capacity) {
    auto* d = static_cast<QM_CorePhysicalDevice*>(storage);
    std::memset(static_cast<void*>(d), 0, sizeof(*d));
    d->DeviceID.DeviceID = id;
    d->DeviceID.DeviceHandle.Internal = handle;
    d->DeviceID.DeviceHandle.RoutingPath = routingPath;
    d->Capacity = capacity;
    d->DeviceType = QM_DEV_QUILLMAR_DISK;
    d->DeviceState = QM_DEV_STATE_ONLINE;
    d->pNext = QM_CoreDeviceListHead;
    QM_CoreDeviceListHead = d;
    QM_CoreDeviceCount++;
    QM_CoreDiskDeviceCount++;
    return d;
}

// The id an element of a built array gives its disk.
inline uint64_t MemberDiskId(uint16_t handle) { return 0xD000 + handle; }

// Fills `a` (its lists laid out for firstCount x secondCount) as a normal array of `type` in
// `slot`: id 0xA000 + slot, element (s, e) as member(s, e); installs it when asked.
inline void BuildArray(QM_CoreLogicalDevice* a, uint32_t slot, uint32_t type, uint32_t firstCount,
                       uint32_t secondCount, uint64_t capacity,
                       const std::function<ArrayMember(uint32_t s, uint32_t e)>& member, bool install) {
    a->State = QM_LOGICAL_STATE_NORMAL;
    a->DeviceType = type;
    a->Devices = firstCount * secondCount;
    a->Capacity = capacity;
    a->ID.DeviceID = 0xA000 + slot;
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(slot);
    a->SetBaseType();
    for (uint32_t s = 0; s < firstCount; s++)
        for (uint32_t e = 0; e < secondCount; e++) {
            const ArrayMember m = member(s, e);
            QM_CoreLogicalElement* el = a->Element(s, e);
            el->ID.DeviceID = MemberDiskId(m.handle);
            el->ID.DeviceHandle.Internal = m.handle;
            el->ID.DeviceHandle.RoutingPath = m.routingPath;
            el->AllocatedSpace.SectorOffset = m.userStart - 20480;
            el->AllocatedSpace.Size = m.sectors + 20480;
            el->UserDataSpace.SectorOffset = m.userStart;
            el->UserDataSpace.Size = m.sectors;
        }
    QM_ConfigUpdateMapDriver(a);
    a->pOwnLogicalToPhysical = a->pLogicalToPhysical;
    if (install) {
        QM_CoreLogicalDeviceArray[slot] = a;
        QM_ConfigUpdateDriver(slot);
    }
}

}  // namespace zd::test

#endif
