// The transform and copy command and the transform-information read on the simulated machine:
// written to the configuration device as the management library writes them.  Member disks
// carry 4,100,000 sectors (their capacity aligned to two decimal digits).  Also the refusal of
// every command whose change the disks could not store.
#include <algorithm>
#include <functional>
#include <tuple>

#include "qm_packet.h"
#include "qms_shared.h"
#include "xform_machine.h"
#include "zd/config_builders.h"
#include "zd/configboot.h"

namespace {

using namespace zd::test::mgmt;
using namespace zd::test::xform;

// Every task target lies on its disks past the first 40960 sectors and shares sectors with no
// element of an array other than its own source.
void ExpectSoundTargets() {
    for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s];
        const QM_CoreLogicalDevice* t = a != nullptr ? a->TransformLogicalDevice.get() : nullptr;
        if (t == nullptr) continue;
        ASSERT_TRUE(t->IsArrayValid()) << s;
        for (uint32_t i = 0; i < t->FirstCount; i++)
            for (uint32_t j = 0; j < t->SecondCount; j++) {
                const QM_CoreLogicalElement* e = t->Element(i, j);
                if (e->ID.DeviceID == 0 || a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) continue;
                const QM_CorePhysicalDevice* d = QM_FindPhysicalDevice(e->ID.DeviceID);
                ASSERT_NE(d, nullptr);
                const uint64_t start = e->AllocatedSpace.SectorOffset, end = start + e->AllocatedSpace.Size;
                ASSERT_GE(start, 40960u);
                ASSERT_LE(end, +d->Capacity);
                ASSERT_GE(+e->AllocatedSpace.Size, e->UserDataSpace.Size + 2048);
                for (uint32_t o = 1; o < QM_MAX_LOGICAL_DEVICES; o++) {
                    const QM_CoreLogicalDevice* b = QM_CoreLogicalDeviceArray[o];
                    if (b == nullptr || o == s) continue;
                    for (uint32_t k = 0; k < b->FirstCount; k++)
                        for (uint32_t l = 0; l < b->SecondCount; l++) {
                            const QM_CoreLogicalElement* x = b->Element(k, l);
                            const uint64_t xs = x->AllocatedSpace.SectorOffset, xe = xs + x->AllocatedSpace.Size;
                            ASSERT_FALSE(x->ID.DeviceID == e->ID.DeviceID && start < xe && xs < end)
                                << "target of " << s << " over array " << o;
                        }
                }
            }
    }
}

// Arrays with a task target or a copy link.
uint32_t Tasks() {
    uint32_t n = 0;
    for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++)
        if (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s]) n += a->TransformLogicalDevice ? 1 : 0;
    return n;
}

class XformMachine : public ::testing::Test {
protected:
    hwio::ScratchDir dir_;
};

