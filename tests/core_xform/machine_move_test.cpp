// Transformations and copies started by their commands on the ZA0241 machine with four 2 GiB
// drives (4,100,000 sectors once their capacity is aligned; six for a RAID50 of two sets): a
// pattern written through the array before the task and seeded host writes (with flushes)
// while it runs, read back through the new layout against a shadow; the member images' rows
// exclusive-or to zero; the ring's messages; the task-log sector after a power loss; a copy
// cut by a power loss against its source; the write-back of a stop of the core; a member pulled
// during a task and back with its old image at the next start.
//
// The layouts of 1000 MB arrays are checked on the task's set-up; the data runs move arrays of
// DataMb() MB: 100 by default, 1000 with ZD_LONG_TESTS=1.
#include <algorithm>
#include <cstdlib>

#include "qm_serializer.h"
#include "qm_transform.h"
#include "stand_place.h"
#include "xform_machine.h"
#include "zd/checksum_ref.h"
#include "zd/configboot.h"

namespace zd::test::xform {
namespace {

constexpr uint64_t kMb = 2048;

// Size of the arrays whose data the tests move.
uint64_t DataMb() {
    const char* v = std::getenv("ZD_LONG_TESTS");
    return v != nullptr && std::string(v) == "1" ? 1000 : 100;
}

bool TaskRunning() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && a->ActiveTransformState == QM_TRANSFORM_STARTED) return true;
    }
    return false;
}

void Tick(Machine& m) { m.bench.RunFor(m.bench.TimerIntervalMs() * kBenchMilli); }

// The array written in 1024-sector pieces, one tag each, one piece every `stride` sectors
// (every sector by default), and flushed.
void Fill(Machine& m, Host& host, uint16_t slot, Shadow& shadow, uint32_t firstTag,
          uint64_t stride = HostIo::kMaxSectors) {
    const uint64_t capacity = QM_CoreLogicalDeviceArray[slot]->Capacity;
    shadow.assign(capacity, kNeverWritten);
    uint32_t tag = firstTag;
    for (uint64_t at = 0; at < capacity; at += stride) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(HostIo::kMaxSectors, capacity - at));
        while (!host.StartWrite(slot, at, n, tag, shadow)) Tick(m);
        tag++;
    }
    ASSERT_EQ(host.Flush(slot), 1u);
    ASSERT_EQ(host.Failed(), 0u);
}

// Seeded host writes (1 to `maxSectors` sectors, up to four at a time, a flush after every
// tenth) while a task runs; `stop` (checked every step) may end the writing early.  Returns the
// writes made.
uint32_t WriteWhileRunning(Machine& m, Host& host, uint16_t slot, Shadow& shadow, Random& random, uint32_t& tag,
                           const std::function<bool()>& stop = {}, uint32_t maxSectors = 256) {
    uint32_t writes = 0;
    const BenchNanos end = m.bench.Now() + 3600ull * 1000 * kBenchMilli;
    while (TaskRunning() && m.bench.Now() < end && !(stop && stop())) {
        if (writes < 400 && host.Outstanding() < 4 && random.Chance(30)) {
            const uint32_t n = 1 + random.Below(maxSectors);
            const uint64_t at = random.Next() % (shadow.size() - n);
            if (host.StartWrite(slot, at, n, tag++, shadow) && ++writes % 10 == 0) {
                EXPECT_EQ(host.Flush(slot), 1u);
            }
        } else if (host.Outstanding() < 4 && random.Chance(10)) {
            // Reads too, of what the task has moved, is moving and has yet to move.
            const uint32_t n = 1 + random.Below(maxSectors);
            host.StartRead(slot, random.Next() % (shadow.size() - n), n, shadow);
        }
        Tick(m);
    }
    host.Drain();
    EXPECT_EQ(host.Flush(slot), 1u);
    EXPECT_EQ(host.Failed(), 0u);
    EXPECT_EQ(host.Misread(), 0u);
    return writes;
}

// A grown array: its added room reads as zeros.
void Grow(Shadow& shadow, uint64_t capacity) {
    Shadow grown;
    grown.assign(capacity, kNeverWritten);
    for (uint64_t i = 0; i < shadow.size() && i < capacity; i++) grown[i] = shadow[i];
    shadow = grown;
}

struct Element {
    uint64_t allocated, size, data, dataSize;
    bool operator==(const Element&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Element& e) {
    return os << "(" << e.allocated << ", " << e.size << ") data (" << e.data << ", " << e.dataSize << ")";
}
std::vector<Element> Elements(const QM_CoreLogicalDevice* a) {
    std::vector<Element> out;
    for (uint32_t i = 0; i < a->FirstCount; i++)
        for (uint32_t j = 0; j < a->SecondCount; j++) {
            const QM_CoreLogicalElement* e = a->Element(i, j);
            out.push_back({e->AllocatedSpace.SectorOffset, e->AllocatedSpace.Size, e->UserDataSpace.SectorOffset,
                           e->UserDataSpace.Size});
        }
    return out;
}

uint32_t Control(Machine& m, uint32_t command, const std::vector<QM_DeviceIdentifier_LE>& list) {
    std::vector<uint8_t> t = m.client.Block(QM_CMD_CONTROL_TASK);
    PutWord(t, kP, command);
    PutWord(t, kP + 8, static_cast<uint32_t>(list.size()));
    for (size_t i = 0; i < list.size(); i++) Put(t, kP + 12 + 16 * i, list[i]);
    return m.client.Write(t);
}

class XformMove : public ::testing::Test {
protected:
    hwio::ScratchDir dir_;
};

// The running task of slot 1 (a RAID5 target) run to its end with host writes: the array then has
// the target's layout and capacity, the ring the task's two messages, the data reads back and
// the rows of the ports' images are whole.
void RunIntoTheTarget(Machine& m, Host& host, Shadow& shadow, uint64_t seed, const std::vector<int>& ports,
                      const std::vector<std::string>& messages, const std::vector<uint32_t>& ids) {
    const QM_CoreLogicalDevice* t = QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice.get();
    ASSERT_NE(t, nullptr);
    const std::vector<Element> layout = Elements(t);
    const uint64_t capacity = t->Capacity;
    Random random(seed);
    uint32_t tag = 1u << 20;
    EXPECT_GT(WriteWhileRunning(m, host, 1, shadow, random, tag), 5u);
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
    EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
    EXPECT_EQ(a->DeviceType, +QM_RAID50);
    EXPECT_EQ(a->FirstCount, 1u);
    EXPECT_EQ(a->SecondCount, layout.size());
    EXPECT_EQ(+a->Capacity, capacity);
    EXPECT_EQ(Elements(a), layout);
    EXPECT_EQ(Texts(ids), messages);
    Grow(shadow, a->Capacity);
    EXPECT_EQ(host.Differences(1, shadow, 0, a->Capacity, "the new layout"), 0u);
    EXPECT_EQ(ImageXorErrors(m, ports, layout[0].data, layout[0].data + layout[0].dataSize), 0u);
}

// Growths: a two-disk mirror becomes a RAID5 of three disks, a RAID5 of three disks takes a
// fourth.  At 1000 MB: the size answer, the flags and regions of the task, the new layout's
// elements (snap-up) and capacity; asked for the layout it already has, the array starts no
// task.  Then the data run: the data read back through the new layout, the ring's messages,
// every row of the images whole.
struct Growth {
    const char* name;
    uint32_t fromType, fromSecond;
    std::vector<int> from, to;
    uint64_t sizeAnswer;  // MB
    uint32_t targetFlags, protectSize, regions;
    uint64_t capacity;
    Element element;  // every element of the new layout
};
std::ostream& operator<<(std::ostream& os, const Growth& g) { return os << g.name; }

// Each disk offers (4,100,000 - 61440) rounded down to 2048 = 4,036,608 sectors, less the
// 20480-sector header: 1961 MB per data element.
const Growth kGrowths[] = {
    {"MirrorToRaid5", QM_RAID10N, 2, {0, 1}, {0, 1, 2}, 2 * 1961, 0x12211, 4096, 500, 1000 * kMb,
     {40960, 1044480, 43008, 1024000}},
    {"Raid5ThreeToFour", QM_RAID50, 3, {0, 1, 2}, {0, 1, 2, 3}, 3 * 1961, 0x12211, 6144, 334, 2052096,
     {40960, 704512, 43008, 684032}},
};

class XformGrowth : public XformMove, public ::testing::WithParamInterface<Growth> {};

TEST_P(XformGrowth, TheDataMovesIntoTheNewLayout) {
    const Growth& g = GetParam();
    const uint32_t toSecond = static_cast<uint32_t>(g.to.size());
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, g.fromType, 1, g.fromSecond, 1000, QM_CREATE_INSTANTLY, Ids(m, g.from), 0xE1), 1u);
        EXPECT_EQ(SizeAnswer(m, QM_RAID50, 1, toSecond, 1, g.to), g.sizeAnswer);
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(Transform(m, g.fromType, 1, g.fromSecond, 1000, 1, g.from), 1u);
        EXPECT_FALSE(TaskRunning());
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation) << "the array as it is: nothing to do";
        ASSERT_EQ(Transform(m, QM_RAID50, 1, toSecond, 1000, 1, g.to), 1u);
        const QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[1];
        const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(s->TransformFlags, 0x22211u);
        EXPECT_EQ(t->TransformFlags, g.targetFlags);
        EXPECT_EQ(s->TransformProtectSize, g.protectSize);
        ASSERT_NE(s->pTransformStruct.get(), nullptr);
        EXPECT_EQ(uint64_t{s->pTransformStruct->RegionCount}, g.regions);
        EXPECT_EQ(t->DeviceType, +QM_RAID50);
        EXPECT_EQ(t->SecondCount, toSecond);
        EXPECT_EQ(+t->Capacity, g.capacity);
        EXPECT_EQ(Elements(t), std::vector<Element>(toSecond, g.element));
    });

    hwio::ScratchDir dir;
    Boot(dir.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, g.fromType, 1, g.fromSecond, DataMb(), QM_CREATE_INSTANTLY, Ids(m, g.from), 0xE1), 1u);
        Host host(m, 4, 11);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        ASSERT_EQ(Transform(m, QM_RAID50, 1, toSecond, DataMb(), 1, g.to), 1u);
        RunIntoTheTarget(m, host, shadow, 27, g.to,
                         {"A Transform has Started on Array 1.", "A Transform has Completed on Array 1."}, {1020, 1021});
    });
}

INSTANTIATE_TEST_SUITE_P(Growths, XformGrowth, ::testing::ValuesIn(kGrowths),
                         [](const ::testing::TestParamInfo<Growth>& i) { return std::string(i.param.name); });

