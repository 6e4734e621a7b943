// Writing and committing the configuration on member disks: the order of the writes, the
// bytes of the commit records and packets, the drives' cache flushes, and what crashes and
// power loss between the steps leave for the next boot.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qm_arrayops.h"
#include "qm_configcommit.h"
#include "qm_confighistory.h"
#include "qm_confignv.h"
#include "qm_drivertable.h"
#include "qm_configread.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_packet.h"
#include "qm_trace.h"
#include "qm_usermsg.h"
#include "zd/checksum_ref.h"
#include "zd/configboot.h"

namespace zd::test {
namespace {

// The ids are fixed so that a later boot can look the arrays up on the same images, whatever slot
// they come back in.
constexpr uint64_t kArrayId = 0xA5A5000000000001ull;
constexpr uint64_t kVolumeId = 0xA5A5000000000002ull;

// Copies through memcpy because the fields read here are not all aligned, for example the packet's
// generation at byte 52. The bytes are taken in host order, and nothing checks the range, so at +
// 8 must lie within the buffer.
uint64_t Load64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}
// The four-byte counterpart of Load64, with the same precondition: at + 4 must not pass the end of
// the buffer.
uint32_t Load32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}

constexpr auto ExpectClean = ExpectCleanBoot;

// Filled by RecordAlarm, which is a plain function pointer and so cannot capture test state. Being
// globals, these values outlive a test, so a test clears the list before it counts alarms.
std::vector<uint32_t> g_alarms;
size_t g_flushesAtAlarm = 0;
// Keeps the number of flushes seen at the moment of the alarm, not at the end of the update. That
// snapshot is what lets a test prove the order of the two.
void RecordAlarm(uint32_t flags, uint32_t) {
    g_alarms.push_back(flags);
    g_flushesAtAlarm = LowerBusFixture::Current()->Flushes().size();
}

// Index the user-message ring would give the next message.
uint32_t NextMessageIndex() {
    // Only the next index is used; the other outputs exist to satisfy the call. Comparing the
    // index before and after an operation shows whether a message was stored.
    void* at = nullptr;
    uint32_t length = 0, next = 0;
    uint16_t id = 0;
    uint64_t generation = 0;
    QM_GlobalUserMsg.GetMessageBuffer(0, 4096, &at, &length, &id, &next, &generation, 1);
    return next;
}

// The bus with its disk images belongs to the fixture, while each Boot runs its own core on it.
// What one boot wrote is therefore what the next boot of the same test finds. Assertions inside a
// boot body or helper return from that function only, so the code after it still runs.
class CommitTest : public ::testing::Test {
protected:
    void SetUp() override { bus_ = ScenarioBus(3); }

    static BootResult Boot(const std::function<void(CoreBench&)>& body) { return ConfigBoot(body); }

    // A fresh core on the images with the three disks listed and made members, a RAID5 over
    // them and a volume on disk 3, committed once (generation 1).
    void FirstConfiguration(CoreBench& bench) {
        // Start-up is not run here, so nothing is read back from the images and the first commit
        // is generation 1 even on images that already hold a configuration. Tests that loop over
        // cases on one bus depend on this.
        StartConfigCore(bench, *bus_);
        ListDisks(*bus_, {{1}, {2, 0, 1}, {3}});
        ASSERT_TRUE(MakeMembers({1, 2, 3}));
        // The two numbers after the level multiply to the length of the disk list: 1 x 3 for these
        // three disks, as 16 x 2 goes with 32 entries in the large-packet test.
        ASSERT_NE(ArrayOn(1, kArrayId, QM_RAID50, 1, 3, {1, 2, 3}, 40960, kWholeChunkExtent), nullptr);
        ASSERT_NE(ArrayOn(2, kVolumeId, QM_VOLUME, 1, 1, {3}, 150000, 100000), nullptr);
        ASSERT_TRUE(Commit());
        ASSERT_EQ(QM_LastCommittedGenerationNumber, 1u);
    }