TEST_F(XformMachine, MirrorToRaid5ThroughTheCommand) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 1000, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xE1), 1u);
        QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(s, nullptr);
        // Each mirror member offers its extent and the room behind it, the new disk 4,036,608
        // sectors: (4036608 - 20480) / 2048 = 1961 MB per data element, two data elements.
        EXPECT_EQ(SizeAnswer(m, QM_RAID50, 1, 3, 1, {0, 1, 2}), 3922u);
        EXPECT_EQ(s->TransformLogicalDevice.get(), nullptr) << "the information read builds nothing";

        // Refusals: nothing committed, no task.
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        QM_DeviceIdentifier_LE nobody = ArrayId(1);
        nobody.DeviceID ^= 0x5A5A;
        EXPECT_EQ(m.client.Write(CommandBlock(
                      m, QM_CMD_TRANSFORM, TransformPayload(QM_RAID50, 1, 3, 1000, 0, nobody, Ids(m, {0, 1, 2})))),
                  +QM_STS_DEVICE_NOT_FOUND);
        EXPECT_EQ(Transform(m, QM_RAID50, 1, 3, 900, 1, {0, 1, 2}), 7u) << "smaller than the array";
        EXPECT_EQ(Transform(m, QM_RAID50, 1, 3, 1000, 1, {0, 1, 1}), 44u);
        std::vector<uint8_t> shortList = TransformPayload(QM_RAID50, 1, 3, 1000, 0, ArrayId(1), Ids(m, {0, 1}));
        EXPECT_EQ(m.client.Write(CommandBlock(m, QM_CMD_TRANSFORM, shortList)), 7u) << "two disks for three places";
        for (uint32_t j = 0; j < 2; j++) s->Element(0, j)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(Transform(m, QM_RAID50, 1, 3, 1000, 1, {0, 1, 2}), +QM_STS_DEVICE_OFFLINE);
        for (uint32_t j = 0; j < 2; j++) s->Element(0, j)->Flags &= ~QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        EXPECT_EQ(s->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(s->TransformType, 0u);

        // A handle naming another slot does not pick another array: the id decides.
        QM_DeviceIdentifier_LE stale = ArrayId(1);
        stale.DeviceHandle.Internal = 7;
        ASSERT_EQ(m.client.Write(CommandBlock(
                      m, QM_CMD_TRANSFORM, TransformPayload(QM_RAID50, 1, 3, 1000, 0, stale, Ids(m, {0, 1, 2})))),
                  1u);
        const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(s->TransformFlags, 0x22211u);
        EXPECT_EQ(t->TransformFlags, 0x12211u);
        EXPECT_EQ(s->TransformType, +QM_TRANSFORM_NORMAL);
        EXPECT_EQ(s->TransformProtectSize, 4096u);
        EXPECT_EQ(t->ID.DeviceHandle.Internal, 1);
        EXPECT_EQ(+t->Capacity, 2048000u);
        for (uint32_t j = 0; j < 3; j++) {
            EXPECT_EQ(+t->Element(0, j)->AllocatedSpace.SectorOffset, 40960u);
            EXPECT_EQ(+t->Element(0, j)->AllocatedSpace.Size, 1044480u);
            EXPECT_EQ(+t->Element(0, j)->UserDataSpace.SectorOffset, 43008u);
        }
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation) << "the task's start commits";
        ASSERT_NO_FATAL_FAILURE(ExpectSoundTable());
        ASSERT_NO_FATAL_FAILURE(ExpectSoundTargets());
        // A task already set up: 40, also for the information read.
        EXPECT_EQ(Transform(m, QM_RAID50, 1, 4, 1000, 1, {0, 1, 2, 3}), +QM_STS_DEVICE_IS_BUSY);
        uint32_t status = 0;
        SizeAnswer(m, QM_RAID50, 1, 4, 1, {0, 1, 2, 3}, &status);
        EXPECT_EQ(status, +QM_STS_DEVICE_IS_BUSY);
    });
}

TEST_F(XformMachine, Raid5GrowsAndTheUnchangedRequestIsNoTask) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID50, 1, 3, 1000, QM_CREATE_INSTANTLY, Ids(m, {0, 1, 2}), 0xE2), 1u);
        QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[1];
        EXPECT_EQ(SizeAnswer(m, QM_RAID50, 1, 4, 1, {0, 1, 2, 3}), 5883u);
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(Transform(m, QM_RAID50, 1, 3, 1000, 1, {0, 1, 2}), 1u) << "the array as it is";
        EXPECT_EQ(s->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(s->TransformType, 0u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        ASSERT_EQ(Transform(m, QM_RAID50, 1, 4, 1000, 1, {0, 1, 2, 3}), 1u);
        const QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(+t->Capacity, 2052096u);
        EXPECT_EQ(s->TransformProtectSize, 6144u);
        for (uint32_t j = 0; j < 4; j++) {
            EXPECT_EQ(+t->Element(0, j)->AllocatedSpace.SectorOffset, 40960u);
            EXPECT_EQ(+t->Element(0, j)->AllocatedSpace.Size, 704512u);
            EXPECT_EQ(+t->Element(0, j)->UserDataSpace.SectorOffset, 43008u);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectSoundTargets());
    });
}

TEST_F(XformMachine, CopyLinksTwoArrays) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 1000, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xF1), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 1000, QM_CREATE_INSTANTLY, Ids(m, {2, 3}), 0xF2), 1u);
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        QM_CoreLogicalDevice* b = QM_CoreLogicalDeviceArray[2];
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        auto copy = [&](const QM_DeviceIdentifier_LE& src, const QM_DeviceIdentifier_LE& dst, uint64_t start,
                        uint64_t size, uint32_t flags) {
            return m.client.Write(CommandBlock(m, QM_CMD_COPY, CopyPayload(src, dst, start, size, flags)));
        };
        QM_DeviceIdentifier_LE nobody = ArrayId(1);
        nobody.DeviceID = 0x77;
        EXPECT_EQ(copy(ArrayId(1), ArrayId(2), 1000, 0, 0), 3u);
        EXPECT_EQ(copy(ArrayId(1), ArrayId(1), 0, 0, 0), 3u);
        EXPECT_EQ(copy(nobody, ArrayId(2), 0, 0, 0), 3u);
        EXPECT_EQ(copy(ArrayId(1), nobody, 0, 0, 0), 3u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        for (const QM_CoreLogicalDevice* x : {a, b}) {
            EXPECT_EQ(+x->CopyFromID, 0u);
            EXPECT_EQ(x->TransformType, 0u);
        }
        ASSERT_EQ(copy(ArrayId(1), ArrayId(2), 0, 0, QM_COPY_REMOVE_LINK_ON_COMPLETED), 1u);
        EXPECT_EQ(a->TransformType, +QM_TRANSFORM_COPY_SEGMENTS);
        EXPECT_EQ(+a->CopyFromID, 0xF1u);
        EXPECT_EQ(+a->CopyToID, 0xF2u);
        EXPECT_EQ(+b->CopyFromID, 0xF1u);
        EXPECT_EQ(+b->CopyToID, 0xF2u);
        EXPECT_EQ(+a->CopySizeInSectors, 2048000u);
        EXPECT_EQ(a->CopyPartnerHandle, 2u);
        EXPECT_EQ(a->TransformFlags, 0x80000241u);
        EXPECT_EQ(a->TaskPriority, 20u);
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation);
        // Either array now has a task: a second copy is refused.
        EXPECT_EQ(copy(ArrayId(2), ArrayId(1), 0, 0, 0), 3u);
    });
}

