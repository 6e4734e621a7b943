// Mutated configuration packets: the check and the reader must stay inside the bytes read and
// inside the areas they were given, and whatever they accept must be a configuration that
// could stand (counts within limits, every staged record inside its area).
#include <cstddef>
#include <memory>

#include "zd/checksum_ref.h"
#include "config_fixture.h"
#include "zd/mutator.h"
#include "qm_packet.h"
#include "qms_shared.h"

namespace zd::test::config {
namespace {

using robust::FieldMap;
using robust::Mutator;

// Capacity given to each of the five disks in SetUp. The array extents listed there use figures up
// to 5000000 and 1000000, so they stay well below it.
constexpr uint64_t kCapacity = 10000000;
// Bytes laid behind every guarded area. A write that starts inside the area and runs past its end
// lands here first.
constexpr uint32_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xEE;
// The random test runs this many mutants for each of its three seeds, 3000 in all, and its closing
// thresholds are fractions of this number, so they scale when it changes.
constexpr uint32_t kMutantsPerSeed = 1000;
constexpr uint32_t kReferenceDisks = 3;  // fewer than the packet's disks
// Marker id put in every reference record before a read. The disks of SetUp use 0xD01 to 0xD05, so
// a record that still holds the marker afterwards was not loaded.
constexpr uint64_t kUntouched = 0xDEADDEADull;

// A low-memory area followed by a guard: poisoned under the address sanitizer and filled with a
// pattern that is checked afterwards otherwise.
class GuardedArea {
public:
    // Area and guard come from one allocation, so the guard begins at the very next byte. With
    // zero bytes the block is all guard, and a single written byte is already an overrun.
    explicit GuardedArea(uint32_t bytes) : bytes_(bytes) {
        base_ = static_cast<uint8_t*>(LowAlloc(bytes + kGuard));
        // This fill is also evidence: in disks-only mode Exercise expects each byte of the array
        // area to hold 0xA5 still.
        std::memset(base_, 0xA5, bytes);
        std::memset(base_ + bytes, kGuardByte, kGuard);
        // Poisoning comes last, since the two fills above would themselves be reported if the
        // guard were already poisoned.
        ASAN_POISON_MEMORY_REGION(base_ + bytes, kGuard);
    }
    // The guard is unpoisoned before the block is released, or the allocator's next use of this
    // memory could be reported as an error.
    ~GuardedArea() {
        ASAN_UNPOISON_MEMORY_REGION(base_ + bytes_, kGuard);
        LowFree(base_);
    }
    // The destructor frees base_, so a copied object would free the same block twice.
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;

    uint8_t* data() const { return base_; }
    uint32_t size() const { return bytes_; }
    // Lifts the poison just long enough to read the pattern, then restores it so that later
    // overruns are still caught at the moment they happen. Where the poison macros do nothing, the
    // pattern is the only evidence of an overrun.
    bool GuardIntact() const {
        ASAN_UNPOISON_MEMORY_REGION(base_ + bytes_, kGuard);
        bool intact = true;
        for (uint32_t i = 0; i < kGuard; i++) intact = intact && base_[bytes_ + i] == kGuardByte;
        ASAN_POISON_MEMORY_REGION(base_ + bytes_, kGuard);
        return intact;
    }
    // [p, p + n) lies inside the area.
    bool Holds(const void* p, uint64_t n) const {
        // The end is exclusive, so a range that finishes exactly at the end of the area is inside,
        // as is an empty range starting there. A null pointer is outside even when n is 0, which
        // is why callers skip lists that may be absent. The length is 64 bits wide so that count
        // times size does not wrap in the caller.
        const auto* q = static_cast<const uint8_t*>(p);
        return q >= base_ && q + n <= base_ + bytes_;
    }

private:
    uint8_t* base_ = nullptr;
    uint32_t bytes_ = 0;
};

// Fixture that builds a small configuration in memory, has it written as a packet and keeps those
// bytes in valid_. Tests never edit valid_ itself: they copy it, change the copy, usually reseal
// it, and hand it to Exercise, which runs the check, the sizing and the reader and compares their
// answers with each other and with the bytes.
class PacketRobust : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // A global that the random test switches on for some mutants. It starts at 0 here so that
        // the reader takes arrays as well as disks.
        QM_ConfigPhysicalDeviceFromRingOnly = 0;
        // The core is stored as a physical record too, so the tests expect six physical records
        // from five disks.
        AddCore();
        for (uint16_t h = 1; h <= 5; h++) {
            QM_CorePhysicalDevice* d = AddDisk(0xD00 + h, h, kCapacity);
            d->UpdateSelectFlags = QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
            d->SpareInfo = h == 5 ? QM_PD_GLOBAL_SPARE : 0;
            d->PortType = QM_PDPT_SATA;
        }
        // RAID1 on disks 1-2 (under a task towards a four-disk RAID5), RAID5 on 3-5, a volume
        // on 1 and 3.
        QM_CoreLogicalDevice* raid1 =
            MakeArray(1, QM_RAID10N, 1, 2, {{0xD01, 1, 40960, 1000000}, {0xD02, 2, 40960, 1000000}}, 979520, 1, 2);
        QM_CoreLogicalDevice* raid5 = MakeArray(
            2, QM_RAID50, 1, 3, {{0xD03, 3, 40960, 2000000}, {0xD04, 4, 40960, 2000000}, {0xD05, 5, 40960, 2000000}},
            3959040);
        QM_CoreLogicalDevice* volume =
            MakeArray(4, QM_VOLUME, 2, 1, {{0xD01, 1, 2000000, 500000}, {0xD03, 3, 3000000, 700000}}, 1159040, 3, 7);
        // The task target is left out of the selection loop below and is reached only through
        // raid1. It still gets a record of its own in the packet, which is why three arrays give
        // four stored ones.
        QM_CoreLogicalDevice* target = MakeArray(
            0, QM_RAID50, 1, 4,
            {{0xD01, 1, 5000000, 1000000}, {0xD02, 2, 5000000, 1000000}, {0xD03, 3, 5000000, 1000000},
             {0xD04, 4, 5000000, 1000000}},
            2900000);
        raid1->TransformLogicalDevice = target;
        raid1->TransformType = QM_TRANSFORM_NORMAL;
        for (QM_CoreLogicalDevice* a : {raid1, raid5, volume}) a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
        // One controller entry gives the packet a controller record behind the arrays. The tests
        // that shift records by a few bytes rely on it, because the bytes pushed off the end come
        // out of that record.
        QM_ControllerDevice& c = QM_ControllerInfoTable[QM_ControllerIndex++];
        c.SerialNumber = 0x5E5E;
        c.TotalPorts = 4;

