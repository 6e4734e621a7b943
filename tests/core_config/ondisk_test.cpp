// Member-disk records on image files: making a member, reading and judging metadata and boot
// records, the test read, the wipe, and the record checks.
#include "zd/checksum_ref.h"
#include "io_fixture.h"
#include <set>

#include "qm_ondisk.h"

namespace zd::test::config {
namespace {

// Bus handles of the test disks. A disk has two names here: this handle, which says where it sits,
// and a 64-bit id, which the tests choose freely.
constexpr uint16_t kA = 5, kB = 6, kC = 7;
constexpr uint64_t kCapacity = 156301488;  // aligns to 150000000
// Large enough to reach past sector 61439, the last one the wipe clears, so the wipe tests can
// also check the sector behind it.
constexpr uint64_t kSmall = 70000;

// The expected sums come from the reference implementation, so a mistake in the core's own
// checksum can't confirm itself.
uint64_t Checksum(const uint8_t* p, size_t bytes) { return RefChecksum(p, bytes); }

// Reads eight bytes as little-endian by starting at the highest one: 34 12 followed by six zeros
// gives 0x1234. All of at to at + 7 must lie inside the sector.
uint64_t U64(const std::vector<uint8_t>& s, size_t at) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; k--) v = (v << 8) | s[at + k];
    return v;
}
// Takes the low half of a 64-bit read, so it touches eight bytes although it returns four. In a
// 512-byte sector the offset can be at most 504.
uint32_t U32(const std::vector<uint8_t>& s, size_t at) { return static_cast<uint32_t>(U64(s, at) & 0xFFFFFFFFu); }

class OnDisk : public IoTest {
protected:
    // A disk known to the core and present on the bus.
    QM_CorePhysicalDevice* Disk(uint16_t handle, uint64_t id, uint64_t sectors = kSmall,
                                uint32_t type = QM_DEV_NOT_INITIALIZE) {
        // The disk has to exist twice: on the simulated bus, where its sectors live, and in the
        // core's device list. The features are set by hand so that tests can tell the low half,
        // 0x0005, from the high half, 0x0030.
        bus_.AddDisk(handle, sectors);
        QM_CorePhysicalDevice* d = AddDisk(id, handle, sectors, type);
        d->Features = 0x00300005;
        return d;
    }
    // Takes the free memory as the baseline for ExpectClean. Call it after the disks are set up
    // and before the operation under test, or the setup itself would be counted as a leak.
    void Settle() { heapFree_ = QM_CheckAvailableMemory(); }
    void ExpectClean() {
        ExpectAllReturned();
        EXPECT_EQ(QM_CheckAvailableMemory(), heapFree_);
    }
    // Forgets what the core knew of the disks, as after a restart.
    void Forget() {
        // Puts each record except the core's back to an unjudged state. The placeholder id 0xF000
        // + handle is distinct per disk and not zero, so a test can see whether an id really came
        // from the metadata. Only the hardware half of the features stays; capacity is left as it
        // was.
        for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
            if (d->DeviceType == QM_DEV_QUILLMAR_CORE) continue;
            d->DeviceType = QM_DEV_NOT_INITIALIZE;
            d->DeviceState = 0;
            d->DeviceID.DeviceID = 0xF000 + d->DeviceID.DeviceHandle.Internal;
            d->BootRecordChecksum = 0;
            d->SpareInfo = 0;
            d->Features = 0x00300000;
            d->ConfigReadFlags = 0;
        }
    }
};

