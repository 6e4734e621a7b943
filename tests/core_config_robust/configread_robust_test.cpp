// Seeded mutants of the configuration stored on member disks (committed packets, commit
// records and boot sectors) read at start-up, and of configuration rings walked for their
// history.  The reads must end, build only valid arrays, serve no disk sector through two
// arrays and no array past its elements, stay inside what was read (the sanitizers watch), and
// give back every block, buffer and heap byte they took.
//
// ZD_MUTATION_SEEDS=<n> runs n seeds instead of the default three.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_confighistory.h"
#include "qm_confignv.h"
#include "qm_configread.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_ondisk.h"
#include "zd/checksum_ref.h"
#include "zd/configboot.h"
#include "zd/mutator.h"

namespace zd::test {
namespace {

using robust::FieldMap;
using robust::Mutator;

constexpr uint32_t kMutantsPerSeed = 150;
constexpr uint32_t kRingsPerSeed = 60;

std::vector<uint32_t> Seeds(uint32_t base) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1, n = robust::MutationSeedCount(3); i <= n; i++) seeds.push_back(base + i);
    return seeds;
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The fields of a stored packet worth mutating: its header and every record it holds.
FieldMap PacketFields(const std::vector<uint8_t>& p) {
    FieldMap f;
    f.counts = {24, 40, 48, 68};
    f.offsets = {8, 36, 44, 64};
    f.words = {12, 16, 20, 52, 56, 60};
    for (uint32_t at = Get32(p, 36); at + 128 <= p.size() && Get32(p, at) == QM_DST_PHYSICAL_DEVICE; at += 128)
        for (uint32_t w : {0u, 4u, 8u, 12u, 36u, 44u}) f.words.push_back(at + w);
    for (uint32_t at = Get32(p, 44); at + 516 <= p.size() && Get32(p, at) == QM_DST_LOGICAL_DEVICE;) {
        for (uint32_t c : {104u, 108u, 112u, 116u, 140u, 144u, 136u}) f.counts.push_back(at + c);
        f.offsets.push_back(at + 4);
        for (uint32_t w : {0u, 8u, 12u, 16u, 24u, 44u, 48u, 52u, 80u, 132u, 152u, 160u}) f.words.push_back(at + w);
        const uint32_t elements = Get32(p, at + 108) * Get32(p, at + 112);
        for (uint32_t e = 0; e < elements && at + 512 + 64 * e + 64 <= p.size(); e++)
            for (uint32_t w : {0u, 8u, 16u, 24u, 32u, 40u, 48u}) f.words.push_back(at + 512 + 64 * e + w);
        const uint32_t size = Get32(p, at + 144);
        if (size < 516) break;
        at += size;
    }
    return f;
}

const FieldMap kCommitFields{{12}, {8}, {24, 32, 40, 48}};
// A boot sector: the partition's size and start, the disk signature, the partition type and
// the closing mark.
const FieldMap kBootFields{{458}, {454}, {440, 450, 508}};
constexpr size_t kDiskSignature = 440, kPartitionType = 450;

// Reseals a packet's checksum over the size it claims (or what there is) and names it in the
// record; reseals the record.
void Reseal(std::vector<uint8_t>& packet, std::vector<uint8_t>& record) {
    uint32_t size = Get32(packet, 24);
    if (size < 512 || size > packet.size()) size = static_cast<uint32_t>(packet.size());
    const uint64_t sum = RefChecksum(packet.data() + 12, size - 12);
    Put64(packet, 0, sum);
    Put64(record, 16, sum);
    Put64(record, 0, RefChecksum(record.data() + 8, 504));
}

// Byte offset of element `e` of the stored array `id` in a packet; 0 when it has none.
size_t ElementAt(const std::vector<uint8_t>& p, uint64_t id, uint32_t e) {
    for (uint32_t at = Get32(p, 44); at + 516 <= p.size() && Get32(p, at) == QM_DST_LOGICAL_DEVICE;) {
        uint64_t stored = 0;
        std::memcpy(&stored, p.data() + at + 44, 8);
        if (stored == id) return e < Get32(p, at + 108) * Get32(p, at + 112) ? at + 512 + 64 * size_t{e} : 0;
        const uint32_t size = Get32(p, at + 144);
        if (size < 516) break;
        at += size;
    }
    return 0;
}
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// Offsets in a stored element, and of the capacity in the array record before element 0.
constexpr size_t kId = 0, kAllocStart = 16, kAllocSize = 24, kUserStart = 32;
constexpr size_t kCapacityBeforeElements = 512 - 80;
constexpr const char* kNotOnDisk = "does not fit its disk";
constexpr const char* kNotItsShare = "is smaller than its share of the capacity";
struct ExtentCase {
    const char* what;
    uint64_t array;
    uint32_t element;  // the element mutated
    uint32_t named;    // the element the read names
    const char* why;   // how the read names it
    std::function<void(std::vector<uint8_t>&, size_t)> mutate;  // on the element at the offset
};
void ScaleCapacity(std::vector<uint8_t>& p, size_t element0, uint64_t times, uint64_t plus) {
    const size_t at = element0 - kCapacityBeforeElements;
    Put64(p, at, Get64(p, at) * times + plus);
}
const ExtentCase kExtentCases[] = {
    {"user data past the extent", 0xF002, 0, 0, kNotOnDisk,
     [](std::vector<uint8_t>& p, size_t e) {
         Put64(p, e + kUserStart, Get64(p, e + kAllocStart) + Get64(p, e + kAllocSize) + 8);
     }},
    {"allocation past the disk", 0xF003, 0, 0, kNotOnDisk,
     [](std::vector<uint8_t>& p, size_t e) { Put64(p, e + kAllocSize, kBootDiskSectors); }},
    {"two elements on one extent", 0xF002, 1, 0, kNotOnDisk,
     [](std::vector<uint8_t>& p, size_t e) { std::memcpy(p.data() + e + kId, p.data() + e - 64 + kId, 16); }},
    {"element on another array's extent", 0xF002, 0, 0, kNotOnDisk,
     [](std::vector<uint8_t>& p, size_t e) {
         Put64(p, e + kAllocStart, Get64(p, e + kAllocStart) - 100000);
         Put64(p, e + kUserStart, Get64(p, e + kUserStart) - 100000);
     }},
    {"element over the disk's own records", 0xF003, 0, 0, kNotOnDisk,
     [](std::vector<uint8_t>& p, size_t e) {
         Put64(p, e + kAllocStart, 0);
         Put64(p, e + kAllocSize, QM_METADATA_ZONE_SECTORS);
         Put64(p, e + kUserStart, QM_TRANSFORM_SECTORS);
         Put64(p, e + kUserStart + 8, QM_METADATA_ZONE_SECTORS - QM_TRANSFORM_SECTORS);
         ScaleCapacity(p, e, 0, QM_METADATA_ZONE_SECTORS - QM_TRANSFORM_SECTORS);
     }},
    // Records claiming more than their elements hold: the array would reach past them.
    {"parity set of twice its capacity", 0xF001, 0, 0, kNotItsShare,
     [](std::vector<uint8_t>& p, size_t e) { ScaleCapacity(p, e, 2, 0); }},
    {"parity set one sector past its last row", 0xF001, 0, 0, kNotItsShare,
     [](std::vector<uint8_t>& p, size_t e) { ScaleCapacity(p, e, 1, 1); }},
    {"mirror of 0xffffffff sectors", 0xF002, 0, 0, kNotItsShare,
     [](std::vector<uint8_t>& p, size_t e) { ScaleCapacity(p, e, 0, 0xffffffffull); }},
    {"volume one sector past its member", 0xF003, 0, 0, kNotItsShare,
     [](std::vector<uint8_t>& p, size_t e) { ScaleCapacity(p, e, 1, 1); }},
};

struct Baseline {
    uint32_t heap, blocks, buffers;
};

Baseline Now() { return {QM_CheckAvailableMemory(), QM_FreeIocCount, QM_FreeDataBufferCount}; }

// Everything a read builds, given back; the model as before a start-up.
void Forget() {
    QM_FreeLogicalDeviceList();
    std::memset(QM_CoreLogicalDeviceArray, 0, sizeof(QM_CoreLogicalDeviceArray));
    QM_FreeLogicalDeviceIdList();
    QM_FreePhysicalDeviceList();
    QM_InternalFree(QM_ReferenceCoreDeviceListHead);
    QM_InternalFree(QM_pReferenceLogicalDeviceArea);
    const uint32_t seed = QM_RandSeed;
    ResetModelGlobals();
    QM_RandSeed = seed;
    QM_LogicalDevicesInitialize = 0;
    QM_BuildReferenceConfig = 0;
    QM_ReferenceConfigType = 0;
    QM_ReferenceConfig_ID = QM_Empty_ID;
    QM_LastCommittedGenerationNumber = 0;
    QM_LastCommittedChecksum = 0;
    QM_OfflineDeviceHandle = QM_OFFLINE_DEVICE_HANDLE_START;
}

// An element the array can reach: a usable one on a disk present.
bool Reachable(const QM_CoreLogicalElement* el) {
    return el->ID.DeviceID != 0 && !(el->Flags & QM_ELEMENT_UNUSABLE) && QM_FindPhysicalDevice(el->ID.DeviceID) != nullptr;
}

// The last sectors of a layout (two rows of every set, at most 4096) each map, on every copy
// and for a parity set onto its parity chunk too, inside the user data of an element on the
// disk they name.
void ExpectLastRowsInside(QM_CoreLogicalDevice* l, uint32_t slot, QM_CoreIoc* b) {
    // The layout's own map: an array under transformation has the transformation's in front.
    QM_MapFunc* map = l->pLogicalToPhysical.get();
    if (map == QM_TransformLogicalToPhysical) map = l->pOwnLogicalToPhysical.get();
    ASSERT_NE(map, nullptr) << "slot " << slot;
    const uint64_t capacity = l->Capacity;
    const uint64_t rows = 2ull * l->FirstCount * l->SecondCount * 128;
    const uint64_t window = std::min<uint64_t>({capacity, rows, 4096});
    const bool parity = l->DeviceType == QM_RAID50 && l->SecondCount >= 3;
    const uint32_t copies = l->DeviceType == QM_RAID10N || (l->DeviceType == QM_RAID50 && l->SecondCount == 2)
                                ? l->SecondCount
                                : 1;
    const QM_CoreIoc fresh = *b;
    for (uint64_t ls = capacity - window; ls < capacity; ls++)
        for (uint32_t copy = 0; copy < copies + (parity ? 1 : 0); copy++) {
            *b = fresh;
            b->LogicalDevHandle.Internal = static_cast<uint16_t>(copy == copies ? slot | QM_LOGICAL_HANDLE_PARITY : slot);
            b->LogicalSector = ls;
            b->Flags = QM_IOC_READ;
            b->CoreFlags = copy == copies ? 0 : copy;
            QM_MapWithDevice(l, map, b);
            const uint64_t physical = b->SectorStart;
            bool named = false, inside = false;
            for (uint32_t s = 0; s < l->FirstCount; s++)
                for (uint32_t e = 0; e < l->SecondCount; e++) {
                    const QM_CoreLogicalElement* el = l->Element(s, e);
                    if (!Reachable(el) || !QM_SameHandle(el->ID.DeviceHandle, b->DevHandle)) continue;
                    named = true;
                    const uint64_t start = el->UserDataSpace.SectorOffset, size = el->UserDataSpace.Size;
                    inside = inside || (physical >= start && physical - start < size);
                }
            if (named && !inside) {
                ADD_FAILURE() << "slot " << slot << " (type " << l->DeviceType << ", " << capacity << " sectors) sector "
                              << ls << " copy " << copy << " maps to " << physical << " outside its element";
                *b = fresh;
                return;
            }
        }
    *b = fresh;
}

// What the served arrays reach of the disks present: the user data of their usable elements
// there (a legacy device's the whole disk).  No two arrays share a sector of it (an array and
// its transformation target are one), and their last sectors map inside their elements.
void ExpectServedArraysApart() {
    struct Reach {
        uint64_t disk, start, end;
        uint32_t slot;
    };
    std::vector<Reach> reaches;
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        for (QM_CoreLogicalDevice* l : {a, a->TransformLogicalDevice.get()}) {
            if (l == nullptr) continue;
            ExpectLastRowsInside(l, i, b);
            for (uint32_t s = 0; s < l->FirstCount; s++)
                for (uint32_t e = 0; e < l->SecondCount; e++) {
                    const QM_CoreLogicalElement* el = l->Element(s, e);
                    if (!Reachable(el)) continue;
                    const uint64_t start = el->UserDataSpace.SectorOffset, size = el->UserDataSpace.Size;
                    reaches.push_back({el->ID.DeviceID, start, start + size, i});
                    if (l->DeviceType != QM_LEGACY_DEVICE) {
                        EXPECT_GE(start, QM_METADATA_ZONE_SECTORS) << "slot " << i << " reaches the metadata zone";
                    }
                }
        }
    }
    QM_FreeIoc(b);
    for (size_t x = 0; x < reaches.size(); x++)
        for (size_t y = x + 1; y < reaches.size(); y++) {
            const Reach &p = reaches[x], &q = reaches[y];
            EXPECT_FALSE(p.slot != q.slot && p.disk == q.disk && p.start < q.end && q.start < p.end)
                << "slots " << p.slot << " and " << q.slot << " both reach disk " << std::hex << p.disk << " at "
                << std::max(p.start, q.start);
        }
}