        // The size is asked for only once the configuration is complete, since it depends on what
        // has been added. The buffer is low memory because its address is handed over as a 32-bit
        // value, and it is zeroed so that bytes the builder leaves alone are the same on each run.
        const uint32_t size = QM_CalculateConfigPacketSize(1);
        auto* buffer = static_cast<uint8_t*>(LowAlloc(size));
        std::memset(buffer, 0, size);
        ASSERT_NE(QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), size, 0,
                                                   QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET),
                  0u);
        valid_.assign(buffer, buffer + size);
        LowFree(buffer);
        // Must follow the assignment of valid_, because the field map is read from those bytes.
        MapFields();
    }

    const QM_ConfigPacketHeader* ValidHeader() const {
        return reinterpret_cast<const QM_ConfigPacketHeader*>(valid_.data());
    }

    // The header's size and offset fields and, in every stored record, its kind, counts and size.
    void MapFields() {
        // All entries are byte positions from the start of the packet, sorted into counts, offsets
        // and plain words for the mutator. They describe the unmutated layout and are not updated
        // when a mutant moves its records.
        const QM_ConfigPacketHeader* h = ValidHeader();
        fields_.counts = {offsetof(QM_ConfigPacketHeader, PacketSize), offsetof(QM_ConfigPacketHeader, PhysicalDeviceSize),
                          offsetof(QM_ConfigPacketHeader, LogicalDeviceSize),
                          offsetof(QM_ConfigPacketHeader, ControllerDeviceSize)};
        fields_.offsets = {offsetof(QM_ConfigPacketHeader, PhysicalDeviceOffset),
                           offsetof(QM_ConfigPacketHeader, LogicalDeviceOffset),
                           offsetof(QM_ConfigPacketHeader, ControllerDeviceOffset)};
        fields_.words = {offsetof(QM_ConfigPacketHeader, HeaderKey), offsetof(QM_ConfigPacketHeader, Version)};
        // Disk records have a fixed stride and fill the space up to the first array, so the array
        // offset ends the walk.
        for (uint32_t off = h->PhysicalDeviceOffset; off < h->LogicalDeviceOffset; off += QM_PHYSICAL_RECORD_ON_DISK) {
            fields_.words.push_back(off);
            fields_.words.push_back(off + offsetof(QM_PhysicalDeviceOnDisk, DeviceType));
        }
        // Array records vary in length, so each one's own PacketSize leads to the next.
        for (uint32_t off = h->LogicalDeviceOffset; off < h->ControllerDeviceOffset;) {
            const auto* r = reinterpret_cast<const QM_LogicalDevice*>(valid_.data() + off);
            for (size_t f : {offsetof(QM_LogicalDevice, FirstCount), offsetof(QM_LogicalDevice, SecondCount),
                             offsetof(QM_LogicalDevice, ParentCount), offsetof(QM_LogicalDevice, SpareCount),
                             offsetof(QM_LogicalDevice, PacketSize), offsetof(QM_LogicalDevice, Devices)})
                fields_.counts.push_back(off + static_cast<uint32_t>(f));
            fields_.offsets.push_back(off + offsetof(QM_LogicalDevice, LogicalElementOffset));
            // Capacity is a 64-bit field and is entered as two 32-bit words, so that its upper
            // half can be changed on its own.
            for (size_t f : {offsetof(QM_LogicalDevice, StructureType), offsetof(QM_LogicalDevice, DeviceType),
                             offsetof(QM_LogicalDevice, TransformLogicalDeviceLink), offsetof(QM_LogicalDevice, Capacity),
                             offsetof(QM_LogicalDevice, Capacity) + 4u, offsetof(QM_LogicalDevice, TransformType)})
                fields_.words.push_back(off + static_cast<uint32_t>(f));
            off += r->PacketSize;
            // A record size of 0 would leave off where it is and the loop would never end. The
            // fatal assertion returns from the function instead.
            ASSERT_NE(r->PacketSize, 0u);
        }
    }

    // The checksum stored over bytes 12 .. PacketSize - 1, when PacketSize lies inside the bytes.
    static void Reseal(std::vector<uint8_t>& bytes) {
        // Call this after the last edit, since a later change to a covered byte makes the checksum
        // stale again.
        auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(bytes.data());
        const uint32_t size = h->PacketSize;
        // Outside this range the old checksum stays in place. The lower bound keeps the
        // subtraction below from wrapping, and the upper one keeps the sum inside the vector. A
        // PacketSize equal to the start gives the checksum of no bytes.
        if (size < QM_CONFIG_PACKET_CHECKSUM_START || size > bytes.size()) return;
        h->Checksum = RefChecksum(bytes.data() + QM_CONFIG_PACKET_CHECKSUM_START, size - QM_CONFIG_PACKET_CHECKSUM_START);
    }

    // A mutant of the valid packet and the number of its bytes the reader is told were read.
    std::vector<uint8_t> Mutant(Mutator& m, uint32_t* bytesRead) {
        // The order of the steps matters. The claimed size is changed before resealing, because
        // the checksum covers that many bytes. The cut comes last, so a correctly sealed packet
        // can still claim more bytes than were read.
        std::vector<uint8_t> bytes = valid_;
        m.Mutate(bytes, fields_);
        // A packet that claims fewer bytes than its records take.
        if (m.OneIn(6)) {
            const uint32_t shorter = m.Truncated(static_cast<uint32_t>(bytes.size()), sizeof(QM_ConfigPacketHeader));
            std::memcpy(bytes.data() + offsetof(QM_ConfigPacketHeader, PacketSize), &shorter, sizeof(shorter));
        }
        // Resealed mutants get past the checksum, so their damaged fields reach the code behind
        // it. The others keep whatever checksum the mutation left and test the check itself.
        if (!m.OneIn(4)) Reseal(bytes);
        *bytesRead = static_cast<uint32_t>(bytes.size());
        // Anything shorter than the header's first 20 bytes is left out (see the report).
        if (m.OneIn(8)) *bytesRead = m.Truncated(*bytesRead, 20);
        // Keeps the vector's length equal to the reported byte count, so the heap copy made in
        // Exercise ends exactly where the reader is told to stop.
        bytes.resize(*bytesRead);
        return bytes;
    }

    // Exactly the bytes read, on the heap: one byte past them is caught by the sanitizer.
    static std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& bytes) {
        // A vector may own more memory than its size, and a read into that spare room could go
        // unnoticed. This array has none.
        std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
        std::memcpy(p.get(), bytes.data(), bytes.size());
        return p;
    }

    // The staging tables are globals that point into areas owned by a single Exercise call.
    // Clearing them before the read makes a non-null slot proof that the reader filled it.
    // Clearing them afterwards leaves no pointers to freed areas for the next mutant.
    static void ClearStaging() {
        std::memset(QM_NewCoreLogicalDeviceArray, 0, sizeof(QM_NewCoreLogicalDeviceArray));
        std::memset(QM_ReferenceCoreLogicalDeviceArray, 0, sizeof(QM_ReferenceCoreLogicalDeviceArray));
        QM_pReferenceLogicalDeviceArea = nullptr;
    }

    // Every staged array of a table: a valid geometry and all of its lists inside the area.
    // Counts the arrays staged (slots and their task targets), their in-memory and stored bytes.
    static void ExpectStagedInside(QM_CoreLogicalDevice* const* table, const GuardedArea& area, uint32_t* count,
                                   uint64_t* bytes, uint32_t* slotsTaken, uint64_t* storedBytes) {
        *count = 0;
        *bytes = 0;
        *storedBytes = 0;
        // Results leave through pointers because the fatal assertions below need a function that
        // returns void. If one of them fires, the totals cover only the arrays walked so far.
        uint32_t& slots = *slotsTaken;
        slots = 0;
        for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++) {
            // Follows each slot to its task target and on along the chain. Only the head of a
            // chain counts as a slot, while every link counts as an array: raid1 with its target
            // is one slot and two arrays.
            for (QM_CoreLogicalDevice* a = table[i]; a != nullptr; a = a->TransformLogicalDevice) {
                if (a == table[i]) slots++;
                // The checks build on each other. The fixed part must lie inside the area before a
                // field is read from it, and the counts must be valid before they are used to
                // compute sizes and walk lists.
                ASSERT_TRUE(area.Holds(a, sizeof(QM_CoreLogicalDevice))) << "slot " << i;
                ASSERT_EQ(QMS_IsLogicalDeviceValid(a->FirstCount, a->SecondCount, a->ParentCount, a->SpareCount), 1u)
                    << "slot " << i;
                // The accepted types form one range, so this relies on the numeric order of the
                // type constants. The edit table tries the value just above the upper end.
                EXPECT_GE(a->DeviceType, static_cast<uint32_t>(QM_RAID50));
                EXPECT_LE(a->DeviceType, static_cast<uint32_t>(QM_LEGACY_DEVICE));
                EXPECT_NE(a->Devices, 0u);
                // The unary plus makes a temporary of the field, so the macro binds its reference
                // to that and not to the member, which a packed structure would not permit.
                EXPECT_NE(+a->Capacity, 0u);
                const uint32_t own = QM_CoreLogicalDeviceSize(*a);
                ASSERT_TRUE(area.Holds(a, own)) << "slot " << i;
                ASSERT_TRUE(area.Holds(a->pRaidSetTable.get(), sizeof(uint32_t) * a->FirstCount));
                // Each set's elements are checked as one run from its first element. The factor is
                // 64 bits wide, so a large SecondCount cannot wrap the length.
                for (uint32_t s = 0; s < a->FirstCount; s++)
                    ASSERT_TRUE(area.Holds(a->Element(s, 0), uint64_t{sizeof(QM_CoreLogicalElement)} * a->SecondCount))
                        << "slot " << i << " set " << s;
                EXPECT_TRUE(area.Holds(a->pParentIdList.get(), uint64_t{sizeof(QM_CoreDeviceIdentifier)} * a->ParentCount));
                // Without spares the list pointer may be null, and Holds refuses null even for
                // zero bytes.
                if (a->SpareCount != 0) {
                    EXPECT_TRUE(area.Holds(a->pSpareIdList.get(), uint64_t{sizeof(QM_CoreDeviceIdentifier)} * a->SpareCount));
                }
                (*count)++;
                *bytes += own;
                *storedBytes += QM_LogicalDeviceSize(*a);
                // At most 255 slots, each with one target, make 510 arrays. Going beyond that
                // means the chain runs in a circle, and the assertion is what ends the walk.
                ASSERT_LE(*count, 2u * QM_MAX_PACKET_LOGICAL_RECORDS) << "a loop of task targets";
            }
        }
        EXPECT_LE(slots, QM_MAX_PACKET_LOGICAL_RECORDS);
    }

    // Runs the check and the reader on one mutant and holds them to their promises; returns the
    // slots the reader filled.
    // With `reference`, the reader also loads the disks into a list of kReferenceDisks records.
    uint32_t Exercise(const std::vector<uint8_t>& bytes, uint32_t bytesRead, bool second, bool reference = false) {
        std::unique_ptr<uint8_t[]> exact = Exact(bytes);
        const auto* h = reinterpret_cast<const QM_ConfigPacketHeader*>(exact.get());

        // The check: exactly a packet that lies inside the bytes read and carries its checksum.
        if (bytesRead >= sizeof(QM_ConfigPacketHeader)) {
            const uint32_t size = h->PacketSize;
            // Evaluated before the checksum so that the reference sum never runs past the copy. It
            // also keeps the subtraction from wrapping, as a fitting size is at least a whole
            // header.
            const bool fits = size >= sizeof(QM_ConfigPacketHeader) && size <= bytesRead;
            const bool sealed = fits && RefChecksum(exact.get() + QM_CONFIG_PACKET_CHECKSUM_START,
                                                    size - QM_CONFIG_PACKET_CHECKSUM_START) == +h->Checksum;
            EXPECT_EQ(QM_CheckConfigPacket(h, bytesRead), sealed ? 1u : 0u);
        }

        // Starting from 7 shows whether the sizing writes its results when it refuses a packet: a
        // logicalBytes left at 7 fails the next expectation, and an untouched 0 would have passed.
        uint32_t physicalBytes = 7, logicalBytes = 7, physicalCount = 7, logicalCount = 7;
        const uint32_t usable = QM_CalculateInMemoryConfigPacketSize(h, bytesRead, &physicalBytes, &logicalBytes,
                                                                     &physicalCount, &logicalCount);
        if (usable == 0) {
            // Only the array bytes must be 0 on refusal. The disks may already have been counted
            // by then: the edit with 257 raid sets expects a refusal together with six physical
            // records.
            EXPECT_EQ(logicalBytes, 0u);
        } else {
            EXPECT_GE(bytesRead, sizeof(QM_ConfigPacketHeader));
            const uint32_t size = h->PacketSize;
            EXPECT_LE(size, bytesRead);
            EXPECT_EQ(physicalBytes, physicalCount * QM_CORE_PHYSICAL_DEVICE_SIZE);
            // With no disk records the offset is not held to the packet size. The edit that sets
            // it to 40960 expects a usable packet with zero disks.
            if (physicalCount != 0) {
                // Summed in 64 bits, since an offset near 4 GB plus the record bytes would wrap to
                // a small number in 32 bits and seem to fit.
                EXPECT_LE(uint64_t{h->PhysicalDeviceOffset} + uint64_t{physicalCount} * QM_PHYSICAL_RECORD_ON_DISK, size)
                    << "offset " << h->PhysicalDeviceOffset << " count " << physicalCount;
            }
            EXPECT_LE(uint64_t{logicalCount} * QM_LOGICAL_DEVICE_HEAD_SIZE, size);
        }

        // The areas are exactly as large as the sizing said, so a reader that needs one byte more
        // runs into the guard. After a refusal the array areas have zero bytes and any write to
        // them is an overrun.
        GuardedArea disks(physicalBytes);
        GuardedArea area(logicalBytes);
        GuardedArea copy(logicalBytes);
        GuardedArea referenceArea(kReferenceDisks * sizeof(QM_CorePhysicalDevice));
        auto* list = reinterpret_cast<QM_CorePhysicalDevice*>(referenceArea.data());
        // A linked list of three records, shorter than the packet's six, so a loader that went by
        // the packet's count and not by the links would run into the guard. Everything but the
        // marker and the link is zeroed.
        for (uint32_t i = 0; i < kReferenceDisks; i++) {
            std::memset(static_cast<void*>(&list[i]), 0, sizeof(list[i]));
            list[i].DeviceID.DeviceID = kUntouched;
            list[i].pNext = i + 1 < kReferenceDisks ? &list[i + 1] : nullptr;
        }
        QM_ReferenceCoreDeviceListHead = list;
        ClearStaging();
        const uint32_t read = QM_BuildConfigMetadataFromRing(h, bytesRead, disks.data(), area.data(),
                                                             second ? copy.data() : nullptr, Ident(0xD01, 1),
                                                             reference ? 1 : 0);
        // The global head is reset straight after the call, because the list it points to is freed
        // when this function returns.
        QM_ReferenceCoreDeviceListHead = nullptr;
        EXPECT_TRUE(referenceArea.GuardIntact()) << "reference list overrun";
        // The reference list keeps its links; only as many records as the packet has disks are loaded.
        for (uint32_t i = 0; i < kReferenceDisks; i++) {
            EXPECT_EQ(list[i].pNext.get(), i + 1 < kReferenceDisks ? &list[i + 1] : nullptr);
            // A refused packet must not load even the first record. With one disk in an accepted
            // packet, record 0 is loaded and records 1 and 2 keep their marker.
            const bool loaded = reference && read != 0 && i < physicalCount;
            if (!loaded) {
                EXPECT_EQ(+list[i].DeviceID.DeviceID, kUntouched) << "reference disk " << i;
            }
        }
        EXPECT_TRUE(disks.GuardIntact()) << "disk area overrun";
        EXPECT_TRUE(area.GuardIntact()) << "array area overrun";
        EXPECT_TRUE(copy.GuardIntact()) << "second array area overrun";
        // The reader takes what the sizing accepted, and nothing else.
        EXPECT_EQ(read, usable);
        // A refusal and a disks-only read both leave every slot empty and both return 0, so the
        // return value alone does not tell them apart.
        if (read == 0 || disksOnly_) {
            for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++) {
                EXPECT_EQ(QM_NewCoreLogicalDeviceArray[i], nullptr);
                EXPECT_EQ(QM_ReferenceCoreLogicalDeviceArray[i], nullptr);
            }
            if (disksOnly_) {
                uint32_t written = 0;
                for (uint32_t i = 0; i < area.size(); i++) written += area.data()[i] != 0xA5 ? 1 : 0;
                EXPECT_EQ(written, 0u) << "array area written";
            }
            ClearStaging();
            return 0;
        }

        // Each staged disk is the record at its place in the packet.
        const auto* staged = reinterpret_cast<const QM_CorePhysicalDevice*>(disks.data());
        // Staged disks keep the packet's order, so index i means the same disk on both sides. The
        // stored record is copied out first because its offset is only bound to a multiple of
        // four, which may be less than the structure's alignment.
        for (uint32_t i = 0; i < physicalCount; i++) {
            QM_PhysicalDeviceOnDisk r;
            std::memcpy(&r, exact.get() + h->PhysicalDeviceOffset + i * QM_PHYSICAL_RECORD_ON_DISK, sizeof(r));
            EXPECT_EQ(r.StructureType, static_cast<uint32_t>(QM_DST_PHYSICAL_DEVICE));
            EXPECT_EQ(+staged[i].DeviceID.DeviceID, +r.DeviceID.DeviceID) << "disk " << i;
            EXPECT_EQ(+staged[i].Capacity, +r.Capacity) << "disk " << i;
            if (reference && i < kReferenceDisks) {
                EXPECT_EQ(+list[i].DeviceID.DeviceID, +r.DeviceID.DeviceID) << "reference disk " << i;
            }
        }

        uint32_t count = 0, slots = 0, secondSlots = 0;
        uint64_t bytesUsed = 0, stored = 0;
        ExpectStagedInside(QM_NewCoreLogicalDeviceArray, area, &count, &bytesUsed, &slots, &stored);
        // The sizing and the reader must agree exactly. The count includes task targets, and the
        // summed sizes must equal the area, so no bytes are left over.
        EXPECT_EQ(count, logicalCount);
        EXPECT_EQ(bytesUsed, logicalBytes);
        // The arrays taken were stored one behind the other inside the packet.
        if (count != 0) {
            EXPECT_LE(uint64_t{h->LogicalDeviceOffset} + stored, uint64_t{h->PacketSize});
        }
        if (second) {
            EXPECT_EQ(QM_pReferenceLogicalDeviceArea, static_cast<void*>(copy.data()));
            // Reuses the counters, so the comparisons for the first area have to be finished by
            // now. The second table must hold as many arrays and slots as the first, with all its
            // pointers inside its own area.
            ExpectStagedInside(QM_ReferenceCoreLogicalDeviceArray, copy, &count, &bytesUsed, &secondSlots, &stored);
            EXPECT_EQ(count, logicalCount);
            EXPECT_EQ(secondSlots, slots);
        }
        ClearStaging();
        return slots;
    }

    // Offsets of the stored arrays of the valid packet, in order.
    std::vector<uint32_t> ArrayOffsets() const {
        // Tests index this list by position: entry 2 is the three-disk RAID5 and entry 3 the last
        // array. The walk ends because MapFields has already refused a record size of 0.
        std::vector<uint32_t> v;
        for (uint32_t off = ValidHeader()->LogicalDeviceOffset; off < ValidHeader()->ControllerDeviceOffset;
             off += reinterpret_cast<const QM_LogicalDevice*>(valid_.data() + off)->PacketSize)
            v.push_back(off);
        return v;
    }

    // The valid disk records, then `count` copies of one stored array, resealed.
    std::vector<uint8_t> WithRepeatedArray(uint32_t arrayOffset, uint32_t count) const {
        const QM_ConfigPacketHeader* vh = ValidHeader();
        const uint32_t recordBytes = reinterpret_cast<const QM_LogicalDevice*>(valid_.data() + arrayOffset)->PacketSize;
        std::vector<uint8_t> bytes(valid_.begin(), valid_.begin() + vh->LogicalDeviceOffset);
        for (uint32_t i = 0; i < count; i++)
            bytes.insert(bytes.end(), valid_.begin() + arrayOffset, valid_.begin() + arrayOffset + recordBytes);
        // The end of the records is remembered before padding, so the header's array size leaves
        // the padding out. The total is then rounded up to whole sectors: with 512-byte sectors an
        // end of 1300 becomes 1536.
        const auto end = static_cast<uint32_t>(bytes.size());
        bytes.resize((end + QM_SECTOR_SIZE - 1) / QM_SECTOR_SIZE * QM_SECTOR_SIZE, 0);
        // Taken only after the last resize, which may move the vector's storage and would leave an
        // earlier pointer dangling.
        auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(bytes.data());
        h->PacketSize = static_cast<uint32_t>(bytes.size());
        h->LogicalDeviceSize = end - h->LogicalDeviceOffset;
        // The controller record is not copied, so its offset marks the end of the arrays and its
        // size is 0.
        h->ControllerDeviceOffset = end;
        h->ControllerDeviceSize = 0;
        Reseal(bytes);
        return bytes;
    }

    std::vector<uint8_t> valid_;
    FieldMap fields_;
    bool disksOnly_ = false;  // the reader takes only the disk records
};

