// Array management on the simulated machine: commands written to the configuration device as the
// management library writes them, records read back from the disks after a reboot.  A ZA0241
// with four 2 GiB drives (4,194,304 sectors) on ports 0 to 3.
#include "mgmt_machine.h"
#include "zd/host_io.h"
#include "zd/message_ring.h"
#include "zd/shadow.h"

namespace {

using namespace zd::test::mgmt;

// Write commands the drives have seen since their logs were last cleared.
size_t DiskWrites(Machine& m) {
    namespace ata = sim::hw::ata;
    size_t n = 0;
    for (int p : kPorts)
        for (const sim::hw::CommandRecord& r : m.controller.command_log(p).entries())
            n += r.command == ata::kWriteSectors || r.command == ata::kWriteSectorsExt || r.command == ata::kWriteDma ||
                 r.command == ata::kWriteDmaExt || r.command == ata::kWriteDmaQueuedExt ||
                 r.command == ata::kWriteFpdmaQueued;
    return n;
}

class MgmtMachine : public ::testing::Test {
protected:
    hwio::ScratchDir dir_;
};

TEST_F(MgmtMachine, DisksInitialisedArraysCreatedAndReadBackAfterAReboot) {
    // What each array's last element holds (each boot runs in a process of its own).
    struct Kept {
        uint64_t id;
        uint32_t type, first, second;
        uint64_t capacity, start, alloc, data;
        uint32_t attribute;
    };
    const Kept kept[] = {
        {0xA1, QM_RAID50, 1, 3, 2048000, 40960, 1044480, 1024000, 0x101},
        {0xA2, QM_RAID10N, 2, 1, 204800, 40960, 122880, 102400, 0},
        {0xA3, QM_VOLUME, 1, 1, 102400, 40960 + 122880 + 20480, 122880, 102400, QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN},
    };
    Boot(dir_.path(), [&](Machine& m) {
        for (int p : kPorts) ASSERT_EQ(m.Disk(p)->DeviceType, +QM_DEV_NOT_INITIALIZE);
        m.rig.ClearMessages();
        EXPECT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        EXPECT_EQ(m.rig.MessagesWithId(1029).size(), 4u);
        for (int p : kPorts) {
            ASSERT_EQ(m.Disk(p)->DeviceType, +QM_DEV_QUILLMAR_DISK);
            // Member disks carry their capacity aligned to two decimal digits (4,100,000 sectors);
            // a blank one offers everything past the first 40960 sectors less an element's reserve.
            ASSERT_EQ(+m.Disk(p)->Capacity, 4100000u);
            const QM_Space max = QM_AllocateMaxSpace(m.Disk(p)->DeviceID);
            EXPECT_EQ(+max.SectorOffset, 40960u);
            EXPECT_EQ(+max.Size, 4036608u);
        }

        // The create-information read: the largest size, the request otherwise echoed.  Each disk
        // offers (4036608 - 20480) / 2048 = 1961 MB per element.
        struct Info {
            uint32_t type, first, second, flags;
            std::vector<int> ports;
            uint64_t mb;
        } infos[] = {
            {QM_RAID50, 1, 3, 0, {0, 1, 2}, 3922},
            {QM_RAID50, 1, 4, 0, {0, 1, 2, 3}, 5883},
            {QM_RAID50, 1, 4, QM_CMD_FLAG_AUTO_PROTECT, {0, 1, 2, 3}, 3921},  // 1961 - 654 per element
            {QM_RAID10N, 1, 2, 0, {0, 1}, 1961},
            {QM_RAID10N, 2, 2, 0, {0, 1, 2, 3}, 3922},
            {QM_RAID10N, 2, 1, 0, {0, 1}, 3922},
            {QM_VOLUME, 3, 1, 0, {0, 1, 2}, 5883},
        };
        for (const Info& i : infos) {
            std::vector<uint8_t> p = zd::test::CreatePayload(i.type, i.first, i.second, 1, i.flags, Ids(m, i.ports));
            const zd::test::ConfigAnswer a = m.client.StagedRead(QM_CMD_GET_CREATE_INFO, 8192, p);
            ASSERT_EQ(a.status, 1u) << i.type;
            EXPECT_EQ(Word64(a.data, 20), i.mb) << i.type << " " << i.first << "x" << i.second;
            EXPECT_EQ(Word(a.data, 36), i.first);
        }
        for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) ASSERT_EQ(QM_CoreLogicalDeviceArray[s], nullptr);

        const uint64_t generation = QM_LastCommittedGenerationNumber;
        m.rig.ClearMessages();
        ASSERT_EQ(Create(m, QM_RAID50, 1, 3, 1000, 0, Ids(m, {0, 1, 2}), 0xA1), 1u);
        const QM_CoreLogicalDevice* r5 = QM_CoreLogicalDeviceArray[1];
        ASSERT_NE(r5, nullptr);
        EXPECT_EQ(r5->DeviceType, +QM_RAID50);
        EXPECT_EQ(+r5->Capacity, 2048000u);
        EXPECT_EQ(r5->TransformType, +QM_TRANSFORM_CREATE_REDUNDANCY);
        EXPECT_EQ(r5->Attribute, 0x101u);
        EXPECT_EQ(+r5->Element(0, 2)->AllocatedSpace.Size, 1044480u);
        EXPECT_EQ(+r5->Element(0, 2)->UserDataSpace.SectorOffset, 61440u);
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation) << "committed";
        EXPECT_TRUE(m.rig.MessagesWithId(1027).empty()) << "its task completes it";

        ASSERT_EQ(Create(m, QM_RAID10N, 2, 1, 100, 0, Ids(m, {2, 3}), 0xA2), 1u);
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 50, QM_CREATE_HIDDEN, Ids(m, {3}), 0xA3), 1u);
        const auto done = m.rig.MessagesWithId(1027);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].p1, 2u);
        EXPECT_EQ(done[1].p1, 3u);
        // The stripe's first element lies behind the RAID5 element on disk 3 (with the reserve),
        // the volume behind the stripe's second element on disk 4.
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[2]->Element(0, 0)->AllocatedSpace.SectorOffset, 40960u + 1044480 + 20480);
        for (const Kept& k : kept) {
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[QM_FindLogicalHandle(k.id).Internal];
            ASSERT_NE(a, nullptr) << k.id;
            const QM_CoreLogicalElement* e = a->Element(a->FirstCount - 1, a->SecondCount - 1);
            EXPECT_EQ(+a->Capacity, k.capacity);
            EXPECT_EQ(+e->AllocatedSpace.SectorOffset, k.start);
            EXPECT_EQ(+e->AllocatedSpace.Size, k.alloc);
            EXPECT_EQ(a->Attribute, k.attribute);
        }
    });
    Boot(dir_.path(), [&](Machine& m) {
        for (int p : kPorts) EXPECT_EQ(m.Disk(p)->DeviceType, +QM_DEV_QUILLMAR_DISK);
        for (const Kept& k : kept) {
            const QM_Handle h = QM_FindLogicalHandle(k.id);
            ASSERT_NE(h.Internal, 0) << std::hex << k.id;
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[h.Internal];
            EXPECT_EQ(a->DeviceType, k.type);
            EXPECT_EQ(a->FirstCount, k.first);
            EXPECT_EQ(a->SecondCount, k.second);
            EXPECT_EQ(+a->Capacity, k.capacity);
            const QM_CoreLogicalElement* e = a->Element(a->FirstCount - 1, a->SecondCount - 1);
            EXPECT_EQ(+e->AllocatedSpace.SectorOffset, k.start);
            EXPECT_EQ(+e->AllocatedSpace.Size, k.alloc);
            EXPECT_EQ(+e->UserDataSpace.Size, k.data);
            EXPECT_EQ(a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN, k.attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
        }
    });
}