// What a read may leave in the array table.
void ExpectSaneModel() {
    std::set<uint64_t> ids;
    std::vector<std::pair<uint64_t, std::pair<uint64_t, uint64_t>>> extents;  // allocations seen: disk id, [start, end)
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        EXPECT_TRUE(a->IsArrayValid()) << "slot " << i;
        EXPECT_EQ(a->ID.DeviceHandle.Internal, i);
        EXPECT_TRUE(ids.insert(static_cast<uint64_t>(a->ID.DeviceID)).second) << "two arrays carry one id";
        if (a->TransformLogicalDevice) {
            EXPECT_TRUE(a->TransformLogicalDevice->IsArrayValid()) << "slot " << i;
        }
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                const QM_CoreLogicalElement* el = a->Element(s, e);
                const QM_CorePhysicalDevice* d = QM_FindPhysicalDevice(el->ID.DeviceID);
                if (!(el->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE) && d != nullptr) {
                    EXPECT_EQ(el->ID.DeviceHandle.Internal, d->DeviceID.DeviceHandle.Internal) << "slot " << i;
                }
                // A member present with metadata: the element's data lie inside its extent,
                // the extent inside the disk, and no other element shares the extent.
                if (d == nullptr || d->DeviceType != QM_DEV_QUILLMAR_DISK || el->ID.DeviceID == 0) continue;
                // (Copies: the records' 64-bit fields are packed.)
                const uint64_t allocStart = el->AllocatedSpace.SectorOffset, allocEnd = allocStart + el->AllocatedSpace.Size;
                const uint64_t userStart = el->UserDataSpace.SectorOffset, userEnd = userStart + el->UserDataSpace.Size;
                const uint64_t capacity = d->Capacity, disk = el->ID.DeviceID;
                EXPECT_GE(userStart, allocStart) << "slot " << i << " element " << e;
                EXPECT_LE(userEnd, allocEnd) << "slot " << i << " element " << e;
                EXPECT_LE(allocEnd, capacity) << "slot " << i << " element " << e;
                for (const auto& [id, other] : extents)
                    if (id == disk) {
                        EXPECT_FALSE(allocStart < other.second && other.first < allocEnd)
                            << "slot " << i << " element " << e << " shares an extent";
                    }
                extents.push_back({disk, {allocStart, allocEnd}});
            }
    }
    ExpectServedArraysApart();
}