// Copies bytes, so the position needs no alignment. T decides how many are written, which is why
// callers name it: a plain 0 would store 4 bytes where Capacity needs 8. The whole value must lie
// inside the vector.
template <typename T>
void Store(std::vector<uint8_t>& bytes, size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// One edit of the valid packet and what the sizing must make of it (-1: any count).
struct EditCase {
    const char* name;
    void (*edit)(std::vector<uint8_t>& bytes, const std::vector<uint32_t>& arrays);
    // Expected return value of the sizing, which is 1 for a usable packet and 0 for a refused one.
    uint32_t usable;
    int physicalCount;
    int logicalCount;
};

constexpr size_t kHeaderPacketSize = offsetof(QM_ConfigPacketHeader, PacketSize);
constexpr size_t kHeaderPhysical = offsetof(QM_ConfigPacketHeader, PhysicalDeviceOffset);
constexpr size_t kHeaderLogical = offsetof(QM_ConfigPacketHeader, LogicalDeviceOffset);
constexpr size_t kHeaderKey = offsetof(QM_ConfigPacketHeader, HeaderKey);

uint32_t SizeOf(const std::vector<uint8_t>& b) { return static_cast<uint32_t>(b.size()); }

// Three outcomes recur. A bad packet size, header key or disk offset refuses everything (0, 0, 0).
// An array offset with no room for a record still leaves a usable packet with its six physical
// records (1, 6, 0). A bad field inside an array refuses the packet after the disks were counted
// (0, 6, any). Several rows probe just past a limit: 511 is one byte short of the header, and
// 40964 is one word beyond 40960.
const EditCase kEdits[] = {
    {"packet larger than the bytes read", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderPacketSize, SizeOf(b) + 512); },
     0, 0, 0},
    {"packet smaller than its header", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderPacketSize, 511); }, 0, 0, 0},
    {"header key with a high half", [](auto& b, auto&) { Store<uint64_t>(b, kHeaderKey, 0x1E1E10000ull); }, 0, 0, 0},
    {"disk records at the farthest allowed offset", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderPhysical, 40960); },
     1, 0, 4},
    {"disk records beyond the allowed offset", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderPhysical, 40964); }, 0, 0, 0},
    {"disk records offset near 4 GB", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderPhysical, 0xFFFFFF80u); }, 0, 0, 0},
    {"arrays offset at the packet's last word", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderLogical, SizeOf(b) - 4); },
     1, 6, 0},
    {"arrays offset near 4 GB", [](auto& b, auto&) { Store<uint32_t>(b, kHeaderLogical, 0xFFFFFFF0u); }, 1, 6, 0},
    {"huge raid-set count", [](auto& b, auto& a) { Store<uint32_t>(b, a[0] + offsetof(QM_LogicalDevice, FirstCount), 0xFFFFFFFFu); },
     0, 6, -1},
    {"257 raid sets", [](auto& b, auto& a) { Store<uint32_t>(b, a[0] + offsetof(QM_LogicalDevice, FirstCount), 257); }, 0, 6, -1},
    {"65 elements per set", [](auto& b, auto& a) { Store<uint32_t>(b, a[2] + offsetof(QM_LogicalDevice, SecondCount), 65); },
     0, 6, -1},
    {"no parent", [](auto& b, auto& a) { Store<uint32_t>(b, a[0] + offsetof(QM_LogicalDevice, ParentCount), 0); }, 0, 6, -1},
    {"257 spares", [](auto& b, auto& a) { Store<uint32_t>(b, a[3] + offsetof(QM_LogicalDevice, SpareCount), 257); }, 0, 6, -1},
    {"spare count grown within the limit", [](auto& b, auto& a) { Store<uint32_t>(b, a[3] + offsetof(QM_LogicalDevice, SpareCount), 200); },
     0, 6, -1},
    {"record size one element longer", [](auto& b, auto& a) {
         // The record grows but its counts do not, so the stated size no longer matches what the
         // counts add up to.
         const auto* r = reinterpret_cast<const QM_LogicalDevice*>(b.data() + a[1]);
         Store<uint32_t>(b, a[1] + offsetof(QM_LogicalDevice, PacketSize), r->PacketSize + 64);
     }, 0, 6, -1},
    {"elements behind the head", [](auto& b, auto& a) { Store<uint32_t>(b, a[0] + offsetof(QM_LogicalDevice, LogicalElementOffset), 516); },
     0, 6, -1},
    {"elements offset outside the packet", [](auto& b, auto& a) {
         // A multiple of four that does not wrap when the record's own offset is added, so the
         // refusal has to come from the bounds and not from alignment or overflow.
         Store<uint32_t>(b, a[0] + offsetof(QM_LogicalDevice, LogicalElementOffset), 0x7FFFFFF0u);
     }, 0, 6, -1},
    {"last array cut by the packet end", [](auto& b, auto& a) { Store<uint32_t>(b, kHeaderPacketSize, a[3] + 600); }, 0, 6, -1},
    {"zero capacity", [](auto& b, auto& a) { Store<uint64_t>(b, a[2] + offsetof(QM_LogicalDevice, Capacity), 0); }, 0, 6, -1},
    {"no members", [](auto& b, auto& a) { Store<uint32_t>(b, a[2] + offsetof(QM_LogicalDevice, Devices), 0); }, 0, 6, -1},
    {"unknown array type", [](auto& b, auto& a) { Store<uint32_t>(b, a[2] + offsetof(QM_LogicalDevice, DeviceType), QM_LEGACY_DEVICE + 1); },
     0, 6, -1},
    {"second disk record of another kind", [](auto& b, auto&) { Store<uint32_t>(b, 512 + 128, QM_DST_LOGICAL_DEVICE); }, 1, 1, 4},
    // Disk records run on as long as their kind does: the record right behind them is one more.
    {"first array record of the disk kind", [](auto& b, auto& a) { Store<uint32_t>(b, a[0], QM_DST_PHYSICAL_DEVICE); }, 1, 7, 0},
    {"first array record of the controller kind", [](auto& b, auto& a) { Store<uint32_t>(b, a[0], QM_DST_CONTROLLER_DEVICE); },
     1, 6, 0},
    {"last array linked to a controller record", [](auto& b, auto& a) {
         // A link of 1 says that the next record is this array's task target. Here the next one is
         // the controller record, and the packet is still expected to be usable with all four
         // arrays.
         Store<uint32_t>(b, a[3] + offsetof(QM_LogicalDevice, TransformLogicalDeviceLink), 1);
     }, 1, 6, 4},
};

