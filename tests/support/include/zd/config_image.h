// Configuration images as a core answers them (host form) or stores them (packet form),
// assembled record by record for the management library's tests.
#ifndef ZD_CONFIG_IMAGE_H
#define ZD_CONFIG_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "qm_config.h"

namespace zd {

QM_DeviceIdentifier_LE StoredId(uint64_t id, uint16_t internal, uint16_t routingPath = 0);

// A disk record of the host form; model, serial and firmware blank-padded as drives report
// them, controller and channel as ASCII digits.
QM_PhysicalDevice DiskRecord(uint64_t id, uint16_t internal, uint64_t capacity, const char* model,
                             const char* serial, const char* firmware, char controller = '0', char channel = '0');

// An array: the caller fills the head (FirstCount and SecondCount included) and the lists;
// the builder sets the record type, the element offset, the list counts and PacketSize.
struct ArrayRecord {
    QM_LogicalDevice head{};
    std::vector<QM_LogicalElement_LE> elements;  // FirstCount x SecondCount, set by set
    std::vector<QM_DeviceIdentifier_LE> parents;
    std::vector<QM_DeviceIdentifier_LE> spares;
};

class ConfigImage {
public:
    explicit ConfigImage(uint64_t generation, bool packetForm = false);

    // The core's own record (its build text in the host form).
    void AddCoreDisk(uint64_t coreId, const char* build = QM_CORE_BUILD_STRING);
    void AddDisk(const QM_PhysicalDevice& disk);
    void AddArray(const ArrayRecord& array);
    void AddController(const QM_ControllerDevice& controller);

    // Header and records, zero-padded to `size` bytes (0: exactly the records, no padding).
    std::vector<uint8_t> Bytes(size_t size = 65536) const;
    // Offset of each record in the image, in the order added.
    const std::vector<size_t>& RecordOffsets() const { return m_offsets; }

private:
    void Append(const void* record, size_t size);
    uint64_t m_generation;
    bool m_packetForm;
    std::vector<uint8_t> m_records;
    std::vector<size_t> m_offsets;
};

// The example configuration of core 1, generation 5: the core's pseudo-disk (id 0xc0ffee01),
// two disks (handle 1: 0x1122334455667788; handle 2: 0x99aabbccddeeff00, offline global
// spare, model "Drive^Two"), a RAID1 (handle 1, id 0xa1b2c3d4e5f60718, critical, a check at
// 25 %, its first element failed in memory and offline) with the core as parent and disk
// 0x55 (handle 3) as dedicated spare, and one ZA0241 controller (serial 0x1234abcd).
ConfigImage ExampleImage(bool packetForm = false);
constexpr uint64_t kExampleCoreId = 0xc0ffee01;
constexpr uint64_t kExampleDisk1 = 0x1122334455667788;
constexpr uint64_t kExampleDisk2 = 0x99aabbccddeeff00;
constexpr uint64_t kExampleArray = 0xa1b2c3d4e5f60718;
constexpr uint64_t kExampleSpare = 0x55;
constexpr uint64_t kExampleController = 0x1234abcd;

}  // namespace zd

#endif
