// The configuration packet: building, sizes, the check, and reading a packet back.
#include "zd/checksum_ref.h"
#include "config_fixture.h"
#include "qm_packet.h"

namespace zd::test::config {
namespace {

// Large enough for every extent the tests lay out; the highest ends at sector 6000000, which
// leaves free space at the end of each disk.
constexpr uint64_t kCapacity = 10000000;

class Packet : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // A global that outlives a test. DiskRecordsOnly sets it, and the array records would be
        // skipped in later tests if it were not reset here.
        QM_ConfigPhysicalDeviceFromRingOnly = 0;
        AddCore();
        // Each disk gets values derived from its handle, such as id 0xD03 and previous handle 13
        // for disk 3, so a mixed-up record shows. New disks go to the list head, so the list runs
        // from 5 down to 1.
        for (uint16_t h = 1; h <= 5; h++) {
            QM_CorePhysicalDevice* d = AddDisk(0xD00 + h, h, kCapacity);
            // Unselected disks are left out of the packet, so each one is selected here and a test
            // clears the flag where it needs to.
            d->UpdateSelectFlags = QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
            d->PreviousID.DeviceHandle.Internal = static_cast<uint16_t>(h + 10);
            d->SpareInfo = h == 5 ? QM_PD_GLOBAL_SPARE : 0;
            d->Features = 0x00300000 | h;
            d->PortType = QM_PDPT_SATA;
            std::memcpy(d->DevicePrivate, "MODEL", 5);
        }
    }
    void TearDown() override {
        // Low-memory buffers belong to the fixture and live until here. Pointers into them stay
        // valid for the whole test, even after further builds.
        for (void* p : low_) LowFree(p);
        ConfigTest::TearDown();
    }

    // RAID1 on disks 1-2, RAID5 on disks 3-5, a volume on disks 1 and 3; all selected.
    void ThreeArrays() {
        // The last two arguments are the parent count and the spare count. Each parent or spare
        // takes 16 bytes in the record and each element 64, so the three arrays have records of
        // different lengths.
        raid1_ = MakeArray(1, QM_RAID10N, 1, 2, {{0xD01, 1, 40960, 1000000}, {0xD02, 2, 40960, 1000000}}, 979520, 1, 2);
        raid5_ = MakeArray(2, QM_RAID50, 1, 3,
                           {{0xD03, 3, 40960, 2000000}, {0xD04, 4, 40960, 2000000},
                            {0xD05, 5, 40960, 2000000, QM_CORE_LOG_ELEMENT_DEVICE_FAILED}},
                           3959040, 1, 0);
        volume_ = MakeArray(4, QM_VOLUME, 2, 1, {{0xD01, 1, 2000000, 500000}, {0xD03, 3, 3000000, 700000}}, 1159040, 3, 7);
        raid5_->TaskPriority = 70;
        raid5_->GenerationNumber = 12;
        volume_->Attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
        // The builder writes selected arrays only. One made without this flag stays in memory but
        // does not appear in the packet.
        for (QM_CoreLogicalDevice* a : {raid1_, raid5_, volume_}) a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
        QM_ControllerDevice& c = QM_ControllerInfoTable[QM_ControllerIndex++];
        c.SerialNumber = 0x5E5E;
        c.TotalPorts = 4;
        std::memcpy(c.ControllerName, "ZA0241", 6);
    }