TEST_F(OnDisk, MakingADiskAMemberWritesTheLayout) {
    QM_CorePhysicalDevice* d = Disk(kA, 0x1234, kCapacity);
    // Both committed values should be copied into the new member's record, so they get
    // recognisable numbers that are checked further down.
    QM_LastCommittedGenerationNumber = 17;
    QM_LastCommittedChecksum = 0xCC;
    Settle();
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);

    const std::vector<uint8_t> boot = bus_.Read(kA, 0);
    for (size_t i = 0; i < 512; i++) {
        // Skips the fields a boot record does fill: disk signature at 440, partition type at 450,
        // start and length at 454 to 461, and the end mark at 510. Every other byte has to be
        // zero.
        if ((i >= 440 && i < 444) || i == 450 || (i >= 454 && i < 462) || i >= 510) continue;
        ASSERT_EQ(boot[i], 0) << "byte " << i;
    }
    EXPECT_NE(U32(boot, 440), 0u);
    EXPECT_EQ(boot[450], 0x82);
    EXPECT_EQ(U32(boot, 454), 63u);
    // The partition length is the raw 156301488 sectors, while the capacity in memory is rounded
    // down to 150000000. The start of 63 is not subtracted from it.
    EXPECT_EQ(U32(boot, 458), static_cast<uint32_t>(kCapacity));  // before alignment
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);

    // The metadata sector, field by field. The packet ring it describes starts at sector 22528 and
    // is 2048 sectors long, so its last sector is 24575.
    const std::vector<uint8_t> md = bus_.Read(kA, 20480);
    EXPECT_EQ(std::string(md.begin() + 8, md.begin() + 16), "Quillmar");
    EXPECT_EQ(U64(md, 16), 0x1234u);
    EXPECT_EQ(U64(md, 24), 20481u);
    EXPECT_EQ(U64(md, 32), 22528u);
    EXPECT_EQ(U32(md, 40), 2048u);
    EXPECT_EQ(U32(md, 44), 0x00020002u);
    EXPECT_EQ(U32(md, 48), 0x00300005u);
    EXPECT_EQ(U32(md, 52), 0u);
    // Ties the metadata to the boot record just written. ReadMBR later relies on this sum to
    // notice that something else has rewritten sector 0.
    EXPECT_EQ(U64(md, 56), Checksum(boot.data(), 512));
    // The sum sits in bytes 0 to 7 and can't cover itself, so it runs over the remaining 504
    // bytes.
    EXPECT_EQ(U64(md, 0), Checksum(md.data() + 8, 504));
    for (size_t i = 64; i < 512; i++) ASSERT_EQ(md[i], 0) << "byte " << i;

    EXPECT_EQ(d->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    // The unary plus hands the macro a plain value instead of a reference to the field.
    EXPECT_EQ(+d->DeviceID.DeviceID, 0x1234u);
    EXPECT_EQ(+d->BootRecordChecksum, Checksum(boot.data(), 512));
    EXPECT_EQ(d->ConfigPacketOffset, 22528u);
    // A size of 0 means that no packet has been committed yet, so the next one goes to the start
    // of the ring.
    EXPECT_EQ(d->PacketSize, 0u);
    EXPECT_EQ(+d->Capacity, 150000000u);
    EXPECT_EQ(+d->GenerationNumber, 17u);
    EXPECT_EQ(+d->CommittedChecksum, 0xCCu);
    EXPECT_EQ(+d->ModifierSerialNumber, kMasterSerial);
    // Boot record first, then the metadata sector, each one sector.
    ASSERT_EQ(bus_.Log().size(), 2u);
    EXPECT_EQ(bus_.Log()[0].sector, 0u);
    EXPECT_EQ(bus_.Log()[1].sector, 20480u);
    // Masks out both bits and compares with both, so a write that carries just one of them fails.
    EXPECT_EQ(bus_.Log()[1].flags & (QM_IOC_WRITE | QM_IOC_CONFIG_IO), QM_IOC_WRITE | QM_IOC_CONFIG_IO);
    ExpectClean();
}

// The id decides which disk a record belongs to, so a disk may keep its own only if it is not zero
// and no other disk uses it.
TEST_F(OnDisk, AMemberGetsAFreshIdWhenItsOwnIsTakenOrMissing) {
    QM_CorePhysicalDevice* a = Disk(kA, 0x1234);
    Disk(kB, 0x1234);  // another port, same id, nearer the list head
    QM_CorePhysicalDevice* c = Disk(kC, 0);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kC), QM_STS_SUCCESS);
    EXPECT_NE(+a->DeviceID.DeviceID, 0x1234u);
    EXPECT_NE(+c->DeviceID.DeviceID, 0u);
    // The new id must reach the disk as well as memory; otherwise the disk would come back under
    // another id after a restart.
    EXPECT_EQ(U64(bus_.Read(kA, 20480), 16), +a->DeviceID.DeviceID);
    EXPECT_EQ(U64(bus_.Read(kC, 20480), 16), +c->DeviceID.DeviceID);
}