// Seeded transform, copy and information requests, well formed and mutated: each completes once,
// gives back its blocks and buffers, leaves the table and every task target sound, and a refusal
// changes nothing.  ZD_MUTATION_SEEDS sets the seed count.
TEST_F(XformMachine, SeededRequestsKeepTheTableSound) {
    const uint32_t seeds = zd::test::robust::MutationSeedCount(2);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        hwio::ScratchDir dir;
        Boot(dir.path(), [&](Machine& m) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            zd::test::robust::Mutator mut(seed);
            ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
            ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 300, QM_CREATE_INSTANTLY, Ids(m, {0, 1})), 1u);
            ASSERT_EQ(Create(m, QM_RAID50, 1, 3, 400, QM_CREATE_INSTANTLY, Ids(m, {1, 2, 3})), 1u);
            ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 200, 0, Ids(m, {3})), 1u);
            ASSERT_EQ(Create(m, QM_RAID10N, 2, 1, 200, 0, Ids(m, {0, 2})), 1u);
            // The volume grown onto a second disk: one well-formed set-up the later steps meet.
            ASSERT_GT(SizeAnswer(m, QM_VOLUME, 2, 1, 3, {3, 2}), 200u);
            ASSERT_EQ(Transform(m, QM_VOLUME, 2, 1, 400, 3, {3, 2}), 1u);
            SettleTasks(m);
            // Set up (and, where the task engine runs it, already complete: nothing moves).
            ASSERT_TRUE(Tasks() == 1 || +QM_CoreLogicalDeviceArray[3]->Capacity == 400u * 2048);
            const zd::test::robust::FieldMap transformFields{{kP + 20, kP + 40, kP + 44, kP + 32, kP + 48},
                                                             {kP + 20},
                                                             {kP, kP + 28, kP + 52, kP + 56, kP + 4, kP + 12}};
            const zd::test::robust::FieldMap copyFields{{kP + 32, kP + 40}, {}, {kP, kP + 16, kP + 48, kP + 52}};
            struct Layout {
                uint32_t type, first, second;
            } layouts[] = {{QM_RAID50, 1, 3}, {QM_RAID50, 1, 4}, {QM_RAID10N, 1, 2}, {QM_RAID10N, 2, 2},
                           {QM_RAID10N, 2, 1}, {QM_VOLUME, 2, 1}, {QM_VOLUME, 1, 1}, {QM_RAID10N, 1, 3}};
            for (int step = 0; step < 30; step++) {
                SCOPED_TRACE("step " + std::to_string(step));
                const Resources before = PoolsNow();
                const std::string table = TableText();
                const uint64_t generation = QM_LastCommittedGenerationNumber;
                const uint32_t slot = 1 + mut.Below(5);
                const uint32_t kind = mut.Below(4);
                uint32_t status = 0;
                if (kind == 3) {
                    std::vector<uint8_t> block =
                        CommandBlock(m, QM_CMD_COPY, CopyPayload(ArrayId(slot), ArrayId(1 + mut.Below(5)),
                                                                 mut.OneIn(2) ? 0 : 128 * mut.Below(4000),
                                                                 mut.OneIn(2) ? 0 : 128 * mut.Below(4000), mut.Below(2)));
                    if (mut.OneIn(2)) mut.Mutate(block, copyFields);
                    const std::vector<uint8_t> head = m.client.Block(QM_CMD_COPY);
                    std::memcpy(block.data(), head.data(), kP);
                    status = m.client.Write(block);
                } else {
                    const Layout l = layouts[mut.Below(8)];
                    // Mostly distinct disks, now and then one named twice.
                    int order[] = {0, 1, 2, 3};
                    for (int i = 3; i > 0; i--) std::swap(order[i], order[mut.Below(static_cast<uint32_t>(i) + 1)]);
                    std::vector<int> ports;
                    for (uint32_t i = 0; i < l.first * l.second; i++)
                        ports.push_back(mut.OneIn(8) ? static_cast<int>(mut.Below(4)) : order[i % 4]);
                    std::vector<uint8_t> p = TransformPayload(l.type, l.first, l.second, 100 + mut.Below(1500),
                                                              mut.OneIn(4) ? QM_CMD_FLAG_AUTO_PROTECT : 0,
                                                              ArrayId(slot), Ids(m, ports));
                    if (kind == 2) {
                        if (mut.OneIn(3)) {
                            std::vector<uint8_t> full(8192 - kP, 0);
                            std::memcpy(full.data(), p.data(), p.size());
                            mut.Mutate(full, {{20, 40, 44}, {20}, {0, 28}});
                            full.resize(p.size());
                            p = full;
                        }
                        // A staged list longer than the staging block holds is refused when staged.
                        status = m.client.Stage(QM_CMD_GET_TRANSFORM_INFO, p);
                        if (status == QM_STS_SUCCESS) status = m.client.Read(8192).status;
                        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation) << "a read commits nothing";
                        EXPECT_EQ(TableText(), table);
                    } else {
                        std::vector<uint8_t> block = CommandBlock(m, QM_CMD_TRANSFORM, p);
                        if (mut.OneIn(2)) mut.Mutate(block, transformFields);
                        const std::vector<uint8_t> head = m.client.Block(QM_CMD_TRANSFORM);
                        std::memcpy(block.data(), head.data(), kP);
                        status = m.client.Write(block);
                    }
                }
                // A task started here holds its blocks until it ends.
                SettleTasks(m);
                ASSERT_NO_FATAL_FAILURE(ExpectSoundTable());
                ASSERT_NO_FATAL_FAILURE(ExpectSoundTargets());
                EXPECT_EQ(PoolsNow(), before);
                if (status != QM_STS_SUCCESS) {
                    EXPECT_EQ(TableText(), table) << "refused with " << status;
                    EXPECT_EQ(QM_LastCommittedGenerationNumber, generation) << "refused with " << status;
                }
            }
        });
    }
}