    std::vector<uint8_t>& Build(uint32_t flags, uint32_t previous = 0) {
        // Records for a disk are smaller than those for the host, so the size must be computed for
        // the same form that the flags ask for.
        const uint32_t size = QM_CalculateConfigPacketSize((flags & QM_BUILD_ON_DISK_PACKET) ? 1 : 0);
        // The builder takes its buffer as a 32-bit address, so the buffer has to come from low
        // memory.
        auto* buffer = static_cast<uint8_t*>(LowAlloc(size));
        low_.push_back(buffer);
        written_ = QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), size, previous, flags);
        // Returns a reference to the one shared copy, which the next build overwrites. A test that
        // compares two packets has to copy the first.
        packet_.assign(buffer, buffer + size);
        return packet_;
    }

    // Points into the shared copy, so fetch it again after each build.
    const QM_ConfigPacketHeader* Header() const { return reinterpret_cast<const QM_ConfigPacketHeader*>(packet_.data()); }

    // A packet in low memory for the reader.
    QM_ConfigPacketHeader* Low(const std::vector<uint8_t>& bytes) {
        // The reader gets its own copy, so a test can damage one packet and still use the original
        // bytes.
        auto* p = static_cast<uint8_t*>(LowAlloc(bytes.size()));
        low_.push_back(p);
        std::memcpy(p, bytes.data(), bytes.size());
        return reinterpret_cast<QM_ConfigPacketHeader*>(p);
    }

    // What one read produced. The areas are owned by the fixture's list of low buffers, not by
    // this struct, so copying it is harmless.
    struct Staged {
        QM_CorePhysicalDevice* disks = nullptr;
        uint32_t physicalCount = 0, logicalCount = 0, logicalBytes = 0;
        uint8_t* area = nullptr;
        uint8_t* second = nullptr;
    };

    // Reads a packet back as the configuration reader does; an 0xEE guard follows each area.
    Staged Read(const std::vector<uint8_t>& bytes, bool second = false, uint32_t withReference = 0) {
        QM_ConfigPacketHeader* h = Low(bytes);
        Staged s;
        uint32_t physicalBytes = 0;
        // The sizes must be worked out first, because the reader is given areas without their
        // lengths and the caller has to make them large enough.
        EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(h, static_cast<uint32_t>(bytes.size()), &physicalBytes,
                                                       &s.logicalBytes, &s.physicalCount, &s.logicalCount),
                  1u);
        EXPECT_EQ(physicalBytes, 240 * s.physicalCount);
        s.disks = static_cast<QM_CorePhysicalDevice*>(LowAlloc(physicalBytes + 64));
        s.area = static_cast<uint8_t*>(LowAlloc(s.logicalBytes + 64));
        // Fills the 64 bytes behind the area. If the reader needs more room than the size
        // calculation promised, these bytes change.
        std::memset(s.area + s.logicalBytes, 0xEE, 64);
        low_.push_back(s.disks);
        low_.push_back(s.area);
        if (second) {
            s.second = static_cast<uint8_t*>(LowAlloc(s.logicalBytes + 64));
            std::memset(s.second + s.logicalBytes, 0xEE, 64);
            low_.push_back(s.second);
        }
        // Disk 1 is named as the source of the packet, and each staged array should then carry
        // that identity.
        EXPECT_EQ(QM_BuildConfigMetadataFromRing(h, static_cast<uint32_t>(bytes.size()), s.disks, s.area, s.second,
                                                 Ident(0xD01, 1), withReference),
                  1u);
        for (int i = 0; i < 64; i++) EXPECT_EQ(s.area[s.logicalBytes + i], 0xEE) << "area overrun";
        if (second) {
            for (int i = 0; i < 64; i++) EXPECT_EQ(s.second[s.logicalBytes + i], 0xEE) << "second area overrun";
        }
        // The fixture already frees this buffer through its own list, so the global must not go on
        // pointing at it.
        if (QM_pReferenceLogicalDeviceArea == s.second) QM_pReferenceLogicalDeviceArea = nullptr;  // not from the heap
        return s;
    }

    // Turns an array into its stored bytes, so two arrays can be compared whole without listing
    // fields. The buffer is sized first because the assignment also writes the elements, parents
    // and spares behind the fixed part.
    static std::vector<uint8_t> Stored(const QM_CoreLogicalDevice& a) {
        std::vector<uint8_t> bytes(QM_LogicalDeviceSize(a));
        *reinterpret_cast<QM_LogicalDevice*>(bytes.data()) = a;
        return bytes;
    }

    // Offsets of the records of kind 9661 in a built packet.
    std::vector<uint32_t> LogicalOffsets() const {
        // Steps by each record's own PacketSize, since the length depends on the counts. The
        // controller records follow directly, so their offset ends the walk.
        std::vector<uint32_t> v;
        for (uint32_t off = Header()->LogicalDeviceOffset; off < Header()->ControllerDeviceOffset;) {
            const auto* r = reinterpret_cast<const QM_LogicalDevice*>(packet_.data() + off);
            v.push_back(off);
            off += r->PacketSize;
        }
        return v;
    }
    const QM_LogicalDevice* LogicalRecord(uint32_t off) const {
        return reinterpret_cast<const QM_LogicalDevice*>(packet_.data() + off);
    }

    QM_CoreLogicalDevice *raid1_ = nullptr, *raid5_ = nullptr, *volume_ = nullptr;
    std::vector<uint8_t> packet_;
    uint32_t written_ = 0;
    std::vector<void*> low_;
};

