// The configuration memory: the core's own copy of its committed configuration, in a region
// kept in a file across boots (the stand-in of battery-backed memory).  The region's memory id
// is one only the host may touch, so every access goes through the bench's host copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_confignv.h"
#include "qm_configread.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_init.h"
#include "zd/checksum_ref.h"
#include "zd/configboot.h"
#include "zd/lowmem.h"

namespace zd::test {
namespace {

constexpr uintptr_t kRegionAddress = zd::lowmem::kSimEnd - 0x1000000;
constexpr uint32_t kRegionBytes = 128 * 1024;
constexpr uint32_t kPacketBytes = 2048;
constexpr uint64_t kArrayId = 0xA5A5000000000001ull;

constexpr auto ExpectClean = ExpectCleanBoot;

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

class ConfigMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zd_configmemory_XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        unlink(name);
        ASSERT_EQ(ftruncate(fd_, kRegionBytes), 0);
        bus_ = ScenarioBus(2);
    }
    void TearDown() override { close(fd_); }

    // A boot whose configuration memory is the file's region of `bytes`, set up as start-up
    // does it.
    BootResult Boot(const std::function<void(CoreBench&, uint8_t*)>& body, uint32_t bytes = kRegionBytes) {
        const int fd = fd_;
        return ConfigBoot(
            [&, fd, bytes](CoreBench& bench) {
                StartConfigCore(bench, *bus_);
                auto* region = static_cast<uint8_t*>(zd::lowmem::MapView(fd, 0, kRegionAddress, kRegionBytes));
                QM_MemoryConsumer consumer{};
                consumer.Kind = QM_MEMORY_STATIC;
                consumer.Size = bytes;
                consumer.pAddress = region;
                consumer.MemoryId = QM_MEMID_PHYSICAL_PAGE;
                QM_LastCommittedGenerationNumber = 0;
                EXPECT_EQ(QM_InitConfigurationMemory(&consumer), 0u);
                body(bench, region);
            });
    }

    // A packet of kPacketBytes whose bytes name it, written and committed as an update does.
    static void Store(uint8_t tag, uint64_t checksum) {
        QM_HeapScratch packet(kPacketBytes);
        std::memset(packet.As<void>(), tag, kPacketBytes);
        QM_WriteMemConfigPacket(packet.As<QM_ConfigPacketHeader>(), kPacketBytes);
        QM_CoreIoc* block = QM_GetIocNonBlocking(nullptr);
        block->CommitChecksum = checksum;
        QM_LastCommittedGenerationNumber += 1;
        QM_CommitMemConfigData(block);
        QM_FreeIoc(block);
    }

    int fd_ = -1;
    std::unique_ptr<LowerBusFixture> bus_;
};

TEST_F(ConfigMemoryTest, FreshRegionGetsItsMetadataAndPacketsFollowOneAnother) {
    ExpectClean(Boot([](CoreBench&, uint8_t* region) {
        EXPECT_EQ(QM_InitializeFromConfigMemory, 0u);
        EXPECT_EQ(Load64(region + 8), QM_QUILLMAR_IDENTIFICATION);
        EXPECT_EQ(Load64(region + 16), kOwnSerial);
        EXPECT_EQ(Load64(region + 24), 1u);
        EXPECT_EQ(Load64(region + 32), 128u);
        EXPECT_EQ(Load32(region + 40), kRegionBytes / 512 - 128);
        EXPECT_EQ(Load32(region + 44), 0x20002u);
        EXPECT_EQ(Load64(region), RefChecksum(region + 8, 504));
        for (uint32_t i = 512; i < 1024; i++) ASSERT_EQ(region[i], 0) << "no commit record yet";

        const uint32_t perLap = (kRegionBytes - QM_CONFIG_MEMORY_PACKET_START) / kPacketBytes;
        for (uint32_t i = 0; i <= perLap; i++) {
            Store(static_cast<uint8_t>(i + 1), 0x1000 + i);
            const uint32_t expected = QM_CONFIG_MEMORY_PACKET_START + (i % perLap) * kPacketBytes;
            ASSERT_EQ(QM_LastMemCommittedOffset, expected / 512) << i;
            EXPECT_EQ(region[expected], static_cast<uint8_t>(i + 1));
            EXPECT_EQ(Load32(region + 512 + 8), expected / 512);
            EXPECT_EQ(Load32(region + 512 + 12), kPacketBytes);
            EXPECT_EQ(Load64(region + 512 + 16), 0x1000 + i);
            EXPECT_EQ(Load64(region + 512 + 24), QM_LastCommittedGenerationNumber);
            EXPECT_EQ(Load64(region + 512), RefChecksum(region + 520, 504));
        }
    }));
}