// A 1000 MB volume grown to 2000 MB naming its disk and a second one: the volume's element keeps
// its data where it is, so no region moves anything (no disk sees a read of the volume's data
// while the task runs); 1020 and 1021; the data reads back.  (A pattern of one piece every 8 MB:
// nothing moves, so the task costs nothing whatever the size.)
TEST_F(XformMove, AVolumeGrowsWithoutMovingItsData) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 1000, 0, Ids(m, {0}), 0xE3), 1u);
        Host host(m, 4, 13);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1, 8 * kMb));
        for (int p : {0, 1}) m.controller.ClearCommandLog(p);
        ASSERT_EQ(Transform(m, QM_VOLUME, 2, 1, 2000, 1, {0, 1}), 1u);
        Random random(29);
        uint32_t tag = 1u << 20;
        WriteWhileRunning(m, host, 1, shadow, random, tag);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        // The first disk's element takes the room behind it, (4,100,000 - 40960) rounded down to
        // 2048, the second disk the rest.
        EXPECT_EQ(a->DeviceType, +QM_VOLUME);
        EXPECT_EQ(+a->Capacity, 2000 * kMb);
        EXPECT_EQ(Elements(a), (std::vector<Element>{{40960, 4057088, 61440, 4036608}, {40960, 79872, 61440, 59392}}));
        // Nothing moved: no data sector of either disk was read since the request (the log
        // holds every command; the host only wrote).
        const uint8_t reads[] = {0x20, 0x24, 0x25, 0x29, 0x60, 0xC4, 0xC8};
        for (int p : {0, 1}) {
            const auto& log = m.controller.command_log(p).entries();
            EXPECT_LT(log.size(), sim::hw::CommandLog::kCapacity);
            for (const sim::hw::CommandRecord& r : log)
                EXPECT_FALSE(std::count(std::begin(reads), std::end(reads), r.command) && r.lba + r.count > 61440)
                    << "port " << p << " read at " << r.lba;
        }
        EXPECT_EQ(Texts({1020, 1021}), (std::vector<std::string>{"A Transform has Started on Array 1.",
                                                                 "A Transform has Completed on Array 1."}));
        Grow(shadow, a->Capacity);
        EXPECT_EQ(host.WrittenDifferences(1, shadow, "grown volume"), 0u);
        // The added room's first and last sectors read as zeros.
        EXPECT_EQ(host.Differences(1, shadow, 1000 * kMb, 1000 * kMb + 1024, "added room"), 0u);
        EXPECT_EQ(host.Differences(1, shadow, a->Capacity - 1024, a->Capacity, "end of the added room"), 0u);
    });
}

uint64_t Progress(uint16_t slot) {
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    return a != nullptr && a->pTransformStruct ? a->pTransformStruct->ProtectRegionStart : 0;
}

// Delete of the running mirror-to-RAID5 transformation: the task pauses, keeps its target and
// answers 40; the data stays readable; a resume finishes the transformation.
TEST_F(XformMove, ADeletedTransformationPausesAndAResumeFinishesIt) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, DataMb(), QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xE4), 1u);
        Host host(m, 4, 14);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        ASSERT_EQ(Transform(m, QM_RAID50, 1, 3, DataMb(), 1, {0, 1, 2}), 1u);
        Random random(30);
        uint32_t tag = 1u << 20;
        const uint64_t capacity = shadow.size();
        WriteWhileRunning(m, host, 1, shadow, random, tag, [&] { return Progress(1) * 3 > capacity; });
        ASSERT_TRUE(TaskRunning()) << "stopped part-way";
        EXPECT_EQ(Control(m, QM_TASK_CMD_DELETE, {ArrayId(1)}), +QM_STS_DEVICE_IS_BUSY);
        const QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->TransformState, +QM_TRANSFORM_PAUSED);
        EXPECT_FALSE(TaskRunning());
        EXPECT_NE(s->TransformLogicalDevice.get(), nullptr) << "the target is kept";
        EXPECT_EQ(s->DeviceType, +QM_RAID10N);
        EXPECT_EQ(host.Differences(1, shadow, 0, s->Capacity, "paused"), 0u);
        EXPECT_EQ(Texts({1021}), std::vector<std::string>{});

        EXPECT_EQ(Control(m, QM_TASK_CMD_RESUME, {ArrayId(1)}), 1u);
        WriteWhileRunning(m, host, 1, shadow, random, tag);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->DeviceType, +QM_RAID50);
        EXPECT_EQ(a->SecondCount, 3u);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(Texts({1021}), std::vector<std::string>{"A Transform has Completed on Array 1."});
        EXPECT_EQ(host.Differences(1, shadow, 0, a->Capacity, "resumed"), 0u);
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        EXPECT_EQ(ImageXorErrors(m, {0, 1, 2}, e->UserDataSpace.SectorOffset,
                                 e->UserDataSpace.SectorOffset + e->UserDataSpace.Size),
                  0u);
    });
}

// A RAID5 of four disks with a built-in spare loses its fourth disk: the rebuild lays it out over
// the three left (walking down from the end).  At 1000 MB: the task's flags and the new layout;
// then the data run: no built-in spare at the end, the data read back, every row whole.
TEST_F(XformMove, ARaid5LosingADiskIsRebuiltOntoItsBuiltInSpare) {
    // Pulls the fourth disk of the array in slot 1 and waits for the rebuild to start.
    auto loseTheFourthDisk = [](Machine& m, std::unique_ptr<sim::hw::Drive>& pulled) {
        pulled = m.controller.Unplug(3);
        ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
        for (int i = 0; i < 100 && !TaskRunning(); i++) Tick(m);
        ASSERT_TRUE(TaskRunning());
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->TransformFlags, 0x124142u);
    };
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 4, 1000, QM_CREATE_INSTANTLY | QM_CMD_FLAG_AUTO_PROTECT, Ids(m, {0, 1, 2, 3}),
                         0xE5),
                  1u);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        EXPECT_EQ(a->DistributedSpare, 1u);
        EXPECT_EQ(+a->Capacity, 2052096u);
        std::unique_ptr<sim::hw::Drive> pulled;
        ASSERT_NO_FATAL_FAILURE(loseTheFourthDisk(m, pulled));
        const QM_CoreLogicalDevice* t = QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->SecondCount, 3u);
        EXPECT_EQ(+t->Capacity, 2052096u);
        EXPECT_EQ(Elements(t), std::vector<Element>(3, Element{40960, 1046528, 61440, 1026048}));
    });

    hwio::ScratchDir dir;
    Boot(dir.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 4, DataMb(), QM_CREATE_INSTANTLY | QM_CMD_FLAG_AUTO_PROTECT,
                         Ids(m, {0, 1, 2, 3}), 0xE5),
                  1u);
        Host host(m, 4, 15);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        std::unique_ptr<sim::hw::Drive> pulled;
        ASSERT_NO_FATAL_FAILURE(loseTheFourthDisk(m, pulled));
        RunIntoTheTarget(m, host, shadow, 31, {0, 1, 2},
                         {"A Rebuild has Started on Array 1.", "A Rebuild has Completed on Array 1."}, {1017, 1018});
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->DistributedSpare, 0u);
    });
}

uint32_t Copy(Machine& m, uint32_t from, uint32_t to, uint64_t start, uint64_t size, uint32_t flags) {
    return m.client.Write(CommandBlock(m, QM_CMD_COPY, CopyPayload(ArrayId(from), ArrayId(to), start, size, flags)));
}

// A mirror copied onto another mirror of the same size, host writes to the source during the
// copy: the destination ends with the source's data; without the remove flag the two stay
// linked (a later write to the source reaches the destination), with it the link fields are
// cleared.  A copy from a start with no size, or of an array onto itself, is refused with 3.
class XformCopy : public XformMove, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(XformCopy, TheDestinationHoldsTheSourcesData) {
    const uint32_t flags = GetParam();
    const uint64_t mb = DataMb();
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, mb, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xC1), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, mb, QM_CREATE_INSTANTLY, Ids(m, {2, 3}), 0xC2), 1u);
        Host host(m, 4, 16);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(Copy(m, 1, 2, 1000, 0, flags), 3u) << "a start with no size";
        EXPECT_EQ(Copy(m, 1, 1, 0, 0, flags), 3u) << "the same array twice";
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        ASSERT_EQ(Copy(m, 1, 2, 0, 0, flags), 1u);
        ASSERT_TRUE(TaskRunning());
        Random random(32);
        uint32_t tag = 1u << 20;
        EXPECT_GT(WriteWhileRunning(m, host, 1, shadow, random, tag), 5u);
        EXPECT_EQ(Texts({1053, 1054}),
                  (std::vector<std::string>{"A Copy has Started for Array 1.", "A Copy has Completed for Array 1."}));
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        const QM_CoreLogicalDevice* b = QM_CoreLogicalDeviceArray[2];
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const uint64_t link = flags & QM_COPY_REMOVE_LINK_ON_COMPLETED ? 0 : 1;
        for (const QM_CoreLogicalDevice* x : {a, b}) {
            EXPECT_EQ(+x->CopyFromID, link * 0xC1);
            EXPECT_EQ(+x->CopyToID, link * 0xC2);
        }
        EXPECT_EQ(host.Differences(2, shadow, 0, b->Capacity, "destination"), 0u);
        // Both mirrors lie at the same place on their disks: all four images agree.
        for (const QM_CoreLogicalDevice* x : {a, b})
            for (uint32_t j = 0; j < 2; j++) ASSERT_EQ(+x->Element(0, j)->UserDataSpace.SectorOffset, 61440u);
        EXPECT_EQ(ImageXorErrors(m, {0, 2}, 61440, 61440 + mb * kMb), 0u);
        EXPECT_EQ(ImageXorErrors(m, {1, 3}, 61440, 61440 + mb * kMb), 0u);
        // A write after the copy reaches the destination only while the two are linked.
        Shadow after = shadow;
        ASSERT_EQ(host.Write(1, 5000, 64, tag + 1, after), 1u);
        EXPECT_EQ(host.Differences(2, link ? after : shadow, 4096, 6144, "destination after the copy"), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Links, XformCopy, ::testing::Values(0u, QM_COPY_REMOVE_LINK_ON_COMPLETED),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return i.param ? std::string("RemovedOnCompletion") : std::string("Kept");
                         });