TEST_F(Packet, OnDiskPacketLayout) {
    ThreeArrays();
    QM_LastCommittedGenerationNumber = 41;
    // The previous packet's position is only passed through to the header; 23000 is an arbitrary
    // recognisable value.
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET, 23000);
    const QM_ConfigPacketHeader* h = Header();
    EXPECT_EQ(h->PacketSize % 512, 0u);
    EXPECT_EQ(h->PacketSize, packet_.size());
    EXPECT_EQ(+h->HeaderKey, 0xE1E10000u);
    EXPECT_EQ(h->Version, 1u);
    EXPECT_EQ(+h->ModifierSerialNumber, kMasterSerial);
    EXPECT_EQ(+h->GenerationNumber, 41u);
    EXPECT_EQ(h->PreviousConfigPacketOffset, 23000u);
    EXPECT_EQ(h->WaitForAcceptConfigChange, 0u);
    EXPECT_EQ(h->PhysicalDeviceOffset, 512u);
    EXPECT_EQ(h->PhysicalDeviceSize, 6u * 128);  // the core and five disks
    EXPECT_EQ(h->LogicalDeviceOffset, 512u + 6 * 128);
    // The lengths are 688, 720 and 800, together 2208. The array records start at 512 + 768 =
    // 1280, which puts the controller record at 3488.
    const uint32_t raid1 = 512 + 64 * 2 + 16 * (1 + 2), raid5 = 512 + 64 * 3 + 16, volume = 512 + 64 * 2 + 16 * (3 + 7);
    EXPECT_EQ(h->LogicalDeviceSize, raid1 + raid5 + volume);
    EXPECT_EQ(h->ControllerDeviceOffset, h->LogicalDeviceOffset + h->LogicalDeviceSize);
    EXPECT_EQ(h->ControllerDeviceSize, 128u);
    // The returned length leaves out the header and the padding: 3488 + 128 - 512 is 3104, which
    // is 768 for the devices, 2208 for the arrays and 128 for the controller.
    EXPECT_EQ(written_, h->ControllerDeviceOffset + 128 - 512);
    for (uint32_t w : h->Reserved) EXPECT_EQ(w, 0u);
    // The checksum covers bytes 12 .. PacketSize - 1.
    EXPECT_EQ(+h->Checksum, RefChecksum(packet_.data() + 12, packet_.size() - 12));

    // Physical records: the core first, then the disks in list order.
    const auto* core = reinterpret_cast<const QM_PhysicalDeviceOnDisk*>(packet_.data() + 512);
    EXPECT_EQ(core->StructureType, 9660u);
    EXPECT_EQ(+core->DeviceID.DeviceID, kMasterSerial);
    EXPECT_EQ(core->DeviceID.DeviceHandle.Internal, 0xFFFFu);
    EXPECT_EQ(core->DeviceType, 4609u);
    EXPECT_EQ(core->DeviceState, 12288u);
    // The core takes a device record like a disk but has no storage of its own.
    EXPECT_EQ(+core->Capacity, 0u);
    // Counts down because the list is written from its head, and disk 5 was added last.
    uint16_t expected = 5;
    for (int i = 1; i <= 5; i++, expected--) {
        const auto* d = reinterpret_cast<const QM_PhysicalDeviceOnDisk*>(packet_.data() + 512 + 128 * i);
        EXPECT_EQ(d->StructureType, 9660u);
        EXPECT_EQ(d->DeviceID.DeviceHandle.Internal, expected);
        EXPECT_EQ(d->PreviousHandle.Internal, expected + 10u);
        EXPECT_EQ(+d->Capacity, kCapacity);
        EXPECT_EQ(d->PortType, 0u);  // on-disk records carry no port type
        EXPECT_EQ(d->BusType, 0u);
    }
    // Array records in slot order, then the controller.
    const std::vector<uint32_t> offsets = LogicalOffsets();
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(LogicalRecord(offsets[0])->ID.DeviceHandle.Internal, 1u);
    EXPECT_EQ(LogicalRecord(offsets[0])->PacketSize, raid1);
    EXPECT_EQ(LogicalRecord(offsets[1])->ID.DeviceHandle.Internal, 2u);
    EXPECT_EQ(LogicalRecord(offsets[2])->ID.DeviceHandle.Internal, 4u);
    EXPECT_EQ(LogicalRecord(offsets[2])->ReferenceCount, 0u);
    EXPECT_EQ(LogicalRecord(offsets[2])->Flags & QM_CORE_LOGICAL_TRANSFER_TO_HOST, 0u);
    const auto* ctl = reinterpret_cast<const QM_ControllerDevice*>(packet_.data() + h->ControllerDeviceOffset);
    EXPECT_EQ(ctl->StructureType, 9662u);
    EXPECT_EQ(+ctl->SerialNumber, 0x5E5Eu);
    // Zero up to PacketSize.
    for (size_t i = h->ControllerDeviceOffset + 128; i < packet_.size(); i++) ASSERT_EQ(packet_[i], 0) << i;
}