TEST_F(ConfigMemoryTest, PacketThatOnlyFitsOverTheCommittedOneDropsTheCopy) {
    // Room for one packet and a half: the second can only go over the first.
    ExpectClean(Boot(
        [](CoreBench&, uint8_t* region) {
            Store(0x11, 0x77);
            ASSERT_EQ(Load32(region + 512 + 12), kPacketBytes);
            Store(0x22, 0x78);
            EXPECT_EQ(QM_LastMemCommittedPacketSize, 0u);
            for (uint32_t i = 512; i < 1024; i++) ASSERT_EQ(region[i], 0) << "no stale copy is left named";
            EXPECT_EQ(region[QM_CONFIG_MEMORY_PACKET_START], 0x11) << "the committed packet was not overwritten";
            QM_HeapScratch buffer(kPacketBytes);
            EXPECT_EQ(QM_ReadMemConfigPacket(QM_PtrToU32(buffer.As<void>()), kPacketBytes), 0u);
            // The next packet that fits is stored and committed again.
            Store(0x33, 0x79);
            EXPECT_EQ(Load32(region + 512 + 12), kPacketBytes);
            EXPECT_EQ(region[QM_CONFIG_MEMORY_PACKET_START], 0x33);
        },
        QM_CONFIG_MEMORY_PACKET_START + kPacketBytes + kPacketBytes / 2));
}

TEST_F(ConfigMemoryTest, CommitRecordNamingBytesOutsideThePacketAreaIsNotTrusted) {
    struct Case {
        uint32_t sector, size;
    };
    for (const Case c : {Case{0, kPacketBytes}, Case{127, kPacketBytes}, Case{128, kRegionBytes - 65536 + 512},
                         Case{kRegionBytes / 512 - 1, kPacketBytes}, Case{0xFFFFFFF0u, kPacketBytes}}) {
        ExpectClean(Boot([c](CoreBench&, uint8_t* region) {
            // A commit record whose checksum is right but whose packet lies outside the area.
            uint8_t* record = region + 512;
            std::memset(record, 0, 512);
            std::memcpy(record + 8, &c.sector, 4);
            std::memcpy(record + 12, &c.size, 4);
            const uint64_t generation = 9;
            std::memcpy(record + 24, &generation, 8);
            const uint64_t sum = RefChecksum(record + 8, 504);
            std::memcpy(record, &sum, 8);
            // The metadata is valid (start-up formatted it), so the next start reads the record.
            QM_MemoryConsumer consumer = QM_ConfigMemory;
            QM_LastCommittedGenerationNumber = 0;
            QM_InitConfigurationMemory(&consumer);
            EXPECT_EQ(QM_InitializeFromConfigMemory, 0u) << c.sector;
            EXPECT_EQ(QM_LastCommittedGenerationNumber, 0u);
            QM_HeapScratch buffer(kRegionBytes);
            std::memset(buffer.As<void>(), 0x5A, kRegionBytes);
            EXPECT_EQ(QM_ReadMemConfigPacket(QM_PtrToU32(buffer.As<void>()), kRegionBytes), 0u);
            EXPECT_EQ(buffer.As<uint8_t>()[0], 0x5A) << "the caller's buffer is left alone";
        }));
    }
}

TEST_F(ConfigMemoryTest, KeptCopyIsBuiltFirstAndStandsInWithoutDisks) {
    ExpectClean(Boot([&](CoreBench&, uint8_t*) {
        ListDisks(*bus_, {{1}, {2}});
        ASSERT_TRUE(MakeMembers({1, 2}));
        ASSERT_NE(ArrayOn(1, kArrayId, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        ASSERT_TRUE(CommitUntil(4));
    }));
    ExpectClean(Boot([&](CoreBench& bench, uint8_t*) {
        EXPECT_EQ(QM_InitializeFromConfigMemory, 1u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 4u);
        ListDisks(*bus_, {{1}, {2}});
        ASSERT_TRUE(RunStartup());
        EXPECT_EQ(QM_ReferenceConfigType, QM_CONFIG_NV);
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: QM_CONFIG_LOCAL\n"));
        const QM_Handle h = QM_FindLogicalHandle(kArrayId);
        ASSERT_NE(h.Internal, 0u);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[h.Internal]->State, QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 5u);
    }));
    // Without any disk the copy alone gives the arrays, and the commit is forced.
    ExpectClean(Boot([&](CoreBench&, uint8_t* region) {
        ASSERT_TRUE(RunStartup());
        const QM_Handle h = QM_FindLogicalHandle(kArrayId);
        ASSERT_NE(h.Internal, 0u);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[h.Internal]->State, QM_LOGICAL_STATE_OFFLINE) << "no member present";
        // The read commits (forced without disks), then start-up commits once more.
        EXPECT_EQ(Load64(region + 512 + 24), 7u);
    }));
}

}  // namespace
}  // namespace zd::test