TEST_F(OnDisk, FailedBootRecordWriteFailsTheOperation) {
    QM_CorePhysicalDevice* d = Disk(kA, 0x1234);
    // Fails sector 0 alone, so the metadata sector could still be written. The media error reaches
    // the caller as the general I/O error.
    bus_.FailRange(kA, 0, 1, QM_STS_MEDIA_ERROR);
    Settle();
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_IO_ERROR);
    // No metadata names a boot record that is not on the disk.
    EXPECT_EQ(bus_.Read(kA, 20480), std::vector<uint8_t>(512, 0));
    // The log counts the failed attempt too. One entry therefore proves that the metadata write
    // was not even issued.
    EXPECT_EQ(bus_.Log().size(), 1u);
    EXPECT_EQ(+d->BootRecordChecksum, 0u);
    // The record in memory stays as it was, so a disk whose boot record failed isn't taken for a
    // member.
    EXPECT_EQ(d->DeviceType, static_cast<uint32_t>(QM_DEV_NOT_INITIALIZE));
    ExpectClean();
}

TEST_F(OnDisk, FailedMetadataWriteIsReported) {
    Disk(kA, 0x1234);
    // Here the boot record succeeds and the second write fails. That failure must reach the caller
    // too.
    bus_.FailRange(kA, 20480, 1);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_IO_ERROR);
}

TEST_F(OnDisk, UnknownDiskIsRefused) { EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, 99), QM_STS_DEVICE_NOT_FOUND); }

TEST_F(OnDisk, UpdateMetaDataWritesTheSpareMark) {
    QM_CorePhysicalDevice* d = Disk(kA, 0x1234);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    d->SpareInfo = QM_PD_GLOBAL_SPARE;
    d->Features = 0x00300001;
    // Drops the two writes that made the disk a member, so that the count below covers the update
    // alone.
    bus_.ClearLog();
    EXPECT_EQ(Op(QM_UpdateMetaData, kA), QM_STS_SUCCESS);
    // An update rewrites the metadata sector and leaves the boot record alone, so the stored boot
    // checksum stays valid.
    ASSERT_EQ(bus_.Log().size(), 1u);
    const std::vector<uint8_t> md = bus_.Read(kA, 20480);
    EXPECT_EQ(U32(md, 52), QM_PD_GLOBAL_SPARE);
    EXPECT_EQ(U32(md, 48), 0x00300001u);
    EXPECT_EQ(U64(md, 56), +d->BootRecordChecksum);
    EXPECT_EQ(U64(md, 0), Checksum(md.data() + 8, 504));
    d->DeviceID.DeviceID = 0;  // an id is drawn and kept in memory too
    EXPECT_EQ(Op(QM_UpdateMetaData, kA), QM_STS_SUCCESS);
    EXPECT_NE(+d->DeviceID.DeviceID, 0u);
    EXPECT_EQ(U64(bus_.Read(kA, 20480), 16), +d->DeviceID.DeviceID);
}

// ---- reading the metadata --------------------------------------------------------------------------

TEST_F(OnDisk, ReadMetaDataJudgesEveryDisk) {
    AddCore();
    QM_CorePhysicalDevice* a = Disk(kA, 0xAAAA);
    QM_CorePhysicalDevice* b = Disk(kB, 0xBBBB);
    QM_CorePhysicalDevice* c = Disk(kC, 0xCCCC);
    // The third disk gets no metadata. Its zeroed sector stands for a disk that was never a
    // member.
    for (uint16_t h : {kA, kB}) EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, h), QM_STS_SUCCESS);
    a->SpareInfo = QM_PD_GLOBAL_SPARE;
    EXPECT_EQ(Op(QM_UpdateMetaData, kA), QM_STS_SUCCESS);
    // Saved before Forget zeroes the field, so that the value found afterwards must have come from
    // the disk.
    const uint64_t bootA = a->BootRecordChecksum;
    Forget();
    bus_.ClearLog();
    // With completions deferred, requests can pile up. Without this, the peak of three outstanding
    // reads would not show whether they are issued together.
    bus_.SetDeferred(true);
    Settle();

    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    // All three read at once; the core itself is not read.
    EXPECT_EQ(bus_.MaxOutstanding(), 3u);
    for (const auto& r : bus_.Log()) {
        EXPECT_NE(r.handle, QM_CONFIG_DEVICE_HANDLE);
        EXPECT_EQ(r.sector, 20480u);
    }
    EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    EXPECT_EQ(a->DeviceState, static_cast<uint32_t>(QM_DEV_STATE_ONLINE));
    EXPECT_EQ(+a->DeviceID.DeviceID, 0xAAAAu);
    EXPECT_EQ(a->SpareInfo, QM_PD_GLOBAL_SPARE);
    EXPECT_EQ(+a->BootRecordChecksum, bootA);
    EXPECT_EQ(a->Features, 0x00300005u);  // low half from the disk, high half from the hardware
    EXPECT_EQ(+b->DeviceID.DeviceID, 0xBBBBu);
    EXPECT_EQ(c->DeviceType, static_cast<uint32_t>(QM_DEV_NOT_INITIALIZE));
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 2u);
    // A disk without metadata is an ordinary case, so it must not cause a checksum complaint.
    EXPECT_FALSE(Printed("QM_CheckMetaData"));
    ExpectClean();
}