TEST_F(Packet, ReadsBackIntoAnEqualModel) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    ASSERT_EQ(QM_CheckConfigPacket(Low(packet_), static_cast<uint32_t>(packet_.size())), 1u);
    const Staged s = Read(packet_);
    EXPECT_EQ(s.physicalCount, 6u);
    EXPECT_EQ(s.logicalCount, 3u);
    EXPECT_EQ(s.logicalBytes, QM_CoreLogicalDeviceSize(*raid1_) + QM_CoreLogicalDeviceSize(*raid5_) +
                                  QM_CoreLogicalDeviceSize(*volume_));
    // Disks: ids, handles, previous handles, types, capacities, spare info and features.
    for (uint32_t i = 1; i < 6; i++) {
        const QM_CorePhysicalDevice& d = s.disks[i];
        const QM_CorePhysicalDevice* original = QM_FindPhysicalDevice(+d.DeviceID.DeviceID);
        ASSERT_NE(original, nullptr);
        EXPECT_TRUE(QM_SameIdentity(d.DeviceID, original->DeviceID));
        EXPECT_EQ(d.PreviousID.DeviceHandle.Internal, original->PreviousID.DeviceHandle.Internal);
        // The stored record keeps only the handle of the previous identity, so its id comes back
        // as zero.
        EXPECT_EQ(+d.PreviousID.DeviceID, 0u);
        EXPECT_EQ(d.DeviceType, original->DeviceType);
        EXPECT_EQ(+d.Capacity, +original->Capacity);
        EXPECT_EQ(d.SpareInfo, original->SpareInfo);
        EXPECT_EQ(d.Features, original->Features);
        // State and list link are not restored from the packet. The reader leaves both empty.
        EXPECT_EQ(d.DeviceState, 0u);
        EXPECT_EQ(d.pNext.get(), nullptr);
    }
    // Arrays: staged in slots 1, 2, 3 in packet order, each storing back to the same bytes.
    QM_CoreLogicalDevice* originals[] = {raid1_, raid5_, volume_};
    for (uint32_t i = 0; i < 3; i++) {
        const QM_CoreLogicalDevice* a = QM_NewCoreLogicalDeviceArray[i + 1];
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> want = Stored(*originals[i]);
        // Storing the staged array again must give the same bytes as the original, which covers
        // every field the stored form has.
        std::vector<uint8_t> got = Stored(*a);
        EXPECT_EQ(got, want) << "array " << i;
        EXPECT_TRUE(QM_SameIdentity(a->ConfigSourceID, Ident(0xD01, 1)));
        EXPECT_EQ(QM_CompareLogicalDevice(a, originals[i]), static_cast<uint32_t>(QM_LD_COMPARE_IDENTICAL));
        EXPECT_EQ(a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING, 0u);  // our own packet
    }
    // Staging fills the slots without gaps from 1, whatever slot an array had before: the volume
    // from slot 4 is now in slot 3, and this one stays empty.
    EXPECT_EQ(QM_NewCoreLogicalDeviceArray[4], nullptr);
    // The failed mark comes back together with the commit mark, so the reader can tell that the
    // failure was already on disk.
    EXPECT_EQ(QM_NewCoreLogicalDeviceArray[2]->Element(0, 2)->Flags,
              QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED);
    // The fixture numbers spares from 0xC000, so the last of the seven is 0xC006.
    EXPECT_EQ(QM_NewCoreLogicalDeviceArray[3]->pSpareIdList[6].DeviceID, 0xC006u);
}

TEST_F(Packet, ChecksumIgnoresThePreviousOffset) {
    ThreeArrays();
    // Copied by value, because the second build overwrites the shared packet that Build returns.
    const std::vector<uint8_t> a = Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET, 22528);
    const std::vector<uint8_t> b = Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET, 24000);
    EXPECT_EQ(reinterpret_cast<const QM_ConfigPacketHeader*>(a.data())->Checksum,
              reinterpret_cast<const QM_ConfigPacketHeader*>(b.data())->Checksum);
    // Equality from byte 12 on shows that the previous offset lies wholly in the part left out of
    // the sum.
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 12, a.end()), std::vector<uint8_t>(b.begin() + 12, b.end()));
}

TEST_F(Packet, CheckRefusesCorruptTruncatedAndOverlongPackets) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    const auto size = static_cast<uint32_t>(packet_.size());
    EXPECT_EQ(QM_CheckConfigPacket(Low(packet_), size), 1u);

    std::vector<uint8_t> corrupt = packet_;
    // Byte 700 lies among the device records, well behind the header, so the header still looks
    // right and only the sum gives the damage away.
    corrupt[700] ^= 1;
    EXPECT_EQ(QM_CheckConfigPacket(Low(corrupt), size), 0u);
    EXPECT_TRUE(Printed("QM_CheckConfigPacket: Checksum not match! read 0x"));

    // Fewer bytes read than the packet claims.
    std::vector<uint8_t> truncated(packet_.begin(), packet_.end() - 512);
    QM_ConfigPacketHeader* t = Low(truncated);
    EXPECT_EQ(QM_CheckConfigPacket(t, size - 512), 0u);
    uint32_t pb, lb, pc, lc;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(t, size - 512, &pb, &lb, &pc, &lc), 0u);
    // The null areas are never touched, because the packet must be refused before anything is
    // staged.
    EXPECT_EQ(QM_BuildConfigMetadataFromRing(t, size - 512, nullptr, nullptr, nullptr, Ident(1, 1), 0), 0u);

    // A packet size beyond anything read.
    std::vector<uint8_t> overlong = packet_;
    // Still a multiple of 512, so the size can't be refused for its alignment. It has to be
    // compared with the bytes actually read.
    reinterpret_cast<QM_ConfigPacketHeader*>(overlong.data())->PacketSize = 0x7FFFFE00;
    EXPECT_EQ(QM_CheckConfigPacket(Low(overlong), size), 0u);
    std::vector<uint8_t> tiny = packet_;
    // Smaller than the 512-byte header, so not even the header would fit.
    reinterpret_cast<QM_ConfigPacketHeader*>(tiny.data())->PacketSize = 100;
    EXPECT_EQ(QM_CheckConfigPacket(Low(tiny), size), 0u);
    // A packet that is not a packet.
    std::vector<uint8_t> keyless = packet_;
    reinterpret_cast<QM_ConfigPacketHeader*>(keyless.data())->HeaderKey = 0xE1E10001;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(Low(keyless), size, &pb, &lb, &pc, &lc), 0u);
}