// What the start-up read finds: three arrays on disks 1-3 committed (the configuration
// memory keeping no copy, so every read is from the disks), and each disk's metadata area,
// commit record, packet and packet sector as they were.
struct Stored {
    std::map<uint16_t, std::vector<uint8_t>> boot, area, record, packet;
    std::map<uint16_t, uint32_t> lba;
};
void CommitThreeArrays(CoreBench& bench, LowerBusFixture& bus, const std::vector<BusDisk>& disks, Stored* out) {
    StartConfigCore(bench, bus);
    ListDisks(bus, disks);
    ASSERT_TRUE(MakeMembers({1, 2, 3}));
    ArrayOn(1, 0xF001, QM_RAID50, 1, 3, {1, 2, 3}, 40960, kWholeChunkExtent);
    ArrayOn(2, 0xF002, QM_RAID10N, 1, 2, {1, 2}, 160960, 60000);
    ArrayOn(3, 0xF003, QM_VOLUME, 1, 1, {3}, 160960, 60000);
    ASSERT_TRUE(CommitUntil(3));
    QM_HeapScratch empty(512);
    QM_WriteMemCommitConfigPacket(empty.As<QM_ConfigCommit>());
    QM_InitializeFromConfigMemory = 0;
    for (uint16_t h = 1; h <= 3; h++) {
        out->boot[h] = bus.ReadMedia(h, QM_BOOT_RECORD_LBA);
        out->area[h] = bus.ReadMedia(h, QM_METADATA_LBA, QM_CONFIG_RING_END - QM_METADATA_LBA);
        out->record[h] = bus.ReadMedia(h, QM_CONFIG_COMMIT_LBA);
        out->lba[h] = Get32(out->record[h], 8);
        out->packet[h] = bus.ReadMedia(h, out->lba[h], Get32(out->record[h], 12) / 512);
    }
    Forget();
}
// A start-up read of what the disks hold now; the model it builds is checked.
void ReadAtStartUp(LowerBusFixture& bus, const std::vector<BusDisk>& disks) {
    bus.ClearLog();
    ListDisks(bus, disks);
    ASSERT_TRUE(RunOperation(QM_ReadMetaData));
    ASSERT_TRUE(RunOperation(QM_ReadMBR));
    ASSERT_TRUE(RunOperation(QM_ReadConfig)) << "the read ends";
    ExpectSaneModel();
}
// Puts back whatever the read and the mutant of disks `touched` changed.
void PutBack(LowerBusFixture& bus, const Stored& st, const std::vector<uint16_t>& touched) {
    for (const auto& w : bus.Log())
        if ((w.flags & QM_IOC_WRITE) && w.handle >= 1 && w.handle <= 3 && w.sector >= QM_METADATA_LBA &&
            w.sector < QM_CONFIG_RING_END) {
            const std::vector<uint8_t>& area = st.area.at(w.handle);
            bus.Write(w.handle, w.sector,
                      std::vector<uint8_t>(area.begin() + (w.sector - QM_METADATA_LBA) * 512,
                                           area.begin() + (w.sector - QM_METADATA_LBA + w.count) * 512));
        }
    for (uint16_t h : touched) {
        bus.Write(h, st.lba.at(h), st.packet.at(h));
        bus.Write(h, QM_CONFIG_COMMIT_LBA, st.record.at(h));
    }
    for (const auto& [h, boot] : st.boot) bus.Write(h, QM_BOOT_RECORD_LBA, boot);
}

