// Controller firmware image files as the management library reads them: head, region table,
// region data and the checksum that makes the image's 32-bit words sum to 0.
#ifndef ZD_FIRMWARE_IMAGE_H
#define ZD_FIRMWARE_IMAGE_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qm_api.h"

namespace zd {

// Builds a firmware image in memory from PCI ids and flash regions, and makes repeatable bytes
// that can fill a region. One pass over the regions fills the table and gathers their data; the
// head follows once the data size is known, and the checksum goes in last because it covers the
// padded whole.
struct FirmwareRegion {
    uint32_t offset;  // in the controller's flash
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> FirmwareImage(const std::vector<QM_PciId>& ids, const std::vector<FirmwareRegion>& regions) {
    QM_RomImageHeader head{};
    head.cookie = QM_ROM_IMAGE_COOKIE;
    head.struct_version = 3;
    for (size_t i = 0; i < ids.size() && i < QM_ROM_IMAGE_PCI_IDS; ++i) head.pci_id[i] = ids[i];
    head.pci_id_count = static_cast<uint32_t>(ids.size());
    head.region_count = static_cast<uint32_t>(regions.size());
    head.image_start_offset = static_cast<uint32_t>(sizeof(head) + regions.size() * sizeof(QM_RomImageRegion));
    std::memcpy(head.build_id, "FW 1.2.3", 8);
    std::vector<uint8_t> image(head.image_start_offset);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < regions.size(); ++i) {
        const QM_RomImageRegion r{regions[i].offset, static_cast<uint32_t>(regions[i].data.size())};
        std::memcpy(image.data() + sizeof(head) + i * sizeof(r), &r, sizeof(r));
        // Data is packed back to back in table order, whatever the flash offsets, so a reader
        // finds a region by adding up the sizes before it.
        data.insert(data.end(), regions[i].data.begin(), regions[i].data.end());
    }
    // Counts region data only, without head, table or the padding added below.
    head.image_size = static_cast<uint32_t>(data.size());
    std::memcpy(image.data(), &head, sizeof(head));
    image.insert(image.end(), data.begin(), data.end());
    // Rounds up to whole words, 13 bytes to 16, so the loop below never reads past the end.
    image.resize((image.size() + 3) & ~size_t(3), 0);
    uint32_t sum = 0;
    for (size_t at = 0; at < image.size(); at += 4) {
        uint32_t word;
        std::memcpy(&word, image.data() + at, 4);
        sum += word;
    }
    // The checksum field is still 0 while summing, so storing the negated sum cancels it modulo
    // 2^32: 5 gives 0xFFFFFFFB.
    const uint32_t checksum = 0u - sum;
    std::memcpy(image.data() + offsetof(QM_RomImageHeader, checksum), &checksum, 4);
    return image;
}

// Seeded bytes.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(size);
    // Keeps the low 8 bits of each draw.
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    return data;
}

}  // namespace zd

#endif