    // A later boot on the same images: the disks listed, start-up run to its end.
    void NextBoot(CoreBench& bench) {
        // Unlike FirstConfiguration this creates no arrays: whatever exists after RunStartup came
        // from the disks. The disk listing is the same as in the first boot.
        StartConfigCore(bench, *bus_);
        ListDisks(*bus_, {{1}, {2, 0, 1}, {3}});
        ASSERT_TRUE(RunStartup());
    }

    // The images' configuration areas (metadata to ring end) of every disk.
    std::vector<std::vector<uint8_t>> ConfigAreas() const {
        // Raw bytes rather than decoded fields, so comparing two snapshots catches any changed
        // sector in the area, not just a new commit record.
        std::vector<std::vector<uint8_t>> areas;
        for (uint16_t h = 1; h <= 3; h++)
            areas.push_back(bus_->ReadMedia(h, QM_METADATA_LBA, QM_CONFIG_RING_END - QM_METADATA_LBA));
        return areas;
    }

    // A handle whose Internal value is 0 means that no array with this id is known.
    static bool HasArray(uint64_t id) { return QM_FindLogicalHandle(id).Internal != 0; }

    std::unique_ptr<LowerBusFixture> bus_;
};

// The update runs in four rounds over the three disks: packets, flushes, records, flushes. For
// disk 2 (i = 1) these are writes 1, 4, 7 and 10 of the log, counted from 0.
TEST_F(CommitTest, PacketsThenRecordsOneDiskAtATimeInListOrder) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        // Drops the requests of the first configuration, and its flushes too, so the log and the
        // flush list hold this one update.
        bus_->ClearLog();
        bus_->SetDeferred(true);
        ASSERT_TRUE(Commit());
        EXPECT_EQ(bus_->MaxOutstanding(), 1u) << "strictly one request at a time";
        std::vector<std::pair<uint16_t, uint64_t>> writes;
        for (const auto& r : bus_->Log())
            if (r.flags & QM_IOC_WRITE) writes.push_back({r.handle, r.sector});
        // Three disks times four steps: packet, flush, commit record, flush.
        ASSERT_EQ(writes.size(), 12u);
        const uint16_t order[3] = {1, 2, 3};
        for (uint32_t i = 0; i < 3; i++) {
            EXPECT_EQ(writes[i].first, order[i]) << i;
            EXPECT_GE(writes[i].second, QM_CONFIG_RING_START);
            EXPECT_EQ(writes[3 + i].first, QM_CONFIG_DEVICE_HANDLE) << "flush after the packets";
            EXPECT_EQ(writes[6 + i].first, order[i]);
            EXPECT_EQ(writes[6 + i].second, QM_CONFIG_COMMIT_LBA);
            EXPECT_EQ(writes[9 + i].first, QM_CONFIG_DEVICE_HANDLE) << "flush after the records";
        }
        // A flush is logged under the configuration device's handle, which does not tell which
        // disk it was for. The separate flush list supplies that order.
        const std::vector<uint16_t> flushed = {1, 2, 3, 1, 2, 3};
        EXPECT_EQ(bus_->Flushes(), flushed);
    }));
}