const std::vector<BusDisk> kThreeDisks = {{1}, {2}, {3}};

// One boot over three disks with the three arrays committed on them; `cases` changes what the
// disks hold, reads it at start-up and puts the disks back, as often as it likes.
void WithThreeArrays(const std::function<void(CoreBench&, LowerBusFixture&, const Stored&)>& cases) {
    LowerBusFixture bus;
    for (uint16_t h = 1; h <= 3; h++) bus.AddDisk(h, kBootDiskSectors);
    const BootResult r = ConfigBoot([&](CoreBench& bench) {
        Stored st;
        CommitThreeArrays(bench, bus, kThreeDisks, &st);
        if (::testing::Test::HasFatalFailure()) return;
        cases(bench, bus, st);
    });
    EXPECT_TRUE(r.Clean()) << "exit " << r.exit_code << " signal " << r.signal;
}

TEST(ConfigReadRobust, SeededMutantsOfStoredConfigurationsAreReadSafely) {
    LowerBusFixture bus;
    for (uint16_t h = 1; h <= 3; h++) bus.AddDisk(h, kBootDiskSectors);
    const std::vector<BusDisk> disks = {{1}, {2}, {3}};
    for (const uint32_t seed : Seeds(0x5EED2000)) {
        const BootResult r = ConfigBoot(
            [&](CoreBench& bench) {
                Stored st;
                CommitThreeArrays(bench, bus, disks, &st);
                if (::testing::Test::HasFatalFailure()) return;
                const Baseline before = Now();
                Mutator m(seed);
                uint32_t built = 0;
                for (uint32_t n = 0; n < kMutantsPerSeed; n++) {
                    SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " mutant " << n);
                    const uint32_t pick = m.Below(10);
                    std::vector<uint16_t> touched = pick < 7 ? std::vector<uint16_t>{1}
                                                    : pick < 9 ? std::vector<uint16_t>{1, 2}
                                                               : std::vector<uint16_t>{2};
                    for (uint16_t h : touched) {
                        std::vector<uint8_t> p = st.packet[h], c = st.record[h];
                        if (m.OneIn(5)) {
                            m.Mutate(c, kCommitFields, 2);
                        } else if (m.OneIn(6)) {
                            // Extents that do not fit, in a packet otherwise whole.
                            const ExtentCase& x = kExtentCases[m.Below(std::size(kExtentCases))];
                            if (const size_t e = ElementAt(p, x.array, x.element)) x.mutate(p, e);
                        } else {
                            m.Mutate(p, PacketFields(p));
                        }
                        if (!m.OneIn(4)) Reseal(p, c);
                        bus.Write(h, st.lba[h], p);
                        bus.Write(h, QM_CONFIG_COMMIT_LBA, c);
                    }
                    if (m.OneIn(4)) {
                        // A member's boot sector rewritten, often still a partitioned disk's.
                        const uint16_t h = static_cast<uint16_t>(1 + m.Below(3));
                        std::vector<uint8_t> b = st.boot[h];
                        if (m.OneIn(2)) {
                            const uint32_t signature = m.Below(0xFFFFFFFF);
                            std::memcpy(b.data() + kDiskSignature, &signature, 4);
                        } else {
                            m.Mutate(b, kBootFields, 2);
                        }
                        bus.Write(h, QM_BOOT_RECORD_LBA, b);
                    }
                    ReadAtStartUp(bus, disks);
                    if (::testing::Test::HasFatalFailure()) return;
                    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) built += QM_CoreLogicalDeviceArray[i] ? 1 : 0;
                    Forget();
                    const Baseline after = Now();
                    ASSERT_EQ(after.heap, before.heap) << "heap bytes given back";
                    ASSERT_EQ(after.blocks, before.blocks);
                    ASSERT_EQ(after.buffers, before.buffers);
                    PutBack(bus, st, touched);
                }
                EXPECT_GT(built, kMutantsPerSeed) << "most mutants still build arrays";
            });
        EXPECT_TRUE(r.Clean()) << "seed 0x" << std::hex << seed << " exit " << r.exit_code << " signal " << r.signal;
    }
}