// Table of single edits at the edges of what the sizing and the reader allow; each edit is
// resealed so the walk itself decides.
TEST_F(PacketRobust, EditsAtTheEdges) {
    const std::vector<uint32_t> arrays = ArrayOffsets();
    // Fatal because the edits index up to arrays[3].
    ASSERT_EQ(arrays.size(), 4u);
    for (const EditCase& c : kEdits) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = valid_;
        c.edit(bytes, arrays);
        // Has no effect on the edit that claims 512 bytes too many, as Reseal leaves such a size
        // alone. That packet is refused for its size.
        Reseal(bytes);
        uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
        std::unique_ptr<uint8_t[]> exact = Exact(bytes);
        EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(reinterpret_cast<const QM_ConfigPacketHeader*>(exact.get()),
                                                       SizeOf(bytes), &physicalBytes, &logicalBytes, &physicalCount,
                                                       &logicalCount),
                  c.usable);
        if (c.physicalCount >= 0) {
            EXPECT_EQ(physicalCount, static_cast<uint32_t>(c.physicalCount));
        }
        if (c.logicalCount >= 0) {
            EXPECT_EQ(logicalCount, static_cast<uint32_t>(c.logicalCount));
        }
        // Runs the same bytes through the reader with the second area and the reference list
        // switched on, so a refused edit must leave both untouched.
        Exercise(bytes, SizeOf(bytes), true, true);
    }
}

