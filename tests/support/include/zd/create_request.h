// Creation and transform requests as the management commands hand them to the core, made in the
// core heap.
#ifndef ZD_CREATE_REQUEST_H
#define ZD_CREATE_REQUEST_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "qm_heap.h"
#include "qm_mgmt_create.h"
#include "qm_xform.h"

namespace zd::test {

// The caller gives it back with QM_InternalFree.
inline QM_CoreCreateLogicalDevice* NewCreateRequest(uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                                                    uint32_t flags,
                                                    const std::vector<QM_CoreDeviceIdentifier>& members) {
    const uint32_t n = static_cast<uint32_t>(members.size());
    auto* r = static_cast<QM_CoreCreateLogicalDevice*>(QM_InternalMalloc(QM_CoreCreateLogicalDevice::Bytes(n)));
    std::memset(static_cast<void*>(r), 0, QM_CoreCreateLogicalDevice::Bytes(n));
    r->RaidType = type;
    r->DeviceCount = n;
    r->FirstCount = first;
    r->SecondCount = second;
    r->SizeInMegabytes = mb;
    r->Flags = flags;
    r->TaskPriority = 30;
    for (uint32_t i = 0; i < n; i++) r->DeviceList[i] = members[i];
    return r;
}

// A transform request onto `members`; the caller names the array (LogicalDevice) and gives it
// back with QM_InternalFree.
inline QM_CoreTransformLogicalDevice* NewTransformRequest(uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                                                          uint32_t flags,
                                                          const std::vector<QM_CoreDeviceIdentifier>& members) {
    const uint32_t n = static_cast<uint32_t>(members.size());
    auto* r = static_cast<QM_CoreTransformLogicalDevice*>(QM_InternalMalloc(QM_CoreTransformLogicalDevice::Bytes(n)));
    std::memset(static_cast<void*>(r), 0, QM_CoreTransformLogicalDevice::Bytes(n));
    r->RaidType = type;
    r->DeviceCount = n;
    r->FirstCount = first;
    r->SecondCount = second;
    r->SizeInMegabytes = mb;
    r->Flags = flags;
    r->TaskPriority = 40;
    for (uint32_t i = 0; i < n; i++) r->DeviceList[i] = members[i];
    return r;
}

}  // namespace zd::test

#endif