// Offsets in the commit record used below: 0 checksum, 8 packet LBA, 12 packet size in bytes, 16
// packet checksum, 24 generation, 32 and 40 serials, 48 sequence number. In the packet: 0
// checksum, 8 LBA of the previous packet, 52 generation.
TEST_F(CommitTest, RecordsNameTheNewPacketWithTheNextGeneration) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        const uint64_t n = QM_LastCommittedGenerationNumber;
        // Read before the second commit, because the record has one fixed sector and the update
        // overwrites it.
        std::vector<uint32_t> firstLba;
        for (uint16_t h = 1; h <= 3; h++) firstLba.push_back(Load32(bus_->ReadMedia(h, QM_CONFIG_COMMIT_LBA), 8));
        ASSERT_TRUE(Commit());
        EXPECT_EQ(QM_LastCommittedGenerationNumber, n + 1);
        for (uint16_t h = 1; h <= 3; h++) {
            const std::vector<uint8_t> record = bus_->ReadMedia(h, QM_CONFIG_COMMIT_LBA);
            // The record's checksum fills its first 8 bytes and covers the remaining 504 of the
            // 512.
            EXPECT_EQ(Load64(record, 0), RefChecksum(record.data() + 8, 504)) << h;
            const uint32_t lba = Load32(record, 8), size = Load32(record, 12);
            ASSERT_EQ(size % 512, 0u);
            // The new packet's size stands in for the old one's, which holds because the
            // configuration did not change between the commits. With 2048 bytes the new packet
            // would start 4 sectors further on.
            EXPECT_EQ(lba, firstLba[h - 1] + size / 512) << "behind the packet committed before";
            const std::vector<uint8_t> packet = bus_->ReadMedia(h, lba, size / 512);
            EXPECT_EQ(Load64(record, 16), Load64(packet, 0)) << "committed checksum = the packet's";
            // The packet's checksum starts at byte 12, so neither the checksum itself nor the link
            // to the previous packet at bytes 8 to 11 is covered.
            EXPECT_EQ(Load64(packet, 0), RefChecksum(packet.data() + 12, size - 12));
            EXPECT_EQ(Load64(record, 24), n + 1);
            EXPECT_EQ(Load64(record, 32), kOwnSerial);
            EXPECT_EQ(Load64(record, 40), kOwnSerial);
            EXPECT_EQ(Load64(record, 48), 2u) << "one more commit record on this disk";
            EXPECT_EQ(Load64(packet, 52), n) << "the packet carries the generation before the update";
            EXPECT_EQ(Load32(packet, 8), firstLba[h - 1]) << "the packet names the one committed before";
            // The disk's state in memory must move along with the record, since the next update
            // places its packet behind this one.
            const QM_CorePhysicalDevice* d = DiskAt(h);
            EXPECT_EQ(d->ConfigPacketOffset, lba);
            EXPECT_EQ(d->PacketSize, size);
            EXPECT_EQ(static_cast<uint64_t>(d->CommitSequenceNumber), 2u);
        }
        // The configuration memory's record carries the same generation and checksum.
        QM_HeapScratch memory(512);
        auto* commit = memory.As<QM_ConfigCommit>();
        QM_ReadMemCommitConfigPacket(commit);
        EXPECT_EQ(QM_CheckMemCommit(commit), 1u);
        EXPECT_EQ(static_cast<uint64_t>(commit->GenerationNumber), n + 1);
        EXPECT_EQ(static_cast<uint64_t>(commit->CommittedChecksum), QM_LastCommittedChecksum);
    }));
}

// Two separate reasons to skip an update, each tried on a new first configuration. The update
// still completes in both, so a caller waiting for it is not left hanging.
TEST_F(CommitTest, HeldBackOrWithoutArraySupportNothingIsWritten) {
    for (const bool blocked : {true, false}) {
        ExpectClean(Boot([&](CoreBench& bench) {
            FirstConfiguration(bench);
            const auto before = ConfigAreas();
            // Set only after the first configuration, which has to be committed normally to give
            // the snapshot something to compare with.
            if (blocked)
                QM_BlockUpdateConfig = 1;
            else
                QM_pInitStruct->LogicalDeviceSupport = 0;
            bus_->ClearLog();
            ASSERT_TRUE(Commit()) << "the caller goes on";
            EXPECT_TRUE(bus_->Log().empty()) << blocked;
            EXPECT_EQ(ConfigAreas(), before);
            EXPECT_EQ(QM_LastCommittedGenerationNumber, 1u);
        }));
    }
}

