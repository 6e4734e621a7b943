// Builders of the in-memory configuration for core-level tests: identifiers and arrays with
// their elements, parents and spares, made in the core heap as the array code would make them.
#ifndef ZD_CONFIG_BUILDERS_H
#define ZD_CONFIG_BUILDERS_H

#include <cstdint>
#include <vector>

#include <cstring>

#include "qm_coremodel.h"
#include "qm_identity.h"
#include "qm_ondisk.h"

namespace zd::test {

// Puts every table and counter of the model back to its load-time state.
inline void ResetModelGlobals() {
    std::memset(QM_CoreLogicalDeviceArray, 0, sizeof(QM_CoreLogicalDeviceArray));
    std::memset(QM_NewCoreLogicalDeviceArray, 0, sizeof(QM_NewCoreLogicalDeviceArray));
    std::memset(QM_ReferenceCoreLogicalDeviceArray, 0, sizeof(QM_ReferenceCoreLogicalDeviceArray));
    QM_pReferenceLogicalDeviceArea = nullptr;
    QM_CoreDeviceListHead = QM_RescanCoreDeviceListHead = QM_ReferenceCoreDeviceListHead = nullptr;
    QM_CoreDeviceCount = QM_CoreCoreDeviceCount = QM_CoreDiskDeviceCount = 0;
    QM_QuillmarDevicePhysicalCount = QM_RescanCoreDeviceCount = QM_RescanQuillmarDevicePhysicalCount = 0;
    QM_ConfigRescanOn = 0;
    std::memset(static_cast<void*>(QM_ControllerInfoTable), 0, sizeof(QM_ControllerInfoTable));
    QM_ControllerIndex = 0;
    QM_GlobalSpareCount = 0;
    QM_RandSeed = QM_RAND_SEED_UNSEEDED;
    QM_BootConfigChangeSeverityLevel = 5;
    QM_BlockUpdateConfig = 0;
    QM_InitConfigDone = 0;
}

// One element of an array under construction.
struct ElementSpec {
    uint64_t disk;    // member disk id
    uint16_t handle;  // its handle (Internal)
    uint64_t start;   // AllocatedSpace.SectorOffset
    uint64_t size;    // AllocatedSpace.Size
    uint32_t flags = 0;
};

inline QM_CoreDeviceIdentifier Ident(uint64_t id, uint16_t handle, uint16_t route = 1) {
    QM_CoreDeviceIdentifier i{};
    i.DeviceID = id;
    i.DeviceHandle.Internal = handle;
    i.DeviceHandle.RoutingPath = route;
    return i;
}

// An array of `sets` x `per` elements in slot `slot` (0: no slot), id 0xA000 + slot; the user
// data of each element starts 20480 sectors into its extent.
inline QM_CoreLogicalDevice* MakeArray(uint32_t slot, uint32_t type, uint32_t sets, uint32_t per,
                                       const std::vector<ElementSpec>& elements, uint64_t capacity = 1000000,
                                       uint32_t parents = 1, uint32_t spares = 0) {
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(sets, per, parents, spares);
    if (a == nullptr) return nullptr;
    a->State = QM_LOGICAL_STATE_NORMAL;
    a->DeviceType = type;
    a->Devices = sets * per;
    a->Capacity = capacity;
    a->ID.DeviceID = 0xA000 + slot;
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(slot);
    a->TaskPriority = 50;
    a->ChunkSize = 128;
    a->SetBaseType();
    for (uint32_t i = 0; i < elements.size() && i < sets * per; i++) {
        QM_CoreLogicalElement* e = a->Element(i / per, i % per);
        e->ID = Ident(elements[i].disk, elements[i].handle);
        e->AllocatedSpace = {elements[i].start, elements[i].size};
        e->SetUserDataSpaceDown();
        e->Flags = elements[i].flags;
    }
    for (uint32_t p = 0; p < parents; p++) a->pParentIdList[p] = Ident(0xB000 + p, 0, 0);
    for (uint32_t s = 0; s < spares; s++) a->pSpareIdList[s] = Ident(0xC000 + s, 10 + s);
    if (slot != 0) QM_CoreLogicalDeviceArray[slot] = a;
    return a;
}

}  // namespace zd::test

#endif