TEST_F(MgmtMachine, RefusedCommandsChangeNothing) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2})), 1u);  // port 3 stays blank
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        QM_DeviceIdentifier_LE twice = m.Id(0);
        twice.DeviceHandle.Internal = 77;  // the same disk under another handle
        struct Case {
            const char* name;
            uint32_t type, first, second, flags;
            uint64_t mb;
            std::vector<QM_DeviceIdentifier_LE> members;
            uint32_t status;
            const char* print;
        } cases[] = {
            {"same disk twice", QM_RAID50, 1, 3, 0, 100, {m.Id(0), m.Id(1), m.Id(0)}, 44,
             "QM_CreateRaidArray: Error - Duplicate devices\n"},
            {"one disk, two handles", QM_RAID50, 1, 3, 0, 100, {m.Id(0), m.Id(1), twice}, 44,
             "QM_CreateRaidArray: Error - Duplicate devices\n"},
            {"raid5 of 2", QM_RAID50, 1, 2, 0, 100, Ids(m, {0, 1}), 7,
             "QM_CreateRaidArray: Error, second_count = 2, less than raid5 minimum element 3\n"},
            {"raid1 1x1", QM_RAID10N, 1, 1, 0, 100, Ids(m, {0}), 7, nullptr},
            {"zero instantly", QM_RAID50, 1, 3, QM_CREATE_ZERO | QM_CREATE_INSTANTLY, 100, Ids(m, {0, 1, 2}), 7, nullptr},
            {"too large", QM_RAID50, 1, 3, 0, 1000000, Ids(m, {0, 1, 2}), 45, nullptr},
            {"no metadata", QM_RAID50, 1, 3, 0, 100, Ids(m, {0, 1, 3}), 55,
             "QM_CreateRaidArray: Error - Device not initialized"},
            {"raw", QM_RAW_DEVICE, 1, 1, 0, 100, Ids(m, {0}), 7, nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            m.bench.ClearPrints();
            for (int p : kPorts) m.controller.ClearCommandLog(p);
            EXPECT_EQ(Create(m, c.type, c.first, c.second, c.mb, c.flags, c.members), c.status);
            EXPECT_EQ(DiskWrites(m), 0u) << "the images are not touched";
            if (c.print != nullptr) {
                EXPECT_TRUE(m.bench.Printed(c.print)) << m.bench.PrintedText();
                EXPECT_TRUE(m.bench.Printed("QM_CreateDevice: Failed\n"));
            }
            EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
            for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) ASSERT_EQ(QM_CoreLogicalDeviceArray[s], nullptr);
        }
        // Lists reaching past the sectors written: 7, nothing read from them.
        struct Bad {
            uint32_t command;
            size_t countAt;
        } bad[] = {{QM_CMD_CREATE, kP + 4}, {QM_CMD_DELETE, kP + 4}, {QM_CMD_OFFLINE, kP},
                   {QM_CMD_CONTROL_TASK, kP + 8}, {QM_CMD_INITIALIZE, kP + 4}, {QM_CMD_MANAGE_PHYSICAL_DEVICE, kP + 4}};
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.command);
            std::vector<uint8_t> block = m.client.Block(b.command);
            if (b.command == QM_CMD_CREATE) {
                const std::vector<uint8_t> p = zd::test::CreatePayload(QM_RAID10N, 1, 2, 100, 0, Ids(m, {0, 1}));
                std::memcpy(block.data() + kP, p.data(), p.size());
            }
            if (b.command == QM_CMD_CONTROL_TASK) PutWord(block, kP, QM_TASK_CMD_PAUSE);
            if (b.command == QM_CMD_MANAGE_PHYSICAL_DEVICE) PutWord(block, kP, QM_DISABLE_WRITE_CACHE);
            PutWord(block, b.countAt, 70);  // 70 entries of 16 bytes do not fit in 1024
            for (int p : kPorts) m.controller.ClearCommandLog(p);
            EXPECT_EQ(m.client.Write(block), 7u);
            EXPECT_EQ(DiskWrites(m), 0u);
            EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
            EXPECT_EQ(m.Disk(0)->DeviceType, +QM_DEV_QUILLMAR_DISK);
        }
        // A task command the core does not know: 7.
        std::vector<uint8_t> block = m.client.Block(QM_CMD_CONTROL_TASK);
        PutWord(block, kP, QM_TASK_CMD_NOT_SUPPORT);
        PutWord(block, kP + 8, 1);
        EXPECT_EQ(m.client.Write(block), 7u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        // The count of writes above sees what a create that is carried out writes.
        for (int p : kPorts) m.controller.ClearCommandLog(p);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 100, QM_CREATE_INSTANTLY, Ids(m, {0, 1})), 1u);
        EXPECT_GT(DiskWrites(m), 0u);
    });
}