// At most 255 arrays take a slot; task targets take none.
TEST_F(PacketRobust, SlotLimit) {
    const std::vector<uint32_t> arrays = ArrayOffsets();
    const uint32_t raid5 = arrays[2];
    // Confirms that entry 2 really is the three-disk RAID5 before hundreds of copies are made of
    // it.
    ASSERT_EQ(reinterpret_cast<const QM_LogicalDevice*>(valid_.data() + raid5)->SecondCount, 3u);
    for (uint32_t count : {QM_MAX_PACKET_LOGICAL_RECORDS, QM_MAX_PACKET_LOGICAL_RECORDS + 1}) {
        SCOPED_TRACE(count);
        const std::vector<uint8_t> bytes = WithRepeatedArray(raid5, count);
        uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
        EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(reinterpret_cast<const QM_ConfigPacketHeader*>(bytes.data()),
                                                       SizeOf(bytes), &physicalBytes, &logicalBytes, &physicalCount,
                                                       &logicalCount),
                  count <= QM_MAX_PACKET_LOGICAL_RECORDS ? 1u : 0u);
        // The limit is all or nothing: 255 records fill 255 slots, while 256 are refused as a
        // whole and fill none.
        EXPECT_EQ(Exercise(bytes, SizeOf(bytes), true, false), count <= QM_MAX_PACKET_LOGICAL_RECORDS ? count : 0u);
    }
    // Every second record a task target: 300 records, 150 slots.
    std::vector<uint8_t> bytes = WithRepeatedArray(raid5, 300);
    const uint32_t recordBytes = reinterpret_cast<const QM_LogicalDevice*>(valid_.data() + raid5)->PacketSize;
    // Marks records 0, 2, 4 and so on as linked, which makes records 1, 3, 5 their targets. The
    // offset therefore advances by two records per step. That is 300 arrays, more than the slot
    // limit, in only 150 slots.
    for (uint32_t i = 0, off = ValidHeader()->LogicalDeviceOffset; i < 300; i += 2, off += 2 * recordBytes)
        Store<uint32_t>(bytes, off + offsetof(QM_LogicalDevice, TransformLogicalDeviceLink), 1);
    // The checksum set by WithRepeatedArray was taken before the links were written.
    Reseal(bytes);
    uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
    EXPECT_EQ(QM_CalculateInMemoryConfigPacketSize(reinterpret_cast<const QM_ConfigPacketHeader*>(bytes.data()),
                                                   SizeOf(bytes), &physicalBytes, &logicalBytes, &physicalCount,
                                                   &logicalCount),
              1u);
    EXPECT_EQ(logicalCount, 300u);
    EXPECT_EQ(Exercise(bytes, SizeOf(bytes), true, false), 150u);
}

