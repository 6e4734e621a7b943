// A disk that another system partitioned (a legacy array over the whole disk) transformed into a
// mirror of two initialised disks on the ZA0241 machine, then rebooted: the mirror alone, with
// the disk's data, and the old disk a member disk of the core.
#include "xform_machine.h"

namespace zd::test::xform {
namespace {

constexpr uint64_t kLegacySectors = 131072;  // a 64 MB disk on port 0
constexpr uint32_t kTag = 77;

// Slots holding an array of `type`.
std::vector<uint32_t> SlotsOfType(uint32_t type) {
    std::vector<uint32_t> out;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (QM_CoreLogicalDeviceArray[i] != nullptr && QM_CoreLogicalDeviceArray[i]->DeviceType == type) out.push_back(i);
    return out;
}

// Port 0 as another system leaves it: a boot record with one partition of type 7, then data.
void WriteLegacyDisk(Machine& m) {
    std::vector<uint8_t> bytes(2048 * 512);
    for (uint64_t at = 0; at < kLegacySectors; at += 2048) {
        for (uint32_t s = 0; s < 2048; s++) SectorPattern(kTag, at + s, bytes.data() + s * 512);
        if (at == 0) {
            std::fill(bytes.begin(), bytes.begin() + 512, 0);
            bytes[450] = 0x07;
            PutWord(bytes, 454, 63);
            PutWord(bytes, 458, static_cast<uint32_t>(kLegacySectors - 63));
            bytes[510] = 0x55;
            bytes[511] = 0xAA;
        }
        m.controller.drive(0)->WriteDurable(at, 2048, bytes.data());
    }
}

TEST(XformLegacy, ATransformedLegacyDiskComesBackAsAMemberDiskAndTheNewArrayAlone) {
    hwio::ScratchDir dir;
    Shadow shadow;
    shadow.assign(kLegacySectors, kTag);
    Boot(dir.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {1, 2})), 1u);
        WriteLegacyDisk(m);
    }, true, kLegacySectors);
    constexpr uint32_t slot = 1;  // the first free slot (each boot runs in its own process)
    Boot(dir.path(), [&](Machine& m) {
        ASSERT_EQ(m.Disk(0)->DeviceType, +QM_DEV_LEGACY);
        ASSERT_EQ(SlotsOfType(QM_LEGACY_DEVICE), std::vector<uint32_t>{slot});
        ASSERT_EQ(+QM_CoreLogicalDeviceArray[slot]->Capacity, kLegacySectors);
        ASSERT_EQ(Transform(m, QM_RAID10N, 1, 2, 100, slot, {1, 2}), 1u);
        SettleTasks(m);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->DeviceType, +QM_RAID10N);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_EQ(m.Disk(0)->DeviceType, +QM_DEV_QUILLMAR_DISK) << "the old disk joined the core";
        EXPECT_EQ(m.Disk(0)->SpareInfo, 0u);
        EXPECT_EQ(m.Disk(0)->Features & QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK, 3u);
        Host host(m, 4, 3);
        EXPECT_EQ(host.Differences(static_cast<uint16_t>(slot), shadow, 1, kLegacySectors, "after the task"), 0u);
    }, true, kLegacySectors);
    Boot(dir.path(), [&](Machine& m) {
        EXPECT_EQ(m.Disk(0)->DeviceType, +QM_DEV_QUILLMAR_DISK);
        EXPECT_TRUE(SlotsOfType(QM_LEGACY_DEVICE).empty()) << "the old array does not come back";
        EXPECT_EQ(SlotsOfType(QM_RAID10N), std::vector<uint32_t>{slot});
        Host host(m, 4, 5);
        EXPECT_EQ(host.Differences(static_cast<uint16_t>(slot), shadow, 1, kLegacySectors, "after the reboot"), 0u);
    }, true, kLegacySectors);
}

}  // namespace
}  // namespace zd::test::xform