std::vector<uint8_t> ImageSector(const std::string& dir, int port, uint64_t lba) {
    std::vector<uint8_t> out(512, 0);
    std::FILE* f = std::fopen((dir + "/1-" + std::to_string(port) + ".img").c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return out;
    std::fseek(f, static_cast<long>(lba * 512), SEEK_SET);
    EXPECT_EQ(std::fread(out.data(), 1, 512, f), 512u);
    std::fclose(f);
    return out;
}

// The port of the member that holds the task log of the target (its sector `Capacity`).
int TaskLogPort(Machine& m, QM_CoreLogicalDevice* target) {
    QM_CoreIoc* b = LowNew<QM_CoreIoc>();
    b->SectorStart = target->Capacity;
    b->SectorCount = 1;
    b->CoreFlags = QM_COREFLAG_TRANSFORM_LOG_AREA;
    EXPECT_EQ(QM_MapWithDevice(target, QM_Raid50LogicalToPhysical, b), 0u);
    EXPECT_EQ(b->SectorStart, 40960u);
    for (int p : kPorts)
        if (m.Handle(p) == b->DevHandle.Internal) return p;
    ADD_FAILURE() << "the task log maps to no member";
    return 0;
}

bool IsWrite(uint8_t command) { return command == 0x30 || command == 0x34 || command == 0x35 || command == 0x61 || command == 0xCA; }

// Power lost while a RAID5 grows from three disks to four, past 30 % of the way, with the
// drives' write caches on: right after a task-log write, or inside the next region with part of
// its writes done.  The task-log sector on the disk names the task and a whole region; the next
// boot's start-up restarts the task from it (1020 again), which ends (1021) with everything
// flushed before the loss read back, every row whole and a check that repairs nothing.
class XformPowerLoss : public XformMove, public ::testing::WithParamInterface<bool> {};

TEST_P(XformPowerLoss, TheGrowthResumesFromItsLoggedRegion) {
    const bool insideRegion = GetParam();
    const std::string shadowPath = dir_.path() + "/shadow.bin";
    BootToPowerLoss(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 3, DataMb(), QM_CREATE_INSTANTLY, Ids(m, {0, 1, 2}), 0xE6), 1u);
        Host host(m, 4, 17);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        ASSERT_EQ(Transform(m, QM_RAID50, 1, 4, DataMb(), 1, {0, 1, 2, 3}), 1u);
        QM_CoreLogicalDevice* t = QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        const int logPort = TaskLogPort(m, t);
        const uint64_t capacity = t->Capacity;
        Random random(insideRegion ? 34 : 33);
        uint32_t tag = 1u << 20;
        // Host writes, every one flushed, until the task is past 30 %.
        WriteWhileRunning(m, host, 1, shadow, random, tag, [&] { return Progress(1) * 10 > capacity * 3; });
        ASSERT_TRUE(TaskRunning());
        ASSERT_TRUE(shadow.Save(shadowPath));
        // The machine in small steps until the next task-log write has ended (and, inside a
        // region, one of the region's data writes has gone out).
        auto newest = [&](int port) {
            const auto& log = m.controller.command_log(port).entries();
            return log.empty() ? 0 : log.back().seq;
        };
        const uint64_t logFrom = newest(logPort);
        uint64_t logged = 0;
        std::vector<uint64_t> dataFrom;
        for (int i = 0; i < 200000; i++) {
            m.bench.RunFor(20 * kBenchMicro);
            if (logged == 0) {
                for (const sim::hw::CommandRecord& r : m.controller.command_log(logPort).entries())
                    if (r.seq > logFrom && IsWrite(r.command) && r.lba == 40960 &&
                        r.outcome == sim::hw::CommandRecord::Outcome::kOk)
                        logged = r.seq;
                if (logged == 0) continue;
                if (!insideRegion) break;
                for (int p : kPorts) dataFrom.push_back(newest(p));
                continue;
            }
            bool dataWrite = false;
            for (int p : kPorts)
                for (const sim::hw::CommandRecord& r : m.controller.command_log(p).entries())
                    dataWrite |= r.seq > dataFrom[p] && IsWrite(r.command) && r.lba >= 43008;
            if (dataWrite) break;
        }
        ASSERT_NE(logged, 0u) << "a task-log write ended";
        ASSERT_TRUE(TaskRunning());
        if (!::testing::Test::HasFailure()) CrashBoot();
    });
    if (HasFailure()) return;

    // The task-log sector as the power loss left it, on every disk.
    std::vector<std::vector<uint8_t>> logSectors;
    for (int p : kPorts) logSectors.push_back(ImageSector(dir_.path(), p, 40960));
    Boot(dir_.path(), [&](Machine& m) {
        Shadow shadow;
        ASSERT_TRUE(shadow.Load(shadowPath));
        QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(s, nullptr);
        QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr) << "the growth is in the configuration";
        const std::vector<uint8_t>& record = logSectors[TaskLogPort(m, t)];
        EXPECT_EQ(Word(record, 24), +QM_TRANSFORM_NORMAL);
        EXPECT_EQ(Word(record, 48), 0x22211u);
        EXPECT_EQ(Word(record, 52), 6144u);
        EXPECT_EQ(Word(record, 68), +QM_TASK_STATUS_IN_PROGRESS);
        const uint64_t region = Word64(record, 28);
        EXPECT_EQ(region % 6144, 0u);
        EXPECT_GT(region * 10, uint64_t{t->Capacity} * 2) << "about where the loss came";
        EXPECT_EQ(Word64(record, 0), RefChecksum(record.data() + 8, 96));
        EXPECT_GE(Progress(1), region) << "resumed at or beyond the logged region";
        Host host(m, 4, 18);
        Random random(35);
        uint32_t tag = 1u << 24;
        WriteWhileRunning(m, host, 1, shadow, random, tag);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->SecondCount, 4u);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(Texts({1020, 1021}), (std::vector<std::string>{"A Transform has Started on Array 1.",
                                                                 "A Transform has Completed on Array 1."}));
        Grow(shadow, a->Capacity);
        EXPECT_EQ(host.Differences(1, shadow, 0, a->Capacity, "after the power loss"), 0u);
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        EXPECT_EQ(ImageXorErrors(m, {0, 1, 2, 3}, e->UserDataSpace.SectorOffset,
                                 e->UserDataSpace.SectorOffset + e->UserDataSpace.Size),
                  0u);
        ASSERT_EQ(Manage(m, QM_CHECK_REDUNDANCY, 1), 1u);
        SettleTasks(m);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->LastRepairCount, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Cut, XformPowerLoss, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return i.param ? std::string("InsideARegion") : std::string("RightAfterATaskLogWrite");
});

// ---- host writes through the write-back cache while a task changes the layout ----------------

int PortOf(Machine& m, uint16_t handle) {
    for (int p : m.Ports())
        if (m.controller.drive(p) != nullptr && m.Handle(p) == handle) return p;
    return -1;
}

// Whether the disks of the layout `a` (one set, mirror or parity, or a stripe) hold sector `lba`
// as the write with `tag` left it, read straight from their images: any copy of a mirror, the
// member that holds a parity set's or a stripe's chunk.
bool DurablyHolds(Machine& m, const QM_CoreLogicalDevice* a, uint64_t lba, uint32_t tag) {
    constexpr uint32_t kChunk = QM_CHUNK_SECTORS;
    const uint32_t n = a->SecondCount;
    const bool parity = a->DeviceType == QM_RAID50 && n >= 3;
    std::vector<uint32_t> members;
    uint64_t at = a->Element(0, 0)->UserDataSpace.SectorOffset + lba;
    uint32_t set = 0;
    if (a->DeviceType == QM_RAID10N && a->FirstCount > 1) {
        // Chunks go round the sets.
        const uint64_t row = uint64_t{a->FirstCount} * kChunk;
        set = static_cast<uint32_t>(lba % row / kChunk);
        at = a->Element(set, 0)->UserDataSpace.SectorOffset + lba / row * kChunk + lba % kChunk;
    }
    if (parity) {
        const uint64_t d = uint64_t{n - 1} * kChunk, row = lba / d;
        const uint32_t chunk = static_cast<uint32_t>(lba % d / kChunk), p = static_cast<uint32_t>(row % n);
        members.push_back(chunk >= p ? chunk + 1 : chunk);
        at = a->Element(0, 0)->UserDataSpace.SectorOffset + row * kChunk + lba % kChunk;
    } else {
        for (uint32_t j = 0; j < n; j++) members.push_back(j);
    }
    std::vector<uint8_t> want(512), got(512);
    SectorPattern(tag, lba, want.data());
    for (uint32_t j : members) {
        const int port = PortOf(m, a->Element(set, j)->ID.DeviceHandle.Internal);
        if (port < 0) continue;
        m.controller.drive(port)->ReadDurable(at, 1, got.data());
        if (got == want) return true;
    }
    return false;
}

// The array in `slot` read straight from its members' images, not through the core, against the
// shadow: every chunk as its member holds it, and (each member in turn taken as lost) as the
// other members of its set give it back: the other copies of a mirror, the exclusive-or of the
// others for a parity set.  Also every row of the images: a parity set's members exclusive-or
// to zero, a mirror's copies are equal.  Returns the sectors and rows found wrong.
uint64_t ImageReadDifferences(Machine& m, uint16_t slot, const Shadow& shadow, const std::string& where) {
    constexpr uint32_t kChunk = QM_CHUNK_SECTORS, kBytes = kChunk * 512;
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    if (a == nullptr) {
        ADD_FAILURE() << where << ": no array";
        return 1;
    }
    const uint32_t sets = a->FirstCount, n = a->SecondCount;
    const bool parity = a->DeviceType == QM_RAID50 && n >= 3;
    if (!parity && !(a->DeviceType == QM_RAID10N && n >= 2)) {
        ADD_FAILURE() << where << ": not a redundant layout";
        return 1;
    }
    const uint64_t offset = a->Element(0, 0)->UserDataSpace.SectorOffset;
    std::vector<int> port;
    for (uint32_t i = 0; i < sets; i++)
        for (uint32_t j = 0; j < n; j++) {
            const QM_CoreLogicalElement* e = a->Element(i, j);
            EXPECT_EQ(+e->UserDataSpace.SectorOffset, offset) << where << ": the members' data lie alike";
            port.push_back(PortOf(m, e->ID.DeviceHandle.Internal));
            if (port.back() < 0) {
                ADD_FAILURE() << where << ": element " << i << "," << j << " has no drive";
                return 1;
            }
        }
    const uint64_t d = parity ? uint64_t{n - 1} * kChunk : kChunk;  // data of one set's row
    const uint64_t capacity = std::min<uint64_t>(a->Capacity, shadow.size());
    std::vector<uint8_t> members(n * kBytes), rebuilt(kBytes);
    uint64_t bad = 0, badRows = 0;
    auto check = [&](const uint8_t* data, uint64_t ls, uint32_t count, const std::string& how) {
        for (uint32_t s = 0; s < count; s++) {
            if (HoldsShadow(shadow[ls + s], ls + s, data + s * 512)) continue;
            if (bad++ < 4) MatchesShadow(shadow[ls + s], ls + s, data + s * 512, where + ", " + how);
        }
    };
    for (uint64_t ls = 0; ls < capacity; ls += kChunk) {
        const uint64_t row = ls / (sets * d), inRow = ls % (sets * d);
        const uint32_t set = static_cast<uint32_t>(inRow / d), chunk = static_cast<uint32_t>(inRow % d / kChunk);
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunk, capacity - ls));
        for (uint32_t j = 0; j < n; j++)
            m.controller.drive(port[set * n + j])->ReadDurable(offset + row * kChunk, kChunk, members.data() + j * kBytes);
        if (parity) {
            const uint32_t p = static_cast<uint32_t>(row % n);
            const uint32_t holder = chunk >= p ? chunk + 1 : chunk;
            std::fill(rebuilt.begin(), rebuilt.end(), 0);
            for (uint32_t j = 0; j < n; j++)
                if (j != holder)
                    for (uint32_t b = 0; b < kBytes; b++) rebuilt[b] ^= members[j * kBytes + b];
            check(members.data() + holder * kBytes, ls, count, "as member " + std::to_string(holder) + " holds it");
            check(rebuilt.data(), ls, count, "member " + std::to_string(holder) + " lost");
            if (std::memcmp(rebuilt.data(), members.data() + holder * kBytes, kBytes) != 0 && badRows++ == 0)
                ADD_FAILURE() << where << ": the row of sector " << ls << " does not exclusive-or to zero";
        } else {
            for (uint32_t j = 0; j < n; j++)
                check(members.data() + j * kBytes, ls, count, "copy " + std::to_string(j) + " (the others lost)");
            for (uint32_t j = 1; j < n; j++)
                if (std::memcmp(members.data(), members.data() + j * kBytes, kBytes) != 0 && badRows++ == 0)
                    ADD_FAILURE() << where << ": the copies of sector " << ls << " differ";
        }
    }
    if (bad + badRows != 0) ADD_FAILURE() << where << ": " << bad << " sectors wrong, " << badRows << " rows not whole";
    return bad + badRows;
}

// The layout-changing tasks of the soak, each started on an array filled through its entry.
enum class TaskKind { kMirrorToRaid5, kRaid5ThreeToFour, kRaid5ToRaid50, kBuiltInSpare, kDedicatedSpare, kCopy, kCheck, kCreate };

