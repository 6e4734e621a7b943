// The model built from a configuration image: object fields from both record forms, the
// record walk, array kinds and the look-ups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qm_core.h"
#include "zd/lib_fixture.h"

namespace {

using zd::StoredId;

class Model : public zd::LibTest {
protected:
    // Models an image held in memory through the counting and building calls.
    void Build(QM_Core& handle, const std::vector<uint8_t>& image, bool packetForm) {
        std::vector<uint32_t> words(image.size() / 4);
        memcpy(words.data(), image.data(), image.size());
        handle.QM_InitDeviceCount(words.data(), static_cast<uint32_t>(image.size()), packetForm);
        handle.QM_BuildConfig(words.data(), static_cast<uint32_t>(image.size()), packetForm);
    }
};

TEST_F(Model, ArrayKindsFollowTypeAndGeometry) {
    struct Case {
        uint32_t type, first, second;
        const char* kind;
    } cases[] = {
        {QM_RAID50, 1, 3, "RAID5"},     {QM_RAID50, 2, 3, "RAID50"},   {QM_RAID50, 1, 2, "UNKNOWN"},
        {QM_RAID50, 2, 1, "UNKNOWN"},   {QM_RAID10N, 1, 2, "RAID1"},   {QM_RAID10N, 1, 3, "RAID1N"},
        {QM_RAID10N, 2, 1, "RAID0"},    {QM_RAID10N, 2, 2, "RAID10"},  {QM_RAID10N, 3, 4, "RAID10N"},
        {QM_RAID10N, 1, 1, "UNKNOWN"},  {QM_RAID10N, 0, 2, "UNKNOWN"}, {QM_VOLUME, 3, 1, "VOLUME"},
        {QM_RAW_DEVICE, 1, 1, "RAW"},   {QM_LEGACY_DEVICE, 1, 1, "LEGACY"}, {7000, 1, 2, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        QM_C_LogicalDevice array;
        array.DeviceType = c.type;
        array.FirstCount = c.first;
        array.SecondCount = c.second;
        EXPECT_STREQ(array.GetArrayTypeStr(), c.kind) << c.type << " " << c.first << "x" << c.second;
    }
}

TEST_F(Model, ListsOfAnArrayComeFromTheirOffsetsAndPacketSizeMovesTheWalk) {
    zd::ConfigImage image(9);
    zd::ArrayRecord array;
    array.head.DeviceType = QM_RAID10N;
    array.head.FirstCount = 2;
    array.head.SecondCount = 3;
    array.head.ID = StoredId(0xA77A, 4);
    for (uint32_t i = 0; i < 6; ++i) {
        QM_LogicalElement_LE e{};
        e.ID = StoredId(0x100 + i, static_cast<uint16_t>(10 + i), 1);
        e.AllocatedSpace = {40960 + i, 0x1000 + i};
        e.UserDataSpace = {61440 + i, 0x800 + i};
        e.Flags = i;
        array.elements.push_back(e);
    }
    array.parents = {StoredId(0x900, 0xFFFF)};
    array.spares = {StoredId(0x910, 20), StoredId(0x920, 21, 2)};
    image.AddArray(array);
    QM_ControllerDevice controller{};
    controller.SerialNumber = 0xC1;
    controller.ControllerID = StoredId(0xC1, 0);
    image.AddController(controller);
    const std::vector<uint8_t> bytes = image.Bytes();
    const size_t at = image.RecordOffsets()[0];
    ASSERT_EQ(image.RecordOffsets()[1], at + 944) << "PacketSize of 2x3 elements, 1 parent, 2 spares";
    // Ids as the core laid them out: parent at 896, spares at 912 and 928.
    uint64_t id;
    memcpy(&id, bytes.data() + at + 896, 8);
    EXPECT_EQ(id, 0x900u);
    memcpy(&id, bytes.data() + at + 928, 8);
    EXPECT_EQ(id, 0x920u);

    QM_Core handle(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    ASSERT_EQ(handle.LogicalDeviceCount, 1u);
    ASSERT_EQ(handle.ControllerDeviceCount, 1u) << "the record after the array was found";
    EXPECT_EQ(handle.GenerationNumber, 9u);
    const QM_C_LogicalDevice& a = *handle.LogicalDeviceArray[0];
    EXPECT_EQ(a.PacketSize, 944u);
    for (uint32_t i = 0; i < 6; ++i) {
        const QM_C_LogicalElement& e = *a.ElementArray[i];
        EXPECT_EQ(e.ElementID.DeviceID, 0x100u + i);
        EXPECT_EQ(e.ElementID.DeviceHandle.Internal, 10u + i);
        EXPECT_EQ(e.ElementID.DeviceHandle.RoutingPath, 1u);
        EXPECT_EQ(e.ElementID.DeviceHandle.Padding, 0u);
        EXPECT_EQ(e.AllocatedSpace.SectorOffset, 40960u + i);
        EXPECT_EQ(e.UserDataSpace.Size, 0x800u + i);
        EXPECT_EQ(e.Flags, i);
    }
    EXPECT_EQ(a.ParentIDArray[0]->DeviceID, 0x900u);
    EXPECT_EQ(a.SpareIDArray[0]->DeviceID, 0x910u);
    EXPECT_EQ(a.SpareIDArray[1]->DeviceHandle.RoutingPath, 2u);
    EXPECT_STREQ(a.GetArrayTypeStr(), "RAID10N");
    EXPECT_STREQ(a.Name, "/Route0/Device4 ");

    QM_DeviceIdentifier spare{0x920, {21, 2, 0}, 0};
    EXPECT_EQ(a.QM_GetSpareIndex(&spare), 1u);
    spare.DeviceHandle.RoutingPath = 0;
    EXPECT_EQ(a.QM_GetSpareIndex(&spare), 2u) << "handle differs: SpareCount";
    QM_C_LogicalDevice noSpares;
    EXPECT_EQ(noSpares.QM_GetSpareIndex(&spare), 0u);
}

TEST_F(Model, DiskObjectsOfTheLiveAndThePacketForm) {
    QM_Core handle("", "", 0);
    const std::vector<uint8_t> liveImage = zd::ExampleImage().Bytes();
    Build(handle, liveImage, false);
    ASSERT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    ASSERT_EQ(handle.PhysicalDeviceCount, 3u);
    const QM_C_PhysicalDevice& core = *handle.PhysicalDeviceArray[0];
    EXPECT_EQ(core.DeviceType, uint32_t(QM_DEV_QUILLMAR_CORE));
    EXPECT_EQ(core.Controller, 0u);
    EXPECT_EQ(core.Channel, 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(core.DevicePrivate), QM_CORE_BUILD_STRING);
    EXPECT_STREQ(core.Name, "/Route0/Device65535");

    const QM_C_PhysicalDevice& disk = *handle.PhysicalDeviceArray[1];
    EXPECT_EQ(disk.DeviceID.DeviceID, zd::kExampleDisk1);
    EXPECT_EQ(disk.Controller, 0u);
    EXPECT_EQ(disk.Channel, 1u);
    EXPECT_EQ(disk.Capacity, 0x1d1c0beb0u);
    EXPECT_EQ(disk.LargestFreeSpaceInSectors, 0x100000u);
    EXPECT_EQ(disk.TotalFreeSpaceInSectors, 0x200000u);
    EXPECT_EQ(std::string(disk.ModelName), "QM Disk 4000" + std::string(28, ' '));
    EXPECT_EQ(std::string(disk.SerialNumber), "SN0001" + std::string(14, ' '));
    EXPECT_STREQ(disk.FirmwareRevision, "FW1.00  ");
    EXPECT_EQ(disk.PortType, 0x102u);
    EXPECT_EQ(disk.Features, 7u);

    QM_Core packet("", "", 0);
    Build(packet, zd::ExampleImage(true).Bytes(), true);
    ASSERT_EQ(packet.PhysicalDeviceCount, 3u);
    const QM_C_PhysicalDevice& stored = *packet.PhysicalDeviceArray[1];
    EXPECT_EQ(stored.DeviceID.DeviceID, zd::kExampleDisk1);
    EXPECT_EQ(stored.Capacity, 0x1d1c0beb0u);
    EXPECT_EQ(stored.Controller, 0xFFFFu);
    EXPECT_EQ(stored.Channel, 0xFFFFu);
    EXPECT_EQ(stored.LargestFreeSpaceInSectors, 0u);
    EXPECT_STREQ(stored.ModelName, "");
    EXPECT_STREQ(stored.SerialNumber, "");
    EXPECT_STREQ(stored.FirmwareRevision, "");
    const uint8_t zeros[128] = {};
    EXPECT_EQ(memcmp(stored.DevicePrivate, zeros, sizeof(zeros)), 0);
    EXPECT_EQ(packet.LogicalDeviceCount, 1u);
    EXPECT_EQ(packet.ControllerDeviceCount, 1u);
}

TEST_F(Model, ControllerAndArrayFieldsComeFromTheirRecords) {
    const std::vector<uint8_t> image = zd::ExampleImage(true).Bytes();
    QM_Core handle(reinterpret_cast<const char*>(image.data()), static_cast<uint32_t>(image.size()));
    ASSERT_EQ(handle.ControllerDeviceCount, 1u);
    const QM_C_ControllerDevice& c = *handle.ControllerDeviceArray[0];
    EXPECT_EQ(c.DeviceID.DeviceID, zd::kExampleController);
    EXPECT_EQ(c.SerialNumber, zd::kExampleController);
    EXPECT_EQ(std::string(c.DeviceName), "ZA0241");
    EXPECT_EQ(c.MaxArraySizeInMegabytes, 0x200000u);
    EXPECT_EQ(c.TotalPorts, 8u);
    EXPECT_EQ(c.PCIVendorID, 0x1166);
    EXPECT_EQ(c.PCIDeviceID, 0x0241);

    ASSERT_EQ(handle.LogicalDeviceCount, 1u);
    const QM_C_LogicalDevice& a = *handle.LogicalDeviceArray[0];
    EXPECT_EQ(a.State, uint32_t(QM_LOGICAL_STATE_CRITICAL));
    EXPECT_EQ(a.DeviceID.DeviceID, zd::kExampleArray);
    EXPECT_EQ(a.Capacity, 0xfb000u);
    EXPECT_EQ(a.TransformPercentDone, 25000u);
    EXPECT_EQ(a.TaskPriority, 50u);
    EXPECT_EQ(a.CoreNumber, 0u);
    EXPECT_EQ(memcmp(a.DevicePrivate, "my^array", 8), 0);
    EXPECT_EQ(a.ElementArray[0]->Flags, 0x4020u);
    EXPECT_FALSE(a.PrintOSDeviceName);
}

TEST_F(Model, LookUpsByIdNameAndHandle) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    QM_Core handle(".", "Core1", 0);
    ASSERT_EQ(handle.PhysicalDeviceCount, 3u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex(zd::kExampleDisk2), 2u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex(uint64_t(0)), 3u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex(uint64_t(0x1234)), 3u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex("//./Core1/Route0/Device1"), 1u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex("//./Core1/Route0/Device1 "), 3u) << "not with the blank";
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex("//./Core1/Route0/Device"), 3u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex(static_cast<const char*>(nullptr)), 3u);
    EXPECT_EQ(handle.QM_GetPhysicalDeviceIndex("//./Core1/Route0/Device65535"), 0u);
    EXPECT_EQ(handle.QM_GetLogicalDeviceIndex("//./Core1/Route0/Device1"), 0u);
    EXPECT_EQ(handle.QM_GetLogicalDeviceIndex(zd::kExampleArray), 0u);
    EXPECT_EQ(handle.QM_GetLogicalDeviceIndex(uint64_t(0)), 1u);
    EXPECT_EQ(handle.QM_GetControllerDeviceIndex(zd::kExampleController), 0u);
    EXPECT_EQ(handle.QM_GetControllerDeviceIndex(uint64_t(7)), 1u);
    const QM_Handle h = handle.QM_GetLogicalDeviceHandle("//./Core1/Route0/Device1");
    EXPECT_EQ(h.Internal, 1u);
    const QM_Handle none = handle.QM_GetLogicalDeviceHandle("//./Core1/Route0/Device9");
    EXPECT_EQ(none.Internal | none.RoutingPath | none.Padding, 0u);

    QM_Core empty("", "", 0);
    EXPECT_EQ(empty.QM_GetLogicalDeviceIndex("x"), 0u);
    EXPECT_EQ(empty.QM_GetControllerDeviceIndex(uint64_t(5)), 0u);
}

TEST_F(Model, TheWalkStopsAtTypeZeroAndAtUnknownKinds) {
    zd::ConfigImage image(2);
    image.AddCoreDisk(1);
    image.AddDisk(zd::DiskRecord(2, 1, 100, "m", "s", "f"));
    std::vector<uint8_t> bytes = image.Bytes();
    const size_t second = image.RecordOffsets()[1];

    std::vector<uint8_t> empty = bytes;
    memset(empty.data() + 512, 0, 4);
    QM_Core none(reinterpret_cast<const char*>(empty.data()), static_cast<uint32_t>(empty.size()));
    EXPECT_EQ(none.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(none.PhysicalDeviceCount, 0u);

    std::vector<uint8_t> unknown = bytes;
    const uint32_t kind = 4242;
    memcpy(unknown.data() + second, &kind, 4);
    QM_Core one(reinterpret_cast<const char*>(unknown.data()), static_cast<uint32_t>(unknown.size()));
    EXPECT_EQ(one.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(one.PhysicalDeviceCount, 1u);
}

TEST_F(Model, StatisticsAnswerFillsTheHostRecordFieldByField) {
    QM_Stat_LE answer;
    auto* bytes = reinterpret_cast<uint8_t*>(&answer);
    for (size_t i = 0; i < sizeof(answer); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    QM_Stat stat;
    stat = answer;
    EXPECT_EQ(stat.GenerationNumber, answer.GenerationNumber);
    EXPECT_EQ(stat.StreamPrefetches, answer.StreamPrefetches);
    EXPECT_EQ(memcmp(stat.BuildNumber, answer.BuildNumber, 32), 0);
    EXPECT_EQ(stat.pLockWaitingQueueHead, answer.pLockWaitingQueueHead);
    EXPECT_EQ(stat.ConfigLockLine, answer.ConfigLockLine);
    EXPECT_EQ(memcmp(stat.ProductName, answer.ProductName, 32), 0);
    EXPECT_EQ(stat.DiskSectorsTransfered, answer.DiskSectorsTransfered);
    EXPECT_EQ(stat.QM_WriteBypassThreshold, answer.QM_WriteBypassThreshold);
    uint32_t wire;
    memcpy(&wire, bytes + 512, 4);
    EXPECT_EQ(stat.QM_WriteBypassThreshold, wire);
}

}  // namespace
