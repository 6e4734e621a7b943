// Stored forms of device identity and disk extents, shared by the core, the hardware
// layer and the management tools.  Little-endian, fixed width, no pointers: these bytes
// travel in configuration packets, on member disks and over the configuration protocol.
#ifndef QM_DEVICEID_H
#define QM_DEVICEID_H

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored records are little-endian");

#pragma pack(push, 4)

// Device handle as stored: internal handle and lower-bus routing path.
struct QM_Handle_LE {
    uint16_t Internal;
    uint16_t RoutingPath;
};
static_assert(sizeof(QM_Handle_LE) == 4);

// Device handle in memory (core and management side alike); Padding is always 0.
struct QM_Handle {
    uint16_t Internal;     // 1-255 array, 0xFFFF configuration device, or a disk handle
    uint16_t RoutingPath;  // 0 logical device; low 3 bits lower bus, 3 bits per level
    uint32_t Padding;
};
static_assert(sizeof(QM_Handle) == 8);

// Device identifier as stored: 64-bit unique id, handle, reserved word (written 0).
struct QM_DeviceIdentifier_LE {
    uint64_t DeviceID;
    QM_Handle_LE DeviceHandle;
    uint32_t Reserved;
};
static_assert(sizeof(QM_DeviceIdentifier_LE) == 16);
static_assert(offsetof(QM_DeviceIdentifier_LE, DeviceHandle) == 8);
static_assert(offsetof(QM_DeviceIdentifier_LE, Reserved) == 12);

// One extent of sectors as stored.
struct QM_Space_LE {
    uint64_t SectorOffset;
    uint64_t Size;
};
static_assert(sizeof(QM_Space_LE) == 16);

#pragma pack(pop)

#endif