struct WriteBackCase {
    const char* name;
    TaskKind kind;
    bool writeBack;  // the arrays' cache: read and write-back, or none
    int drives = 4;  // the machine's
    std::vector<int> target = {};  // a transformation's target ports, when not the case's own
};
std::ostream& operator<<(std::ostream& os, const WriteBackCase& c) { return os << c.name; }

constexpr uint64_t kSoakMb = 48;

// What one boot of a soak works with.
struct SoakRun {
    SoakRun(Machine& m, uint64_t seed) : host(m, 4, seed), random(seed) {}
    Host host;
    Shadow shadow;
    std::unique_ptr<sim::hw::Drive> pulled;  // the disk a rebuild lost
    Random random;
    uint32_t tag = 1u << 20;
};

// The boot after a cut: the shadow the boot before saved is loaded into it; host and random
// take the next seed, tags a range of their own.
struct ResumeRun {
    ResumeRun(Machine& m, uint64_t seed) : host(m, 4, seed + 1), random(seed + 1) {}
    Host host;
    Shadow shadow;
    Random random;
    uint32_t tag = 1u << 24;
};

// Creates the case's array(s), fills slot 1 through its entry and starts the task; the drive a
// rebuild loses is kept in `pulled`.
// The drive a rebuild case loses (it stays lost across a power loss); -1 for the other tasks.
int LostPort(TaskKind kind) {
    switch (kind) {
        case TaskKind::kBuiltInSpare: return 3;
        case TaskKind::kDedicatedSpare: return 2;
        default: return -1;
    }
}

// `beforeTask` runs once the array is filled, before the task starts.
void StartSoakTask(Machine& m, Host& host, Shadow& shadow, const WriteBackCase& c,
                   std::unique_ptr<sim::hw::Drive>& pulled, uint64_t mb = kSoakMb,
                   const std::function<void()>& beforeTask = {}) {
    const uint32_t cache = c.writeBack ? QM_LD_CACHE_READ | QM_LD_CACHE_WRITE : 0;
    const uint32_t instantly = QM_CREATE_INSTANTLY;
    auto create = [&](uint32_t type, uint32_t second, uint32_t flags, const std::vector<int>& ports, uint64_t id) {
        ASSERT_EQ(Create(m, type, 1, second, mb, flags, Ids(m, ports), id, cache), 1u);
    };
    auto loseDisk = [&](int port) {
        pulled = m.controller.Unplug(port);
        ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
        for (int i = 0; i < 100 && !TaskRunning(); i++) Tick(m);
    };
    ASSERT_EQ(m.client.Write(InitializeBlock(m, m.Ports())), 1u);
    switch (c.kind) {
        case TaskKind::kMirrorToRaid5:
        case TaskKind::kCopy: create(QM_RAID10N, 2, instantly, {0, 1}, 0xC1); break;
        case TaskKind::kBuiltInSpare: create(QM_RAID50, 4, instantly | QM_CMD_FLAG_AUTO_PROTECT, {0, 1, 2, 3}, 0xC1); break;
        // A new array's parity is made by its create task while the host already writes: the
        // drives start zeroed, as the shadow does.
        case TaskKind::kCreate: create(QM_RAID50, 3, 0, {0, 1, 2}, 0xC1); break;
        default: create(QM_RAID50, 3, instantly, {0, 1, 2}, 0xC1); break;
    }
    if (c.kind == TaskKind::kCreate)
        shadow.assign(QM_CoreLogicalDeviceArray[1]->Capacity, kNeverWritten);
    else
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
    if (beforeTask) {
        ASSERT_NO_FATAL_FAILURE(beforeTask());
    }
    auto target = [&](const std::vector<int>& ports) { return c.target.empty() ? ports : c.target; };
    switch (c.kind) {
        case TaskKind::kMirrorToRaid5: ASSERT_EQ(Transform(m, QM_RAID50, 1, 3, mb, 1, target({0, 1, 2})), 1u); break;
        case TaskKind::kRaid5ThreeToFour:
            ASSERT_EQ(Transform(m, QM_RAID50, 1, 4, mb, 1, target({0, 1, 2, 3})), 1u);
            break;
        case TaskKind::kRaid5ToRaid50:
            ASSERT_EQ(Transform(m, QM_RAID50, 2, 3, mb, 1, {0, 1, 2, 3, 4, 5}), 1u);
            break;
        case TaskKind::kBuiltInSpare: loseDisk(LostPort(c.kind)); break;
        case TaskKind::kDedicatedSpare:
            ASSERT_EQ(Manage(m, QM_ASSIGN_SPARE, 1, {3}), 1u);
            loseDisk(LostPort(c.kind));
            break;
        case TaskKind::kCopy:
            create(QM_RAID10N, 2, instantly, {2, 3}, 0xC2);
            ASSERT_EQ(Copy(m, 1, 2, 0, 0, 0), 1u);
            break;
        case TaskKind::kCheck: ASSERT_EQ(Manage(m, QM_CHECK_REDUNDANCY, 1), 1u); break;
        case TaskKind::kCreate: break;
    }
    ASSERT_TRUE(TaskRunning()) << "the task started";
}

// Whether a task starts within two seconds: a task that ends may be followed by another on the
// same array (the bitmap check a power loss left pending, a rebuild), whose start first writes
// its logs and commits, so for a while no task runs at all.
bool FollowUpStarts(Machine& m) {
    for (int i = 0; i < 200 && !TaskRunning(); i++) Tick(m);
    return TaskRunning();
}

// Host writes of 1 to 1024 sectors through slot 1 until the task and any task that follows it
// have ended.
void WriteUntilTheTasksEnd(Machine& m, Host& host, Shadow& shadow, Random& random, uint32_t& tag) {
    for (int task = 0; task < 4; task++) {
        WriteWhileRunning(m, host, 1, shadow, random, tag, {}, HostIo::kMaxSectors);
        if (!FollowUpStarts(m)) break;
    }
    EXPECT_FALSE(TaskRunning());
}

// The writes above, then a flush of slot 1 and the checks: through the array, and the images
// whole and with each member lost (slot `also` too: a copy's destination, whose lines the
// source's flush writes back).
void WriteToTheEndAndCheck(Machine& m, Host& host, Shadow& shadow, Random& random, uint32_t& tag,
                           const std::string& where, uint16_t also = 0) {
    WriteUntilTheTasksEnd(m, host, shadow, random, tag);
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
    Grow(shadow, a->Capacity);
    EXPECT_EQ(host.Flush(1), 1u);
    for (uint16_t slot : {uint16_t{1}, also}) {
        if (slot == 0) continue;
        EXPECT_EQ(host.Differences(slot, shadow, 0, a->Capacity, where + ", slot " + std::to_string(slot)), 0u);
        EXPECT_EQ(ImageReadDifferences(m, slot, shadow, where + ", the images of slot " + std::to_string(slot)), 0u);
    }
    if (also != 0) {
        EXPECT_EQ(host.PairDifferences(1, also, 0, a->Capacity, where + ", source and copy"), 0u);
    }
}

// Host writes of 1 to 1024 sectors (every tenth followed by a flush, the rest left to the
// cache) through slot 1 while the task runs, with the arrays' write-back cache on or off.
// After the task and a last flush every write reads back through the array, and the array
// (and a copy's destination) read from the images holds it, whichever member is lost.
class XformWriteBackSoak : public XformMove, public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(XformWriteBackSoak, WritesDuringTheTaskKeepTheirRedundancy) {
    const WriteBackCase& c = GetParam();
    for (uint64_t seed : SoakSeeds({61, 62})) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        hwio::ScratchDir dir;
        Boot(
            dir.path(),
            [&](Machine& m) {
                SoakRun run(m, seed);
                ASSERT_NO_FATAL_FAILURE(StartSoakTask(m, run.host, run.shadow, c, run.pulled));
                WriteToTheEndAndCheck(m, run.host, run.shadow, run.random, run.tag, "after the task",
                                      c.kind == TaskKind::kCopy ? 2 : 0);
                if (c.kind == TaskKind::kRaid5ToRaid50) {
                    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                    EXPECT_TRUE(a != nullptr && a->FirstCount == 2 && a->SecondCount == 3) << "two sets of three";
                }
            },
            true, kSectors, c.drives);
        if (HasFailure()) return;
    }
}

const WriteBackCase kWriteBackCases[] = {
    {"MirrorToRaid5", TaskKind::kMirrorToRaid5, true},
    {"MirrorToRaid5Uncached", TaskKind::kMirrorToRaid5, false},
    {"Raid5ThreeToFour", TaskKind::kRaid5ThreeToFour, true},
    {"Raid5ThreeToFourUncached", TaskKind::kRaid5ThreeToFour, false},
    {"BuiltInSpareRebuild", TaskKind::kBuiltInSpare, true},
    {"BuiltInSpareRebuildUncached", TaskKind::kBuiltInSpare, false},
    {"DedicatedSpareRebuild", TaskKind::kDedicatedSpare, true},
    {"DedicatedSpareRebuildUncached", TaskKind::kDedicatedSpare, false},
    {"Copy", TaskKind::kCopy, true},
    {"CopyUncached", TaskKind::kCopy, false},
    {"Check", TaskKind::kCheck, true},
    {"CheckUncached", TaskKind::kCheck, false},
    {"Create", TaskKind::kCreate, true},
    {"CreateUncached", TaskKind::kCreate, false},
    // Two sets of three: the machine carries six disks.
    {"Raid5ToRaid50", TaskKind::kRaid5ToRaid50, true, 6},
    {"Raid5ToRaid50Uncached", TaskKind::kRaid5ToRaid50, false, 6},
};

INSTANTIATE_TEST_SUITE_P(Tasks, XformWriteBackSoak, ::testing::ValuesIn(kWriteBackCases),
                         [](const ::testing::TestParamInfo<WriteBackCase>& i) { return std::string(i.param.name); });

// How the machine goes down in the middle of a task.
enum class Cut { kPowerLoss, kCleanStop };

// The first boot of a restart: the case's task started, seeded host writes (every tenth
// flushed) until a seeded count of them or a seeded share of the task's way, then the cut: the
// power goes (the writes not flushed since are unknown) or the machine stops as the host driver
// stops it (a last flush, then the core's shut-down).  The shadow is saved to `shadowPath`.
// `pull` (when given) unplugs a member of the filled array before the task starts or while it
// runs, as the case asks.
void RunToTheCut(const WriteBackCase& c, uint64_t seed, const std::string& dir, const std::string& shadowPath, Cut cut,
                 bool driveCache, const std::function<void(Machine&, SoakRun&, bool running)>& pull = {}) {
    auto body = [&](Machine& m) {
        SoakRun run(m, seed);
        std::function<void()> beforeTask;
        if (pull) beforeTask = [&] { pull(m, run, false); };
        ASSERT_NO_FATAL_FAILURE(StartSoakTask(m, run.host, run.shadow, c, run.pulled, kSoakMb, beforeTask));
        if (pull) {
            ASSERT_NO_FATAL_FAILURE(pull(m, run, true));
        }
        Host& host = run.host;
        Shadow& shadow = run.shadow;
        Random& random = run.random;
        // Writes started since the last flush: unknown once the power goes.
        std::vector<std::pair<uint64_t, uint32_t>> unflushed;
        const uint32_t writesBeforeCut = 20 + random.Below(60);
        const uint64_t share = 10 + random.Below(60), capacity = shadow.size();
        uint32_t writes = 0;
        while (TaskRunning() && writes < writesBeforeCut && Progress(1) * 100 < capacity * share) {
            if (host.Outstanding() < 4 && random.Chance(30)) {
                const uint32_t n = 1 + random.Below(HostIo::kMaxSectors);
                const uint64_t at = random.Next() % (shadow.size() - n);
                if (host.StartWrite(1, at, n, run.tag++, shadow)) {
                    unflushed.emplace_back(at, n);
                    if (++writes % 10 == 0 && writes < writesBeforeCut) {
                        ASSERT_EQ(host.Flush(1), 1u);
                        unflushed.clear();
                    }
                }
            }
            Tick(m);
        }
        ASSERT_TRUE(TaskRunning()) << "the cut comes while the task runs";
        if (cut == Cut::kCleanStop) {
            ASSERT_EQ(host.Flush(1), 1u);
            ASSERT_TRUE(shadow.Save(shadowPath));
            ASSERT_EQ(host.Stop(), 1u);
            return;
        }
        for (const auto& [at, n] : unflushed) shadow.Set(at, n, kUnknown);
        ASSERT_TRUE(shadow.Save(shadowPath));
        if (!::testing::Test::HasFailure()) CrashBoot();
    };
    // (No trace around a boot cut by the power: its loss must be the last word of its report.)
    if (cut == Cut::kPowerLoss)
        BootToPowerLoss(dir, body, driveCache);
    else
        Boot(dir, body, driveCache, kSectors, c.drives);
}

