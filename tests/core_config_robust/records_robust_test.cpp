// Mutated fixed records of a member disk (boot record, metadata sector, commit record): the
// checks accept exactly the records that carry their marks and checksums, never look past the
// sector, and the readers over the bus judge each disk by what its sector really holds.
#include <cstddef>
#include <memory>

#include "zd/checksum_ref.h"
#include "io_fixture.h"
#include "zd/mutator.h"
#include "qm_ondisk.h"

namespace zd::test::config {
namespace {

using robust::FieldMap;
using robust::Mutator;

constexpr uint16_t kDisk = 5;
constexpr uint64_t kSectors = 70000;
constexpr uint32_t kCheckMutants = 4000;  // per record kind and seed
constexpr uint32_t kBusMutants = 300;     // through a read over the bus
constexpr uint8_t kLegacyTypes[] = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F,
                                    0x12, 0x42, 0x82, 0x83, 0x86, 0x87, 0x8B, 0x8C};

uint64_t Load64(const std::vector<uint8_t>& s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof(v));
    return v;
}

// The checksum of bytes 8..511 kept in bytes 0..7.
void Reseal(std::vector<uint8_t>& sector) {
    const uint64_t sum = RefChecksum(sector.data() + 8, QM_SECTOR_SIZE - 8);
    std::memcpy(sector.data(), &sum, sizeof(sum));
}
bool Sealed(const std::vector<uint8_t>& sector) { return RefChecksum(sector.data() + 8, QM_SECTOR_SIZE - 8) == Load64(sector, 0); }

// One sector on the heap, exactly its size: a read past it is caught by the sanitizer.
template <typename Record>
std::unique_ptr<Record> Exact(const std::vector<uint8_t>& bytes) {
    static_assert(sizeof(Record) == QM_SECTOR_SIZE);
    std::unique_ptr<Record> r(new Record);
    std::memcpy(static_cast<void*>(r.get()), bytes.data(), sizeof(Record));
    return r;
}

bool IsLegacyType(uint8_t type) {
    for (uint8_t t : kLegacyTypes)
        if (t == type) return true;
    return false;
}

const FieldMap kMetaDataFields{
    {offsetof(QM_MetaData, ConfigRingSectors)},
    {offsetof(QM_MetaData, CommitRecordOffset), offsetof(QM_MetaData, ConfigRingOffset)},
    {offsetof(QM_MetaData, Identification), offsetof(QM_MetaData, Identification) + 4, offsetof(QM_MetaData, DeviceID),
     offsetof(QM_MetaData, DeviceID) + 4, offsetof(QM_MetaData, MetaDataVersion), offsetof(QM_MetaData, Features),
     offsetof(QM_MetaData, SpareInfo), offsetof(QM_MetaData, BootRecordChecksum)}};

const FieldMap kCommitFields{
    {offsetof(QM_ConfigCommit, PacketSize)},
    {offsetof(QM_ConfigCommit, ConfigPacketOffset)},
    {offsetof(QM_ConfigCommit, CommittedChecksum), offsetof(QM_ConfigCommit, GenerationNumber),
     offsetof(QM_ConfigCommit, ModifierSerialNumber), offsetof(QM_ConfigCommit, OwnerSerialNumber)}};

const FieldMap kBootFields{
    {offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, TotalSectors)},
    {offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, RelativeSectors)},
    {offsetof(QMB_SectorZero, DiskSignature), offsetof(QMB_SectorZero, Partition) + 4, 508}};

constexpr uint32_t kTypeByte = offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, SystemId);