TEST_F(CommitTest, ChangeMessageRaisesTheAlarmOnceCommitted) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        QM_pInitStruct->pMidAlarm = RecordAlarm;
        g_alarms.clear();
        bus_->ClearLog();
        // Taken before the commit, so an unchanged index afterwards shows that the flag raised the
        // alarm without using a place in the ring.
        const uint32_t next = NextMessageIndex();
        ASSERT_TRUE(Commit(QM_COREFLAG_POST_MSG_1037));
        ASSERT_EQ(g_alarms.size(), 1u);
        EXPECT_EQ(g_alarms[0], QM_ALARM_CONFIG_CHANGE);
        // Six is three flushes after the packets plus three after the records. An alarm raised
        // between the rounds would see 3.
        EXPECT_EQ(g_flushesAtAlarm, 6u) << "announced only once the records are durable";
        EXPECT_EQ(NextMessageIndex(), next) << "no message is stored";
        g_alarms.clear();
        // The same update without the flag must stay silent, so the alarm depends on the flag and
        // not on committing as such.
        ASSERT_TRUE(Commit());
        EXPECT_TRUE(g_alarms.empty());
    }));
}

// Packet k starts 4 x (k - 1) sectors into the ring, so packet 512 starts at sector 2044 of it and
// packet 513 is back at the start, over packet 1. Only one array is created, which keeps the
// packet at exactly four sectors.
TEST_F(CommitTest, RingWrapsAfterFiveHundredTwelveFourSectorPackets) {
    ExpectClean(Boot([&](CoreBench& bench) {
        StartConfigCore(bench, *bus_);
        ListDisks(*bus_, {{1}, {2}, {3}});
        ASSERT_TRUE(MakeMembers({1, 2, 3}));
        ASSERT_NE(ArrayOn(1, kArrayId, QM_RAID50, 1, 3, {1, 2, 3}), nullptr);
        ASSERT_EQ(QM_CalculateConfigPacketSize(1), 2048u) << "four-sector packets";
        ASSERT_TRUE(CommitUntil(513));
        const StoredCommit c = ReadCommit(*bus_, 1);
        EXPECT_TRUE(c.Valid);
        EXPECT_EQ(c.PacketLba, QM_CONFIG_RING_START);
        EXPECT_EQ(c.Sequence, 513u);
        // The packet at the ring's start links back to the one before the wrap, at LBA 24572,
        // which is 511 x 4 = 2044 sectors into the ring.
        EXPECT_EQ(Load32(bus_->ReadMedia(1, QM_CONFIG_RING_START), 8), 24572u);

        // The history walked back from the newest packet stops where generations stop falling.
        QM_CoreIoc* image = QM_GetIocNonBlocking(nullptr);
        // The empty callback leaves the request with the test, which uses it as the holder of the
        // image and frees it at the end.
        image->pCallback = [](QM_Ioc*) {};
        QM_GetRingImage(image);
        QM_DrainCallbackQueue();
        ASSERT_NE(image->pExtraAddrLists.get(), nullptr);
        // The image's buffers are filled here from the medium, one data buffer per address entry,
        // following the chain of address lists. Both loops stop at the ring's size, as the lists
        // may describe more memory than the ring needs.
        const std::vector<uint8_t> ring = bus_->ReadMedia(1, QM_CONFIG_RING_START, QM_CONFIG_RING_SECTORS);
        size_t at = 0;
        for (QM_AddrList* l = &image->AddrList; l != nullptr && at < ring.size(); l = l->pMoreAddr)
            for (uint32_t e = 0; e < l->MemAddrCount && at < ring.size(); e++, at += QM_DATA_BUFFER_SIZE)
                std::memcpy(QM_U32ToPtr<uint8_t>(static_cast<uint32_t>(l->pAddr[e].PhysicalAddr)), ring.data() + at,
                            QM_DATA_BUFFER_SIZE);
        QM_HeapScratch index(QM_RING_INDEX_CAPACITY * sizeof(QM_ConfigIndex));
        const uint32_t entries =
            QM_BuildConfigRingIndex(image, 0, index.As<QM_ConfigIndex>(), QM_RING_INDEX_CAPACITY);
        // Packets carry the generation before their update, so the walk sees 512 down to 1, which
        // is 512 entries. The oldest of them links to the ring's start, where packet 513 with
        // generation 512 now lies; that is no longer falling, so the walk ends.
        EXPECT_EQ(entries, 512u);
        EXPECT_EQ(static_cast<uint64_t>(index.As<QM_ConfigIndex>()[0].GenerationNumber), 512u);
        // RingOffset counts sectors from the ring's start, so entry 1, the packet before the wrap,
        // has 2044.
        EXPECT_EQ(index.As<QM_ConfigIndex>()[1].RingOffset, 24572u - QM_CONFIG_RING_START);
        // The image's buffers go back first, while the request that lists them still exists.
        QM_ReleaseRingImage(image);
        QM_FreeIoc(image);
    }));
}