// One seed of the power-loss soak below: the boot cut by the power loss, then the boot that
// resumes the task (and, when `bitmapCheckFollows`, must run a bitmap check after it).
void PowerLossAndResume(const WriteBackCase& c, uint64_t seed, bool bitmapCheckFollows = false) {
    const bool driveCache = seed % 2 == 1;
    hwio::ScratchDir dir;
    const std::string shadowPath = dir.path() + "/shadow.bin";
    RunToTheCut(c, seed, dir.path(), shadowPath, Cut::kPowerLoss, driveCache);
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (::testing::Test::HasFailure()) return;
    Boot(
        dir.path(),
        [&](Machine& m) {
            ResumeRun run(m, seed);
            auto& [host, shadow, random, tag] = run;
            ASSERT_TRUE(shadow.Load(shadowPath));
            ASSERT_TRUE(TaskRunning()) << "the start-up resumed the task";
            WriteToTheEndAndCheck(m, host, shadow, random, tag, "after the power loss",
                                  c.kind == TaskKind::kCopy ? 2 : 0);
            if (bitmapCheckFollows) {
                EXPECT_TRUE(m.bench.Printed("type = Check Bitmap"));
            }
        },
        driveCache, kSectors, c.drives, {LostPort(c.kind)});
}

// The same with the write-back cache on, cut by a power loss at a seeded point of the task
// (the drives' write caches on for odd seeds, off for even ones): writes not yet flushed then
// are unknown.  The next boot's start-up resumes the task, which ends with host writes again;
// every flushed write reads back, through the array and from the images whichever member is
// lost, and every row is whole.  A rebuild's lost drive stays out of the machine after the
// power loss.
class XformWriteBackPowerLoss : public XformMove, public ::testing::WithParamInterface<WriteBackCase> {};

TEST_P(XformWriteBackPowerLoss, FlushedWritesSurviveAndTheTaskResumes) {
    for (uint64_t seed : SoakSeeds({71, 72})) {
        PowerLossAndResume(GetParam(), seed);
        if (HasFailure()) return;
    }
}

// The power loss leaves the mirror's bitmap check pending; it starts only after the resumed
// transformation, and the writes and checks wait for it too (this seed's writes once ended in the
// short spell between the two tasks).
TEST_F(XformMove, APendingBitmapCheckAfterTheResumedTaskIsWaitedFor) {
    PowerLossAndResume(kWriteBackCases[0], 5006, true);
}

INSTANTIATE_TEST_SUITE_P(Tasks, XformWriteBackPowerLoss,
                         ::testing::Values(kWriteBackCases[0], kWriteBackCases[2], kWriteBackCases[4], kWriteBackCases[6],
                                           kWriteBackCases[8], kWriteBackCases[10], kWriteBackCases[12]),
                         [](const ::testing::TestParamInfo<WriteBackCase>& i) { return std::string(i.param.name); });

// ---- a restart with a member lost -------------------------------------------------------------

// The second boot of a restart with the member on port `lost` missing at power-on: the task
// resumes or ends; host writes go on while it (and any task after it) runs; everything flushed
// reads back through the arrays.  Then the member comes back as a blank drive, is made a spare
// of its array and rebuilt: the arrays are whole again, read back right through the core and
// from the images whichever member is lost, every row whole.  A rebuild's array has lost a
// member already: the second one takes the data the task had not yet moved, which must then
// fail to read, never read wrong.
void ResumeWithAMemberLost(Machine& m, const WriteBackCase& c, uint64_t seed, const std::string& dir,
                           const std::string& shadowPath, int lost) {
    ResumeRun run(m, seed);
    auto& [host, shadow, random, tag] = run;
    ASSERT_TRUE(shadow.Load(shadowPath));
    const uint16_t also = c.kind == TaskKind::kCopy ? 2 : 0;
    const bool secondLoss = LostPort(c.kind) >= 0;
    if (secondLoss) {
        for (int i = 0; i < 3000 && TaskRunning(); i++) Tick(m);
        EXPECT_FALSE(TaskRunning()) << "the task ends";
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        uint64_t unreadable = 0;
        EXPECT_EQ(host.Differences(1, shadow, 0, std::min<uint64_t>(a->Capacity, shadow.size()), "second member lost",
                                   &unreadable),
                  0u);
        EXPECT_GT(unreadable, 0u) << "what was not yet moved is lost";
        return;
    }
    WriteUntilTheTasksEnd(m, host, shadow, random, tag);
    ASSERT_FALSE(TaskRunning());
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    ASSERT_NE(a, nullptr);
    Grow(shadow, a->Capacity);
    for (uint16_t slot : {uint16_t{1}, also}) {
        if (slot == 0) continue;
        EXPECT_EQ(host.Differences(slot, shadow, 0, a->Capacity, "member lost, slot " + std::to_string(slot)), 0u);
    }
    // Without the link the copy's destination keeps what it held when the link went.
    const Shadow copied = shadow;
    if (c.kind == TaskKind::kCopy) {
        // The pair's link goes, so that each array takes its own rebuild.
        EXPECT_EQ(Control(m, QM_TASK_CMD_DELETE, {ArrayId(1)}), 1u);
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[1]->CopyToID, 0u);
    } else {
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr) << "the task ended";
    }

    // A blank drive where the lost one was (a drive still there, back with its old contents, is
    // used as it is), rebuilt as a spare of the array that misses it.
    if (m.controller.drive(lost) == nullptr) {
        sim::hw::DriveConfig blank;
        blank.image = dir + "/blank-" + std::to_string(lost) + ".img";
        blank.sectors = kSectors;
        m.controller.Plug(lost, std::make_unique<sim::hw::Drive>(blank));
        for (int i = 0; i < 500; i++) Tick(m);
        ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
        ASSERT_GE(QM_HW_CMN_FindDriveIndex(0, static_cast<uint32_t>(lost)), 0) << "the blank drive came up";
    }
    ASSERT_EQ(m.client.Write(InitializeBlock(m, {lost})), 1u);
    const uint16_t owner = also != 0 && QM_CoreLogicalDeviceArray[2]->State != QM_LOGICAL_STATE_NORMAL ? 2 : 1;
    ASSERT_EQ(Manage(m, QM_ASSIGN_SPARE, owner, {lost}), 1u);
    WriteUntilTheTasksEnd(m, host, shadow, random, tag);
    EXPECT_EQ(host.Flush(1), 1u);
    for (uint16_t slot : {uint16_t{1}, also}) {
        if (slot == 0) continue;
        const std::string where = "rebuilt, slot " + std::to_string(slot);
        ASSERT_NE(QM_CoreLogicalDeviceArray[slot], nullptr);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[slot]->State, +QM_LOGICAL_STATE_NORMAL) << where;
        EXPECT_EQ(host.Differences(slot, slot == 1 ? shadow : copied, 0, a->Capacity, where), 0u);
        EXPECT_EQ(ImageReadDifferences(m, slot, slot == 1 ? shadow : copied, where + ", the images"), 0u);
    }
}

struct MemberLostCase {
    WriteBackCase task;
    std::vector<int> members;  // each missing in turn at the restart
};
std::ostream& operator<<(std::ostream& os, const MemberLostCase& c) { return os << c.task.name; }

// A task cut by a power loss or a clean stop at a seeded point (the two alternate over the
// members), each member of its arrays in turn missing when the machine starts again: the task
// resumes from its record or ends, nothing flushed is lost or served wrong, and the member is
// rebuilt onto a blank drive.
class XformMemberLostAtRestart : public XformMove, public ::testing::WithParamInterface<MemberLostCase> {};