class RecordsRobust : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        bus_.AddDisk(kDisk, kSectors);
        disk_ = AddDisk(0x1234, kDisk, kSectors, QM_DEV_NOT_INITIALIZE);
        ASSERT_EQ(Op(QM_WriteQuillmarBootRecord, kDisk), QM_STS_SUCCESS);
        boot_ = bus_.Read(kDisk, QM_BOOT_RECORD_LBA);
        metadata_ = bus_.Read(kDisk, QM_METADATA_LBA);
        bootChecksum_ = disk_->BootRecordChecksum;

        // No builder of the commit record yet: the fields a commit writes.
        commit_.assign(QM_SECTOR_SIZE, 0);
        QM_ConfigCommit c{};
        c.ConfigPacketOffset = QM_CONFIG_RING_START;
        c.PacketSize = 3 * QM_SECTOR_SIZE;
        c.CommittedChecksum = 0x0123456789ABCDEFull;
        c.GenerationNumber = 41;
        c.ModifierSerialNumber = kMasterSerial;
        c.OwnerSerialNumber = kMasterSerial;
        c.CommitSequenceNumber = 9;
        std::memcpy(commit_.data(), &c, sizeof(c));
        Reseal(commit_);
    }

    // A mutant sector: resealed half of the time so the checks look past the checksum.
    static std::vector<uint8_t> Mutant(Mutator& m, const std::vector<uint8_t>& valid, const FieldMap& fields) {
        std::vector<uint8_t> s = valid;
        m.Mutate(s, fields);
        if (m.OneIn(2)) Reseal(s);
        return s;
    }

    // A mutant boot record: the type byte and the signature get extra attention.
    static std::vector<uint8_t> BootMutant(Mutator& m, const std::vector<uint8_t>& valid) {
        std::vector<uint8_t> s = valid;
        m.Mutate(s, kBootFields);
        if (m.OneIn(3)) s[kTypeByte] = static_cast<uint8_t>(m.Below(256));
        if (m.OneIn(6)) s[kTypeByte] = kLegacyTypes[m.Below(sizeof(kLegacyTypes))];
        if (m.OneIn(4)) {
            s[510] = 0x55;
            s[511] = 0xAA;
        }
        return s;
    }

    // The disk as the core knows it before a read of its records.
    void ForgetDisk() {
        disk_->DeviceType = QM_DEV_NOT_INITIALIZE;
        disk_->DeviceState = 0;
        disk_->DeviceID.DeviceID = 0xF000;
        disk_->SpareInfo = 0;
        disk_->BootRecordChecksum = 0;
        disk_->ConfigReadFlags = 0;
        QM_QuillmarDevicePhysicalCount = 0;
    }

    QM_CorePhysicalDevice* disk_ = nullptr;
    std::vector<uint8_t> boot_, metadata_, commit_;
    uint64_t bootChecksum_ = 0;
};

TEST_F(RecordsRobust, TheBuiltRecordsPassTheirChecks) {
    EXPECT_EQ(QM_CheckMetaData(Exact<QM_MetaData>(metadata_).get()), 1u);
    EXPECT_EQ(QM_CheckConfigCommit(Exact<QM_ConfigCommit>(commit_).get()), 1u);
    // The core's own boot record is not taken for a foreign system's.
    EXPECT_EQ(boot_[kTypeByte], QMB_QUILLMAR_PARTITION_TYPE);
    EXPECT_EQ(QM_CheckLegacyDevice(Exact<QMB_SectorZero>(boot_).get()), 1u);
    EXPECT_EQ(bootChecksum_, RefChecksum(boot_.data(), QM_SECTOR_SIZE));
}

// Each check against its own rule computed here, over a few thousand mutants per seed.
TEST_F(RecordsRobust, ChecksAcceptExactlyTheSealedRecords) {
    for (uint32_t seed : {0xC0FFEE01u, 0xC0FFEE02u}) {
        Mutator m(seed);
        uint32_t metaOk = 0, commitOk = 0, legacy = 0;
        for (uint32_t n = 0; n < kCheckMutants; n++) {
            SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " mutant " << n);
            g_printed.clear();

            const std::vector<uint8_t> md = Mutant(m, metadata_, kMetaDataFields);
            const bool mdValid = Load64(md, 8) == QM_QUILLMAR_IDENTIFICATION && Sealed(md);
            ASSERT_EQ(QM_CheckMetaData(Exact<QM_MetaData>(md).get()), mdValid ? 1u : 0u);
            metaOk += mdValid;

            const std::vector<uint8_t> c = Mutant(m, commit_, kCommitFields);
            uint32_t size = 0;
            std::memcpy(&size, c.data() + offsetof(QM_ConfigCommit, PacketSize), sizeof(size));
            const bool cValid = Sealed(c) && size > 0 && size <= QM_MAX_COMMITTED_PACKET_SIZE;
            ASSERT_EQ(QM_CheckConfigCommit(Exact<QM_ConfigCommit>(c).get()), cValid ? 1u : 0u);
            // A refused commit record is always reported.
            if (!cValid) {
                ASSERT_TRUE(Printed("QM_CheckConfigCommit: Invalid checksum or packetsize!"));
            }
            commitOk += cValid;

            const std::vector<uint8_t> b = BootMutant(m, boot_);
            const bool isLegacy = b[510] == 0x55 && b[511] == 0xAA && IsLegacyType(b[kTypeByte]);
            ASSERT_EQ(QM_CheckLegacyDevice(Exact<QMB_SectorZero>(b).get()), isLegacy ? 1u : 0u);
            legacy += isLegacy;
        }
        // Both outcomes are reached for every kind of record.
        for (uint32_t ok : {metaOk, commitOk, legacy}) {
            EXPECT_GT(ok, kCheckMutants / 10) << "seed 0x" << std::hex << seed;
            EXPECT_LT(ok, kCheckMutants - kCheckMutants / 10) << "seed 0x" << std::hex << seed;
        }
    }
}