// Packets sealed with valid checksums whose element extents do not fit: user data past the
// allocation, an allocation past the disk's end, two elements of one array on one extent, an
// element on another array's extent, a capacity more than the elements hold (whole rows or a
// sector past the last one).  The array is not built and the read names it and the element;
// the other arrays come up.
TEST(ConfigReadRobust, ElementsOutsideTheirExtentsAreNotBuilt) {
    WithThreeArrays([](CoreBench& bench, LowerBusFixture& bus, const Stored& st) {
        for (const ExtentCase& c : kExtentCases) {
            SCOPED_TRACE(c.what);
            for (uint16_t h = 1; h <= 3; h++) {
                std::vector<uint8_t> p = st.packet.at(h), rec = st.record.at(h);
                const size_t e = ElementAt(p, c.array, c.element);
                ASSERT_NE(e, 0u);
                c.mutate(p, e);
                Reseal(p, rec);
                bus.Write(h, st.lba.at(h), p);
                bus.Write(h, QM_CONFIG_COMMIT_LBA, rec);
            }
            bench.ClearPrints();
            ReadAtStartUp(bus, kThreeDisks);
            if (::testing::Test::HasFatalFailure()) return;
            std::set<uint64_t> built;
            for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
                if (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i]) built.insert(uint64_t{a->ID.DeviceID});
            for (uint64_t id : {0xF001ull, 0xF002ull, 0xF003ull})
                EXPECT_EQ(built.count(id), id == c.array ? 0u : 1u) << std::hex << "array 0x" << id;
            char line[160];
            std::snprintf(line, sizeof line, "logical device %llx element %u %s",
                          static_cast<unsigned long long>(c.array), c.named, c.why);
            EXPECT_GE(CountPrinted(bench, line, CoreBench::kKernelLogLevel), 1u) << line;
            // The commit leaves the record out: the administrator reads of it under its number.
            std::snprintf(line, sizeof line, "Array %u has been deleted.", static_cast<unsigned>(c.array & 0xF));
            EXPECT_EQ(CountPrinted(bench, line), 1u) << line;
            Forget();
            PutBack(bus, st, {1, 2, 3});
        }
    });
}