// The baseline for the other tests: their expected six physical records and four arrays are those
// of the untouched packet.
TEST_F(PacketRobust, TheUnmutatedPacketIsReadWhole) {
    uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
    ASSERT_EQ(QM_CheckConfigPacket(ValidHeader(), static_cast<uint32_t>(valid_.size())), 1u);
    ASSERT_EQ(QM_CalculateInMemoryConfigPacketSize(ValidHeader(), static_cast<uint32_t>(valid_.size()), &physicalBytes,
                                                   &logicalBytes, &physicalCount, &logicalCount),
              1u);
    EXPECT_EQ(physicalCount, 6u);  // the core and five disks
    EXPECT_EQ(logicalCount, 4u);   // three arrays and one task target
    Exercise(valid_, static_cast<uint32_t>(valid_.size()), true, true);
}

// The records may sit anywhere the header says, as long as they keep their word alignment.
TEST_F(PacketRobust, RecordsMovedByWholeWordsAreReadAlike) {
    for (uint32_t words : {1u, 2u, 16u}) {
        for (bool physical : {false, true}) {
            SCOPED_TRACE(::testing::Message() << words << " words, " << (physical ? "disks" : "arrays") << " moved");
            std::vector<uint8_t> bytes = valid_;
            auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(bytes.data());
            // Gives shifts of 4, 8 and 64 bytes, each a multiple of four.
            const uint32_t shift = 4 * words;
            const uint32_t from = physical ? h->PhysicalDeviceOffset : h->LogicalDeviceOffset;
            // The controller record at the end has room to give.
            std::memmove(bytes.data() + from + shift, bytes.data() + from, bytes.size() - from - shift);
            // Everything from the chosen offset onwards has moved, so shifting the disks shifts
            // the arrays with them and both offsets grow. When only the arrays move, the disk
            // offset stays.
            if (physical) h->PhysicalDeviceOffset += shift;
            h->LogicalDeviceOffset += shift;
            Reseal(bytes);
            uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
            ASSERT_EQ(QM_CalculateInMemoryConfigPacketSize(h, static_cast<uint32_t>(bytes.size()), &physicalBytes,
                                                           &logicalBytes, &physicalCount, &logicalCount),
                      1u);
            EXPECT_EQ(physicalCount, 6u);
            EXPECT_EQ(logicalCount, 4u);
            Exercise(bytes, static_cast<uint32_t>(bytes.size()), true, true);
        }
    }
}