TEST_F(OnDisk, FlippedMetadataByteMakesTheDiskUnowned) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xAAAA);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    // The id, a byte in the zero padding and the last byte of the sector. All lie in the summed
    // range 8 to 511, so a flip in unused space counts as damage too.
    for (size_t at : {16u, 100u, 511u}) {
        std::vector<uint8_t> md = bus_.Read(kA, 20480);
        const std::vector<uint8_t> good = md;
        md[at] ^= 0x40;
        bus_.Write(kA, 20480, md);
        Forget();
        // Each round needs its own message; one left from the round before would make the check
        // pass falsely.
        g_printed.clear();
        EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
        EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_NOT_INITIALIZE)) << at;
        char line[128];
        std::snprintf(line, sizeof(line), "QM_CheckMetaData: Checksum not match! read 0x%llx, calculate 0x%llx",
                      static_cast<unsigned long long>(U64(md, 0)),
                      static_cast<unsigned long long>(Checksum(md.data() + 8, 504)));
        EXPECT_TRUE(Printed(line)) << at;
        // Restores the sector so that the next round again has exactly one flipped byte.
        bus_.Write(kA, 20480, good);
    }
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 0u);
}

TEST_F(OnDisk, ReadFailureMakesTheDiskUnknownAndOffline) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xAAAA);
    QM_CorePhysicalDevice* b = Disk(kB, 0xBBBB);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kB), QM_STS_SUCCESS);
    // Fails every access to this disk, while the other has valid metadata. One dead disk must not
    // fail the operation as a whole.
    bus_.Fail(kA);
    Settle();
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_UNKNOWN));
    EXPECT_EQ(a->DeviceState, static_cast<uint32_t>(QM_DEV_STATE_OFFLINE));
    EXPECT_EQ(b->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));  // the others go on
    EXPECT_TRUE(Printed("QM_ReadMetaData io error - status 25"));
    ExpectClean();
}

TEST_F(OnDisk, DuplicateStoredIdsAreMarkedOnBothDisks) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xAAAA);
    QM_CorePhysicalDevice* b = Disk(kB, 0xBBBB);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    // Copies the whole sector with its checksum, so both disks hold valid metadata with the same
    // id.
    bus_.Write(kB, 20480, bus_.Read(kA, 20480));  // a copied disk
    Forget();
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    // Neither disk is given a new id. Both keep the stored one and are only flagged.
    EXPECT_EQ(+a->DeviceID.DeviceID, 0xAAAAu);
    EXPECT_EQ(+b->DeviceID.DeviceID, 0xAAAAu);
    EXPECT_TRUE(a->ConfigReadFlags & QM_CONFIG_READ_DUPLICATE_ID);
    EXPECT_TRUE(b->ConfigReadFlags & QM_CONFIG_READ_DUPLICATE_ID);
    // Read again: the id found on the disk itself is no duplicate.
    a->ConfigReadFlags = b->ConfigReadFlags = 0;
    // Now just one disk stores the id. Forget is not called, so the first disk already has this id
    // in memory when it is read again, and must not be taken for its own duplicate.
    bus_.Write(kB, 20480, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    EXPECT_EQ(a->ConfigReadFlags, 0u);
}

