// Configuration images that are not what a core writes: each is refused with a status and
// modelled as nothing, and no byte outside the image is read (the images are held in
// buffers of exactly their size, so AddressSanitizer sees any read past them).
//
// The seeded mutation test runs ZD_LIB_MUTATION_SEEDS seeds (default 3).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "qm_core.h"
#include "zd/lib_fixture.h"

namespace {

using zd::StoredId;

constexpr QMTL_Status kRefusedInMemory = QMTL_STATUS(QM_STS_INVALID_BUFFER);

void Put32(std::vector<uint8_t>& image, size_t offset, uint32_t value) { memcpy(image.data() + offset, &value, 4); }

// The example image with its array record at `ArrayAt()`, exactly as long as its records.
struct Example {
    explicit Example(bool packetForm) : image(zd::ExampleImage(packetForm)), bytes(image.Bytes(0)) {}
    zd::ConfigImage image;
    std::vector<uint8_t> bytes;
    size_t ArrayAt() const { return image.RecordOffsets()[3]; }
};

void ExpectRefused(const QM_Core& handle, QMTL_Status status) {
    EXPECT_EQ(handle.ConfigStatus, status);
    EXPECT_EQ(handle.PhysicalDeviceCount + handle.LogicalDeviceCount + handle.ControllerDeviceCount, 0u);
    EXPECT_EQ(handle.PhysicalDeviceArray, nullptr);
    EXPECT_EQ(handle.LogicalDeviceArray, nullptr);
    EXPECT_EQ(handle.ControllerDeviceArray, nullptr);
    EXPECT_EQ(handle.GenerationNumber, 0u);
}

struct Malformation {
    const char* name;
    std::function<void(std::vector<uint8_t>& image, size_t array)> edit;
    bool cuts = false;  // shortens the image (a core's answer is never short: it ends in zeros)
};

const Malformation kMalformations[] = {
    {"array PacketSize 0", [](auto& m, size_t a) { Put32(m, a + 144, 0); }},
    {"array PacketSize one list entry short", [](auto& m, size_t a) { Put32(m, a + 144, 672 - 16); }},
    {"array PacketSize one list entry long", [](auto& m, size_t a) { Put32(m, a + 144, 672 + 16); }},
    {"F*S wrapping to 0 in 32 bits",
     [](auto& m, size_t a) {
         Put32(m, a + 108, 0x10000);
         Put32(m, a + 112, 0x10000);
         Put32(m, a + 144, 512 + 32);
     }},
    {"257 sets", [](auto& m, size_t a) { Put32(m, a + 108, 257); }},
    {"65 elements per set", [](auto& m, size_t a) { Put32(m, a + 112, 65); }},
    {"17 parents", [](auto& m, size_t a) { Put32(m, a + 116, 17); }},
    {"257 spares", [](auto& m, size_t a) { Put32(m, a + 140, 257); }},
    {"spare list past the image",  // counts and size agree, the bytes are not there
     [](auto& m, size_t a) {
         m.resize(a + 672);
         Put32(m, a + 140, 2);
         Put32(m, a + 144, 688);
     }, true},
    {"image cut inside a disk record", [](auto& m, size_t) { m.resize(512 + 256 + 100); }, true},
    {"image cut inside an array head", [](auto& m, size_t a) { m.resize(a + 300); }, true},
    {"image cut inside an array's elements", [](auto& m, size_t a) { m.resize(a + 600); }, true},
    {"image cut inside the controller record", [](auto& m, size_t) { m.resize(m.size() - 1); }, true},
    {"image cut two bytes into a record", [](auto& m, size_t a) { m.resize(a + 2); }, true},
    {"header only in part", [](auto& m, size_t) { m.resize(100); }, true},
    {"empty", [](auto& m, size_t) { m.clear(); }, true},
};

class ImageRobustness : public zd::LibTest {};

TEST_F(ImageRobustness, MalformedImagesHeldInMemoryAreRefused) {
    for (const Malformation& c : kMalformations) {
        SCOPED_TRACE(c.name);
        Example example(true);
        c.edit(example.bytes, example.ArrayAt());
        std::unique_ptr<char[]> exact(new char[example.bytes.size()]);
        memcpy(exact.get(), example.bytes.data(), example.bytes.size());
        QM_Core handle(exact.get(), static_cast<uint32_t>(example.bytes.size()));
        ExpectRefused(handle, kRefusedInMemory);
    }
}

TEST_F(ImageRobustness, MalformedImagesFromTheCoreAreRefusedAndNothingIsModelled) {
    core.AddCore(1);
    for (const Malformation& c : kMalformations) {
        if (c.cuts) continue;
        SCOPED_TRACE(c.name);
        Example example(false);
        c.edit(example.bytes, example.ArrayAt());
        core.At(1).image = example.bytes;
        QM_Core handle(".", "Core1", 0);
        ASSERT_NE(handle.Handle, 0);
        ExpectRefused(handle, QMTL_STS_FAILURE);
    }
}

TEST_F(ImageRobustness, ListsPastTheEndOfTheConfigurationReadAreRefused) {
    // Disks fill the image up to 512 bytes before its end; the array head fits there, its
    // element does not.
    zd::ConfigImage image(3);
    for (uint16_t i = 0; i < 252; ++i) image.AddDisk(zd::DiskRecord(100 + i, i, 1000, "m", "s", "f"));
    zd::ArrayRecord array;
    array.head.DeviceType = QM_VOLUME;
    array.head.FirstCount = array.head.SecondCount = 1;
    array.elements.resize(1);
    image.AddArray(array);
    ASSERT_EQ(image.RecordOffsets().back(), 65536u - 512);
    std::vector<uint8_t> bytes = image.Bytes(0);
    bytes.resize(65536);
    core.AddCore(1).image = bytes;
    QM_Core handle(".", "Core1", 0);
    ExpectRefused(handle, QMTL_STS_FAILURE);

    core.At(1).image.resize(65536 - 64);  // without the element, the same image is sound
    Put32(core.At(1).image, 65536 - 512 + 108, 0);
    Put32(core.At(1).image, 65536 - 512 + 144, 512);
    QM_Core sound(".", "Core1", 0);
    EXPECT_EQ(sound.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(sound.PhysicalDeviceCount, 252u);
    EXPECT_EQ(sound.LogicalDeviceCount, 1u);
}

TEST_F(ImageRobustness, AnImageLargerThanTheAllocationTableAllowsIsRefusedNotFatal) {
    // 7000 arrays would need 21003 tracked allocations: more than the table holds.
    zd::ConfigImage image(1, true);
    zd::ArrayRecord array;
    array.head.DeviceType = QM_VOLUME;
    array.head.FirstCount = array.head.SecondCount = 1;
    array.elements.resize(1);
    array.parents.resize(1);
    array.spares.resize(1);
    for (int i = 0; i < 7000; ++i) image.AddArray(array);
    const std::vector<uint8_t> bytes = image.Bytes(0);
    QM_Core handle(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    ExpectRefused(handle, QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE));
}

// ---- seeded mutations ---------------------------------------------------------------------------

uint32_t SeedCount() {
    const char* text = getenv("ZD_LIB_MUTATION_SEEDS");
    const long n = text ? strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 3;
}

// A modelled configuration must be one the walk could have read from `size` bytes.
void ExpectConsistent(const QM_Core& handle, uint32_t size, bool packetForm) {
    uint64_t bytes = 512 + uint64_t(handle.PhysicalDeviceCount) * (packetForm ? 128 : 256) +
                     uint64_t(handle.ControllerDeviceCount) * 128;
    for (uint32_t i = 0; i < handle.LogicalDeviceCount; ++i) {
        const QM_C_LogicalDevice& a = *handle.LogicalDeviceArray[i];
        ASSERT_LE(a.FirstCount, 256u);
        ASSERT_LE(a.SecondCount, 64u);
        ASSERT_LE(a.ParentCount, 16u);
        ASSERT_LE(a.SpareCount, 256u);
        ASSERT_EQ(a.PacketSize, (4 * a.FirstCount * a.SecondCount + a.ParentCount + a.SpareCount) * 16 + 512);
        bytes += a.PacketSize;
    }
    EXPECT_LE(bytes, size);
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> image, const std::vector<size_t>& records, std::mt19937& rng) {
    static const uint32_t kInteresting[] = {0,   1,    2,    3,    16,   64,   65,   255,  256,  257,
                                            512, 527,  528,  656,  944,  9660, 9661, 9662, 0x10000,
                                            0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};
    const int edits = 1 + rng() % 4;
    for (int e = 0; e < edits && !image.empty(); ++e) {
        const size_t record = records[rng() % records.size()];
        switch (rng() % 5) {
        case 0:  // a byte anywhere
            image[rng() % image.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            break;
        case 1:  // a word of a record's head: type, counts, PacketSize
        case 2: {
            static const size_t kFields[] = {0, 108, 112, 116, 140, 144, 4, 256, 128};
            const size_t at = record + kFields[rng() % (sizeof(kFields) / sizeof(kFields[0]))];
            if (at + 4 <= image.size()) {
                const uint32_t value = rng() % 3 ? kInteresting[rng() % (sizeof(kInteresting) / 4)]
                                                 : static_cast<uint32_t>(rng());
                Put32(image, at, value);
            }
            break;
        }
        case 3:  // cut
            image.resize(rng() % (image.size() + 1));
            break;
        default:  // a record's bytes moved by a word
            if (record + 16 < image.size()) {
                memmove(image.data() + record + 4, image.data() + record, image.size() - record - 4);
            }
            break;
        }
    }
    return image;
}

TEST_F(ImageRobustness, SeededMutationsAreModelledSoundlyOrRefused) {
    struct Base {
        std::vector<uint8_t> bytes;
        std::vector<size_t> records;
        bool packetForm;
    };
    std::vector<Base> bases;
    for (bool packetForm : {false, true}) {
        zd::ConfigImage image = zd::ExampleImage(packetForm);
        zd::ArrayRecord wide;
        wide.head.DeviceType = QM_RAID50;
        wide.head.FirstCount = 2;
        wide.head.SecondCount = 3;
        wide.elements.resize(6);
        wide.parents = {StoredId(1, 0xFFFF)};
        wide.spares = {StoredId(2, 3), StoredId(3, 4)};
        image.AddArray(wide);
        image.AddController(QM_ControllerDevice{});
        bases.push_back({image.Bytes(0), image.RecordOffsets(), packetForm});
    }

    const uint32_t seeds = SeedCount();
    int accepted = 0, refused = 0;
    std::vector<char> text(1 << 20);
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        for (int n = 0; n < 3000; ++n) {
            const Base& base = bases[rng() % bases.size()];
            const std::vector<uint8_t> image = Mutate(base.bytes, base.records, rng);
            std::unique_ptr<char[]> exact(new char[image.size()]);
            if (!image.empty()) memcpy(exact.get(), image.data(), image.size());
            QM_Core handle(exact.get(), static_cast<uint32_t>(image.size()));
            if (handle.ConfigStatus == QMTL_STS_SUCCESS) {
                ++accepted;
                ExpectConsistent(handle, static_cast<uint32_t>(image.size()), true);
                handle.QM_BufferPrintCoreDevice(text.data(), static_cast<uint32_t>(text.size()), true, n % 2);
                ASSERT_EQ(strlen(text.data()), handle.ConfigPrintBufferSizeInBytes);
            } else {
                ++refused;
                ASSERT_EQ(handle.ConfigStatus, kRefusedInMemory) << "seed " << seed << " mutant " << n;
                ExpectRefused(handle, kRefusedInMemory);
            }
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);

    // The same through the core's answers: the read buffer is exactly the 64 KB asked.
    core.AddCore(1);
    std::mt19937 rng(seeds + 100);
    for (int n = 0; n < 300; ++n) {
        const Base& base = bases[0];
        std::vector<uint8_t> image = Mutate(base.bytes, base.records, rng);
        image.resize(65536, 0);
        core.At(1).image = image;
        QM_Core handle(".", "Core1", 0);
        if (handle.ConfigStatus == QMTL_STS_SUCCESS) {
            ExpectConsistent(handle, 65536, false);
        } else {
            ExpectRefused(handle, QMTL_STS_FAILURE);
        }
        if (HasFatalFailure()) return;
    }
}

}  // namespace