// Records are used in place: a header that puts them off the word is refused, checksum or not.
TEST_F(PacketRobust, RecordsMovedOffTheWordAreRefused) {
    // These are all the remainders a byte offset can have against a four-byte word, apart from 0.
    for (uint32_t shift : {1u, 2u, 3u}) {
        for (bool physical : {false, true}) {
            SCOPED_TRACE(::testing::Message() << shift << " bytes, " << (physical ? "disks" : "arrays") << " moved");
            std::vector<uint8_t> bytes = valid_;
            auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(bytes.data());
            const uint32_t from = physical ? h->PhysicalDeviceOffset : h->LogicalDeviceOffset;
            std::memmove(bytes.data() + from + shift, bytes.data() + from, bytes.size() - from - shift);
            if (physical) h->PhysicalDeviceOffset += shift;
            h->LogicalDeviceOffset += shift;
            // With a matching checksum, the alignment is the only reason left to refuse the
            // packet.
            Reseal(bytes);
            EXPECT_EQ(Exercise(bytes, static_cast<uint32_t>(bytes.size()), true, true), 0u);
        }
    }
}

// A read shorter than the header is refused before any header field is looked at.
TEST_F(PacketRobust, ReadsShorterThanTheHeaderAreRefused) {
    // The last value is one byte short of a whole header. Each read gets a heap copy of exactly n
    // bytes, so touching a field beyond them is caught by the sanitizer.
    for (uint32_t n : {4u, 12u, 16u, static_cast<uint32_t>(sizeof(QM_ConfigPacketHeader) - 1)}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> bytes(valid_.begin(), valid_.begin() + n);
        EXPECT_EQ(Exercise(bytes, n, true), 0u);
    }
}

