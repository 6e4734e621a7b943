// Seeded mutants of the configuration stored on member disks (committed packets and commit
// records) read at start-up, and of configuration rings walked for their history.  The reads
// must end, build only valid arrays, stay inside what was read (the sanitizers watch), and give
// back every block, buffer and heap byte they took.
//
// ZD_MUTATION_SEEDS=<n> runs n seeds instead of the default three.
#include <gtest/gtest.h>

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

// Offsets in a stored element.
constexpr size_t kId = 0, kAllocStart = 16, kAllocSize = 24, kUserStart = 32;
struct ExtentCase {
    const char* what;
    uint64_t array;
    uint32_t element;  // the element mutated
    uint32_t named;    // the element the read names
    std::function<void(std::vector<uint8_t>&, size_t)> mutate;  // on the element at the offset
};
const ExtentCase kExtentCases[] = {
    {"user data past the extent", 0xF002, 0, 0,
     [](std::vector<uint8_t>& p, size_t e) {
         Put64(p, e + kUserStart, Get64(p, e + kAllocStart) + Get64(p, e + kAllocSize) + 8);
     }},
    {"allocation past the disk", 0xF003, 0, 0,
     [](std::vector<uint8_t>& p, size_t e) { Put64(p, e + kAllocSize, kBootDiskSectors); }},
    {"two elements on one extent", 0xF002, 1, 0,
     [](std::vector<uint8_t>& p, size_t e) { std::memcpy(p.data() + e + kId, p.data() + e - 64 + kId, 16); }},
    {"element on another array's extent", 0xF002, 0, 0,
     [](std::vector<uint8_t>& p, size_t e) {
         Put64(p, e + kAllocStart, Get64(p, e + kAllocStart) - 100000);
         Put64(p, e + kUserStart, Get64(p, e + kUserStart) - 100000);
     }},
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
}

// What the start-up read finds: three arrays on disks 1-3 committed (the configuration
// memory keeping no copy, so every read is from the disks), and each disk's metadata area,
// commit record, packet and packet sector as they were.
struct Stored {
    std::map<uint16_t, std::vector<uint8_t>> area, record, packet;
    std::map<uint16_t, uint32_t> lba;
};
void CommitThreeArrays(CoreBench& bench, LowerBusFixture& bus, const std::vector<BusDisk>& disks, Stored* out) {
    StartConfigCore(bench, bus);
    ListDisks(bus, disks);
    ASSERT_TRUE(MakeMembers({1, 2, 3}));
    ArrayOn(1, 0xF001, QM_RAID50, 1, 3, {1, 2, 3}, 40960, 100000);
    ArrayOn(2, 0xF002, QM_RAID10N, 1, 2, {1, 2}, 160960, 60000);
    ArrayOn(3, 0xF003, QM_VOLUME, 1, 1, {3}, 160960, 60000);
    ASSERT_TRUE(CommitUntil(3));
    QM_HeapScratch empty(512);
    QM_WriteMemCommitConfigPacket(empty.As<QM_ConfigCommit>());
    QM_InitializeFromConfigMemory = 0;
    for (uint16_t h = 1; h <= 3; h++) {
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
// element on another array's extent.  The array is not built and the read names it and the
// element; the other arrays come up.
TEST(ConfigReadRobust, ElementsOutsideTheirExtentsAreNotBuilt) {
    LowerBusFixture bus;
    for (uint16_t h = 1; h <= 3; h++) bus.AddDisk(h, kBootDiskSectors);
    const std::vector<BusDisk> disks = {{1}, {2}, {3}};
    const BootResult r = ConfigBoot([&](CoreBench& bench) {
        Stored st;
        CommitThreeArrays(bench, bus, disks, &st);
        if (::testing::Test::HasFatalFailure()) return;
        for (const ExtentCase& c : kExtentCases) {
            SCOPED_TRACE(c.what);
            for (uint16_t h = 1; h <= 3; h++) {
                std::vector<uint8_t> p = st.packet[h], rec = st.record[h];
                const size_t e = ElementAt(p, c.array, c.element);
                ASSERT_NE(e, 0u);
                c.mutate(p, e);
                Reseal(p, rec);
                bus.Write(h, st.lba[h], p);
                bus.Write(h, QM_CONFIG_COMMIT_LBA, rec);
            }
            bench.ClearPrints();
            ReadAtStartUp(bus, disks);
            if (::testing::Test::HasFatalFailure()) return;
            std::set<uint64_t> built;
            for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
                if (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i]) built.insert(uint64_t{a->ID.DeviceID});
            for (uint64_t id : {0xF001ull, 0xF002ull, 0xF003ull})
                EXPECT_EQ(built.count(id), id == c.array ? 0u : 1u) << std::hex << "array 0x" << id;
            char line[160];
            std::snprintf(line, sizeof line, "logical device %llx element %u does not fit its disk",
                          static_cast<unsigned long long>(c.array), c.named);
            EXPECT_GE(CountPrinted(bench, line), 1u) << line;
            Forget();
            PutBack(bus, st, {1, 2, 3});
        }
    });
    EXPECT_TRUE(r.Clean()) << "exit " << r.exit_code << " signal " << r.signal;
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