TEST_F(OnDisk, StoredIdZeroGetsAFreshIdInMemoryOnly) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xAAAA);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    std::vector<uint8_t> md = bus_.Read(kA, 20480);
    std::memset(md.data() + 16, 0, 8);
    const uint64_t sum = Checksum(md.data() + 8, 504);
    // Stores the new sum lowest byte first. Without it the sector would fail the checksum and the
    // zero id would never be looked at.
    for (int k = 0; k < 8; k++) md[k] = static_cast<uint8_t>(sum >> (8 * k));
    bus_.Write(kA, 20480, md);
    Forget();
    bus_.ClearLog();
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    EXPECT_NE(+a->DeviceID.DeviceID, 0u);
    // Rules out the placeholder 0xF005 from Forget, which is not zero either and would pass the
    // line above.
    EXPECT_NE(+a->DeviceID.DeviceID, 0xF000u + kA);
    // Reading must leave the disk unchanged. The sector still holds id 0, and the log shows no
    // write.
    EXPECT_EQ(bus_.Read(kA, 20480), md);
    for (const auto& r : bus_.Log()) EXPECT_FALSE(r.flags & QM_IOC_WRITE);
}

TEST_F(OnDisk, RescanReadsTheRescanList) {
    Disk(kA, 0xAAAA);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    // The rescan list holds its own record of the same disk.
    QM_CorePhysicalDevice* current = QM_CoreDeviceListHead;
    // AddDisk links into the list behind this head. Emptying the head first gives the new record a
    // list of its own, which then becomes the rescan list before the old head is put back.
    QM_CoreDeviceListHead = nullptr;
    QM_CorePhysicalDevice* fresh = AddDisk(0xF005, kA, kSmall);
    QM_RescanCoreDeviceListHead = QM_CoreDeviceListHead;
    QM_CoreDeviceListHead = current;
    QM_ConfigRescanOn = 1;
    // A number the read would not produce with one disk. It must survive, because a rescan counts
    // its members separately.
    QM_QuillmarDevicePhysicalCount = 9;
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    QM_ConfigRescanOn = 0;
    EXPECT_EQ(+fresh->DeviceID.DeviceID, 0xAAAAu);
    EXPECT_EQ(QM_RescanQuillmarDevicePhysicalCount, 1u);
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 9u);
    QM_FreeRescanPhysicalDeviceList();
}

// ---- reading the boot records ------------------------------------------------------------------------

class BootRecords : public OnDisk {
protected:
    // Builds a boot record with one active partition that starts at sector 63. The type is the
    // part the tests vary; the length stays zero.
    static std::vector<uint8_t> ForeignMbr(uint8_t type) {
        std::vector<uint8_t> s(512, 0);
        s[446] = 0x80;
        s[450] = type;
        s[454] = 63;
        s[510] = 0x55;
        s[511] = 0xAA;
        return s;
    }
};

TEST_F(BootRecords, JudgeMembersAndForeignDisks) {
    QM_CorePhysicalDevice* own = Disk(kA, 0xA, kCapacity);
    QM_CorePhysicalDevice* rewritten = Disk(kB, 0xB, kCapacity);
    QM_CorePhysicalDevice* foreign = Disk(kC, 0xC, kCapacity);
    QM_CorePhysicalDevice* blank = Disk(8, 0xD, kCapacity);
    for (uint16_t h : {kA, kB}) EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, h), QM_STS_SUCCESS);
    Forget();
    EXPECT_EQ(Op(QM_ReadMetaData), QM_STS_SUCCESS);
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 2u);
    // The metadata on this disk is still valid, and only the boot record no longer matches the
    // stored checksum. That is enough to lose the membership.
    bus_.Write(kB, 0, ForeignMbr(0x83));  // another system took the disk over
    bus_.Write(kC, 0, ForeignMbr(0x83));
    // Writing and reading may already have rounded the capacity. Setting it back to the raw value
    // shows which disks ReadMBR itself rounds: the member and the blank one, but not the legacy
    // ones.
    for (QM_CorePhysicalDevice* d : {own, rewritten, foreign, blank}) d->Capacity = kCapacity;
    Settle();

    EXPECT_EQ(Op(QM_ReadMBR), QM_STS_SUCCESS);
    EXPECT_EQ(own->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    EXPECT_EQ(+own->Capacity, 150000000u);
    EXPECT_EQ(rewritten->DeviceType, static_cast<uint32_t>(QM_DEV_LEGACY));
    EXPECT_EQ(+rewritten->ModifierSerialNumber, kMasterSerial);
    EXPECT_EQ(+rewritten->Capacity, kCapacity);  // legacy disks keep their capacity
    EXPECT_EQ(foreign->DeviceType, static_cast<uint32_t>(QM_DEV_LEGACY));
    EXPECT_EQ(blank->DeviceType, static_cast<uint32_t>(QM_DEV_NOT_INITIALIZE));
    EXPECT_EQ(+blank->Capacity, 150000000u);
    // ReadMetaData counted two members. The rewritten one is taken off again, which leaves one.
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 1u);
    ExpectClean();
}