TEST_P(XformMemberLostAtRestart, TheTaskResumesAndTheDataReadsBack) {
    const MemberLostCase& c = GetParam();
    for (uint64_t seed : SoakSeeds({81})) {
        for (size_t k = 0; k < c.members.size(); k++) {
            const int lost = c.members[k];
            const Cut cut = (seed + k) % 2 == 0 ? Cut::kPowerLoss : Cut::kCleanStop;
            const bool driveCache = seed % 2 == 1;
            hwio::ScratchDir dir;
            const std::string shadowPath = dir.path() + "/shadow.bin";
            RunToTheCut(c.task, seed, dir.path(), shadowPath, cut, driveCache);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", port " + std::to_string(lost) + " lost after " +
                         (cut == Cut::kPowerLoss ? "a power loss" : "a clean stop"));
            if (HasFailure()) return;
            std::vector<int> absent{lost};
            if (LostPort(c.task.kind) >= 0) absent.push_back(LostPort(c.task.kind));
            Boot(
                dir.path(), [&](Machine& m) { ResumeWithAMemberLost(m, c.task, seed, dir.path(), shadowPath, lost); },
                driveCache, kSectors, c.task.drives, absent);
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tasks, XformMemberLostAtRestart,
                         ::testing::Values(MemberLostCase{kWriteBackCases[0], {0, 1, 2}},
                                           MemberLostCase{kWriteBackCases[2], {0, 1, 2, 3}},
                                           MemberLostCase{kWriteBackCases[4], {0, 1, 2}},
                                           MemberLostCase{kWriteBackCases[8], {0, 1, 2, 3}}),
                         [](const ::testing::TestParamInfo<MemberLostCase>& i) { return std::string(i.param.task.name); });

// ---- a task paused, then host writes ---------------------------------------------------------------

struct PauseCase {
    WriteBackCase task;
    uint64_t seed;  // the first of the seeds (ZD_SOAK_SEEDS asks for more)
};
std::ostream& operator<<(std::ostream& os, const PauseCase& c) { return os << c.task.name; }

constexpr uint64_t kPauseMb = 8;

// The task paused twice from the task-control command: early, where every task still has regions
// ahead, then at a seeded share of its way (in its last region the pause lets the task end).  The
// seed also gives the arrays' write-back cache (on or off), the drives' write caches and the cut.
// After each pause the host writes, and flushes, the region the task's record names and the
// regions on either side, in whichever layout holds them, and reads the array back.  The first
// pause is resumed; after the second the machine stops cleanly or loses its power, and starts
// again (a rebuild's lost drive still out), the task resumed there or by the command.  Every
// flushed write reads back, after the restart too, and once the task has ended, through the array
// and from the images whichever member is lost: nothing was moved again over a write.
class XformPausedTask : public XformMove, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(XformPausedTask, WritesAfterAPauseAreNotMovedOver) {
    const PauseCase& param = GetParam();
    const uint16_t also = param.task.kind == TaskKind::kCopy ? 2 : 0;
    for (uint64_t seed : SoakSeeds({param.seed})) {
        const bool driveCache = seed % 2 == 1;
        WriteBackCase task = param.task;
        task.writeBack = seed % 4 < 2;
        const Cut cut = seed % 8 < 4 ? Cut::kPowerLoss : Cut::kCleanStop;
        hwio::ScratchDir dir;
        const std::string shadowPath = dir.path() + "/shadow.bin";
        auto body = [&](Machine& m) {
            SoakRun run(m, seed);
            ASSERT_NO_FATAL_FAILURE(StartSoakTask(m, run.host, run.shadow, task, run.pulled, kPauseMb));
            const uint64_t capacity = run.shadow.size();
            const uint32_t first = 5 + run.random.Below(25);
            const uint32_t shares[] = {first, first + 5 + run.random.Below(95 - first)};
            for (uint32_t share : shares) {
                while (TaskRunning() && QM_CoreLogicalDeviceArray[1]->TransformPercentDone < share * (QM_MILLI_PERCENT / 100))
                    Tick(m);
                if (!TaskRunning()) break;
                ASSERT_EQ(Control(m, QM_TASK_CMD_PAUSE, {ArrayId(1)}), 1u);
                for (int i = 0; i < 1000 && TaskRunning(); i++) Tick(m);
                ASSERT_FALSE(TaskRunning());
                const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                if (a->TransformState != QM_TRANSFORM_PAUSED) {
                    EXPECT_NE(share, first) << "the first pause comes with regions ahead";
                    break;
                }
                StandStretch w;
                ASSERT_TRUE(AroundTheRecordedRegion(a, capacity, &w));
                for (uint64_t at = w.from; at < w.to; at += HostIo::kMaxSectors) {
                    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(HostIo::kMaxSectors, w.to - at));
                    while (!run.host.StartWrite(1, at, count, run.tag++, run.shadow)) Tick(m);
                }
                ASSERT_EQ(run.host.Flush(1), 1u);
                ASSERT_EQ(run.host.Failed(), 0u);
                EXPECT_EQ(run.host.Differences(1, run.shadow, 0, capacity, "paused"), 0u);
                if (share == first) {
                    ASSERT_EQ(Control(m, QM_TASK_CMD_RESUME, {ArrayId(1)}), 1u);
                }
            }
            ASSERT_TRUE(run.shadow.Save(shadowPath));
            if (cut == Cut::kCleanStop) {
                ASSERT_EQ(run.host.Stop(), 1u);
                return;
            }
            if (!::testing::Test::HasFailure()) CrashBoot();
        };
        // (No trace around a boot cut by the power: its loss must be the last word of its report.)
        if (cut == Cut::kPowerLoss)
            BootToPowerLoss(dir.path(), body, driveCache);
        else
            Boot(dir.path(), body, driveCache, kSectors, task.drives);
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (HasFailure()) return;
        std::vector<int> absent;
        if (LostPort(task.kind) >= 0) absent.push_back(LostPort(task.kind));
        Boot(
            dir.path(),
            [&](Machine& m) {
                ResumeRun run(m, seed);
                auto& [host, shadow, random, tag] = run;
                ASSERT_TRUE(shadow.Load(shadowPath));
                EXPECT_EQ(host.Differences(1, shadow, 0, shadow.size(), "started again"), 0u);
                // The start-up resumed the task, or left it paused.
                const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                if (!TaskRunning() && a->TransformLogicalDevice && a->TransformState == QM_TRANSFORM_PAUSED) {
                    ASSERT_EQ(Control(m, QM_TASK_CMD_RESUME, {ArrayId(1)}), 1u);
                }
                WriteToTheEndAndCheck(m, host, shadow, random, tag, "after the restart", also);
            },
            driveCache, kSectors, task.drives, absent);
        if (HasFailure()) return;
    }
}

// The first seeds: the write-back cache on for three tasks, off for two; the power lost after
// three, a clean stop after two.
const PauseCase kPauseCases[] = {
    {kWriteBackCases[0], 112}, {kWriteBackCases[2], 101}, {kWriteBackCases[4], 98},
    {kWriteBackCases[6], 107}, {kWriteBackCases[8], 108},
};

INSTANTIATE_TEST_SUITE_P(Tasks, XformPausedTask, ::testing::ValuesIn(kPauseCases),
                         [](const ::testing::TestParamInfo<PauseCase>& i) { return std::string(i.param.task.name); });

// The state of the array in `slot` as the configuration read gives it to the tools (0 when
// the listing has no such array).
uint32_t ListedState(Machine& m, uint32_t slot) {
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    if (a == nullptr) return 0;
    const zd::test::ConfigAnswer answer = m.client.StagedRead(QM_CMD_GET_CONFIG_INFO, 65536, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(answer.status, 1u);
    const std::vector<uint8_t>& p = answer.data;
    uint64_t at = Word(p, offsetof(QM_ConfigPacketHeader, LogicalDeviceOffset));
    const uint64_t end = at + Word(p, offsetof(QM_ConfigPacketHeader, LogicalDeviceSize));
    while (at + sizeof(QM_LogicalDevice) <= std::min<uint64_t>(end, p.size()) &&
           Word(p, at + offsetof(QM_LogicalDevice, StructureType)) == QM_DST_LOGICAL_DEVICE) {
        if (Word64(p, at + offsetof(QM_LogicalDevice, ID) + offsetof(QM_DeviceIdentifier_LE, DeviceID)) == a->ID.DeviceID)
            return Word(p, at + offsetof(QM_LogicalDevice, State));
        const uint32_t size = Word(p, at + offsetof(QM_LogicalDevice, PacketSize));
        if (size < sizeof(QM_LogicalDevice)) break;
        at += size;
    }
    ADD_FAILURE() << "the listing has no array " << slot;
    return 0;
}

// A member pulled while a layout-changing task runs (or before it starts, its source already
// critical); the task goes on without it until a clean stop or a power loss cuts it; at the next
// start the drive is back in its port with its old contents.  Its elements stay failed in both
// layouts, so the array is critical and nothing is read from the drive: the task resumes and
// ends, every flushed write reads back, and the drive is used again only by a rebuild, after
// which every row of the images is whole.
struct StaleMemberCase {
    WriteBackCase task;
    int port;             // the drive pulled
    bool beforeTheTask;  // pulled before the task starts
    std::vector<Cut> cuts;  // each in turn ends the first boot
    // The power goes as soon as the first commit after the pull has landed.
    bool cutAtTheCommit = false;
};
std::ostream& operator<<(std::ostream& os, const StaleMemberCase& c) { return os << c.task.name; }

class XformStaleMemberAtRestart : public XformMove, public ::testing::WithParamInterface<StaleMemberCase> {};

TEST_P(XformStaleMemberAtRestart, ItsElementsStayFailedUntilARebuild) {
    const StaleMemberCase& c = GetParam();
    for (uint64_t seed : SoakSeeds({83})) {
        for (const Cut cut : c.cuts) {
            const bool driveCache = seed % 2 == 1;
            hwio::ScratchDir dir;
            const std::string shadowPath = dir.path() + "/shadow.bin";
            auto pull = [&](Machine& m, SoakRun& run, bool running) {
                if (running != !c.beforeTheTask) return;
                const uint64_t capacity = run.shadow.size();
                if (running)
                    WriteWhileRunning(m, run.host, 1, run.shadow, run.random, run.tag,
                                      [&] { return Progress(1) * 20 > capacity; });
                const uint64_t generation = QM_LastCommittedGenerationNumber;
                run.pulled = m.controller.Unplug(c.port);
                if (!running) {
                    ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
                }
                if (c.cutAtTheCommit) {
                    for (int i = 0; i < 10000 && QM_LastCommittedGenerationNumber == generation; i++)
                        m.bench.RunFor(100 * kBenchMicro);
                    ASSERT_GT(QM_LastCommittedGenerationNumber, generation) << "the failure was committed";
                    m.bench.RunFor(kBenchMilli);  // and the commit's records written
                    ASSERT_TRUE(run.shadow.Save(shadowPath));
                    CrashBoot();
                }
                if (running)  // the task moves a part without the drive
                    WriteWhileRunning(m, run.host, 1, run.shadow, run.random, run.tag,
                                      [&] { return Progress(1) * 10 > capacity; });
            };
            RunToTheCut(c.task, seed, dir.path(), shadowPath, cut, driveCache, pull);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", port " + std::to_string(c.port) + " back after " +
                         (cut == Cut::kPowerLoss ? "a power loss" : "a clean stop"));
            if (HasFailure()) return;
            Boot(
                dir.path(),
                [&](Machine& m) {
                    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                    ASSERT_NE(a, nullptr);
                    ASSERT_NE(a->TransformLogicalDevice.get(), nullptr) << "the task is kept";
                    bool held = false;
                    for (const QM_CoreLogicalDevice* d : {a, static_cast<const QM_CoreLogicalDevice*>(
                                                                  a->TransformLogicalDevice.get())}) {
                        const std::string which = d == a ? "source" : "target";
                        bool holds = false;
                        for (uint32_t j = 0; j < d->SecondCount; j++) {
                            const QM_CoreLogicalElement* e = d->Element(0, j);
                            if (PortOf(m, e->ID.DeviceHandle.Internal) != c.port) continue;
                            holds = true;
                            EXPECT_TRUE(e->IsIoFailed()) << which << ": the returned drive's element stays failed";
                        }
                        EXPECT_EQ(d->State, holds ? +QM_LOGICAL_STATE_CRITICAL : +QM_LOGICAL_STATE_NORMAL) << which;
                        held |= holds;
                    }
                    EXPECT_TRUE(held) << "the array has an element on the returned drive";
                    ResumeWithAMemberLost(m, c.task, seed, dir.path(), shadowPath, c.port);
                },
                driveCache, kSectors, c.task.drives);
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tasks, XformStaleMemberAtRestart,
                         ::testing::Values(
                             StaleMemberCase{kWriteBackCases[2], 1, false, {Cut::kCleanStop, Cut::kPowerLoss}},
                             StaleMemberCase{kWriteBackCases[2], 3, false, {Cut::kPowerLoss}},
                             StaleMemberCase{kWriteBackCases[0], 0, false, {Cut::kCleanStop}},
                             StaleMemberCase{kWriteBackCases[0], 1, false, {Cut::kPowerLoss}, true},
                             StaleMemberCase{{"MirrorToRaid5", TaskKind::kMirrorToRaid5, true, 4, {0, 2, 3}},
                                             1,
                                             true,
                                             {Cut::kPowerLoss}}),
                         [](const ::testing::TestParamInfo<StaleMemberCase>& i) {
                             return std::string(i.param.task.name) + "Port" + std::to_string(i.param.port) +
                                    (i.param.beforeTheTask ? "PulledBefore" : "") +
                                    (i.param.cutAtTheCommit ? "CutAtTheCommit" : "");
                         });

// A transformation cut by a power loss part-way whose record is gone from every member (the
// sector zeroed on each image before the power comes back): no layout can be trusted for any
// sector, so the array serves none (every read fails, none reads wrong), keeps its task and
// target, and the kernel log says why.  It stays so through what validates arrays again: a
// rescan, a commit (another array made over a member and a free disk), a drive error on a member
// (a drive of that other array pulled under its writes), a recover, a resume of its task (still
// no record) and a delete of its task (either layout alone would serve other sectors' contents);
// the administrator can still delete the array.
TEST_F(XformMove, ATransformationWithoutARecordKeepsTheArrayOffline) {
    const std::string shadowPath = dir_.path() + "/shadow.bin";
    RunToTheCut(kWriteBackCases[0], 91, dir_.path(), shadowPath, Cut::kPowerLoss, false);
    if (HasFailure()) return;
    const std::vector<uint8_t> zero(512, 0);
    for (int p : {0, 1, 2}) {
        std::FILE* f = std::fopen((dir_.path() + "/1-" + std::to_string(p) + ".img").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 40960L * 512, SEEK_SET);
        EXPECT_EQ(std::fwrite(zero.data(), 1, zero.size(), f), zero.size());
        std::fclose(f);
    }
    Boot(dir_.path(), [&](Machine& m) {
        Shadow shadow;
        ASSERT_TRUE(shadow.Load(shadowPath));
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(m.bench.Logged("QM_RestartTask: Logical device 1 - task position lost, array kept offline"));
        Host host(m, 4, 92);
        Shadow other;
        struct Step {
            const char* what;
            std::function<void()> run;
        };
        const Step steps[] = {
            {"the start-up", [] {}},
            {"a rescan", [&] { EXPECT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u); }},
            {"a commit",
             [&] {
                 ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 8, QM_CREATE_INSTANTLY, Ids(m, {2, 3}), 0xD2), 1u);
                 other.assign(QM_CoreLogicalDeviceArray[2]->Capacity, kNeverWritten);
             }},
            {"a drive error on a member",
             [&] {
                 for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(host.StartWrite(2, i * 1024, 1024, 500 + i, other));
                 std::unique_ptr<sim::hw::Drive> pulled = m.controller.Unplug(2);
                 host.Drain();
                 for (int i = 0; i < 100; i++) Tick(m);
                 EXPECT_EQ(QM_CoreLogicalDeviceArray[2]->State, +QM_LOGICAL_STATE_CRITICAL) << "the drive failed";
             }},
            {"a recover", [&] { EXPECT_EQ(Manage(m, QM_RECOVER, 1), +QM_STS_FAILURE); }},
            {"a resume", [&] { EXPECT_EQ(Control(m, QM_TASK_CMD_RESUME, {ArrayId(1)}), +QM_STS_FAILURE); }},
            {"a delete of the task", [&] { EXPECT_EQ(Control(m, QM_TASK_CMD_DELETE, {ArrayId(1)}), +QM_STS_FAILURE); }},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string("after ") + step.what);
            step.run();
            if (HasFatalFailure()) return;
            ASSERT_EQ(QM_CoreLogicalDeviceArray[1], a);
            EXPECT_FALSE(TaskRunning());
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_OFFLINE);
            EXPECT_EQ(ListedState(m, 1), +QM_LOGICAL_STATE_OFFLINE);
            EXPECT_EQ(a->TransformType, +QM_TRANSFORM_NORMAL);
            EXPECT_NE(a->TransformLogicalDevice.get(), nullptr) << "the target is kept";
            uint64_t unreadable = 0;
            EXPECT_EQ(host.Differences(1, shadow, 0, shadow.size(), "without a record", &unreadable), 0u);
            EXPECT_EQ(unreadable, shadow.size()) << "no sector is served";
        }
        EXPECT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(1)}), 1u);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1], nullptr) << "the array is deleted";
        ASSERT_NE(QM_CoreLogicalDeviceArray[2], nullptr);
        EXPECT_EQ(host.Differences(2, other, 0, other.size(), "the other array"), 0u);
    });
}

