// Configurations of disks and arrays for the management calls' tests, device names and
// lists, and the command blocks a scripted core received.
#ifndef ZD_API_SUPPORT_H
#define ZD_API_SUPPORT_H

#include <cstring>
#include <string>
#include <vector>

#include "qm_api.h"
#include "zd/config_image.h"
#include "zd/lib_fixture.h"

namespace apitest {

// Builds configuration images, device names, name lists and core infos for tests, and reads back
// the command blocks a scripted core recorded. A test describes its setup with Disk and Array
// values, which Image turns into the bytes of one image. Identifiers there and in IdBytes both
// come from zd::StoredId, so equal id, handle and route give bytes that can be compared. On the
// way back, ApiTest picks commands and counts out of the fixture's recordings, and Word, Word64
// and Bytes cut fields out of a block.
struct Disk {
    uint64_t id;
    uint16_t handle;
    uint32_t type = QM_DEV_QUILLMAR_DISK;
    uint16_t route = 0;
};

// The members are copies of Disk values. Image writes them only as elements of the array, so a
// member that needs a disk record of its own must also be in the list of disks.
struct Array {
    uint64_t id;
    uint16_t handle;
    std::vector<Disk> members;
    uint32_t type = QM_RAID10N;
    uint32_t transformType = QM_TRANSFORM_NOT_ACTIVE;
    uint32_t transformState = QM_TRANSFORM_NOT_INITIALIZE;
    uint32_t percent = 0;
};

// A host-form image: the core's pseudo-disk, the disks, the arrays (one set of all their
// members) and one controller with serial `controller`.
inline std::vector<uint8_t> Image(uint64_t generation, const std::vector<Disk>& disks, const std::vector<Array>& arrays,
                                  uint64_t controller = 0x1234abcd) {
    zd::ConfigImage image(generation);
    // The pseudo-disk's identifier moves with the generation: generation 2 gives 0xc0ffee02.
    image.AddCoreDisk(0xc0ffee00 + generation);
    for (const Disk& d : disks) {
        QM_PhysicalDevice record = zd::DiskRecord(d.id, d.handle, 0x10000000, "Disk", "SN", "FW");
        record.OnDisk.DeviceType = d.type;
        record.OnDisk.DeviceID.DeviceHandle.RoutingPath = d.route;
        image.AddDisk(record);
    }
    for (const Array& a : arrays) {
        zd::ArrayRecord record;
        QM_LogicalDevice& h = record.head;
        h.State = QM_LOGICAL_STATE_NORMAL;
        h.DeviceType = a.type;
        h.ID = zd::StoredId(a.id, a.handle);
        h.Capacity = 0x100000;
        h.Devices = static_cast<uint32_t>(a.members.size());
        // Four members give Devices 4, FirstCount 1 and SecondCount 4; an array without members
        // gets zero in all three.
        h.FirstCount = a.members.empty() ? 0 : 1;
        h.SecondCount = static_cast<uint32_t>(a.members.size());
        h.TransformType = a.transformType;
        h.TransformState = a.transformState;
        h.TransformPercentDone = a.percent;
        for (const Disk& m : a.members) {
            QM_LogicalElement_LE e{};
            e.ID = zd::StoredId(m.id, m.handle, m.route);
            // Every element gets the same two extents. Read as start and length, both end at
            // 0x10a000: 0xa000 + 0x100000 and 0xf000 + 0xfb000.
            e.AllocatedSpace = {40960, 0x100000};
            e.UserDataSpace = {61440, 0xfb000};
            record.elements.push_back(e);
        }
        image.AddArray(record);
    }
    QM_ControllerDevice c{};
    c.ControllerID = zd::StoredId(controller, 0);
    // Copies the six letters without a terminator; what follows them in the field is zero from the
    // initialisation of c.
    memcpy(c.ControllerName, "ZA0241", 6);
    c.SerialNumber = controller;
    c.TotalPorts = 4;
    c.VendorID = 0x1166;
    c.DeviceID = 0x0241;
    image.AddController(c);
    return image.Bytes();
}

inline std::string Name(uint32_t core, uint32_t handle) {
    return "//./Core" + std::to_string(core) + "/Route0/Device" + std::to_string(handle);
}

// A device list of 80-byte slots.
inline std::vector<char> List(const std::vector<std::string>& names) {
    // The extra byte keeps a zero behind the last slot, and makes an empty list one zero byte.
    // strcpy checks no length, so a name must fit its slot with its terminator.
    std::vector<char> list(names.size() * QM_DEVICE_LIST_SLOT_SIZE + 1, 0);
    for (size_t i = 0; i < names.size(); ++i) strcpy(list.data() + QM_DEVICE_LIST_SLOT_SIZE * i, names[i].c_str());
    return list;
}

inline QM_Core_Info Info(uint32_t core) {
    QM_Core_Info info{};
    info.CoreNumber = core;
    strcpy(info.NodeName, ".");
    snprintf(info.CoreName, sizeof(info.CoreName), "Core%u", core);
    return info;
}

inline uint32_t Word(const std::vector<uint8_t>& block, size_t offset) {
    // Copied because the offset need not be aligned. The caller must make sure that offset + 4
    // lies within the block.
    uint32_t v;
    memcpy(&v, block.data() + offset, 4);
    return v;
}

inline uint64_t Word64(const std::vector<uint8_t>& block, size_t offset) {
    uint64_t v;
    memcpy(&v, block.data() + offset, 8);
    return v;
}

// The 16 stored bytes of an identifier.
inline std::vector<uint8_t> IdBytes(uint64_t id, uint16_t handle, uint16_t route = 0) {
    const QM_DeviceIdentifier_LE stored = zd::StoredId(id, handle, route);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&stored);
    return std::vector<uint8_t>(bytes, bytes + sizeof(stored));
}

inline std::vector<uint8_t> Bytes(const std::vector<uint8_t>& block, size_t from, size_t count) {
    return std::vector<uint8_t>(block.begin() + from, block.begin() + from + count);
}

class ApiTest : public zd::LibTest {
protected:
    // Core writes of command blocks (staging writes excluded), in order.
    std::vector<std::vector<uint8_t>>& Commands(uint32_t core = 1) { return this->core.At(core).commands; }
    int Opens(uint32_t core = 1) const {
        // Core numbers start at 1 and device nodes at 0: core 1 is /dev/zdcfg0.
        const std::string wanted = "open /dev/zdcfg" + std::to_string(core - 1);
        int n = 0;
        for (const std::string& e : this->core.events) n += e == wanted;
        return n;
    }
    // Image reads of a core (staged reads of 4096).
    int ConfigReads() const {
        int n = 0;
        for (const zd::ScsiRequest& r : core.requests) {
            // The size is tested before the words, so shorter writes are passed over without
            // looking at offset 32.
            n += r.cdb[0] == 0x2A && r.data.size() >= 40 && r.Word(0) == QM_CMD_WRITE_PART_OF_READ &&
                 r.Word(32) == QM_CMD_GET_CONFIG_INFO;
        }
        return n;
    }
};

}  // namespace apitest

#endif