TEST_F(MgmtMachine, DeleteSwapAndInitialiseOfMembers) {
    constexpr uint64_t mirrorId = 0xB3, volumeId = 0xB4;
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {3})), 1u);   // 1
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 200, 0, Ids(m, {3})), 1u);   // 2
        // Delete named twice (and one id naming nothing): deleted once, committed, 1014.
        const QM_DeviceIdentifier_LE one = ArrayId(1);
        QM_DeviceIdentifier_LE none = one;
        none.DeviceID ^= 0x5555;
        m.rig.ClearMessages();
        uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(ListCommand(m, QM_CMD_DELETE, {one, none, one}), 1u);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1], nullptr);
        ASSERT_EQ(m.rig.MessagesWithId(1014).size(), 1u);
        EXPECT_EQ(m.rig.MessagesWithId(1014)[0].p1, 1u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + 1);
        // Nothing named: nothing committed.
        generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(ListCommand(m, QM_CMD_DELETE, {none}), 1u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);

        // Swap: slot 1 takes the array of slot 3 and is called by that slot afterwards.
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 300, 0, Ids(m, {3})), 1u);  // 1 again
        const QM_DeviceIdentifier_LE a = ArrayId(1), b = ArrayId(2);
        EXPECT_EQ(ListCommand(m, QM_CMD_SWAPLOGICALDEVICES, {a, a}), 7u);
        EXPECT_EQ(ListCommand(m, QM_CMD_SWAPLOGICALDEVICES, {a, none}), 7u);
        EXPECT_EQ(ListCommand(m, QM_CMD_SWAPLOGICALDEVICES, {a, b}), 1u);
        ASSERT_NE(QM_CoreLogicalDeviceArray[1], nullptr);
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[1]->ID.DeviceID, +b.DeviceID);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->ID.DeviceHandle.Internal, 1);
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[2]->ID.DeviceID, +a.DeviceID);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[2]->ID.DeviceHandle.Internal, 2);
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[1]->Capacity, 200u * 2048);

        // A mirror over disks 1 and 2 without a task, a volume on disk 3 alone.
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 100, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), mirrorId), 1u);  // 3
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {2}), volumeId), 1u);                         // 4
        ASSERT_EQ(QM_FindLogicalHandle(mirrorId).Internal, 3);
        m.rig.ClearMessages();
        EXPECT_EQ(m.client.Write(InitializeBlock(m, {0, 2})), 1u);
        EXPECT_EQ(m.rig.MessagesWithId(1029).size(), 2u);
        const QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[3];
        ASSERT_NE(mirror, nullptr) << "a mirror member initialised: degraded, in service";
        EXPECT_TRUE(mirror->IsArrayCritical());
        EXPECT_FALSE(mirror->IsArrayDead());
        EXPECT_NE(QM_CoreLogicalDeviceDriverArray[3].pStartIo.get(), QM_NullDriver);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[4], nullptr) << "a volume's only member initialised: deleted";
        EXPECT_FALSE(QM_DeviceAlreadyInRaidSet(mirror, m.Disk(0)->DeviceID));
        EXPECT_EQ(m.Disk(0)->DeviceType, +QM_DEV_QUILLMAR_DISK);
        EXPECT_EQ(m.Disk(0)->Features & 0x3u, 0x3u);
    });
    Boot(dir_.path(), [&](Machine& m) {
        EXPECT_NE(QM_FindLogicalHandle(mirrorId).Internal, 0);
        EXPECT_EQ(QM_FindLogicalHandle(volumeId).Internal, 0);
        // The swapped arrays keep their new slots.
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[1]->Capacity, 200u * 2048);
        EXPECT_EQ(+QM_CoreLogicalDeviceArray[2]->Capacity, 300u * 2048);
        (void)m;
    });
}

}  // namespace