// ---- a copy cut by a power loss -------------------------------------------------------------------

// An array copied onto a second array, both with the write-back cache on, while the host writes
// the source in 256 KiB pieces at seeded places, most of them flushed, until the copy has passed
// a seeded share of its way.  Then pieces behind the copy's position, each flushed, until the
// power goes inside a flush: the moment the disks of one array of the pair hold the piece and
// those of the other do not.  At the next start the copy resumes and ends; the destination then
// reads as the source does over the whole array (whatever they kept of the writes the host was
// not told were safe), and both hold every flushed write.  The same for a copy that had ended
// keeping its link, its source still written through to the destination, and for one paused
// (resumed by the start-up or, kept paused, by the administrator).  A pair with a redundant array has the regions to
// write again marked in its bitmaps; a pair of stripes has none, and is copied again from the
// start of its range.
struct CopyLayout {
    uint32_t type, first, second;
    std::vector<int> ports;
};
// Where the copy is when the power goes: running, paused, or ended with the two still linked.
enum class CopyAt { kRunning, kPaused, kEnded };
struct CopyCut {
    const char* name;
    CopyLayout src, dst;
    uint64_t seed;  // the first of the seeds (ZD_SOAK_SEEDS asks for more)
    CopyAt at = CopyAt::kRunning;
    const char* told = "written to its copy again";  // the kernel log's word on the start-up
};
std::ostream& operator<<(std::ostream& os, const CopyCut& c) { return os << c.name; }

constexpr uint64_t kCopyCutMb = 8;
constexpr uint32_t kCopyCutPiece = 512;  // 256 KiB

class XformCopyPowerLoss : public XformMove, public ::testing::WithParamInterface<CopyCut> {};

TEST_P(XformCopyPowerLoss, TheCompletedCopyEqualsItsSource) {
    const CopyCut& c = GetParam();
    for (uint64_t seed : SoakSeeds({c.seed})) {
        const bool driveCache = seed % 2 == 1;
        hwio::ScratchDir dir;
        const std::string shadowPath = dir.path() + "/shadow.bin";
        BootToPowerLoss(
            dir.path(),
            [&](Machine& m) {
                // Every piece is the cache's to write back, never sent straight to the disks.
                QM_ForceWriteCache = 1;
                const uint32_t cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
                ASSERT_EQ(m.client.Write(InitializeBlock(m, m.Ports())), 1u);
                for (const CopyLayout* l : {&c.src, &c.dst})
                    ASSERT_EQ(Create(m, l->type, l->first, l->second, kCopyCutMb, QM_CREATE_INSTANTLY, Ids(m, l->ports),
                                     l == &c.src ? 0xC1 : 0xC2, cache),
                              1u);
                Host host(m, 4, seed);
                Shadow shadow;
                ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
                ASSERT_EQ(Copy(m, 1, 2, 0, 0, 0), 1u);
                ASSERT_TRUE(TaskRunning());
                Random random(seed);
                uint32_t tag = 1u << 20;
                const uint64_t capacity = shadow.size(), share = 20 + random.Below(50);
                std::vector<std::pair<uint64_t, uint32_t>> unflushed;
                const bool ended = c.at == CopyAt::kEnded;
                while (TaskRunning() && (ended || Progress(1) * 100 < capacity * share)) {
                    const uint64_t at = random.Next() % (capacity / kCopyCutPiece) * kCopyCutPiece;
                    ASSERT_EQ(host.Write(1, at, kCopyCutPiece, tag++, shadow), 1u);
                    unflushed.emplace_back(at, kCopyCutPiece);
                    if (random.Chance(70)) {
                        ASSERT_EQ(host.Flush(1), 1u);
                        unflushed.clear();
                    }
                }
                ASSERT_EQ(TaskRunning(), !ended) << "the copy runs, or has ended, as the case asks";
                const uint64_t behind = ended ? capacity : Progress(1) / kCopyCutPiece * kCopyCutPiece;
                if (c.at == CopyAt::kPaused) {
                    ASSERT_EQ(Control(m, QM_TASK_CMD_PAUSE, {ArrayId(1)}), 1u);
                    for (int i = 0; i < 1000 && TaskRunning(); i++) Tick(m);
                    ASSERT_EQ(QM_CoreLogicalDeviceArray[1]->TransformState, +QM_TRANSFORM_PAUSED);
                }
                uint64_t at = random.Next() % behind;
                bool cut = false;
                for (int i = 0; i < 50 && !cut; i++) {
                    at = (at / kCopyCutPiece + 1) * kCopyCutPiece % behind;
                    const uint32_t last = tag++;
                    ASSERT_EQ(host.Write(1, at, kCopyCutPiece, last, shadow), 1u);
                    unflushed.emplace_back(at, kCopyCutPiece);
                    uint32_t status = 0;
                    bool flushed = false;
                    ASSERT_TRUE(host.StartFlush(1, status, flushed));
                    while (!flushed && DurablyHolds(m, QM_CoreLogicalDeviceArray[1], at, last) ==
                                           DurablyHolds(m, QM_CoreLogicalDeviceArray[2], at, last))
                        m.bench.RunFor(kBenchMicro);
                    cut = !flushed;
                    if (cut) break;
                    ASSERT_EQ(status, 1u);
                    unflushed.clear();
                }
                ASSERT_TRUE(cut) << "the power goes inside a flush";
                for (const auto& [from, n] : unflushed) shadow.Set(from, n, kUnknown);
                ASSERT_TRUE(shadow.Save(shadowPath));
                if (!::testing::Test::HasFailure()) CrashBoot();
            },
            driveCache);
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (HasFailure()) return;
        Boot(
            dir.path(),
            [&](Machine& m) {
                Shadow shadow;
                ASSERT_TRUE(shadow.Load(shadowPath));
                if (c.at == CopyAt::kRunning) {
                    ASSERT_TRUE(TaskRunning()) << "the start-up resumed the copy";
                }
                // A paused copy may be kept paused by the start-up: then it is resumed.
                if (c.at == CopyAt::kPaused && !TaskRunning()) {
                    EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->TransformState, +QM_TRANSFORM_PAUSED);
                    ASSERT_EQ(Control(m, QM_TASK_CMD_RESUME, {ArrayId(1)}), 1u);
                }
                SettleTasks(m);
                if (c.at != CopyAt::kEnded) {
                    EXPECT_EQ(Texts({1054}), std::vector<std::string>{"A Copy has Completed for Array 1."});
                }
                Host host(m, 4, seed + 1);
                const uint64_t capacity = QM_CoreLogicalDeviceArray[1]->Capacity;
                EXPECT_EQ(host.PairDifferences(1, 2, 0, capacity, "source and copy"), 0u);
                EXPECT_EQ(host.Differences(1, shadow, 0, capacity, "source"), 0u);
                EXPECT_EQ(host.Differences(2, shadow, 0, capacity, "copy"), 0u);
                EXPECT_TRUE(m.bench.Logged(c.told)) << "the kernel log tells";
            },
            driveCache);
        if (HasFailure()) return;
    }
}

const CopyLayout kCopyMirror{QM_RAID10N, 1, 2, {0, 1}};
const CopyLayout kCopyStripe{QM_RAID10N, 2, 1, {0, 1}};
const char* const kCopiedAgain = "copied again from sector 0";
const CopyCut kCopyCuts[] = {
    {"OntoAMirror", kCopyMirror, {QM_RAID10N, 1, 2, {2, 3}}, 91},
    {"OntoARaid5", kCopyMirror, {QM_RAID50, 1, 3, {1, 2, 3}}, 92},
    {"LinkedAfterTheCopy", kCopyMirror, {QM_RAID50, 1, 3, {1, 2, 3}}, 93, CopyAt::kEnded},
    {"StripeOntoAStripe", kCopyStripe, {QM_RAID10N, 2, 1, {2, 3}}, 94, CopyAt::kRunning, kCopiedAgain},
    {"StripesPaused", kCopyStripe, {QM_RAID10N, 2, 1, {2, 3}}, 96, CopyAt::kPaused, kCopiedAgain},
    {"StripesLinkedAfterTheCopy", kCopyStripe, {QM_RAID10N, 2, 1, {2, 3}}, 95, CopyAt::kEnded, kCopiedAgain},
};