TEST_F(BootRecords, MemberWithoutStoredChecksumKeptByPartitionType) {
    QM_CorePhysicalDevice* old = Disk(kA, 0xA);
    QM_CorePhysicalDevice* other = Disk(kB, 0xB);
    for (uint16_t h : {kA, kB}) EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, h), QM_STS_SUCCESS);
    bus_.Write(kB, 0, ForeignMbr(0x07));
    for (QM_CorePhysicalDevice* d : {old, other}) {
        // With no stored sum to compare, the partition type decides: 0x82, as our own boot record
        // has, keeps the member, and 0x07 turns it into a legacy disk.
        d->BootRecordChecksum = 0;  // written before the checksum existed
        d->DeviceType = QM_DEV_QUILLMAR_DISK;
    }
    // ReadMetaData does not run here, so the count that ReadMBR lowers has to be set by hand.
    QM_QuillmarDevicePhysicalCount = 2;
    EXPECT_EQ(Op(QM_ReadMBR), QM_STS_SUCCESS);
    EXPECT_EQ(old->DeviceType, static_cast<uint32_t>(QM_DEV_QUILLMAR_DISK));
    EXPECT_EQ(other->DeviceType, static_cast<uint32_t>(QM_DEV_LEGACY));
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 1u);
}

TEST_F(BootRecords, UnrecognisedForeignRecordLeavesAnUnknownDisk) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xA);
    EXPECT_EQ(Op(QM_WriteQuillmarBootRecord, kA), QM_STS_SUCCESS);
    // The checksum no longer matches, and 0xEE is not among the known legacy types, so the disk is
    // neither a member nor legacy.
    bus_.Write(kA, 0, ForeignMbr(0xEE));
    // The count is unsigned, so taking one from zero would wrap to a huge number of members.
    QM_QuillmarDevicePhysicalCount = 0;  // never below zero
    EXPECT_EQ(Op(QM_ReadMBR), QM_STS_SUCCESS);
    EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_UNKNOWN));
    EXPECT_EQ(QM_QuillmarDevicePhysicalCount, 0u);
}

TEST_F(BootRecords, ReadFailure) {
    QM_CorePhysicalDevice* a = Disk(kA, 0xA);
    bus_.FailRange(kA, 0, 1);
    EXPECT_EQ(Op(QM_ReadMBR), QM_STS_SUCCESS);
    EXPECT_EQ(a->DeviceType, static_cast<uint32_t>(QM_DEV_UNKNOWN));
    EXPECT_EQ(a->DeviceState, static_cast<uint32_t>(QM_DEV_STATE_OFFLINE));
    EXPECT_TRUE(Printed("QM_ReadMBR io error - status 25"));
}

// ---- test read, wipe, flush ---------------------------------------------------------------------------

TEST_F(OnDisk, ScanDiskSetsTheState) {
    AddCore();
    QM_CorePhysicalDevice* a = Disk(kA, 0xA);
    QM_CorePhysicalDevice* b = Disk(kB, 0xB);
    // Starts offline so that a good test read has to bring the disk back, not merely leave its
    // state alone.
    a->DeviceState = QM_DEV_STATE_OFFLINE;
    // The test read goes to sector 20608, which is 20480 + 128. Only that sector fails on the
    // second disk.
    bus_.FailRange(kB, 20608, 1);
    Settle();
    EXPECT_EQ(Op(QM_ScanDisk), QM_STS_SUCCESS);
    EXPECT_EQ(a->DeviceState, static_cast<uint32_t>(QM_DEV_STATE_ONLINE));
    EXPECT_EQ(b->DeviceState, static_cast<uint32_t>(QM_DEV_STATE_OFFLINE));
    EXPECT_TRUE(Printed("QM_ScanDisk io error - status 25"));
    for (const auto& r : bus_.Log()) EXPECT_EQ(r.sector, 20608u);
    ExpectClean();
}