// Seeded commands, well formed and mutated, against the invariants of the table; the table the
// last one left is the one a reboot reads.  ZD_MUTATION_SEEDS sets the seed count.
TEST_F(MgmtMachine, SeededArrayCommandsKeepTheTableSound) {
    const uint32_t seeds = zd::test::robust::MutationSeedCount(2);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        hwio::ScratchDir dir;
        const std::string shadow = dir.path() + "/table.txt";
        Boot(dir.path(), [&](Machine& m) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            zd::test::robust::Mutator mut(seed);
            ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2})), 1u);  // port 3 stays blank
            const uint32_t types[] = {QM_RAID50, QM_RAID10N, QM_VOLUME, QM_RAW_DEVICE, 0};
            const zd::test::robust::FieldMap createFields{{kP + 4, kP + 36, kP + 40, kP + 20, kP + 44},
                                                          {kP + 4, kP + 8},
                                                          {kP + 0, kP + 16, kP + 48, kP + 52}};
            const zd::test::robust::FieldMap listFields{{kP + 4, kP + 8, kP}, {kP + 4}, {kP}};
            for (int step = 0; step < 40; step++) {
                SCOPED_TRACE("step " + std::to_string(step));
                const Resources before = PoolsNow();
                const std::string table = TableText();
                const uint64_t generation = QM_LastCommittedGenerationNumber;
                std::vector<uint8_t> block;
                uint32_t command = 0;
                const uint32_t kind = mut.Below(4);
                if (kind <= 1) {
                    command = QM_CMD_CREATE;
                    block = m.client.Block(command);
                    // Mostly layouts that fit on the three member disks, now and then another.
                    struct Layout {
                        uint32_t type, first, second;
                    } layouts[] = {{QM_RAID50, 1, 3}, {QM_RAID10N, 1, 2}, {QM_RAID10N, 3, 1}, {QM_RAID10N, 1, 3},
                                   {QM_VOLUME, 2, 1}, {QM_VOLUME, 1, 1}, {types[mut.Below(5)], 1 + mut.Below(3), 1 + mut.Below(3)}};
                    const Layout l = layouts[mut.Below(7)];
                    std::vector<QM_DeviceIdentifier_LE> members;
                    int ports[] = {0, 1, 2};
                    for (int i = 2; i > 0; i--) std::swap(ports[i], ports[mut.Below(static_cast<uint32_t>(i) + 1)]);
                    for (uint32_t i = 0; i < l.first * l.second; i++)
                        members.push_back(m.Id(mut.OneIn(8) ? static_cast<int>(mut.Below(4)) : ports[i % 3]));
                    const std::vector<uint8_t> p =
                        zd::test::CreatePayload(l.type, l.first, l.second, 1 + mut.Below(1500),
                                                mut.OneIn(3) ? QM_CREATE_INSTANTLY : 0, members);
                    std::memcpy(block.data() + kP, p.data(), p.size());
                    if (mut.OneIn(3)) mut.Mutate(block, createFields);
                } else {
                    command = kind == 2 ? QM_CMD_DELETE : QM_CMD_SWAPLOGICALDEVICES;
                    block = m.client.Block(command);
                    const QM_DeviceIdentifier_LE a = ArrayId(1 + mut.Below(4)), b = ArrayId(1 + mut.Below(4));
                    if (command == QM_CMD_DELETE) {
                        PutWord(block, kP + 4, 2);
                        Put(block, kP + 8, a);
                        Put(block, kP + 24, b);
                    } else {
                        Put(block, kP, a);
                        Put(block, kP + 16, b);
                    }
                    if (mut.OneIn(3)) mut.Mutate(block, listFields);
                }
                // The command block's head stays as the client stamps it.
                const std::vector<uint8_t> head = m.client.Block(command);
                std::memcpy(block.data(), head.data(), kP);
                const uint32_t status = m.client.Write(block);
                // A creation's background task holds its blocks until it ends.
                SettleTasks(m);
                ASSERT_NO_FATAL_FAILURE(ExpectSoundTable());
                EXPECT_EQ(PoolsNow(), before);
                if (status != QM_STS_SUCCESS) {
                    EXPECT_EQ(TableText(), table) << "refused with " << status;
                    EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
                }
            }
            FILE* f = std::fopen(shadow.c_str(), "w");
            ASSERT_NE(f, nullptr);
            const std::string t = TableText();
            std::fwrite(t.data(), 1, t.size(), f);
            std::fclose(f);
        });
        Boot(dir.path(), [&](Machine&) {
            std::string kept;
            if (FILE* f = std::fopen(shadow.c_str(), "r")) {
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) kept.append(buf, n);
                std::fclose(f);
            }
            EXPECT_EQ(TableText(), kept) << "seed " << seed;
            ExpectSoundTable();
        });
    }
}

