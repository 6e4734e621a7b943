// Settling one array found in two configurations: the two source disks' histories are compared
// from their newest common packet, and a copy that evolved apart comes online as an array of
// its own, or is dropped when it cannot.
#include "read_fixture.h"

#include "qm_packet.h"

namespace zd::test::read {
namespace {

constexpr uint64_t kArrayA = 0x0000AAAA00000001ull;
constexpr uint32_t kPacketSectors = 8;  // ring slot of one test packet

class ConflictTest : public ReadTest {
protected:
    // The current configuration built as the disks' packet of generation `g`, naming `previous`.
    static std::vector<uint8_t> PacketOfNow(uint64_t g, uint32_t previous) {
        const uint64_t saved = QM_LastCommittedGenerationNumber;
        QM_LastCommittedGenerationNumber = g;
        const uint32_t size = QM_CalculateConfigPacketSize(1);
        EXPECT_LE(size, kPacketSectors * 512);
        QM_HeapScratch buffer(size);
        QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer.As<void>()), size, previous,
                                         QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
        QM_LastCommittedGenerationNumber = saved;
        return std::vector<uint8_t>(buffer.As<uint8_t>(), buffer.As<uint8_t>() + size);
    }

    static void Place(std::vector<uint8_t>& ring, uint32_t slot, const std::vector<uint8_t>& packet) {
        std::memcpy(ring.data() + size_t{slot} * kPacketSectors * 512, packet.data(), packet.size());
    }

    // A conflicting copy of the array's current form, read from `source`, on `disks`.
    static QM_CoreLogicalDevice* LinkCopy(QM_CoreLogicalDevice* a, uint16_t source, const std::vector<uint16_t>& disks,
                                          uint64_t start) {
        QM_CoreLogicalDevice* k = ArrayOn(0, kArrayA, QM_RAID10N, 1, 2, disks, start);
        k->ConfigSourceID = DiskAt(source)->DeviceID;
        a->ConflictLogicalDevice = k;
        a->UpdateSelectFlags |= QM_CORE_LOGICAL_CONFLICT_LINKED;
        return k;
    }

    void Run(const std::function<void()>& body) {
        ExpectClean(Boot([&](CoreBench& bench) {
            StartConfigCore(bench, *bus_);
            ListDisks(*bus_, {{1}, {2}, {3}, {4}});
            ASSERT_TRUE(MakeMembers({1, 2, 3, 4}));
            QM_CoreLogicalDevice* a = ArrayOn(1, kArrayA, QM_RAID10N, 1, 2, {1, 2});
            a->ConfigSourceID = DiskAt(1)->DeviceID;
            QM_ConfigLastOnlineSerialNumber = kOwnSerial;  // the writer of the configuration being read
            body();
        }));
    }
};

TEST_F(ConflictTest, NewestCommonPacketOfBothLeavesTheCopyLinked) {
    Run([] {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        QM_CoreLogicalDevice* k = LinkCopy(a, 4, {1, 2}, 40960);
        std::vector<uint8_t> ring(QM_CONFIG_RING_SECTORS * 512);
        Place(ring, 0, PacketOfNow(5, QM_CONFIG_RING_START));
        QM_CoreIoc* first = RingImage(ring);
        QM_CoreIoc* second = RingImage(ring);
        QM_ResolveConflict(first, 0, second, 0, a);
        EXPECT_EQ(a->ConflictLogicalDevice.get(), k);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[2], nullptr);
        // Read from one and the same disk, the two copies are always split.
        k->ConfigSourceID = a->ConfigSourceID;
        QM_ResolveConflict(first, 0, second, 0, a);
        EXPECT_EQ(a->ConflictLogicalDevice.get(), nullptr);
        ReleaseImage(first);
        ReleaseImage(second);
    });
}

TEST_F(ConflictTest, ChangeSinceTheCommonPacketDecidesWhetherTheCopyComesOnline) {
    struct Case {
        const char* name;
        void (*change)(QM_CoreLogicalDevice*);
        std::vector<uint16_t> copyDisks;
        bool staysLinked;
    };
    const Case cases[] = {
        // A rebuild onto disk 3 since then; the copy still lies where the array's first
        // element lies, so it cannot come online and is dropped.
        {"rebuilt",
         [](QM_CoreLogicalDevice* a) {
             a->Element(0, 1)->ID = DiskAt(3)->DeviceID;
             a->LastOperation = QM_TRANSFORM_RESTORE_SEGMENTS;
         },
         {1, 2}, false},
        // A change of another kind is no reason to split.
        {"checked",
         [](QM_CoreLogicalDevice* a) {
             a->Capacity -= 2048;
             a->LastOperation = QM_TRANSFORM_CHECK_REDUNDANCY;
         },
         {3, 4}, true},
    };
    for (const Case& c : cases) {
        Run([&] {
            QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            std::vector<uint8_t> first(QM_CONFIG_RING_SECTORS * 512), second(QM_CONFIG_RING_SECTORS * 512);
            const std::vector<uint8_t> common = PacketOfNow(5, QM_CONFIG_RING_START);
            Place(first, 0, common);
            Place(second, 0, common);
            c.change(a);
            Place(first, 1, PacketOfNow(6, QM_CONFIG_RING_START));
            QM_CoreLogicalDevice* k = LinkCopy(a, 4, c.copyDisks, 40960);
            const uint32_t heap = QM_CheckAvailableMemory();
            QM_CoreIoc* i1 = RingImage(first);
            QM_CoreIoc* i2 = RingImage(second);
            QM_ResolveConflict(i1, kPacketSectors, i2, 0, a);
            ReleaseImage(i1);
            ReleaseImage(i2);
            EXPECT_EQ(a->ConflictLogicalDevice.get(), c.staysLinked ? k : nullptr) << c.name;
            EXPECT_EQ(QM_CoreLogicalDeviceArray[2], nullptr) << c.name << ": not brought online";
            if (!c.staysLinked) {
                EXPECT_GT(QM_CheckAvailableMemory(), heap) << "its memory went back";
            }
        });
    }
}

TEST_F(ConflictTest, CopyWithFreeExtentsComesOnlineUnderTheNextHandleAndANewId) {
    Run([] {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        QM_CoreLogicalDevice* k = LinkCopy(a, 4, {3, 4}, 40960);
        QM_OnlineConflictDevice(a);
        EXPECT_EQ(a->ConflictLogicalDevice.get(), nullptr);
        ASSERT_EQ(QM_CoreLogicalDeviceArray[2], k);
        EXPECT_EQ(k->ID.DeviceHandle.Internal, 2u);
        EXPECT_NE(static_cast<uint64_t>(k->ID.DeviceID), kArrayA);
        EXPECT_NE(static_cast<uint64_t>(k->ID.DeviceID), 0u);
        EXPECT_TRUE(k->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT) << "stored with the next configuration";
        EXPECT_EQ(k->State, QM_LOGICAL_STATE_NORMAL);
        ASSERT_TRUE(Commit());
        const auto stored = FindStoredArray(CommittedPacket(*LowerBusFixture::Current(), 3), k->ID.DeviceID);
        EXPECT_TRUE(stored.has_value());
    });
}

}  // namespace
}  // namespace zd::test::read