TEST_F(OnDisk, NoDisksEndsAtOnce) {
    AddCore();
    // The core is the only device, so no request is sent whose completion could end the operation.
    // It has to finish by itself.
    EXPECT_EQ(Op(QM_ScanDisk), QM_STS_SUCCESS);
    EXPECT_TRUE(bus_.Log().empty());
}

class Wipe : public OnDisk {
protected:
    // Fills a sector with a pattern that is not zero, so a wiped sector can be told from one that
    // was left alone.
    void Mark(uint16_t h, uint64_t lba) { bus_.Write(h, lba, std::vector<uint8_t>(512, 0x5C)); }
    bool Marked(uint16_t h, uint64_t lba) { return bus_.Read(h, lba) == std::vector<uint8_t>(512, 0x5C); }
};

TEST_F(Wipe, ClearsTheMetadataZone) {
    Disk(kA, 0xA);
    // The zone is 20480 to 61439. The first and last marks lie just outside it and must survive;
    // the others test its edges and its middle.
    for (uint64_t lba : {20479u, 20480u, 20481u, 30000u, 40959u, 40960u, 61439u, 61440u}) Mark(kA, lba);
    Settle();
    EXPECT_EQ(Op(QM_ClearMetaData, kA), QM_STS_SUCCESS);
    EXPECT_TRUE(Marked(kA, 20479));
    EXPECT_TRUE(Marked(kA, 61440));
    for (uint64_t lba : {20480u, 20481u, 30000u, 40959u, 40960u, 61439u})
        EXPECT_EQ(bus_.Read(kA, lba), std::vector<uint8_t>(512, 0)) << lba;
    // 320 writes of 128 sectors make 40960 sectors, and 20480 + 40960 is 61440, the first sector
    // left alone.
    ASSERT_EQ(bus_.Log().size(), 320u);
    for (size_t i = 0; i < 320; i++) {
        EXPECT_EQ(bus_.Log()[i].sector, 20480 + 128 * i);
        EXPECT_EQ(bus_.Log()[i].count, 128u);
    }
    ExpectClean();
}

TEST_F(Wipe, StopsAtTheFirstFailedWrite) {
    Disk(kA, 0xA);
    Mark(kA, 40000);
    bus_.FailRange(kA, 30000, 1, QM_STS_MEDIA_ERROR);
    EXPECT_EQ(Op(QM_ClearMetaData, kA), QM_STS_IO_ERROR);
    EXPECT_TRUE(Marked(kA, 40000));
    // Sector 30000 lies 9520 sectors into the zone, 48 into its block of 128, so the failing write
    // starts at 29952. It must be the last one issued.
    EXPECT_EQ(bus_.Log().back().sector, 30000u - (30000u - 20480u) % 128);
}

TEST_F(Wipe, RefusedOnADiskHoldingAnElement) {
    Disk(kA, 0xA);
    Mark(kA, 50000);
    QM_CoreLogicalDevice* a = MakeArray(3, QM_VOLUME, 1, 1, {});
    // The array in slot 3 has no elements itself; the disk is used only by its transform target.
    // The busy check has to follow that link, or the wipe would destroy a running transform's
    // data.
    a->TransformLogicalDevice = MakeArray(0, QM_VOLUME, 1, 1, {{0xA, kA, 40960, 100000}});
    EXPECT_EQ(Op(QM_ClearMetaData, kA), QM_STS_DEVICE_IS_BUSY);
    EXPECT_TRUE(bus_.Log().empty());
    EXPECT_TRUE(Marked(kA, 50000));
}

TEST_F(OnDisk, FlushAndFeatureResetReachEveryDisk) {
    AddCore();
    Disk(kA, 0xA);
    QM_CorePhysicalDevice* legacy = Disk(kB, 0xB, kSmall, QM_DEV_LEGACY);
    legacy->Features = 0;
    // The second element names no disk, so flushing the array must cope with an empty place.
    MakeArray(4, QM_RAID10N, 1, 2, {{0xA, kA, 40960, 1000}, {0, 0, 0, 0}});
    Settle();
    EXPECT_EQ(Op(QM_FlushCacheAllPhysicalDevice), QM_STS_SUCCESS);
    EXPECT_EQ(Op(QM_UpdateAllPhysicalDeviceFeatures), QM_STS_SUCCESS);
    EXPECT_EQ(legacy->Features, 3u);
    // This flush names an array and not a disk, so the request is filled in by hand instead of
    // going through Op.
    QM_CoreIoc* b = Caller();
    b->LogicalDevHandle.Internal = 4;
    b->ReturnStatus = QM_STS_SUCCESS;
    g_done.clear();
    QM_FlushCacheLogicalPhysicalDevice(b);
    Run();
    // One completion for the caller, however many disks the flush went to.
    EXPECT_EQ(g_done.size(), 1u);
    EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
    // The caller's request must be given back first, or ExpectClean would find it outstanding.
    Release(b);
    ExpectClean();
}