// The metadata read over the bus: a sector that passes the check makes the disk a member with
// the stored identity; any other leaves it uninitialised; nothing is held afterwards.
TEST_F(RecordsRobust, MetadataReadJudgesMutatedSectors) {
    Mutator m(0xBEEF0001u);
    heapFree_ = QM_CheckAvailableMemory();
    uint32_t members = 0;
    for (uint32_t n = 0; n < kBusMutants; n++) {
        SCOPED_TRACE(::testing::Message() << "seed 0xbeef0001 mutant " << n);
        const std::vector<uint8_t> md = Mutant(m, metadata_, kMetaDataFields);
        bus_.Write(kDisk, QM_METADATA_LBA, md);
        ForgetDisk();
        ASSERT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
        if (QM_CheckMetaData(Exact<QM_MetaData>(md).get()) == 0) {
            EXPECT_EQ(disk_->DeviceType, static_cast<uint32_t>(QM_DEV_NOT_INITIALIZE));
            EXPECT_EQ(+disk_->DeviceID.DeviceID, 0xF000u);
            EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 0u);
        } else {
            const uint64_t stored = Load64(md, offsetof(QM_MetaData, DeviceID));
            EXPECT_EQ(disk_->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
            EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 1u);
            members++;
            if (stored != 0) {
                EXPECT_EQ(+disk_->DeviceID.DeviceID, stored);
                EXPECT_EQ(+disk_->BootRecordChecksum, Load64(md, offsetof(QM_MetaData, BootRecordChecksum)));
                uint32_t spare = 0;
                std::memcpy(&spare, md.data() + offsetof(QM_MetaData, SpareInfo), sizeof(spare));
                EXPECT_EQ(disk_->SpareInfo, spare);
            } else {
                EXPECT_NE(+disk_->DeviceID.DeviceID, 0u);
            }
        }
        ExpectAllReturned();
        ASSERT_EQ(QM_CheckAvailableMemory(), heapFree_);
        g_printed.clear();
    }
    EXPECT_GT(members, kBusMutants / 10);
    EXPECT_LT(members, kBusMutants - kBusMutants / 10);
}

// The boot-record read over the bus, on a member that knows its boot record's checksum: it stays
// a member only while the sector is the one it wrote; a foreign partition makes it legacy.
TEST_F(RecordsRobust, BootRecordReadJudgesMutatedSectors) {
    Mutator m(0xBEEF0002u);
    heapFree_ = QM_CheckAvailableMemory();
    uint32_t outcomes[3] = {};
    for (uint32_t n = 0; n < kBusMutants; n++) {
        SCOPED_TRACE(::testing::Message() << "seed 0xbeef0002 mutant " << n);
        const std::vector<uint8_t> b = n % 16 == 0 ? boot_ : BootMutant(m, boot_);
        bus_.Write(kDisk, QM_BOOT_RECORD_LBA, b);
        disk_->DeviceType = QM_DEV_QUILLMAR_DISK;
        disk_->BootRecordChecksum = bootChecksum_;
        QM_QuillmarDevicePhysicalCount = 1;
        ASSERT_EQ(Op(QM_ReadMBR), QM_STS_SUCCESS);
        const bool own = RefChecksum(b.data(), QM_SECTOR_SIZE) == bootChecksum_;
        const bool isLegacy = QM_CheckLegacyDevice(Exact<QMB_SectorZero>(b).get()) != 0;
        const uint32_t expected = own ? QM_DEV_QUILLMAR_DISK : isLegacy ? QM_DEV_LEGACY : QM_DEV_UNKNOWN;
        EXPECT_EQ(disk_->DeviceType, expected);
        outcomes[own ? 0 : isLegacy ? 1 : 2]++;
        EXPECT_EQ(QM_QuillmarDevicePhysicalCount, own ? 1u : 0u);
        ExpectAllReturned();
        ASSERT_EQ(QM_CheckAvailableMemory(), heapFree_);
        g_printed.clear();
    }
    for (uint32_t seen : outcomes) EXPECT_GT(seen, kBusMutants / 20);
}

}  // namespace
}  // namespace zd::test::config