// The checksum counts its words in 16 bits: a packet up to 512 KB is covered whole and passes;
// a larger one, whose last bytes no checksum could vouch for, is refused whatever it holds.
TEST_F(Packet, CheckRefusesAPacketLargerThanItsChecksumCovers) {
    for (const uint32_t size : {QM_MAX_CHECKED_PACKET_SIZE, QM_MAX_CHECKED_PACKET_SIZE + 512}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> p(size, 0);
        // A varying pattern reaches the very last byte. With zeros there, a sum that stopped early
        // could still look right.
        for (size_t i = 512; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7);
        auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(p.data());
        h->HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
        h->PacketSize = size;
        // The larger packet gets a matching reference sum over all its bytes, so it is refused for
        // its size alone.
        h->Checksum = RefChecksum(p.data() + 12, size - 12);
        g_printed.clear();
        const bool covered = size <= QM_MAX_CHECKED_PACKET_SIZE;
        EXPECT_EQ(QM_CheckConfigPacket(Low(p), size), covered ? 1u : 0u);
        // The message has to appear exactly when the packet is refused, so this also fails if a
        // covered packet prints it.
        EXPECT_EQ(Printed("QM_CheckConfigPacket: PacketSize " + std::to_string(size) + " is more than the checksum covers"), !covered);
    }
}

// A packet of `arrays` one-disk volumes, built by hand.
std::vector<uint8_t> ManyVolumes(uint32_t arrays) {
    // One element and one parent behind the fixed 512 bytes make 592 bytes per record.
    const uint32_t record = 512 + 64 + 16;
    std::vector<uint8_t> p(512 + 128 + size_t{arrays} * record + 512, 0);
    auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(p.data());
    h->HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
    h->Version = 1;
    h->PhysicalDeviceOffset = 512;
    h->PhysicalDeviceSize = 128;
    h->LogicalDeviceOffset = 640;
    // Rounds down to whole sectors, and the extra 512 bytes allocated above keep the last record
    // inside. With 3 volumes, 2928 bytes become 2560, and the records end at 2416.
    h->PacketSize = static_cast<uint32_t>(p.size() / 512 * 512);
    auto* d = reinterpret_cast<QM_PhysicalDeviceOnDisk*>(p.data() + 512);
    d->StructureType = QM_DST_PHYSICAL_DEVICE;
    for (uint32_t i = 0; i < arrays; i++) {
        auto* r = reinterpret_cast<QM_LogicalDevice*>(p.data() + 640 + size_t{i} * record);
        r->StructureType = QM_DST_LOGICAL_DEVICE;
        r->LogicalElementOffset = 512;
        r->DeviceType = QM_VOLUME;
        r->FirstCount = r->SecondCount = r->ParentCount = 1;
        r->Devices = 1;
        r->Capacity = 1000;
        r->PacketSize = record;
        r->ID.DeviceID = 0x7000 + i;
    }
    // Must come last, since it covers the fields set above. It runs over PacketSize and not over
    // the slightly longer buffer.
    h->Checksum = RefChecksum(p.data() + 12, h->PacketSize - 12);
    return p;
}

TEST_F(Packet, MoreThan255ArraysAreRefused) {
    // Arrays are staged from slot 1, so 255 of them fill the table up to its last index.
    std::vector<uint8_t> ok = ManyVolumes(255);
    const Staged s = Read(ok);
    EXPECT_EQ(s.logicalCount, 255u);
    EXPECT_NE(QM_NewCoreLogicalDeviceArray[255], nullptr);

    // Clears what the accepted packet staged; otherwise the check for empty slots at the end would
    // see those entries.
    std::memset(QM_NewCoreLogicalDeviceArray, 0, sizeof(QM_NewCoreLogicalDeviceArray));
    std::vector<uint8_t> tooMany = ManyVolumes(256);
    QM_ConfigPacketHeader* h = Low(tooMany);
    const auto size = static_cast<uint32_t>(tooMany.size());
    // The packet itself is sound, so the refusals that follow come from the number of arrays.
    EXPECT_EQ(QM_CheckConfigPacket(h, size), 1u);
    uint32_t pb, lb, pc, lc;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(h, size, &pb, &lb, &pc, &lc), 0u);
    // No size is handed out for a refused packet, so a caller can't go on to allocate for half of
    // it.
    EXPECT_EQ(lb, 0u);
    EXPECT_EQ(QM_BuildConfigMetadataFromRing(h, size, nullptr, nullptr, nullptr, Ident(1, 1), 0), 0u);
    for (auto* slot : QM_NewCoreLogicalDeviceArray) EXPECT_EQ(slot, nullptr);
}