TEST_F(CommitTest, NoHeapRoomForThePacketWritesNothingAndKeepsTheGeneration) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        const auto before = ConfigAreas();
        // Take the heap until no packet fits.
        std::vector<void*> taken;
        // Each size is allocated until it fails, then halved, from 1 MiB down to 64 bytes. Smaller
        // pieces may remain, but no packet fits in them as its size is a multiple of 512.
        for (uint32_t bytes = 1u << 20; bytes >= 64; bytes /= 2)
            while (void* p = QM_InternalMalloc(bytes)) taken.push_back(p);
        bus_->ClearLog();
        EXPECT_TRUE(Commit()) << "the caller goes on";
        // Given back before the checks, so that the commit further down finds room again.
        for (void* p : taken) QM_InternalFree(p);
        EXPECT_TRUE(bench.Printed("QM_UpdateConfig: no memory for a packet of")) << bench.PrintedText();
        EXPECT_TRUE(bus_->Log().empty());
        EXPECT_EQ(ConfigAreas(), before);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 1u);
        // The failed attempt used up no generation number: the next commit is 2, not 3.
        ASSERT_TRUE(Commit());
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 2u);
    }));
}

// A configuration whose packet would be larger than its checksum covers is not written: the
// update says so and answers 71, the disks keep the generation they have; once it is small
// again it is written.
TEST_F(CommitTest, APacketLargerThanItsChecksumCoversIsNotWritten) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        const auto before = ConfigAreas();
        std::vector<uint16_t> disks;
        // Gives 1, 2, 3, 1, 2 and so on for 32 places, enough for 16 x 2. Three disks are reused
        // many times because the aim is a large description, not a usable layout.
        for (uint32_t i = 0; i < 32; i++) disks.push_back(static_cast<uint16_t>(1 + i % 3));
        uint32_t slot = 3;
        // Slots 1 and 2 are taken by the first configuration. Arrays are added until the packet
        // just passes the checked size, and slot ends one past the last array created.
        for (; slot < QM_MAX_LOGICAL_DEVICES && QM_CalculateConfigPacketSize(1) <= QM_MAX_CHECKED_PACKET_SIZE; slot++)
            ASSERT_NE(ArrayOn(slot, kArrayId + slot, QM_RAID10N, 16, 2, disks), nullptr) << slot;
        ASSERT_GT(QM_CalculateConfigPacketSize(1), QM_MAX_CHECKED_PACKET_SIZE);
        // The size must lie between the two limits. Above the second one, a refusal would no
        // longer show that the checksum's range was the reason.
        ASSERT_LE(QM_CalculateConfigPacketSize(1), QM_MAX_COMMITTED_PACKET_SIZE) << "a size the commit record may name";
        bus_->ClearLog();
        uint32_t status = 0;
        // Run directly because Commit does not hand out the status. The block starts with success,
        // so the error found afterwards was set by the update.
        EXPECT_TRUE(RunOperation(QM_UpdateConfig, [](QM_CoreIoc* b) { b->ReturnStatus = QM_STS_SUCCESS; }, &status));
        EXPECT_EQ(status, QM_STS_IO_SIZE_TOO_LARGE);
        EXPECT_TRUE(bench.Printed("QM_UpdateConfig: a packet of")) << bench.PrintedText();
        EXPECT_TRUE(bus_->Log().empty());
        EXPECT_EQ(ConfigAreas(), before);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 1u);
        // Removes exactly the arrays added above, slots 3 to slot - 1, and leaves the first
        // configuration in place.
        for (uint32_t s = 3; s < slot; s++) {
            QM_DeleteLogicalDevice(s);
            QM_ConfigUpdateDriver(s);
        }
        ASSERT_TRUE(Commit());
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 2u);
    }));
}