// A member disk whose boot sector was rewritten as a partitioned disk's keeps its member id and
// reads as a legacy disk: its arrays keep it (no element goes offline), no legacy array is made
// over it, and the kernel log names the disk.
TEST(ConfigReadRobust, AMemberWithAPartitionedDisksBootSectorStaysWithItsArrays) {
    struct BootCase {
        const char* what;
        uint16_t disk;
        std::function<void(std::vector<uint8_t>&)> mutate;
    };
    const BootCase cases[] = {
        {"disk signature written", 3, [](std::vector<uint8_t>& b) { b[kDiskSignature] ^= 0x5A; }},
        {"partition type set to Linux", 1, [](std::vector<uint8_t>& b) { b[kPartitionType] = 0x83; }},
        {"boot code changed", 2, [](std::vector<uint8_t>& b) { b[0] = 0xEB; }},
    };
    WithThreeArrays([&](CoreBench& bench, LowerBusFixture& bus, const Stored& st) {
        for (const BootCase& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<uint8_t> boot = st.boot.at(c.disk);
            c.mutate(boot);
            bus.Write(c.disk, QM_BOOT_RECORD_LBA, boot);
            bench.ClearPrints();
            ReadAtStartUp(bus, kThreeDisks);
            if (::testing::Test::HasFatalFailure()) return;
            const QM_CorePhysicalDevice* d = DiskAt(c.disk);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->DeviceType, QM_DEV_LEGACY);
            const uint64_t id = d->DeviceID.DeviceID;
            uint32_t arrays = 0, elements = 0;
            for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
                const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
                if (a == nullptr) continue;
                arrays++;
                EXPECT_NE(a->DeviceType, QM_LEGACY_DEVICE) << "slot " << i;
                for (uint32_t e = 0; e < a->SecondCount; e++)
                    if (a->Element(0, e)->ID.DeviceID == id) {
                        elements++;
                        EXPECT_EQ(a->Element(0, e)->Flags & QM_CORE_LOG_ELEMENT_FAILED, 0u) << "slot " << i;
                        EXPECT_EQ(a->State, QM_LOGICAL_STATE_NORMAL) << "slot " << i;
                    }
            }
            EXPECT_EQ(arrays, 3u);
            EXPECT_EQ(elements, 2u) << "every disk carries elements of two arrays";
            char line[160];
            std::snprintf(line, sizeof line, "QM_AddLegacyLogicalDevice: device %llx (controller",
                          static_cast<unsigned long long>(id));
            EXPECT_EQ(CountPrinted(bench, line, CoreBench::kKernelLogLevel), 1u) << line;
            Forget();
            PutBack(bus, st, {1, 2, 3});
        }
    });
}