TEST_F(Packet, RecordsRunningPastThePacketAreRefused) {
    std::vector<uint8_t> p = ManyVolumes(3);
    auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(p.data());
    // The third record starts at 640 + 2 * 592 = 1824.
    auto* last = reinterpret_cast<QM_LogicalDevice*>(p.data() + 640 + 2 * 592);
    last->SecondCount = 60;  // claims more elements than the packet holds
    // The size agrees with the 60 elements: 512 + 3840 + 16 is 4368. The record contradicts
    // nothing in itself and is wrong only because it would end at 6192, past a packet of 2560
    // bytes.
    last->PacketSize = 512 + 64 * 60 + 16;
    last->Devices = 60;
    h->Checksum = RefChecksum(p.data() + 12, h->PacketSize - 12);
    uint32_t pb, lb, pc, lc;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(Low(p), static_cast<uint32_t>(p.size()), &pb, &lb, &pc, &lc), 0u);
    // A record whose size disagrees with its counts.
    p = ManyVolumes(3);
    // The counts call for 592 bytes. A size that disagrees would put the next record in the wrong
    // place.
    reinterpret_cast<QM_LogicalDevice*>(p.data() + 640 + 592)->PacketSize = 600;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(Low(p), static_cast<uint32_t>(p.size()), &pb, &lb, &pc, &lc), 0u);
    // An invalid geometry.
    p = ManyVolumes(3);
    // The first record is bad here, so no array has been counted when the packet is refused.
    reinterpret_cast<QM_LogicalDevice*>(p.data() + 640)->ParentCount = 0;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(Low(p), static_cast<uint32_t>(p.size()), &pb, &lb, &pc, &lc), 0u);
    EXPECT_EQ(lc, 0u);
}

TEST_F(Packet, StagedSpareListsHoldEveryStoredSpare) {
    QM_CoreLogicalDevice* a = MakeArray(3, QM_RAID10N, 1, 2, {{0xD01, 1, 40960, 1000}, {0xD02, 2, 40960, 1000}}, 500, 1, 13);
    a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    EXPECT_EQ(Read(packet_).logicalCount, 1u);
    const QM_CoreLogicalDevice* b = QM_NewCoreLogicalDeviceArray[1];
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->SpareCount, 13u);
    // The list in memory has room for 18 ids while 13 are used, so the count and the list size
    // must not be mixed up.
    EXPECT_EQ(b->SpareListSize, 18u);
    for (uint32_t i = 0; i < 13; i++) EXPECT_EQ(+b->pSpareIdList[i].DeviceID, 0xC000u + i);
    EXPECT_EQ(Stored(*b), Stored(*a));
}

TEST_F(Packet, SelectionAndKinds) {
    ThreeArrays();
    QM_CoreLogicalDevice* raw = MakeArray(5, QM_RAW_DEVICE, 1, 1, {{0xD04, 4, 0, kCapacity}});
    QM_CoreLogicalDevice* legacy = MakeArray(6, QM_LEGACY_DEVICE, 1, 1, {{0xD05, 5, 0, kCapacity}});
    QM_CoreLogicalDevice* unselected = MakeArray(7, QM_VOLUME, 1, 1, {{0xD02, 2, 3000000, 1000}});
    raw->UpdateSelectFlags = legacy->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
    // The list head is the disk added last, which is disk 5.
    QM_CoreDeviceListHead->UpdateSelectFlags = 0;  // disk 5 is not written
    (void)unselected;
    const uint32_t expected = QM_CalculateConfigPacketSize(1);
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    EXPECT_EQ(packet_.size(), expected);
    // The core and disks 1 to 4 remain, which makes five records.
    EXPECT_EQ(Header()->PhysicalDeviceSize, 5u * 128);  // still counted by the size rule above
    std::vector<uint16_t> handles;
    for (uint32_t off : LogicalOffsets()) handles.push_back(LogicalRecord(off)->ID.DeviceHandle.Internal);
    // Raw and legacy arrays are left out although they are selected, because each kind needs its
    // own build flag. Array 7 is missing because it is not selected.
    EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 4}));

    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET | QM_BUILD_CONFIG_RAW_DEVICE | QM_BUILD_CONFIG_LEGACY_DEVICE);
    handles.clear();
    for (uint32_t off : LogicalOffsets()) handles.push_back(LogicalRecord(off)->ID.DeviceHandle.Internal);
    EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 4, 5, 6}));

    // This attribute gets a legacy array written without the build flag for its kind. The raw
    // array stays out.
    legacy->Attribute = QM_CORE_LOGICAL_ATTRIBUTE_UPDATE_LEGACY_TO_DISK;
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    handles.clear();
    for (uint32_t off : LogicalOffsets()) handles.push_back(LogicalRecord(off)->ID.DeviceHandle.Internal);
    EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 4, 6}));
}