// ---- crashes and power loss ------------------------------------------------------------------

// Write numbers of one update of three disks: packets 1-3, flushes 4-6, records 7-9, flushes
// 10-12.
constexpr uint32_t kFirstFlushAfterPackets = 4;
// The record of disk 2. Stopping here leaves disk 1's record written (7) but not yet flushed (10),
// and those of disks 2 and 3 not written at all.
constexpr uint32_t kSecondRecord = 8;

// All three packets of generation 2 are in the ring, but no record names them, so start-up must
// follow the old records to the old packets.
TEST_F(CommitTest, CrashAfterThePacketsLeavesTheConfigurationBefore) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        ASSERT_EQ(QM_FreeLogicalDevice(QM_CoreLogicalDeviceArray[2], 1), 0u);  // the volume deleted
        // Writes are counted from this call, not from the first configuration, so the constants
        // above fit the update that follows.
        bus_->CrashAtWrite(kFirstFlushAfterPackets);
        EXPECT_FALSE(Commit()) << "the machine stopped";
    }));
    for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(ReadCommit(*bus_, h).Generation, 1u) << h;
    ExpectClean(Boot([&](CoreBench& bench) {
        NextBoot(bench);
        EXPECT_TRUE(HasArray(kArrayId));
        EXPECT_TRUE(HasArray(kVolumeId)) << "the deletion was never committed";
        EXPECT_FALSE(bench.Printed("QM_CONFIG_LOCAL_OUTDATE"));
        // 0x28 is what a disk with the newest generation shows in these six bits; the next test
        // gets 0x14 on outdated disks.
        for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(DiskAt(h)->ConfigReadFlags & 0x3F, 0x28u) << h;
    }));
}

TEST_F(CommitTest, CrashAfterTheFirstRecordReadsTheOthersAsOutdated) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        ASSERT_EQ(QM_FreeLogicalDevice(QM_CoreLogicalDeviceArray[2], 1), 0u);
        bus_->CrashAtWrite(kSecondRecord);
        EXPECT_FALSE(Commit());
    }));
    // The disks now disagree: generation 2 without the volume on disk 1, generation 1 with the
    // volume on the others.
    EXPECT_EQ(ReadCommit(*bus_, 1).Generation, 2u);
    EXPECT_EQ(ReadCommit(*bus_, 2).Generation, 1u);
    ExpectClean(Boot([&](CoreBench& bench) {
        NextBoot(bench);
        EXPECT_EQ(DiskAt(1)->ConfigReadFlags & 0x3F, 0x28u);
        EXPECT_EQ(DiskAt(2)->ConfigReadFlags & 0x3F, 0x14u);
        EXPECT_EQ(DiskAt(3)->ConfigReadFlags & 0x3F, 0x14u);
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: QM_CONFIG_LOCAL_OUTDATE - 1\n")) << bench.PrintedText();
        EXPECT_TRUE(HasArray(kArrayId));
        // The volume lies on disk 3, whose own record still includes it. It stays deleted because
        // the higher generation decides for all disks.
        EXPECT_FALSE(HasArray(kVolumeId)) << "deleted at N+1, not brought back by the outdated disks";
    }));
    // The test body does not commit in this boot. Start-up itself brings the outdated disks level
    // by writing generation 3 to all of them.
    for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(ReadCommit(*bus_, h).Generation, 3u) << "N+2 everywhere";
}