// Disks a task target writes to are not taken away; offline moves whole groups of arrays only.
TEST_F(MgmtMachine, TaskTargetsAndOfflineGroups) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 100, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xC1), 1u);  // 1
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {2}), 0xC2), 1u);                        // 2
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {3}), 0xC3), 1u);                        // 3
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {3}), 0xC4), 1u);                        // 4
        // Array 1 runs a task whose target has an element on disk 3 (port 2).
        QM_CoreLogicalDevice* target = QM_AllocLogicalDevice(1, 3, 1, 0);
        ASSERT_NE(target, nullptr);
        *target->Element(0, 0) = *QM_CoreLogicalDeviceArray[1]->Element(0, 0);
        *target->Element(0, 1) = *QM_CoreLogicalDeviceArray[1]->Element(0, 1);
        target->Element(0, 2)->ID = m.Disk(2)->DeviceID;
        target->Element(0, 2)->AllocatedSpace = {3000000, 100000};
        QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice = target;

        const uint64_t generation = QM_LastCommittedGenerationNumber;
        m.rig.ClearMessages();
        EXPECT_EQ(m.client.Write(InitializeBlock(m, {2})), +QM_STS_DEVICE_IS_BUSY);
        EXPECT_NE(QM_CoreLogicalDeviceArray[2], nullptr) << "the volume on that disk stays";
        EXPECT_EQ(m.Disk(2)->DeviceType, +QM_DEV_QUILLMAR_DISK);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        // Offline of the volume whose disk array 1's target uses: 40, nothing changed.
        EXPECT_EQ(ListCommand(m, QM_CMD_OFFLINE, {ArrayId(2)}), +QM_STS_DEVICE_IS_BUSY);
        EXPECT_NE(QM_CoreLogicalDeviceArray[2], nullptr);
        EXPECT_NE(m.Disk(2), nullptr);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        QM_CoreLogicalDeviceArray[1]->TransformLogicalDevice = nullptr;
        QM_FreeLogicalDevice(target, 1);

        // A disk shared with an array that is not listed: 3.
        EXPECT_EQ(ListCommand(m, QM_CMD_OFFLINE, {ArrayId(3)}), +QM_STS_FAILURE);
        EXPECT_NE(QM_CoreLogicalDeviceArray[3], nullptr);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        // Both arrays of disk 4 listed: they and their disk leave the core; the rest is committed.
        const uint16_t handle = m.Handle(3);
        EXPECT_EQ(ListCommand(m, QM_CMD_OFFLINE, {ArrayId(3), ArrayId(4)}), 1u);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[3], nullptr);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[4], nullptr);
        EXPECT_EQ(QM_SearchCorePhysicalDevice(QM_Handle{handle, 1, 0}), nullptr);
        EXPECT_EQ(QM_ConfigOfflineDevice, 0u);
        EXPECT_GE(QM_LastCommittedGenerationNumber, generation + 2) << "the group's and the rest's commits";
        EXPECT_NE(QM_CoreLogicalDeviceArray[1], nullptr);
        EXPECT_NE(QM_CoreLogicalDeviceArray[2], nullptr);
        // Identifiers naming no array are skipped; an empty list completes at once.
        EXPECT_EQ(ListCommand(m, QM_CMD_OFFLINE, {ArrayId(9)}), 1u);
        EXPECT_EQ(ListCommand(m, QM_CMD_OFFLINE, {}), 1u);
    });
}

// Disk settings, split refusals and task control through their handlers.
// A new array's first 32 sectors are zeroed on its disk (what an earlier array left there must
// not show through), unless the request asks to keep them; the sectors after them keep what
// they held.
TEST_F(MgmtMachine, NewArrayStartIsZeroedUnlessAskedToKeepIt) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0})), 1u);
        const uint16_t disk = m.Handle(0);
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(keep ? "kept" : "zeroed");
            // Where a volume's data starts on the disk: created once, deleted, the place filled.
            ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {0})), 1u);
            const uint64_t start = QM_CoreLogicalDeviceArray[1]->Element(0, 0)->UserDataSpace.SectorOffset;
            ASSERT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(1)}), 1u);
            hwio::Buffer old = m.rig.NewBuffer(40 * 512);
            old.Fill(7);
            hwio::IoRequest* fill = m.rig.Submit(disk, QM_IOC_WRITE, start, 40, old);
            ASSERT_TRUE(m.rig.RunUntilDone(fill));
            ASSERT_EQ(fill->status, QM_STS_SUCCESS);
            ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, keep ? QM_CREATE_SKIP_CLEAR_OLD_PARTITION : 0, Ids(m, {0})), 1u);
            ASSERT_EQ(uint64_t{QM_CoreLogicalDeviceArray[1]->Element(0, 0)->UserDataSpace.SectorOffset}, start);
            // The zeros reach the disk when the cache writes them back after its quiet period.
            m.bench.RunFor(5000 * zd::test::kBenchMilli);
            EXPECT_EQ(QM_DirtyLru.Entries, 0u);
            hwio::Buffer back = m.rig.NewBuffer(40 * 512);
            hwio::IoRequest* read = m.rig.Submit(disk, QM_IOC_READ, start, 40, back);
            ASSERT_TRUE(m.rig.RunUntilDone(read));
            ASSERT_EQ(read->status, QM_STS_SUCCESS);
            const std::vector<uint8_t> was = old.Contents(), now = back.Contents();
            const size_t zeroed = keep ? 0 : 32 * 512;
            EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + zeroed), std::vector<uint8_t>(zeroed, 0));
            EXPECT_TRUE(std::equal(now.begin() + zeroed, now.end(), was.begin() + zeroed));
            ASSERT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(1)}), 1u);
        }
    });
}