TEST_F(Packet, TransformTargetFollowsItsArray) {
    ThreeArrays();
    // Made in slot 0 and reached only through its source array, so the builder has to follow the
    // link to find it.
    QM_CoreLogicalDevice* target = MakeArray(0, QM_RAID50, 1, 4,
                                             {{0xD01, 1, 5000000, 1000000}, {0xD02, 2, 5000000, 1000000},
                                              {0xD03, 3, 5000000, 1000000}, {0xD04, 4, 5000000, 1000000}},
                                             2900000);
    raid1_->TransformLogicalDevice = target;
    raid1_->TransformType = QM_TRANSFORM_NORMAL;
    // Building must not leave a trace in the target's flags; the value is checked again after the
    // build.
    target->Flags = 0x20;
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    const std::vector<uint32_t> offsets = LogicalOffsets();
    ASSERT_EQ(offsets.size(), 4u);
    // A link of 1 tells the reader that the next record is this array's target and not an array of
    // its own.
    EXPECT_EQ(LogicalRecord(offsets[0])->TransformLogicalDeviceLink, 1u);
    EXPECT_EQ(LogicalRecord(offsets[1])->TransformLogicalDeviceLink, 0u);
    // The target has four elements per row and its source two, which shows that the second record
    // really is the target.
    EXPECT_EQ(LogicalRecord(offsets[1])->SecondCount, 4u);
    EXPECT_EQ(target->Flags, 0x20u);

    const Staged s = Read(packet_);
    // The target counts as a record, since it needs room in the area, but it takes no slot.
    EXPECT_EQ(s.logicalCount, 4u);
    QM_CoreLogicalDevice* staged = QM_NewCoreLogicalDeviceArray[1];
    ASSERT_NE(staged->TransformLogicalDevice.get(), nullptr);
    EXPECT_EQ(staged->TransformLogicalDevice->SecondCount, 4u);
    EXPECT_EQ(Stored(*staged->TransformLogicalDevice), Stored(*target));
    EXPECT_EQ(QM_NewCoreLogicalDeviceArray[2]->ID.DeviceHandle.Internal, 2u);  // the target took no slot

    // A copy's target is not written behind its source.
    raid1_->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    EXPECT_EQ(LogicalOffsets().size(), 3u);
    EXPECT_EQ(LogicalRecord(LogicalOffsets()[0])->TransformLogicalDeviceLink, 0u);
}

TEST_F(Packet, HostForm) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_CONFIG_RAW_DEVICE | QM_BUILD_CONFIG_LEGACY_DEVICE);
    const QM_ConfigPacketHeader* h = Header();
    // Host records are twice the size of disk records. They add the port type, the device text and
    // the free space.
    EXPECT_EQ(h->PhysicalDeviceSize, 6u * 256);
    const auto* core = reinterpret_cast<const QM_PhysicalDevice*>(packet_.data() + 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(core->DevicePrivate)), "QM-200-2005348.3");
    EXPECT_EQ(+core->LargestFreeSpaceInSectors, 0u);
    // Disk 1 (last in list order) carries RAID1 at 40960 and the volume at 2000000.
    const auto* d1 = reinterpret_cast<const QM_PhysicalDevice*>(packet_.data() + 512 + 256 * 5);
    EXPECT_EQ(d1->OnDisk.DeviceID.DeviceHandle.Internal, 1u);
    EXPECT_EQ(d1->OnDisk.PortType, static_cast<uint32_t>(QM_PDPT_SATA));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d1->DevicePrivate), 5), "MODEL");
    // The volume ends at 2000000 + 500000, which leaves 7500000 sectors behind it. The gap before
    // it, from 1040960 to 2000000, is smaller.
    const uint64_t tail = kCapacity - 2500000;
    // 7500000 less 40960 is 7459040, and rounding down to a multiple of 2048 gives 7458816.
    EXPECT_EQ(+d1->LargestFreeSpaceInSectors, (tail - 40960) / 2048 * 2048);
    // The total also includes the gap between the two extents, so it must be larger than the one
    // largest piece.
    EXPECT_GT(+d1->TotalFreeSpaceInSectors, +d1->LargestFreeSpaceInSectors);
    // The array records carry the in-memory flags and the transfer mark.
    const auto* r = LogicalRecord(LogicalOffsets()[1]);
    EXPECT_NE(r->Flags & QM_CORE_LOGICAL_TRANSFER_TO_HOST, 0u);
    // The builder sets the mark on the live array as well as in the record, which is why a later
    // build for a disk has to clear it.
    EXPECT_NE(raid5_->Flags & QM_CORE_LOGICAL_TRANSFER_TO_HOST, 0u);
    const auto* e = reinterpret_cast<const QM_LogicalElement_LE*>(reinterpret_cast<const uint8_t*>(r) + 512);
    // The host sees the element flag exactly as it is in memory, without the commit mark that a
    // packet read back from a disk adds.
    EXPECT_EQ(e[2].Flags, QM_CORE_LOG_ELEMENT_DEVICE_FAILED);
    // Building for a disk clears the mark again.
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    EXPECT_EQ(raid5_->Flags & QM_CORE_LOGICAL_TRANSFER_TO_HOST, 0u);
}

TEST_F(Packet, WaitForAcceptFollowsTheBlock) {
    // Set before the build, because the header takes the state of the block at that moment.
    QM_BlockUpdateConfig = 1;
    Build(QM_BUILD_CONFIG_HEADER);
    EXPECT_EQ(Header()->WaitForAcceptConfigChange, 1u);
}