INSTANTIATE_TEST_SUITE_P(Cuts, XformCopyPowerLoss, ::testing::ValuesIn(kCopyCuts),
                         [](const ::testing::TestParamInfo<CopyCut>& i) { return std::string(i.param.name); });

// A copy stopped cleanly (the core shut down with it running) leaves nothing for the next
// start-up to write to both arrays again: the shut-down wrote every line back and cleared the
// bitmaps.  The copy resumes there and ends with the destination equal to the source.
TEST_F(XformMove, ACleanlyStoppedCopyIsNotCopiedAgain) {
    Boot(dir_.path(), [&](Machine& m) {
        const uint32_t cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        ASSERT_EQ(m.client.Write(InitializeBlock(m, m.Ports())), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, kCopyCutMb, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xC1, cache), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 3, kCopyCutMb, QM_CREATE_INSTANTLY, Ids(m, {1, 2, 3}), 0xC2, cache), 1u);
        Host host(m, 4, 23);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        ASSERT_EQ(Copy(m, 1, 2, 0, 0, 0), 1u);
        Random random(23);
        uint32_t tag = 1u << 20;
        const uint64_t capacity = shadow.size();
        while (TaskRunning() && Progress(1) * 2 < capacity) {
            const uint64_t at = random.Next() % (capacity / kCopyCutPiece) * kCopyCutPiece;
            ASSERT_EQ(host.Write(1, at, kCopyCutPiece, tag++, shadow), 1u);
        }
        ASSERT_TRUE(TaskRunning());
        EXPECT_EQ(host.Plain(QM_CONFIG_DEVICE_HANDLE, QM_IOC_SHUTDOWN), 1u);
        ASSERT_TRUE(shadow.Save(dir_.path() + "/shadow.bin"));
    });
    if (HasFailure()) return;
    Boot(dir_.path(), [&](Machine& m) {
        Shadow shadow;
        ASSERT_TRUE(shadow.Load(dir_.path() + "/shadow.bin"));
        ASSERT_TRUE(TaskRunning()) << "the start-up resumed the copy";
        SettleTasks(m);
        EXPECT_FALSE(m.bench.Printed("written to its copy again"));
        Host host(m, 4, 24);
        const uint64_t capacity = QM_CoreLogicalDeviceArray[1]->Capacity;
        EXPECT_EQ(host.PairDifferences(1, 2, 0, capacity, "source and copy"), 0u);
        EXPECT_EQ(host.Differences(2, shadow, 0, capacity, "copy"), 0u);
    });
}

// A copy of part of an array, its range starting and ending inside a chunk (and a parity row)
// of the source, the destination holding data of its own around it: the machine goes down while
// the copy runs (a clean stop) or after it ended with the two still linked (a power loss right
// after a flushed write inside the range, which a redundant pair's bitmaps mark).  At the next
// start the copy resumes, or the pair is made equal again (the marked part of the range written
// again, or a pair of stripes copied again), and nothing is written outside the range: the
// destination keeps its own data there.
TEST_F(XformMove, APartialCopyWritesNothingOutsideItsRange) {
    struct Case {
        const char* name;
        CopyLayout src, dst;
        CopyAt at;  // running or ended
        const char* told;
    } cases[] = {
        {"mirror, running", kCopyMirror, {QM_RAID10N, 1, 2, {2, 3}}, CopyAt::kRunning, "logical device 1 started"},
        {"mirror, ended", kCopyMirror, {QM_RAID10N, 1, 2, {2, 3}}, CopyAt::kEnded, "written to its copy again"},
        {"raid5, ended", {QM_RAID50, 1, 3, {0, 1, 2}}, {QM_RAID50, 1, 3, {1, 2, 3}}, CopyAt::kEnded,
         "written to its copy again"},
        {"stripes, running", kCopyStripe, {QM_RAID10N, 2, 1, {2, 3}}, CopyAt::kRunning, "copied again from sector 1000"},
        {"stripes, ended", kCopyStripe, {QM_RAID10N, 2, 1, {2, 3}}, CopyAt::kEnded, "copied again from sector 1000"},
    };
    constexpr uint64_t kStart = 1000, kSize = 12000;
    for (const Case& c : cases) {
        hwio::ScratchDir dir;
        const auto firstBoot = [&](Machine& m) {
            ASSERT_EQ(m.client.Write(InitializeBlock(m, m.Ports())), 1u);
            for (const CopyLayout* l : {&c.src, &c.dst})
                ASSERT_EQ(Create(m, l->type, l->first, l->second, kCopyCutMb, QM_CREATE_INSTANTLY, Ids(m, l->ports),
                                 l == &c.src ? 0xC1 : 0xC2),
                          1u);
            Host host(m, 4, 25);
            Shadow source, destination;
            ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, source, 1));
            ASSERT_NO_FATAL_FAILURE(Fill(m, host, 2, destination, 1u << 16));
            ASSERT_EQ(Copy(m, 1, 2, kStart, kSize, 0), 1u);
            if (c.at == CopyAt::kEnded) {
                SettleTasks(m);
                ASSERT_EQ(+QM_CoreLogicalDeviceArray[1]->CopyToID, 0xC2u) << "the two stay linked";
                ASSERT_EQ(host.Write(1, kStart + kSize - 100, 100, 1u << 20, source), 1u);
                ASSERT_EQ(host.Flush(1), 1u);
            } else {
                ASSERT_TRUE(TaskRunning());
            }
            for (uint64_t i = kStart; i < kStart + kSize; i++) destination[i] = source[i];
            ASSERT_TRUE(source.Save(dir.path() + "/source.bin"));
            ASSERT_TRUE(destination.Save(dir.path() + "/destination.bin"));
            if (c.at == CopyAt::kRunning)
                EXPECT_EQ(host.Stop(), 1u);
            else if (!HasFailure())
                CrashBoot();
        };
        if (c.at == CopyAt::kEnded)
            BootToPowerLoss(dir.path(), firstBoot);
        else
            Boot(dir.path(), firstBoot);
        SCOPED_TRACE(c.name);
        if (HasFailure()) return;
        Boot(dir.path(), [&](Machine& m) {
            SettleTasks(m);
            EXPECT_TRUE(m.bench.Printed(c.told)) << "the start-up took the pair up again";
            Shadow source, destination;
            ASSERT_TRUE(source.Load(dir.path() + "/source.bin"));
            ASSERT_TRUE(destination.Load(dir.path() + "/destination.bin"));
            Host host(m, 4, 26);
            EXPECT_EQ(host.Differences(1, source, 0, source.size(), "source"), 0u);
            EXPECT_EQ(host.Differences(2, destination, 0, destination.size(), "destination"), 0u);
        });
        if (HasFailure()) return;
    }
}

// ---- a stop of the core ----------------------------------------------------------------------------

// Dirty lines of the array in `slot` in the cache.
uint32_t DirtyLines(uint16_t slot) {
    uint32_t n = 0;
    for (QM_CacheTag* bucket : QM_CacheHashTable)
        for (QM_CacheTag* t = bucket; t != nullptr; t = t->pHashNext.get())
            if (QM_CacheHandleSlot(t->MiniTag.Handle) == slot && QM_IsTagDirty(t)) n++;
    return n;
}

// A built-in spare rebuild walks down in regions that narrow to 256 sectors near the start;
// paused with [512, end) moved (the step [512, 768) written in place from the data log, not only
// logged), the old parity row [384, 768) reaches across into the moved part.  A line not yet
// moved of that row (384) and one moved (512) are dirty in the cache when the core is stopped:
// the stop's last write-back meets the first, held by the row's rules, and writes it after the
// second.  The stop ends with both on the disks, each in its layout.
TEST_F(XformMove, AStopWritesBackALineItsOldRowHolds) {
    Boot(dir_.path(), [&](Machine& m) {
        const uint32_t cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 4, kCopyCutMb, QM_CREATE_INSTANTLY | QM_CMD_FLAG_AUTO_PROTECT,
                         Ids(m, {0, 1, 2, 3}), 0xE7, cache),
                  1u);
        Host host(m, 4, 19);
        Shadow shadow;
        ASSERT_NO_FATAL_FAILURE(Fill(m, host, 1, shadow, 1));
        std::unique_ptr<sim::hw::Drive> pulled = m.controller.Unplug(3);
        ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
        for (int i = 0; i < 100 && !TaskRunning(); i++) Tick(m);
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        while (TaskRunning() && a->TransformProtectStart != 512) Tick(m);
        // The step goes into the data log first, then in place: the pause comes with the second.
        while (TaskRunning() && !(a->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA))
            m.bench.RunFor(100 * kBenchMicro);
        ASSERT_EQ(+a->TransformProtectStart, 512u);
        ASSERT_EQ(Control(m, QM_TASK_CMD_PAUSE, {ArrayId(1)}), 1u);
        for (int i = 0; i < 1000 && TaskRunning(); i++) Tick(m);
        ASSERT_EQ(a->TransformState, +QM_TRANSFORM_PAUSED);
        ASSERT_EQ(+a->TransformProtectStart, 512u);
        ASSERT_EQ(a->TransformProtectSize, 0u);
        const QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
        ASSERT_EQ(QM_WriteLayout(a, 384, 128), a) << "not yet moved";
        ASSERT_EQ(QM_WriteLayout(a, 512, 128), t) << "moved";
        ASSERT_EQ(host.Write(1, 384, 128, 7001, shadow), 1u);
        ASSERT_EQ(host.Write(1, 512, 128, 7002, shadow), 1u);
        ASSERT_EQ(DirtyLines(1), 2u) << "both only in the cache";
        EXPECT_EQ(host.Plain(QM_CONFIG_DEVICE_HANDLE, QM_IOC_STOP), 1u);
        EXPECT_EQ(DirtyLines(1), 0u) << "the stop wrote every line back";
        EXPECT_TRUE(DurablyHolds(m, a, 384, 7001));
        EXPECT_TRUE(DurablyHolds(m, t, 512, 7002));
    });
}

// A stop whose write-back cannot write a dirty line (the disks refuse the writes) says so.
TEST_F(XformMove, AStopWhoseWriteBackFailsSaysSo) {
    Boot(dir_.path(), [&](Machine& m) {
        const uint32_t cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 3, kCopyCutMb, QM_CREATE_INSTANTLY, Ids(m, {0, 1, 2}), 0xE8, cache), 1u);
        Host host(m, 4, 21);
        Shadow shadow;
        shadow.assign(QM_CoreLogicalDeviceArray[1]->Capacity, kNeverWritten);
        ASSERT_EQ(host.Write(1, 0, 128, 7003, shadow), 1u);
        ASSERT_EQ(DirtyLines(1), 1u);
        const uint64_t offset = QM_CoreLogicalDeviceArray[1]->Element(0, 0)->UserDataSpace.SectorOffset;
        for (int port : {0, 1, 2})
            m.controller.drive(port)->InjectMediaError(offset, 128, sim::hw::MediaFault::kWrite, true);
        EXPECT_NE(host.Plain(QM_CONFIG_DEVICE_HANDLE, QM_IOC_STOP), 1u);
        EXPECT_TRUE(m.bench.Logged("QM_ConfigShutdown: write-back of the arrays failed"));
    });
}

}  // namespace
}  // namespace zd::test::xform