TEST(ConfigReadRobust, SeededRingsAreWalkedInsideTheImage) {
    LowerBusFixture bus;
    bus.AddDisk(1, kBootDiskSectors);
    for (const uint32_t seed : Seeds(0x5EED3000)) {
        const BootResult r = ConfigBoot(
            [&](CoreBench& bench) {
                StartConfigCore(bench, bus);
                Mutator m(seed);
                std::vector<uint8_t> ring(QM_CONFIG_RING_SECTORS * 512);
                QM_CoreIoc* image = QM_GetIocNonBlocking(nullptr);
                image->pCallback = [](QM_Ioc*) {};
                QM_GetRingImage(image);
                QM_DrainCallbackQueue();
                ASSERT_NE(image->pExtraAddrLists.get(), nullptr);
                QM_HeapScratch index(QM_RING_INDEX_CAPACITY * sizeof(QM_ConfigIndex));
                for (uint32_t n = 0; n < kRingsPerSeed; n++) {
                    std::fill(ring.begin(), ring.end(), 0);
                    // Packets with plausible headers chained at random, some of them sealed.
                    const uint32_t packets = 1 + m.Below(40);
                    for (uint32_t i = 0; i < packets; i++) {
                        const uint32_t at = m.Below(QM_CONFIG_RING_SECTORS);
                        const uint32_t sectors = 1 + m.Below(m.OneIn(8) ? 4096 : 8);
                        std::vector<uint8_t> p(512 * std::min(sectors, QM_CONFIG_RING_SECTORS - at));
                        const uint32_t previous = m.OneIn(6) ? m.Below(0xFFFFFFFF) : QM_CONFIG_RING_START + m.Below(QM_CONFIG_RING_SECTORS + 8);
                        std::memcpy(p.data() + 8, &previous, 4);
                        const uint64_t key = m.OneIn(10) ? m.Below(0xFFFFFFFF) : QM_CONFIG_PACKET_HEADER_KEY;
                        std::memcpy(p.data() + 12, &key, 8);
                        const uint32_t size = m.OneIn(6) ? m.Below(0xFFFFFFFF) : sectors * 512;
                        std::memcpy(p.data() + 24, &size, 4);
                        const uint64_t generation = m.Below(60);
                        std::memcpy(p.data() + 52, &generation, 8);
                        if (!m.OneIn(5) && size >= 512 && size <= p.size()) Put64(p, 0, RefChecksum(p.data() + 12, size - 12));
                        std::memcpy(ring.data() + size_t{at} * 512, p.data(), p.size());
                    }
                    size_t at = 0;
                    for (QM_AddrList* l = &image->AddrList; l != nullptr; l = l->pMoreAddr)
                        for (uint32_t e = 0; e < l->MemAddrCount; e++, at += QM_DATA_BUFFER_SIZE)
                            std::memcpy(QM_U32ToPtr<uint8_t>(static_cast<uint32_t>(l->pAddr[e].PhysicalAddr)),
                                        ring.data() + at, QM_DATA_BUFFER_SIZE);
                    const uint32_t newest = m.OneIn(10) ? m.Below(0xFFFFFFFF) : m.Below(QM_CONFIG_RING_SECTORS);
                    const uint32_t count =
                        QM_BuildConfigRingIndex(image, newest, index.As<QM_ConfigIndex>(), QM_RING_INDEX_CAPACITY);
                    ASSERT_LE(count, QM_RING_INDEX_CAPACITY);
                    const QM_ConfigIndex* x = index.As<QM_ConfigIndex>();
                    for (uint32_t i = 0; i < count; i++) {
                        ASSERT_LE(x[i].RingOffset + (x[i].PacketSize + 511) / 512, QM_CONFIG_RING_SECTORS);
                        if (i > 0) {
                            ASSERT_LT(x[i].GenerationNumber, x[i - 1].GenerationNumber);
                        }
                    }
                    QM_LastCommittedGenerationNumber = 60;
                    uint32_t offset = 0, size = 0;
                    QM_FindConfigPacketInfo(image, QM_CONFIG_RING_START + newest, 1 + m.Below(59), &offset, &size);
                    ASSERT_LE(offset + (size + 511) / 512, QM_CONFIG_RING_SECTORS);
                }
                QM_ReleaseRingImage(image);
                QM_FreeIoc(image);
            });
        EXPECT_TRUE(r.Clean()) << "seed 0x" << std::hex << seed << " exit " << r.exit_code << " signal " << r.signal;
    }
}

}  // namespace
}  // namespace zd::test