// ---- record checks ---------------------------------------------------------------------------------------

TEST(OnDiskRecords, CommitRecordCheck) {
    QM_ConfigCommit c{};
    c.ConfigPacketOffset = 22528;
    c.PacketSize = 1024;
    c.Checksum = QM_GenerateChecksum(reinterpret_cast<uint8_t*>(&c) + 8, 504);
    EXPECT_EQ(QM_CheckConfigCommit(&c), 1u);
    struct {
        uint32_t size;
        bool ok;
    } sizes[] = {{0, false}, {512, true}, {0x100000, true}, {0x100200, false}};
    for (const auto& s : sizes) {
        c.PacketSize = s.size;
        // The size is part of the summed bytes. With a fresh sum on each round, only the size
        // itself can cause a refusal.
        c.Checksum = QM_GenerateChecksum(reinterpret_cast<uint8_t*>(&c) + 8, 504);
        EXPECT_EQ(QM_CheckConfigCommit(&c), s.ok ? 1u : 0u) << s.size;
    }
    c.PacketSize = 512;
    // A valid size with one flipped bit in the sum, so that the refusal can only come from the
    // checksum.
    c.Checksum = QM_GenerateChecksum(reinterpret_cast<uint8_t*>(&c) + 8, 504) ^ 1;
    EXPECT_EQ(QM_CheckConfigCommit(&c), 0u);
}

TEST(OnDiskRecords, LegacyPartitionTypes) {
    QMB_SectorZero s{};
    s.Signature = 0xAA55;
    // The set includes 0x82, the type a member's own boot record carries. This check alone
    // therefore can't tell a member from a foreign disk.
    const std::set<uint8_t> known = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F,
                                     0x12, 0x42, 0x82, 0x83, 0x86, 0x87, 0x8B, 0x8C};
    for (int t = 0; t < 256; t++) {
        s.Partition[0].SystemId = static_cast<uint8_t>(t);
        EXPECT_EQ(QM_CheckLegacyDevice(&s), known.count(static_cast<uint8_t>(t)) ? 1u : 0u) << t;
    }
    s.Partition[0].SystemId = 0x83;
    // The right type with the two signature bytes swapped. The type counts only when the signature
    // is correct.
    s.Signature = 0x55AA;
    EXPECT_EQ(QM_CheckLegacyDevice(&s), 0u);
}

TEST(OnDiskRecords, NextPacketPosition) {
    // The next packet follows the committed one if it fits before sector 24576, and otherwise
    // starts at 22528. For 24000 with 100 sectors the next place is 24100; 476 more end exactly at
    // 24576, and 477 don't fit.
    struct {
        uint32_t offset, bytes, sectors, expected;
    } cases[] = {
        {22528, 0, 4, 22528},             // a fresh member starts at the ring start
        {22528, 2048, 4, 22532},          // right behind the committed packet
        {24000, 512 * 100, 476, 24100},   // ends exactly at the ring's end
        {24000, 512 * 100, 477, 22528},   // one sector too many: wrap
        {24572, 512 * 4, 1, 22528},       // committed packet ends at 24575
        {0, 0, 1, 22528},                 // nothing committed in the ring
    };
    for (const auto& c : cases) {
        QM_CorePhysicalDevice d{};
        d.ConfigPacketOffset = c.offset;
        // The size is in bytes and the offset in sectors: 2048 bytes are 4 sectors, so 22528
        // becomes 22532.
        d.PacketSize = c.bytes;
        EXPECT_EQ(QM_CalculateConfigOffset(&d, c.sectors), c.expected) << c.offset << "+" << c.bytes;
    }
}

}  // namespace
}  // namespace zd::test::config