TEST_F(Packet, WithoutHeaderRecordsStartAtTheBuffer) {
    ThreeArrays();
    Build(QM_BUILD_ON_DISK_PACKET);
    // Without a header the first device record is at byte 0 instead of 512.
    const auto* core = reinterpret_cast<const QM_PhysicalDeviceOnDisk*>(packet_.data());
    EXPECT_EQ(core->StructureType, 9660u);
    EXPECT_EQ(core->DeviceType, 4609u);
}

TEST_F(Packet, BuilderNeverWritesPastTheBuffer) {
    ThreeArrays();
    const uint32_t need = QM_CalculateConfigPacketSize(1);
    auto* buffer = static_cast<uint8_t*>(LowAlloc(need + 64));
    low_.push_back(buffer);
    std::memset(buffer, 0, need);
    // Everything past the first 1024 bytes becomes a guard. The builder is told it has just those
    // 1024, although the packet needs more.
    std::memset(buffer + 1024, 0xEE, need + 64 - 1024);
    EXPECT_EQ(QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), 1024,
                                               0, QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET),
              0u);
    for (uint32_t i = 1024; i < need + 64; i++) ASSERT_EQ(buffer[i], 0xEE) << i;
    // A packet with a header is a whole number of sectors.
    std::memset(buffer, 0, need + 64);
    // Large enough but 8 bytes over a whole number of sectors, so the refusal can't be for lack of
    // room.
    EXPECT_EQ(QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), need + 8, 0,
                                               QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET),
              0u);
    // A refused build must not leave a header that looks complete.
    EXPECT_EQ(reinterpret_cast<QM_ConfigPacketHeader*>(buffer)->PacketSize, 0u);
    // The same call with the exact size succeeds, which shows that the refusals above were about
    // the size.
    EXPECT_NE(QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), need, 0,
                                               QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET),
              0u);
}

TEST_F(Packet, ForeignPacketMarksRedundantArraysForABitmapCheck) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    // Changed after the build, so the packet still names the old serial as its writer and now
    // looks foreign.
    init_->MasterSerialNumber = 0x999;  // another core reads it
    Read(packet_);
    EXPECT_NE(QM_NewCoreLogicalDeviceArray[1]->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING, 0u);
    EXPECT_NE(QM_NewCoreLogicalDeviceArray[2]->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING, 0u);
    // A plain volume has no redundancy to check, so it is left unmarked.
    EXPECT_EQ(QM_NewCoreLogicalDeviceArray[3]->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING, 0u);
}

TEST_F(Packet, ReferenceCopies) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    // A reference disk chain of six records, as the reader's caller provides it.
    auto* chain = static_cast<QM_CorePhysicalDevice*>(LowAlloc(6 * sizeof(QM_CorePhysicalDevice)));
    low_.push_back(chain);
    for (int i = 0; i < 5; i++) chain[i].pNext = &chain[i + 1];
    QM_ReferenceCoreDeviceListHead = chain;
    const Staged s = Read(packet_, /*second*/ true, /*withReference*/ 1);
    // The reader copies device data into the chain but must keep its links, or the rest of the
    // list would be lost.
    EXPECT_EQ(chain[1].pNext.get(), &chain[2]);
    EXPECT_EQ(+chain[1].DeviceID.DeviceID, +s.disks[1].DeviceID.DeviceID);
    EXPECT_EQ(+chain[5].Capacity, kCapacity);
    for (uint32_t i = 1; i <= 3; i++) {
        ASSERT_NE(QM_ReferenceCoreLogicalDeviceArray[i], nullptr);
        // The reference arrays must be separate copies with the same content, so that changing a
        // new array leaves its reference alone.
        EXPECT_NE(QM_ReferenceCoreLogicalDeviceArray[i], QM_NewCoreLogicalDeviceArray[i]);
        EXPECT_EQ(Stored(*QM_ReferenceCoreLogicalDeviceArray[i]), Stored(*QM_NewCoreLogicalDeviceArray[i]));
    }
    // The first reference array sits at the very start of the second area.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(QM_ReferenceCoreLogicalDeviceArray[1]), s.second);
    // The chain is freed with the low buffers, so the global must not keep pointing at it.
    QM_ReferenceCoreDeviceListHead = nullptr;
}

TEST_F(Packet, DiskRecordsOnly) {
    ThreeArrays();
    Build(QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    // Set after the build, since it concerns reading. SetUp resets it for the next test.
    QM_ConfigPhysicalDeviceFromRingOnly = 1;
    const Staged s = Read(packet_);
    // Record 0 is the core and record 1 is disk 5, so record 2 is disk 4. The disks are staged as
    // usual, while no array takes a slot.
    EXPECT_EQ(+s.disks[2].DeviceID.DeviceID, 0xD04u);
    for (auto* slot : QM_NewCoreLogicalDeviceArray) EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace zd::test::config