// The arrays as the disks' committed packet stores them (read from the member on `port`, past
// its cache) and as memory holds them, records of task targets and copy shadows included:
// id and geometry of each, in order.
using ArrayShape = std::tuple<uint64_t, uint32_t, uint32_t, uint32_t, uint32_t>;
std::vector<ArrayShape> StoredArrays(Machine& m, int port) {
    std::vector<uint8_t> sector(512);
    m.controller.drive(port)->ReadDurable(QM_CONFIG_COMMIT_LBA, 1, sector.data());
    QM_ConfigCommit commit;
    std::memcpy(&commit, sector.data(), sizeof commit);
    std::vector<uint8_t> packet(commit.PacketSize);
    m.controller.drive(port)->ReadDurable(commit.ConfigPacketOffset, commit.PacketSize / 512, packet.data());
    QM_ConfigPacketHeader head;
    std::memcpy(&head, packet.data(), sizeof head);
    std::vector<ArrayShape> out;
    for (uint32_t at = head.LogicalDeviceOffset; at + sizeof(QM_LogicalDevice) <= head.LogicalDeviceOffset + head.LogicalDeviceSize;) {
        QM_LogicalDevice r;
        std::memcpy(&r, packet.data() + at, sizeof r);
        const uint32_t bytes = QM_LogicalDeviceSize(r);
        if (bytes == 0) break;
        out.emplace_back(uint64_t{r.ID.DeviceID}, uint32_t{r.FirstCount}, uint32_t{r.SecondCount}, uint32_t{r.ParentCount},
                         uint32_t{r.SpareCount});
        at += bytes;
    }
    std::sort(out.begin(), out.end());
    return out;
}
std::vector<ArrayShape> ArraysInMemory() {
    std::vector<ArrayShape> out;
    for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++)
        for (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s]; a != nullptr; a = a->TransformLogicalDevice.get())
            out.emplace_back(uint64_t{a->ID.DeviceID}, uint32_t{a->FirstCount}, uint32_t{a->SecondCount},
                             uint32_t{a->ParentCount}, uint32_t{a->SpareCount});
    std::sort(out.begin(), out.end());
    return out;
}