TEST_F(MgmtMachine, DiskSettingsSplitAndTaskControl) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 100, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), 0xD1), 1u);  // 1
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 100, 0, Ids(m, {2}), 0xD2), 1u);                        // 2

        // 16385 on disk 1: its stored write-cache bit goes.
        ASSERT_EQ(m.Disk(0)->Features & QM_PDF_ENABLE_WRITE_CACHE, QM_PDF_ENABLE_WRITE_CACHE);
        std::vector<uint8_t> b = m.client.Block(QM_CMD_MANAGE_PHYSICAL_DEVICE);
        PutWord(b, kP, QM_DISABLE_WRITE_CACHE);
        PutWord(b, kP + 4, 1);
        Put(b, kP + 8, m.Id(0));
        EXPECT_EQ(m.client.Write(b), 1u);
        EXPECT_EQ(m.Disk(0)->Features & QM_PDF_ENABLE_WRITE_CACHE, 0u);
        EXPECT_EQ(m.Disk(1)->Features & QM_PDF_ENABLE_WRITE_CACHE, QM_PDF_ENABLE_WRITE_CACHE);

        // Split: a volume cannot be split (7); nothing changes either way.
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        auto split = [&](uint32_t slot) {
            std::vector<uint8_t> s = m.client.Block(QM_CMD_SPLIT);
            PutWord(s, kP, QM_VOLUME);
            Put(s, kP + 4, ArrayId(slot));
            return m.client.Write(s);
        };
        EXPECT_EQ(split(2), 7u);
        EXPECT_EQ(split(9), 7u);
        std::vector<uint8_t> s = m.client.Block(QM_CMD_SPLIT);
        PutWord(s, kP + 20, 70);  // a disk list past the sectors written
        EXPECT_EQ(m.client.Write(s), 7u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        EXPECT_NE(QM_CoreLogicalDeviceArray[1], nullptr);
        EXPECT_NE(QM_CoreLogicalDeviceArray[2], nullptr);

        // Task control: a pause of arrays that run no task answers the last refusal; a resume
        // commits; an array named twice acts once.
        auto control = [&](uint32_t command, const std::vector<QM_DeviceIdentifier_LE>& list) {
            std::vector<uint8_t> t = m.client.Block(QM_CMD_CONTROL_TASK);
            PutWord(t, kP, command);
            PutWord(t, kP + 8, static_cast<uint32_t>(list.size()));
            for (size_t i = 0; i < list.size(); i++) Put(t, kP + 12 + 16 * i, list[i]);
            return m.client.Write(t);
        };
        EXPECT_EQ(control(QM_TASK_CMD_PAUSE, {ArrayId(1), ArrayId(2), ArrayId(1)}), +QM_STS_FAILURE);
        // A resume restarts the array's task: an array that runs none has none to restart, and
        // the command still commits.
        const uint64_t beforeResume = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(control(QM_TASK_CMD_RESUME, {ArrayId(1)}), +QM_STS_LOGICAL_DEVICE_NOT_FOUND);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, beforeResume + 1);
        EXPECT_EQ(control(QM_TASK_CMD_RESUME, {}), 1u);
        EXPECT_EQ(control(QM_TASK_CMD_NOT_SUPPORT, {ArrayId(1)}), 7u);
        EXPECT_NE(QM_CoreLogicalDeviceArray[1], nullptr);
    });
}

namespace {

// Host requests of arrays through the core's entry, each run to its end on the machine's time.
class HostRequests {
public:
    explicit HostRequests(Machine& m)
        : m_(m),
          io_([&m](size_t bytes) { return m.bench.HostAlloc(bytes); },
              [&m](size_t bytes) { return m.bench.HostVirtualAlloc(bytes); }, 1, 5) {}
    uint32_t Write(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        return Run(slot, QM_IOC_WRITE, sector, count, tag, {});
    }
    // Reads and checks every sector against SectorPattern(tag, ..); the status.
    uint32_t ReadExpecting(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        return Run(slot, QM_IOC_READ, sector, count, 0, [&](const uint8_t* data) {
            for (uint32_t s = 0; s < count; s++)
                if (!zd::test::MatchesShadow(tag, sector + s, data + s * 512, "array " + std::to_string(slot))) return;
        });
    }
    uint32_t Flush(uint16_t slot) { return Run(slot, QM_IOC_FLUSH_CACHE, 0, 0, 0, {}); }

private:
    uint32_t Run(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count, uint32_t tag,
                 const std::function<void(const uint8_t*)>& check) {
        uint32_t status = 0;
        bool done = false;
        EXPECT_TRUE(io_.Start(slot, flags, sector, count, tag, [&](uint32_t s, const uint8_t* data) {
            status = s;
            done = true;
            if (s == QM_STS_SUCCESS && check) check(data);
        }));
        const zd::test::BenchNanos end = m_.bench.Now() + 60ull * 1000 * zd::test::kBenchMilli;
        while (!done && m_.bench.Now() < end) m_.bench.RunFor(m_.bench.TimerIntervalMs() * zd::test::kBenchMilli);
        EXPECT_TRUE(done) << "the request ended";
        return status;
    }
    Machine& m_;
    zd::test::HostIo io_;
};

// Sectors of a disk as its drive answers them (its cache included).
std::vector<uint8_t> ReadDisk(Machine& m, int port, uint64_t lba, uint32_t count) {
    hwio::Buffer b = m.rig.NewBuffer(count * 512);
    hwio::IoRequest* r = m.rig.Submit(m.Handle(port), QM_IOC_READ, lba, count, b);
    EXPECT_TRUE(m.rig.RunUntilDone(r));
    EXPECT_EQ(r->status, QM_STS_SUCCESS);
    return b.Contents();
}

// Where an array of this layout lands: created without a task, its element extents
// (port, allocated start, data start) noted, deleted again.
struct Extent {
    int port;
    uint64_t allocated, data;
};
std::vector<Extent> Placement(Machine& m, uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                              const std::vector<int>& ports) {
    std::vector<Extent> out;
    EXPECT_EQ(Create(m, type, first, second, mb, QM_CREATE_INSTANTLY, Ids(m, ports)), 1u);
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    if (a == nullptr) return out;
    for (size_t i = 0; i < ports.size(); i++) {
        const QM_CoreLogicalElement* e = a->Element(static_cast<uint32_t>(i) / second, static_cast<uint32_t>(i) % second);
        out.push_back({ports[i], e->AllocatedSpace.SectorOffset, e->UserDataSpace.SectorOffset});
    }
    EXPECT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(1)}), 1u);
    return out;
}

bool TaskRunning() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && a->ActiveTransformState == QM_TRANSFORM_STARTED) return true;
    }
    return false;
}

}  // namespace