TEST_F(PacketRobust, SeededMutantsStayInsideTheirBuffers) {
    uint32_t accepted = 0, usable = 0;
    for (uint32_t seed : {0x5EED0001u, 0x5EED0002u, 0x5EED0003u}) {
        // Each seed starts its own generator, so a failure can be repeated from the seed and
        // mutant number in the trace. An added or reordered draw in this loop or in Mutant changes
        // the mutants that follow it.
        Mutator m(seed);
        for (uint32_t n = 0; n < kMutantsPerSeed; n++) {
            SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " mutant " << n);
            uint32_t bytesRead = 0;
            const std::vector<uint8_t> bytes = Mutant(m, &bytesRead);
            const bool second = m.OneIn(3);
            const bool reference = m.OneIn(3);
            // The member tells Exercise what to expect and the global tells the reader what to do,
            // so they have to change together. Both are reset after the call, before the sizing is
            // run again for the tally.
            disksOnly_ = m.OneIn(6);
            QM_ConfigPhysicalDeviceFromRingOnly = disksOnly_ ? 1 : 0;
            Exercise(bytes, bytesRead, second, reference);
            QM_ConfigPhysicalDeviceFromRingOnly = 0;
            disksOnly_ = false;
            // The check is only asked when a full 512-byte header was read.
            if (bytesRead >= 512 && QM_CheckConfigPacket(reinterpret_cast<const QM_ConfigPacketHeader*>(bytes.data()),
                                                         bytesRead))
                accepted++;
            uint32_t a = 0, b = 0, c = 0, d = 0;
            usable += QM_CalculateInMemoryConfigPacketSize(reinterpret_cast<const QM_ConfigPacketHeader*>(bytes.data()),
                                                           bytesRead, &a, &b, &c, &d);
            // Stops at the first failing mutant, so the report names one seed and number and is
            // not buried under later failures.
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
    // The mutants reach past the check into the reader, and some of them are refused.
    EXPECT_GT(accepted, kMutantsPerSeed / 2);
    // Of 3000 mutants more than 500 must pass the check and more than 250 must be usable, or the
    // run would hardly exercise the reader. At least one must be refused, or the mutations would
    // be too mild to test the limits.
    EXPECT_GT(usable, kMutantsPerSeed / 4);
    EXPECT_LT(usable, 3 * kMutantsPerSeed);
}

}  // namespace
}  // namespace zd::test::config