TEST_F(CommitTest, PacketsAreDurableBeforeAnyRecordNamesThem) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        // Switched on after the first configuration, so generation 1 is already on the medium and
        // only the second update is exposed to the loss.
        bus_->SetWriteCacheAll(true);
        ASSERT_EQ(QM_FreeLogicalDevice(QM_CoreLogicalDeviceArray[2], 1), 0u);
        bus_->CrashAtWrite(kSecondRecord);
        EXPECT_FALSE(Commit());
        // The drive writes the first disk's new commit record out on its own; the power then
        // fails and every other cached sector is lost.
        bus_->Destage(1, QM_CONFIG_COMMIT_LBA);
    }));
    const StoredCommit c = ReadCommit(*bus_, 1);
    ASSERT_EQ(c.Generation, 2u);
    const std::vector<uint8_t> packet = bus_->ReadMedia(1, c.PacketLba, c.PacketSize / 512);
    // The packet survives the power loss only because it was flushed before the record was
    // written. Without that first round of flushes, the record would name sectors that never
    // reached the medium.
    EXPECT_EQ(Load64(packet, 0), c.CommittedChecksum) << "the packet it names is on the medium";
    ExpectClean(Boot([&](CoreBench& bench) {
        NextBoot(bench);
        EXPECT_FALSE(bench.Printed("unusable configuration packet")) << bench.PrintedText();
        EXPECT_FALSE(HasArray(kVolumeId)) << "the configuration of N+1 was read";
    }));
}

TEST_F(CommitTest, RecordsAreDurableWhenTheUpdateReturns) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        bus_->SetWriteCacheAll(true);
        ASSERT_TRUE(Commit());
        // Checked while the core still runs: when Commit returns, no disk may hold anything in its
        // cache.
        for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(bus_->CachedSectors(h), 0u) << h;
        // The power fails right after the update: nothing else is flushed.
    }));
    for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(ReadCommit(*bus_, h).Generation, 2u) << h;
}

// With 0 good flushes, the flush after the packet fails and the disk gets no record. With 1, that
// flush passes and the one after the record fails, so the record has been sent, yet the disk still
// goes offline.
TEST_F(CommitTest, FailedFlushTakesTheDiskOutOfTheCommit) {
    struct Case {
        const char* name;
        uint32_t flushesBefore;  // good flushes of disk 2 before its flushes fail
        bool recordWritten;
    };
    for (const Case c : {Case{"after the packets", 0, false}, Case{"after the records", 1, true}}) {
        ExpectClean(Boot([&](CoreBench& bench) {
            FirstConfiguration(bench);
            bus_->FailFlush(2, QM_STS_IO_ERROR, c.flushesBefore);
            bus_->ClearLog();
            ASSERT_TRUE(Commit());
            bool recordWritten = false;
            for (const auto& r : bus_->Log())
                if (r.handle == 2 && r.sector == QM_CONFIG_COMMIT_LBA && (r.flags & QM_IOC_WRITE)) recordWritten = true;
            EXPECT_EQ(recordWritten, c.recordWritten) << c.name;
            EXPECT_EQ(DiskAt(2)->DeviceState, QM_DEV_STATE_OFFLINE) << c.name;
            EXPECT_EQ(DiskAt(1)->DeviceState, QM_DEV_STATE_ONLINE);
            // The failure of disk 2 must not stop the update for the others, which reach
            // generation 2 in both cases.
            EXPECT_EQ(ReadCommit(*bus_, 1).Generation, 2u);
            EXPECT_EQ(ReadCommit(*bus_, 3).Generation, 2u);
            // Clears the injected error, since the next case uses the same bus and needs a first
            // configuration without failures.
            bus_->FailFlush(2, 0);
        }));
    }
}