// A RAID5 and a mirror created with their tasks: the whole bitmap is written clear before the
// task starts, the task makes the members consistent over what the disks held before (rows
// exclusive-or to zero, copies equal), and the creation is reported complete at its end.  A
// synchronous create answers only when its task has ended.
TEST_F(MgmtMachine, CreationTasksClearTheBitmapAndMakeTheMembersConsistent) {
    constexpr uint32_t kSpoilt = 256;  // sectors of each element's data spoilt before creation
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        struct Case {
            const char* name;
            uint32_t type, second;
            std::vector<int> ports;
            bool sync;
        };
        const Case cases[] = {{"raid5", QM_RAID50, 3, {0, 1, 2}, false}, {"mirror", QM_RAID10N, 2, {3, 0}, true}};
        uint32_t seed = 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<Extent> where = Placement(m, c.type, 1, c.second, 20, c.ports);
            ASSERT_EQ(where.size(), c.ports.size());
            for (const Extent& e : where) {
                hwio::Buffer junk = m.rig.NewBuffer(kSpoilt * 512);
                junk.Fill(++seed);
                const std::vector<uint8_t> bytes = junk.Contents();
                m.controller.drive(e.port)->WriteDurable(e.data, kSpoilt, bytes.data());
                m.controller.drive(e.port)->WriteDurable(e.allocated + 128, 1, bytes.data());  // the bitmap area
            }
            m.rig.ClearMessages();
            std::vector<uint8_t> b = m.client.Block(QM_CMD_CREATE);
            const std::vector<uint8_t> p = zd::test::CreatePayload(c.type, 1, c.second, 20, 0, Ids(m, c.ports));
            std::memcpy(b.data() + kP, p.data(), p.size());
            PutWord(b, 16, c.sync ? 1 : 0);  // SyncCommand
            ASSERT_EQ(m.client.Write(b), 1u);
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            for (size_t i = 0; i < where.size(); i++)
                ASSERT_EQ(uint64_t{a->Element(0, static_cast<uint32_t>(i))->UserDataSpace.SectorOffset}, where[i].data);
            EXPECT_EQ(ReadDisk(m, where[0].port, where[0].allocated + 128, 1), std::vector<uint8_t>(512, 0))
                << "the bitmap written clear";
            if (c.sync) {
                EXPECT_FALSE(TaskRunning()) << "a synchronous create answers when its task has ended";
                ASSERT_EQ(m.rig.MessagesWithId(1027).size(), 1u);
            } else {
                EXPECT_TRUE(TaskRunning()) << "the create answers once its task has started";
                EXPECT_TRUE(m.rig.MessagesWithId(1027).empty());
                SettleTasks(m);
                ASSERT_EQ(m.rig.MessagesWithId(1027).size(), 1u);
            }
            EXPECT_EQ(m.rig.MessagesWithId(1027)[0].p1, 1u);
            EXPECT_EQ(m.rig.MessagesWithId(1026).size(), 1u);
            // The zeroed start reaches the disks with the cache's write-back.
            m.bench.RunFor(5000 * zd::test::kBenchMilli);
            std::vector<std::vector<uint8_t>> members;
            for (const Extent& e : where) members.push_back(ReadDisk(m, e.port, e.data, kSpoilt));
            if (c.type == QM_RAID50) {
                std::vector<uint8_t> row(members[0].size(), 0);
                for (const auto& mb : members)
                    for (size_t i = 0; i < row.size(); i++) row[i] ^= mb[i];
                EXPECT_EQ(row, std::vector<uint8_t>(row.size(), 0)) << "every row exclusive-ors to zero";
            } else {
                EXPECT_EQ(members[0], members[1]) << "the copies are equal";
            }
            ASSERT_EQ(ListCommand(m, QM_CMD_DELETE, {ArrayId(1)}), 1u);
        }
    });
}

// Split of a mirror by the command: two volumes with the mirror's data, 1031 naming both, kept
// after a reboot; a mirror with a failed copy keeps its good copy and splits nothing off.
TEST_F(MgmtMachine, SplitOfAMirrorGivesTwoVolumesWithItsData) {
    constexpr uint64_t kMirrorId = 0xE1, kDegradedId = 0xE2;
    auto split = [](Machine& m, uint64_t id) {
        std::vector<uint8_t> s = m.client.Block(QM_CMD_SPLIT);
        PutWord(s, kP, QM_RAID10N);
        Put(s, kP + 4, ArrayId(QM_FindLogicalHandle(id).Internal));
        return m.client.Write(s);
    };
    // The split messages of the ring ("Array %1 Split, New Array %2.").
    auto splits = [] {
        std::vector<zd::test::Posted> out;
        for (const zd::test::Posted& p : zd::test::PostedMessages())
            if (p.id == 1031) out.push_back(p);
        return out;
    };
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1, 2, 3})), 1u);
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {0, 1}), kMirrorId), 1u);    // 1
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {2, 3}), kDegradedId), 1u);  // 2
        HostRequests host(m);
        ASSERT_EQ(host.Write(1, 100, 300, 61), QM_STS_SUCCESS);
        ASSERT_EQ(host.Flush(1), QM_STS_SUCCESS);

        const uint64_t generation = QM_LastCommittedGenerationNumber;
        // A geometry the mirror does not have (two sets): refused with 3, nothing committed.
        std::vector<uint8_t> wrong = m.client.Block(QM_CMD_SPLIT);
        PutWord(wrong, kP, QM_RAID10N);
        Put(wrong, kP + 4, ArrayId(1));
        PutWord(wrong, kP + 20, 1);  // DeviceCount
        PutWord(wrong, kP + 24, 2);  // FirstCount
        PutWord(wrong, kP + 28, 1);  // SecondCount
        Put(wrong, kP + 36, m.Id(0));
        EXPECT_EQ(m.client.Write(wrong), +QM_STS_FAILURE);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->DeviceType, +QM_RAID10N);
        EXPECT_TRUE(splits().empty());
        EXPECT_EQ(split(m, kMirrorId), 1u);
        const QM_CoreLogicalDevice* kept = QM_CoreLogicalDeviceArray[1];
        const QM_CoreLogicalDevice* off = QM_CoreLogicalDeviceArray[3];
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(off, nullptr) << "the lowest free number";
        EXPECT_EQ(kept->DeviceType, +QM_VOLUME);
        EXPECT_EQ(off->DeviceType, +QM_VOLUME);
        EXPECT_EQ(splits(), (std::vector<zd::test::Posted>{{1031, 1, 3}}));
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation);
        EXPECT_EQ(host.ReadExpecting(1, 100, 300, 61), QM_STS_SUCCESS);
        EXPECT_EQ(host.ReadExpecting(3, 100, 300, 61), QM_STS_SUCCESS);

        // A failed copy: the good one stays, nothing is split off.
        QM_CoreLogicalDeviceArray[2]->Element(0, 0)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(split(m, kDegradedId), 1u);
        ASSERT_NE(QM_CoreLogicalDeviceArray[2], nullptr);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[2]->DeviceType, +QM_VOLUME);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[2]->Element(0, 0)->ID.DeviceHandle.Internal, m.Handle(3));
        EXPECT_EQ(QM_CoreLogicalDeviceArray[4], nullptr);
        EXPECT_EQ(splits(), (std::vector<zd::test::Posted>{{1031, 1, 3}, {1031, 2, 0}}));
    });
    Boot(dir_.path(), [&](Machine& m) {
        // The split-off volume is the array on the mirror's second disk (its id was made in
        // the first boot's process).
        const QM_Handle kept = QM_FindLogicalHandle(kMirrorId);
        uint16_t off = 0;
        for (uint16_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
            if (a != nullptr && a->Element(0, 0)->ID.DeviceHandle.Internal == m.Handle(1)) off = i;
        }
        ASSERT_NE(kept.Internal, 0);
        ASSERT_NE(off, 0);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[kept.Internal]->DeviceType, +QM_VOLUME);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[off]->DeviceType, +QM_VOLUME);
        HostRequests host(m);
        EXPECT_EQ(host.ReadExpecting(kept.Internal, 100, 300, 61), QM_STS_SUCCESS);
        EXPECT_EQ(host.ReadExpecting(off, 100, 300, 61), QM_STS_SUCCESS);
    });
}

