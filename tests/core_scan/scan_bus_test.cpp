// The bus scan over an image-backed lower bus whose configuration device answers what the test
// sets: the channel, the stage and read rounds, larger buffers for answers that do not fit, buses
// left out of a scan, the records taken into the model, the change detection of a rescan, and
// seeded mutants of the answer the scan walks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qm_config.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "qm_scan.h"
#include "qm_trace.h"
#include "zd/configboot.h"
#include "zd/mutator.h"

namespace zd::test {
namespace {

// Runs the bus scan against a lower bus whose configuration answer the test composes byte by byte,
// then checks what the scan asked of the bus and what it put into the device lists. Answer builds
// the packet, SetConfigAnswer gives it to the bus, and WithScan starts a core, clears what the
// boot left in the disk list and the log, and runs the test's steps. AnswerReads then shows the
// size of each read round. Two tests go beyond this path: one compares hand-made lists without
// scanning, the other scans damaged packets and watches for lost memory and blocks.
constexpr uint32_t kDiskBytes = sizeof(QM_PhysicalDevice);
constexpr uint32_t kControllerBytes = sizeof(QM_ControllerDevice);

struct DiskSpec {
    uint16_t handle;
    uint16_t route = 0;  // as the bus reports it
    uint32_t busType = QM_BUS_LOCAL;
    // Zero makes Answer derive an identity from the handle, so handle 5 becomes
    // 0xD15C000000000005. A test sets it to give two records different identities on one handle.
    uint64_t id = 0;
};

// An answer in the host form the hardware layer builds: header, disks, controllers.
std::vector<uint8_t> Answer(const std::vector<DiskSpec>& disks, const std::vector<uint64_t>& controllers) {
    // A header of 512 bytes, then 256 for each disk and 128 for each controller: two disks and one
    // controller make 1152 bytes. The header fields below must agree with this layout.
    const uint32_t size = QM_CONFIG_PACKET_HEADER_SIZE + static_cast<uint32_t>(disks.size()) * kDiskBytes +
                          static_cast<uint32_t>(controllers.size()) * kControllerBytes;
    std::vector<uint8_t> a(size, 0);
    QM_ConfigPacketHeader h{};
    h.HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
    h.Version = QM_VERSION;
    h.PacketSize = size;
    h.PhysicalDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE;
    h.PhysicalDeviceSize = static_cast<uint32_t>(disks.size()) * kDiskBytes;
    h.ControllerDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE + h.PhysicalDeviceSize;
    h.ControllerDeviceSize = static_cast<uint32_t>(controllers.size()) * kControllerBytes;
    // Header and records are built as local structures and copied in, so the byte vector needs no
    // particular alignment.
    std::memcpy(a.data(), &h, sizeof h);
    uint32_t at = QM_CONFIG_PACKET_HEADER_SIZE;
    for (const DiskSpec& d : disks) {
        QM_PhysicalDevice r{};
        r.OnDisk.StructureType = QM_DST_PHYSICAL_DEVICE;
        r.OnDisk.DeviceID.DeviceID = d.id != 0 ? d.id : 0xD15C000000000000ull + d.handle;
        r.OnDisk.DeviceID.DeviceHandle.Internal = d.handle;
        r.OnDisk.DeviceID.DeviceHandle.RoutingPath = d.route;
        r.OnDisk.Capacity = kBootDiskSectors;
        r.OnDisk.DeviceType = QM_DEV_NOT_INITIALIZE;
        r.OnDisk.BusType = d.busType;
        r.DevicePrivate[60] = '0';
        // Only handles up to 9 give a digit here. Larger ones run on through the character table
        // (70 gives 'v'), which still keeps the disks distinct.
        r.DevicePrivate[61] = static_cast<uint8_t>('0' + d.handle);
        std::memcpy(a.data() + at, &r, sizeof r);
        at += kDiskBytes;
    }
    for (size_t i = 0; i < controllers.size(); i++) {
        QM_ControllerDevice c{};
        c.StructureType = QM_DST_CONTROLLER_DEVICE;
        c.ControllerID.DeviceID = controllers[i];
        c.ControllerID.DeviceHandle.Internal = static_cast<uint16_t>(i);
        c.SerialNumber = controllers[i];
        std::memcpy(a.data() + at, &c, sizeof c);
        at += kControllerBytes;
    }
    return a;
}

// Reads of the configuration device at the channel, with their sector counts.
std::vector<uint32_t> AnswerReads(const LowerBusFixture& bus) {
    std::vector<uint32_t> counts;
    // Leaves out reads of block 0, which the first scan also makes, so that the list holds only
    // the rounds that fetch the answer.
    for (const LowerBusFixture::Request& r : bus.Log())
        if (r.handle == QM_CONFIG_DEVICE_HANDLE && (r.flags & QM_IOC_READ) && r.sector != 0) counts.push_back(r.count);
    return counts;
}

// Walks the list itself, so a list that disagrees with the core's own counter is noticed.
uint32_t Count(QM_CorePhysicalDevice* list) {
    uint32_t n = 0;
    for (; list != nullptr; list = list->pNext) n++;
    return n;
}

class ScanBusTest : public ::testing::Test {
protected:
    void SetUp() override { bus_ = ScenarioBus(0); }

