/*
 * Builds the bytes of a stored configuration for tests: a packet header followed by disk, array
 * and controller records. The Add calls append finished records to m_records in the order they are
 * made and note where each begins in m_offsets. Bytes then puts the header in front, with sizes
 * taken from what was gathered. ExampleImage uses all of them to make one fixed configuration
 * whose records refer to each other by identifier and handle.
 */
#include "zd/config_image.h"

#include <algorithm>
#include <cstring>

namespace zd {

// The identifier is zeroed before its fields are set, so nothing undefined gets into the image.
QM_DeviceIdentifier_LE StoredId(uint64_t id, uint16_t internal, uint16_t routingPath) {
    QM_DeviceIdentifier_LE stored{};
    stored.DeviceID = id;
    stored.DeviceHandle = {internal, routingPath};
    return stored;
}

// Text goes into fixed fields padded with spaces and has no terminator; longer text is cut.
// DevicePrivate holds the model in bytes 0 to 39, the serial in 40 to 59, then the controller and
// channel characters. The model Drive^Two thus takes 9 bytes and 31 spaces.
QM_PhysicalDevice DiskRecord(uint64_t id, uint16_t internal, uint64_t capacity, const char* model,
                             const char* serial, const char* firmware, char controller, char channel) {
    QM_PhysicalDevice disk{};
    disk.OnDisk.StructureType = QM_DST_PHYSICAL_DEVICE;
    disk.OnDisk.DeviceID = StoredId(id, internal);
    disk.OnDisk.Capacity = capacity;
    disk.OnDisk.DeviceType = QM_DEV_QUILLMAR_DISK;
    disk.OnDisk.DeviceState = QM_DEV_STATE_ONLINE;
    memset(disk.FirmwareRevision, ' ', sizeof(disk.FirmwareRevision));
    memcpy(disk.FirmwareRevision, firmware, strnlen(firmware, 8));
    memset(disk.DevicePrivate, ' ', 60);
    memcpy(disk.DevicePrivate, model, strnlen(model, 40));
    memcpy(disk.DevicePrivate + 40, serial, strnlen(serial, 20));
    disk.DevicePrivate[60] = static_cast<uint8_t>(controller);
    disk.DevicePrivate[61] = static_cast<uint8_t>(channel);
    return disk;
}

// The packet form affects disk records alone; arrays and controllers are written alike in both.
ConfigImage::ConfigImage(uint64_t generation, bool packetForm) : m_generation(generation), m_packetForm(packetForm) {}

// Notes the offset before the bytes go in, counted from the start of the image. After a first
// record of 100 bytes, the second lies at the header size plus 100.
void ConfigImage::Append(const void* record, size_t size) {
    m_offsets.push_back(QM_CONFIG_PACKET_HEADER_SIZE + m_records.size());
    const auto* bytes = static_cast<const uint8_t*>(record);
    m_records.insert(m_records.end(), bytes, bytes + size);
}

// The core itself is listed as a disk record, told apart by its device type and the handle 0xFFFF.
// Its build text is cut at 32 bytes and, unlike a disk's model, followed by zeros rather than
// spaces.
void ConfigImage::AddCoreDisk(uint64_t coreId, const char* build) {
    QM_PhysicalDevice core{};
    core.OnDisk.StructureType = QM_DST_PHYSICAL_DEVICE;
    core.OnDisk.DeviceID = StoredId(coreId, 0xFFFF);
    core.OnDisk.DeviceType = QM_DEV_QUILLMAR_CORE;
    core.OnDisk.DeviceState = QM_DEV_STATE_ONLINE;
    memcpy(core.DevicePrivate, build, strnlen(build, 32));
    AddDisk(core);
}

void ConfigImage::AddDisk(const QM_PhysicalDevice& disk) {
    // The packet form keeps just the leading on-disk part of the record.
    Append(&disk, m_packetForm ? sizeof(QM_PhysicalDeviceOnDisk) : sizeof(QM_PhysicalDevice));
}

// An array is one record of varying length: the fixed head, the elements, the parents and then the
// spares, with no gaps. The type, offset, counts and size in the head are set here, whatever the
// caller put there.
void ConfigImage::AddArray(const ArrayRecord& array) {
    QM_LogicalDevice head = array.head;
    head.StructureType = QM_DST_LOGICAL_DEVICE;
    // Counted from the start of this record, not of the image, so it is the same for each array.
    head.LogicalElementOffset = QM_CONFIG_PACKET_HEADER_SIZE;
    head.ParentCount = static_cast<uint32_t>(array.parents.size());
    head.SpareCount = static_cast<uint32_t>(array.spares.size());
    // Elements take 64 bytes and identifiers 16: two elements, one parent and one spare add 2 * 64
    // + 2 * 16 = 160 to the head.
    head.PacketSize = static_cast<uint32_t>(QM_CONFIG_PACKET_HEADER_SIZE + array.elements.size() * 64 +
                                            (array.parents.size() + array.spares.size()) * 16);
    Append(&head, QM_CONFIG_PACKET_HEADER_SIZE);
    const size_t start = m_offsets.back();
    m_records.insert(m_records.end(), reinterpret_cast<const uint8_t*>(array.elements.data()),
                     reinterpret_cast<const uint8_t*>(array.elements.data() + array.elements.size()));
    // Parents go before spares; a reader can split the joined list just by the two counts in the
    // head.
    for (const auto* list : {&array.parents, &array.spares}) {
        m_records.insert(m_records.end(), reinterpret_cast<const uint8_t*>(list->data()),
                         reinterpret_cast<const uint8_t*>(list->data() + list->size()));
    }
    m_offsets.back() = start;
}

void ConfigImage::AddController(const QM_ControllerDevice& controller) {
    QM_ControllerDevice record = controller;
    record.StructureType = QM_DST_CONTROLLER_DEVICE;
    Append(&record, sizeof(record));
}

// The size is a minimum: records that need 3000 bytes with their header give 3000 for a size of
// 512, and 4096 with a zero tail for a size of 4096.
std::vector<uint8_t> ConfigImage::Bytes(size_t size) const {
    std::vector<uint8_t> image(std::max(size, QM_CONFIG_PACKET_HEADER_SIZE + m_records.size()), 0);
    QM_ConfigPacketHeader header{};
    header.HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
    header.Version = QM_VERSION;
    // Covers the header and the records but not the zero tail.
    header.PacketSize = static_cast<uint32_t>(QM_CONFIG_PACKET_HEADER_SIZE + m_records.size());
    header.PhysicalDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE;
    header.GenerationNumber = m_generation;
    memcpy(image.data(), &header, sizeof(header));
    if (!m_records.empty()) memcpy(image.data() + QM_CONFIG_PACKET_HEADER_SIZE, m_records.data(), m_records.size());
    return image;
}

// Describes a critical two-disk array with a redundancy check under way; its second disk is marked
// offline to match.
ConfigImage ExampleImage(bool packetForm) {
    ConfigImage image(5, packetForm);
    image.AddCoreDisk(kExampleCoreId);
    QM_PhysicalDevice disk1 = DiskRecord(kExampleDisk1, 1, 0x1d1c0beb0, "QM Disk 4000", "SN0001", "FW1.00", '0', '1');
    disk1.OnDisk.Features = 0x7;
    disk1.OnDisk.PortType = 0x102;
    disk1.LargestFreeSpaceInSectors = 0x100000;
    disk1.TotalFreeSpaceInSectors = 0x200000;
    image.AddDisk(disk1);
    QM_PhysicalDevice disk2 = DiskRecord(kExampleDisk2, 2, 0x1d1c0beb0, "Drive^Two", "SN0002", "FW2", '0', '2');
    disk2.OnDisk.DeviceState = QM_DEV_STATE_OFFLINE;
    disk2.OnDisk.SpareInfo = QM_PD_GLOBAL_SPARE;
    disk2.OnDisk.PortType = 0x102;
    image.AddDisk(disk2);

    ArrayRecord raid1;
    QM_LogicalDevice& h = raid1.head;
    h.State = QM_LOGICAL_STATE_CRITICAL;
    h.DeviceType = QM_RAID10N;
    h.TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
    h.TransformState = QM_TRANSFORM_STARTED;
    h.ID = StoredId(kExampleArray, 1);
    h.Capacity = 0xfb000;
    h.TransformProtectStart = 0x800;
    h.GenerationNumber = 4;
    // Agrees with the counts below: 1 times 2 elements.
    h.Devices = 2;
    h.FirstCount = 1;
    h.SecondCount = 2;
    h.TransformProtectSize = 2048;
    h.Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
    h.TransformPercentDone = 25000;
    h.Attribute = QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
    h.TaskPriority = 50;
    h.ReferenceCount = 1;
    memcpy(h.DevicePrivate, "my^array", 8);
    for (uint64_t id : {kExampleDisk1, kExampleDisk2}) {
        QM_LogicalElement_LE e{};
        // The handles 1 and 2 repeat those of the disk records above, which ties the elements to
        // their disks.
        e.ID = StoredId(id, id == kExampleDisk1 ? 1 : 2);
        e.AllocatedSpace = {0xa000, 0x100000};
        // User data starts 0x5000 sectors into the allocation and is 0x5000 shorter, so both end
        // at 0x10a000. Its size equals the array's capacity, as the disks mirror each other.
        e.UserDataSpace = {0xf000, 0xfb000};
        e.Flags = id == kExampleDisk1 ? 0x4020 : 0;
        raid1.elements.push_back(e);
    }
    raid1.parents.push_back(StoredId(kExampleCoreId, 0xFFFF));
    // The spare is listed by identifier; no disk with handle 3 is added to the image.
    raid1.spares.push_back(StoredId(kExampleSpare, 3));
    image.AddArray(raid1);

    QM_ControllerDevice controller{};
    controller.ControllerID = StoredId(kExampleController, 0);
    memcpy(controller.ControllerName, "ZA0241", 6);
    memcpy(controller.BiosBuildNumber, "1.0.0.7", 7);
    controller.MaxArraySize = 0x200000;
    controller.SerialNumber = kExampleController;
    controller.TotalPorts = 8;
    controller.VendorID = 0x1166;
    controller.DeviceID = 0x0241;
    image.AddController(controller);
    return image;
}

}  // namespace zd