// Swap by the command: the host's slot 1 serves what was written to slot 2 and the other way
// round, also after a reboot.
TEST_F(MgmtMachine, SwappedArraysServeTheirDataUnderTheirNewNumbers) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1})), 1u);
        ASSERT_EQ(Create(m, QM_VOLUME, 1, 1, 20, 0, Ids(m, {0})), 1u);                       // 1
        ASSERT_EQ(Create(m, QM_RAID10N, 1, 2, 20, QM_CREATE_INSTANTLY, Ids(m, {0, 1})), 1u);  // 2
        HostRequests host(m);
        ASSERT_EQ(host.Write(1, 0, 256, 71), QM_STS_SUCCESS);
        ASSERT_EQ(host.Write(2, 0, 256, 72), QM_STS_SUCCESS);
        EXPECT_EQ(ListCommand(m, QM_CMD_SWAPLOGICALDEVICES, {ArrayId(1), ArrayId(2)}), 1u);
        EXPECT_EQ(host.ReadExpecting(1, 0, 256, 72), QM_STS_SUCCESS);
        EXPECT_EQ(host.ReadExpecting(2, 0, 256, 71), QM_STS_SUCCESS);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->DeviceType, +QM_RAID10N);
        ASSERT_EQ(host.Flush(1), QM_STS_SUCCESS);
        ASSERT_EQ(host.Flush(2), QM_STS_SUCCESS);
    });
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_NE(QM_CoreLogicalDeviceArray[1], nullptr);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[1]->DeviceType, +QM_RAID10N);
        HostRequests host(m);
        EXPECT_EQ(host.ReadExpecting(1, 0, 256, 72), QM_STS_SUCCESS);
        EXPECT_EQ(host.ReadExpecting(2, 0, 256, 71), QM_STS_SUCCESS);
    });
}

// 16385 changes the disk's stored bit and its metadata sector; the drive keeps its write cache
// until the disks' features are set again at the next start.
TEST_F(MgmtMachine, WriteCacheOffIsStoredAndTakesEffectAtTheNextStart) {
    Boot(dir_.path(), [&](Machine& m) {
        ASSERT_EQ(m.client.Write(InitializeBlock(m, {0, 1})), 1u);
        auto stored = [&](int port) {
            return Word(ReadDisk(m, port, QM_METADATA_LBA, 1), offsetof(QM_MetaData, Features));
        };
        ASSERT_NE(stored(0) & QM_PDF_ENABLE_WRITE_CACHE, 0u);
        const bool cacheBefore = m.controller.drive(0)->write_cache_on();
        std::vector<uint8_t> b = m.client.Block(QM_CMD_MANAGE_PHYSICAL_DEVICE);
        PutWord(b, kP, QM_DISABLE_WRITE_CACHE);
        PutWord(b, kP + 4, 1);
        Put(b, kP + 8, m.Id(0));
        EXPECT_EQ(m.client.Write(b), 1u);
        EXPECT_EQ(stored(0) & QM_PDF_ENABLE_WRITE_CACHE, 0u) << "the metadata sector rewritten";
        EXPECT_NE(stored(1) & QM_PDF_ENABLE_WRITE_CACHE, 0u);
        EXPECT_EQ(m.controller.drive(0)->write_cache_on(), cacheBefore) << "the drive keeps its cache";
    });
    Boot(dir_.path(), [&](Machine& m) {
        EXPECT_EQ(m.Disk(0)->Features & QM_PDF_ENABLE_WRITE_CACHE, 0u);
        EXPECT_FALSE(m.controller.drive(0)->write_cache_on()) << "set from the stored bit at the start";
        EXPECT_TRUE(m.controller.drive(1)->write_cache_on());
    });
}