TEST_F(CommitTest, FailedWritesLeaveTheDiskOfflineWithItsCommittedPacket) {
    struct Case {
        const char* name;
        uint64_t sector, count;
    };
    // The packet case fails the whole ring, so the test need not know where the next packet goes.
    // The record case fails just the one commit sector, after the packet was written.
    for (const Case c : {Case{"packet", QM_CONFIG_RING_START, QM_CONFIG_RING_SECTORS}, Case{"record", QM_CONFIG_COMMIT_LBA, 1}}) {
        ExpectClean(Boot([&](CoreBench& bench) {
            FirstConfiguration(bench);
            // Taken before the failing update, to be compared with the disk's state after it.
            const uint32_t offset = DiskAt(2)->ConfigPacketOffset, size = DiskAt(2)->PacketSize;
            const uint64_t sequence = DiskAt(2)->CommitSequenceNumber;
            const std::vector<uint8_t> record = bus_->ReadMedia(2, QM_CONFIG_COMMIT_LBA);
            bus_->FailRange(2, c.sector, c.count);
            const uint32_t traced = QM_DebugTraceCount;
            ASSERT_TRUE(Commit());
            const QM_CorePhysicalDevice* d = DiskAt(2);
            EXPECT_EQ(d->DeviceState, QM_DEV_STATE_OFFLINE) << c.name;
            EXPECT_EQ(QM_DebugTraceCount, traced + 1) << c.name;
            EXPECT_STREQ(DebugTraceArray[0].pFormat.get(), "QM_DEV_STATE_OFFLINE line:%d\n") << c.name;
            // Position, size and sequence may advance only with a record that was written. If they
            // moved earlier, memory would name a packet that the record on the disk does not.
            EXPECT_EQ(d->ConfigPacketOffset, offset) << c.name;
            EXPECT_EQ(d->PacketSize, size) << c.name;
            EXPECT_EQ(static_cast<uint64_t>(d->CommitSequenceNumber), sequence) << c.name;
            EXPECT_EQ(bus_->ReadMedia(2, QM_CONFIG_COMMIT_LBA), record) << c.name;
            EXPECT_EQ(ReadCommit(*bus_, 1).Generation, 2u);
            // With the fault gone, a write to disk 2 would succeed, so its absence from the log
            // below comes from the offline state alone.
            bus_->Heal(2);
            // An offline disk is left alone by the next update, and stays offline.
            bus_->ClearLog();
            ASSERT_TRUE(Commit());
            for (const auto& r : bus_->Log()) EXPECT_NE(r.handle, 2u) << c.name;
            EXPECT_EQ(DiskAt(2)->DeviceState, QM_DEV_STATE_OFFLINE);
        }));
    }
}

TEST_F(CommitTest, PacketThatWouldOverwriteTheCommittedOneIsNotWritten) {
    ExpectClean(Boot([&](CoreBench& bench) {
        FirstConfiguration(bench);
        // Disk 1's committed packet fills the ring but its last sector: the next packet can
        // only go to the ring's start, over the committed one.
        QM_CorePhysicalDevice* d = DiskAt(1);
        // Only the state in memory is changed, the medium keeps its real packet. The claimed
        // packet leaves one sector free at each end of the ring, so a packet of several sectors
        // fits neither behind nor in front of it.
        d->ConfigPacketOffset = QM_CONFIG_RING_START + 1;
        d->PacketSize = (QM_CONFIG_RING_SECTORS - 2) * 512;
        const std::vector<uint8_t> ring = bus_->ReadMedia(1, QM_CONFIG_RING_START, QM_CONFIG_RING_SECTORS);
        bus_->ClearLog();
        ASSERT_TRUE(Commit());
        // No request at all may name disk 1, its commit record included: a record without its new
        // packet would point at the wrong data.
        for (const auto& r : bus_->Log()) EXPECT_NE(r.handle, 1u);
        EXPECT_EQ(bus_->ReadMedia(1, QM_CONFIG_RING_START, QM_CONFIG_RING_SECTORS), ring);
        EXPECT_EQ(ReadCommit(*bus_, 1).Generation, 1u);
        EXPECT_EQ(ReadCommit(*bus_, 2).Generation, 2u);
        EXPECT_TRUE(bench.Printed("not written, it would overwrite the committed one")) << bench.PrintedText();
        // Refusing to write is not a disk error, so the disk stays online, unlike after a failed
        // write or flush.
        EXPECT_EQ(d->DeviceState, QM_DEV_STATE_ONLINE);
    }));
}

}  // namespace
}  // namespace zd::test