    // A boot with the bus in place and the boot's own disk list dropped.
    void WithScan(const std::function<void(CoreBench&)>& body) {
        ExpectCleanBoot(ConfigBoot([&](CoreBench& bench) {
            StartConfigCore(bench, *bus_);
            QM_FreePhysicalDeviceList();
            // The tests compare these counters with exact numbers, so they go to zero together
            // with the list.
            QM_CoreDeviceCount = QM_CoreCoreDeviceCount = QM_CoreDiskDeviceCount = 0;
            // Cleared last before the body, so that the log starts with the first request the test
            // causes.
            bus_->ClearLog();
            body(bench);
        }));
    }

    std::unique_ptr<LowerBusFixture> bus_;
};

TEST_F(ScanBusTest, RecordsOfTheAnswerGoIntoTheModelWithTheBusRoute) {
    // Four records for three disks: the second and the fourth share handle and route but carry
    // different identities. The third is not on the local bus.
    bus_->SetConfigAnswer(Answer({{1}, {2, 2}, {3, 0, QM_BUS_CLUSTER}, {2, 2, QM_BUS_LOCAL, 0xD00B1E}},
                                 {0x0241000000000007ull}));
    WithScan([&](CoreBench&) {
        // Lets the trace record again, so that the line about the offline disk can be found in the
        // first entry.
        QM_DebugTraceStopped = 0;
        ASSERT_TRUE(RunOperation(QM_ScanBus, [](QM_CoreIoc* b) { b->ReturnStatus = 77; }));
        EXPECT_EQ(QM_pInitStruct->LowerConfigChannel[0], kLowerChannel);
        // Handle 2 on route 2 twice: the later record is copied over the first.
        EXPECT_EQ(QM_CoreDeviceCount, 3u);
        EXPECT_EQ(QM_CoreDiskDeviceCount, 3u);
        EXPECT_EQ(Count(QM_CoreDeviceListHead), 3u);
        const QM_CorePhysicalDevice* d1 = DiskAt(1);
        ASSERT_NE(d1, nullptr);
        EXPECT_EQ(d1->DeviceID.DeviceHandle.RoutingPath, 1u) << "route 0 of bus 0: path 0 x 8 + 1";
        EXPECT_EQ(d1->DeviceState, QM_DEV_STATE_ONLINE);
        EXPECT_EQ(d1->UpdateSelectFlags, QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
        const QM_CorePhysicalDevice* d2 = DiskAt(2);
        ASSERT_NE(d2, nullptr);
        EXPECT_EQ(d2->DeviceID.DeviceHandle.RoutingPath, 17u) << "path 2 x 8 + 1";
        EXPECT_EQ(static_cast<uint64_t>(d2->DeviceID.DeviceID), 0xD00B1Eull);
        const QM_CorePhysicalDevice* d3 = DiskAt(3);
        ASSERT_NE(d3, nullptr);
        EXPECT_EQ(d3->DeviceState, QM_DEV_STATE_OFFLINE) << "not on the local bus";
        EXPECT_STREQ(DebugTraceArray[0].pFormat.get(), "QM_DEV_STATE_OFFLINE line:%d\n");
        // The argument is a source line, so the test asks only that it is not zero and does not
        // tie itself to the number.
        EXPECT_NE(DebugTraceArray[0].Args[0], 0u);
        ASSERT_EQ(QM_ControllerIndex, 1u);
        EXPECT_EQ(QM_ControllerInfoTable[0].SerialNumber, 0x0241000000000007ull);
        EXPECT_EQ(QM_ControllerInfoTable[0].ControllerID.DeviceHandle.RoutingPath, 1u);
        // One hand-out, the stage of the configuration read on the channel, and its read.
        EXPECT_EQ(bus_->ConfigCommands(), (std::vector<uint32_t>{QM_CMD_WRITE_PART_OF_READ}));
        // The first round reads 32 sectors, which is 16384 bytes; this small answer fits, so no
        // second round follows.
        EXPECT_EQ(AnswerReads(*bus_), (std::vector<uint32_t>{32}));
    });
}

TEST_F(ScanBusTest, AnAnswerThatDoesNotFitGetsALargerBufferAndOneMoreRound) {
    std::vector<DiskSpec> many;
    // Enough records to pass the 16384 bytes of the first buffer.
    for (uint16_t h = 1; h <= 70; h++) many.push_back({h});
    const std::vector<uint8_t> answer = Answer(many, {1});
    ASSERT_EQ(answer.size(), 512u + 70 * 256 + 128);  // 18560: one data buffer too many
    bus_->SetConfigAnswer(answer);
    WithScan([&](CoreBench&) {
        ASSERT_TRUE(RunOperation(QM_ScanBus));
        // The sum is 34944, and rounding down to a multiple of 16384 gives 32768 bytes, or 64
        // sectors. That holds the 18560 bytes of the answer.
        EXPECT_EQ(AnswerReads(*bus_), (std::vector<uint32_t>{32, 64})) << "(18560 + 16384) rounded down to 16 KB";
        EXPECT_EQ(QM_CoreDeviceCount, 70u);
        EXPECT_EQ(QM_ControllerIndex, 1u);
    });
}

TEST_F(ScanBusTest, ALargeAnswerIsReadWholeAtTheChannel) {
    // 140000 bytes: a buffer of 147456, read as one request of 288 sectors at the channel (the
    // device's block numbers are channels: in 256-sector pieces the rest would go elsewhere).
    bus_->SetConfigAnswer(Answer({{1}, {2}}, {3}), 140000);
    WithScan([&](CoreBench&) {
        ASSERT_TRUE(RunOperation(QM_ScanBus));
        // 140000 + 16384 = 156384, and the largest multiple of 16384 within it is 147456, which is
        // 288 sectors.
        EXPECT_EQ(AnswerReads(*bus_), (std::vector<uint32_t>{32, 288}));
        // A read split into pieces would show up here, as its later pieces would have sector
        // numbers other than block 0 or the channel.
        for (const LowerBusFixture::Request& r : bus_->Log())
            EXPECT_TRUE(!(r.flags & QM_IOC_READ) || r.sector == 0 || r.sector == kLowerChannel) << r.sector;
        EXPECT_EQ(QM_CoreDeviceCount, 2u);
        EXPECT_EQ(QM_ControllerIndex, 1u);
    });
}

TEST_F(ScanBusTest, BusesAskingTooMuchOrNeverSatisfiedAreLeftOut) {
    struct Case {
        const char* name;
        uint32_t asked;  // 0: always short by a sector
        std::vector<uint32_t> reads;
    };
    // One byte over the maximum ends the scan of this bus after the first read, with no larger
    // buffer tried. A bus that always wants 512 bytes more than it was given grows the buffer by
    // 32 sectors a round: 16384 + 512 + 16384 rounds down to 32768, and so on up to 128 sectors.
    // After that fourth read the bus is given up.
    const Case cases[] = {
        {"above 1 MB", QM_SCAN_MAX_ANSWER_BYTES + 1, {32}},
        {"never enough", 0, {32, 64, 96, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus_->SetConfigAnswer(Answer({{1}}, {}), c.asked);
        if (c.asked == 0) bus_->SetConfigAnswerAlwaysShort(512);
        WithScan([&](CoreBench&) {
            const uint32_t heap = QM_CheckAvailableMemory();
            ASSERT_TRUE(RunOperation(QM_ScanBus, [](QM_CoreIoc* b) { b->ReturnStatus = 77; }));
            EXPECT_EQ(AnswerReads(*bus_), c.reads);
            EXPECT_EQ(QM_CoreDeviceCount, 0u);
            EXPECT_EQ(QM_ControllerIndex, 0u);
            // Giving up must also return the buffers of every round, so the free heap has to equal
            // its value from before the scan.
            EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        });
    }
}

TEST_F(ScanBusTest, ABusWhoseLargerBufferCannotBeHadIsLeftOut) {
    std::vector<DiskSpec> many;
    for (uint16_t h = 1; h <= 70; h++) many.push_back({h});
    // 512 + 70 x 256 = 18432 bytes, so a second round would need a buffer of 32768.
    bus_->SetConfigAnswer(Answer(many, {}));
    WithScan([&](CoreBench&) {
        // Leave the heap a little over one answer buffer, in one piece.
        std::vector<void*> held;
        // Takes the heap in pieces of 1 KB until none is left.
        for (void* p; (p = QM_InternalMalloc(1024)) != nullptr;) held.push_back(p);
        // Guards the subtraction below, which would wrap round if fewer than 24 pieces had been
        // obtained.
        ASSERT_GT(held.size(), 24u);
        // Frees 24 KB: enough for the first buffer of 16 KB and too little for the 32 KB of the
        // second round.
        for (size_t i = held.size() - 24; i < held.size(); i++) QM_InternalFree(held[i]);
        // Cuts the pointers just freed off the vector, or the closing loop would free them a
        // second time.
        held.resize(held.size() - 24);
        ASSERT_TRUE(RunOperation(QM_ScanBus));
        EXPECT_EQ(AnswerReads(*bus_), (std::vector<uint32_t>{32}));
        EXPECT_EQ(QM_CoreDeviceCount, 0u);
        for (void* p : held) QM_InternalFree(p);
    });
}

TEST_F(ScanBusTest, ARescanReusesTheChannelAndFillsTheRescanList) {
    bus_->SetConfigAnswer(Answer({{1}, {2}}, {5}));
    WithScan([&](CoreBench&) {
        // Both flags together make this a rescan: the channel is already known, and the records go
        // to the rescan list.
        QM_InitConfigDone = 1;
        QM_ConfigRescanOn = 1;
        ASSERT_TRUE(RunOperation(QM_ScanBus));
        QM_ConfigRescanOn = 0;
        // A rescan first tells the bus to look again, then stages the query as the first scan
        // does.
        EXPECT_EQ(bus_->ConfigCommands(), (std::vector<uint32_t>{QM_CMD_RESCAN, QM_CMD_WRITE_PART_OF_READ}));
        for (const LowerBusFixture::Request& r : bus_->Log())
            EXPECT_FALSE((r.flags & QM_IOC_READ) && r.sector == 0) << "block 0 is read by the first scan only";
        EXPECT_EQ(QM_RescanCoreDeviceCount, 2u);
        EXPECT_EQ(QM_RescanCoreDiskDeviceCount, 2u);
        EXPECT_EQ(Count(QM_RescanCoreDeviceListHead), 2u);
        // WithScan emptied the current list, and it must stay empty: a rescan does not touch it
        // while it collects.
        EXPECT_EQ(QM_CoreDeviceListHead, nullptr);
        QM_FreeRescanPhysicalDeviceList();
    });
}

// ---- change detection -----------------------------------------------------------------------------

QM_CorePhysicalDevice* NewDisk(QM_CorePhysicalDevice*& list, uint64_t id, uint16_t handle, char port,
                               uint32_t type = QM_DEV_QUILLMAR_DISK, uint32_t state = QM_DEV_STATE_ONLINE) {
    auto* d = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)));
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    d->DeviceID.DeviceID = id;
    d->DeviceID.DeviceHandle.Internal = handle;
    d->DeviceID.DeviceHandle.RoutingPath = 1;
    d->DeviceType = type;
    d->DeviceState = state;
    d->DevicePrivate[60] = '0';
    d->DevicePrivate[61] = port;
    d->DevicePrivate[62] = 'M';
    // Each new disk becomes the head. After handles 1 to 3 have been added the head is disk 3, and
    // that is the one the cases below change.
    d->pNext = list;
    list = d;
    return d;
}

TEST_F(ScanBusTest, ChangeDetectionComparesTheTwoLists) {
    WithScan([&](CoreBench&) {
        struct Case {
            const char* name;
            std::function<void()> change;  // applied to the rescan list of three matching disks
            uint32_t expected;
        };
        // There are three possible results. A disk that was only added has its own result, but any
        // disk that is gone, moved or different gives QM_RESCAN_CHANGED, even when another was
        // added as well.
        const Case cases[] = {
            {"same disks, same places", [] {}, QM_RESCAN_NO_CHANGE},
            {"a disk added", [] { NewDisk(QM_RescanCoreDeviceListHead, 4, 7, '7', QM_DEV_NOT_INITIALIZE); },
             QM_RESCAN_ADDED_ONLY},
            {"a disk gone", [] { QM_RescanCoreDeviceListHead = QM_RescanCoreDeviceListHead->pNext; }, QM_RESCAN_CHANGED},
            {"a disk on another handle",
             [] { QM_RescanCoreDeviceListHead->DeviceID.DeviceHandle.Internal = 9; }, QM_RESCAN_CHANGED},
            {"a disk on another port", [] { QM_RescanCoreDeviceListHead->DevicePrivate[61] = '6'; }, QM_RESCAN_CHANGED},
            {"a disk of another type", [] { QM_RescanCoreDeviceListHead->DeviceType = QM_DEV_LEGACY; }, QM_RESCAN_CHANGED},
            {"a disk in another state",
             [] { QM_RescanCoreDeviceListHead->DeviceState = QM_DEV_STATE_OFFLINE; }, QM_RESCAN_CHANGED},
            {"added and moved",
             [] {
                 // The move has to come before the addition, because NewDisk makes the added disk
                 // the new head.
                 QM_RescanCoreDeviceListHead->DevicePrivate[61] = '6';
                 NewDisk(QM_RescanCoreDeviceListHead, 4, 7, '7');
             },
             QM_RESCAN_CHANGED},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            QM_CoreDeviceListHead = QM_RescanCoreDeviceListHead = nullptr;
            for (uint16_t h = 1; h <= 3; h++) {
                NewDisk(QM_CoreDeviceListHead, h, h, static_cast<char>('0' + h));
                NewDisk(QM_RescanCoreDeviceListHead, h, h, static_cast<char>('0' + h));
            }
            c.change();
            EXPECT_EQ(QM_CheckRescanPhysicalDevice(), c.expected);
        }
        // Identities carried across: a disk found under another handle takes it everywhere.
        QM_CoreDeviceListHead = QM_RescanCoreDeviceListHead = nullptr;
        // The same identity, 0x77, is on handle 2 in the current list and on handle 5 in the
        // rescan list. The update must carry the 5 over into the current record.
        QM_CorePhysicalDevice* current = NewDisk(QM_CoreDeviceListHead, 0x77, 2, '2');
        NewDisk(QM_RescanCoreDeviceListHead, 0x77, 5, '2');
        QM_ConfigUpdatePhysicalDeviceChange();
        EXPECT_EQ(current->DeviceID.DeviceHandle.Internal, 5u);
        QM_CoreDeviceListHead = QM_RescanCoreDeviceListHead = nullptr;
    });
}

// ---- seeded mutants of the answer the scan walks ---------------------------------------------------

TEST_F(ScanBusTest, MutatedAnswersAreWalkedOnlyWithinThePacketAndTheBuffer) {
    std::vector<DiskSpec> disks;
    // Routes run 1, 2, 0, 1, 2, so the mutants start from records that lie on different paths.
    for (uint16_t h = 1; h <= 5; h++) disks.push_back({h, static_cast<uint16_t>(h % 3)});
    const std::vector<uint8_t> base = Answer(disks, {0x11, 0x22});
    robust::FieldMap fields;
    fields.counts = {24, 40, 68};         // PacketSize, PhysicalDeviceSize, ControllerDeviceSize
    fields.offsets = {36, 44, 64};        // record offsets
    // Steps of 128 bytes, the size of a controller record and half that of a disk record, so the
    // start of every record of both kinds is reached.
    for (uint32_t at = 512; at + 4 <= base.size(); at += 128) fields.words.push_back(at);  // record kinds
    const uint32_t seeds = robust::MutationSeedCount(3);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        WithScan([&](CoreBench&) {
            // The generator depends on the seed alone, so the seed and step printed with a failure
            // are enough to repeat it.
            robust::Mutator m(seed * 7919u);
            // The state to return to: every mutant must leave as much heap and as many free blocks
            // as there were before the first.
            const uint32_t heap = QM_CheckAvailableMemory(), blocks = QM_FreeIocCount;
            for (uint32_t i = 0; i < 60; i++) {
                std::vector<uint8_t> answer = base;
                m.Mutate(answer, fields, 4);
                if (m.OneIn(4)) answer.resize(m.Truncated(static_cast<uint32_t>(answer.size()), 1));
                uint32_t asked = 0;
                // Reads the packet size from the damaged header, copying only bytes that exist: an
                // answer of 26 bytes gives 2, and one of 24 or less gives none and leaves asked at
                // 0.
                std::memcpy(&asked, answer.data() + 24, std::min<size_t>(4, answer.size() > 24 ? answer.size() - 24 : 0));
                // In about one run of three the bus asks for the size written in the damaged
                // header, so the choice of a larger buffer meets odd values as well.
                bus_->SetConfigAnswer(answer, m.OneIn(3) ? asked : 0);
                // Switches at random between the state during start-up and the state after it, so
                // that mutants meet the scan in both.
                QM_InitConfigDone = m.OneIn(2) ? 1 : 0;
                ASSERT_TRUE(RunOperation(QM_ScanBus, [](QM_CoreIoc* b) { b->ReturnStatus = 77; })) << seed << "/" << i;
                // Records come only from what the bus answered (a record cut short reads on as
                // the cleared buffer's zeros).
                EXPECT_LE(QM_CoreDeviceCount, (answer.size() > 512 ? answer.size() - 512 + kDiskBytes - 1 : 0) / kDiskBytes);
                EXPECT_LE(QM_ControllerIndex, QM_MAX_CONTROLLERS);
                // A route is the path times 8 plus 1, so its low three bits must be 1 whatever
                // path the mutated record claimed.
                for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
                    EXPECT_EQ(d->DeviceID.DeviceHandle.RoutingPath & 7u, 1u);
                // The list has to go before the heap is compared, since its records would
                // otherwise count as lost memory. The counters are reset with it for the next
                // mutant.
                QM_FreePhysicalDeviceList();
                QM_CoreDeviceCount = QM_CoreCoreDeviceCount = QM_CoreDiskDeviceCount = 0;
                ASSERT_EQ(QM_CheckAvailableMemory(), heap) << seed << "/" << i;
                ASSERT_EQ(QM_FreeIocCount, blocks);
            }
        });
    }
}

}  // namespace
}  // namespace zd::test