// Arrays in memory that take up exactly the room the stored configuration has left, committed: a
// volume of sets of 64 elements and one of single elements with 1 to 4 parents make up the
// bytes, every element on the same extent near the end of the disk on `port` (nothing reads or
// writes them).
void FillThePacket(Machine& m, int port, uint32_t firstSlot) {
    const uint32_t room = QM_ConfigPacketRoom();
    const uint32_t head = QM_LogicalDeviceSize(1, 1, 1, 0) - 64;  // a record without its elements
    const uint32_t wide = QM_LogicalDeviceSize(1, 64, 1, 0) - head;
    ASSERT_GT(room, 2 * head + wide + 80);
    const uint32_t sets = (room - 2 * head - 80) / wide;
    const uint32_t rest = room - 2 * head - sets * wide;  // 80 .. wide + 79
    const uint32_t singles = rest / 64, parents = 1 + rest % 64 / 16;
    const QM_CorePhysicalDevice* d = m.Disk(port);
    const std::vector<zd::test::ElementSpec> on(64 * sets,
                                                {d->DeviceID.DeviceID, d->DeviceID.DeviceHandle.Internal, 4000000, 22528});
    for (QM_CoreLogicalDevice* a : {zd::test::MakeArray(firstSlot, QM_VOLUME, sets, 64, on),
                                    zd::test::MakeArray(firstSlot + 1, QM_VOLUME, singles, 1, on, 1000000, parents)}) {
        ASSERT_NE(a, nullptr) << "heap room for the filler";
        a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
        QM_ConfigUpdateDriver(a->ID.DeviceHandle.Internal);
    }
    ASSERT_EQ(QM_ConfigPacketRoom(), 0u);
    ASSERT_EQ(QM_CalculateConfigPacketSize(1), QM_MAX_CHANGE_PACKET_SIZE) << "a packet as large as a change may leave";
    ASSERT_TRUE(zd::test::RunOperation(QM_UpdateConfig));
}

// A change that would make the stored configuration larger than its packet may be is refused
// before it takes effect, for every command that adds to it: memory keeps what the disks keep
// (the arrays of the last committed packet) and the refusal is printed.  Once room is made the
// same change is made and stored.
TEST_F(XformMachine, ChangesTheDisksCouldNotStoreAreRefused) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xF1), 1u);  // 1
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {2, 3}), 0xF2), 1u);  // 2
        FillThePacket(m, 3, 10);
        if (HasFatalFailure()) return;
        const std::vector<ArrayShape> full = ArraysInMemory();
        ASSERT_EQ(StoredArrays(m, 0), full);

        struct Case {
            const char* name;
            std::function<uint32_t()> command;
            uint32_t status;
            const char* printed;
        };
        const Case cases[] = {
            {"create", [&] { return Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {0, 1})); },
             QM_STS_IO_SIZE_TOO_LARGE, "QM_CreateRaidArray: a configuration of"},
            {"transform", [&] { return Transform(m, QM_RAID50, 1, 3, 20, 1, {0, 1, 2}); }, QM_STS_IO_SIZE_TOO_LARGE,
             "QM_CreateTransformRaidArray: a configuration of"},
            {"dedicated spare", [&] { return Manage(m, QM_ASSIGN_SPARE, 1, {2}); }, QM_STS_IO_SIZE_TOO_LARGE,
             "QM_AssignSpare: a configuration of"},
            {"copy", [&] { return m.client.Write(CommandBlock(m, QM_CMD_COPY, CopyPayload(ArrayId(1), ArrayId(2), 0, 0, 0))); },
             QM_STS_FAILURE, "QM_CreateCopyRaidArray: a configuration of"},
            {"split",
             [&] {
                 std::vector<uint8_t> b = m.client.Block(QM_CMD_SPLIT);
                 PutWord(b, kP, QM_RAID10N);
                 Put(b, kP + 4, ArrayId(1));
                 return m.client.Write(b);
             },
             QM_STS_FAILURE, "QM_SplitLogicalDevice: a configuration of"},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            m.bench.ClearPrints();
            EXPECT_EQ(k.command(), k.status);
            EXPECT_TRUE(m.bench.Printed(k.printed)) << m.bench.PrintedText();
            EXPECT_EQ(ArraysInMemory(), full) << "nothing changed in memory";
            EXPECT_EQ(StoredArrays(m, 0), full) << "nor on the disks";
        }

        // The room of a mirror: the create that was refused is made and stored.
        ASSERT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(2)}), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {0, 1})), 1u);
        EXPECT_EQ(ArraysInMemory().size(), full.size());
        EXPECT_EQ(StoredArrays(m, 0), ArraysInMemory());
    });
}

}  // namespace
