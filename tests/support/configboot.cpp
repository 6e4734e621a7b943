// Configuration boots for core-level tests.
#include "zd/configboot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_configread.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_hw_common.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "qm_sth_timer.h"
#include "qm_usermsg.h"
#include "zd/checksum_ref.h"
#include "zd/corebench_startup.h"

namespace zd::test {

namespace {

// Tells Drain that the running operation has ended. It must be cleared before an operation starts,
// since the callback may come before the call returns.
bool g_done = false;
// When set, it takes the place of Drain's own loop over the bus and the timers.
OperationPump g_pump;

void Done(QM_Ioc*) { g_done = true; }

// Looks for an array with a started transform, from slot 1 on; Drain moves time forward just while
// there is one.
bool TaskRunning() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && a->ActiveTransformState == QM_TRANSFORM_STARTED) return true;
    }
    return false;
}

// Runs the ready queue dry, completing the bus's held requests on the way; true when the
// operation called back.
bool Drain() {
    QM_DrainCallbackQueue();
    if (g_pump) {
        // The pump gets the end test as a function and decides itself how to move things on;
        // g_done afterwards tells whether it got there.
        g_pump([] { return g_done; });
        return g_done;
    }
    LowerBusFixture* bus = LowerBusFixture::Current();
    // Goes round until the bus holds no request and either no timer is left or no transform runs.
    // Timers alone do not keep it going.
    for (;;) {
        // Completions queue callbacks, and those can send new requests, so both are repeated until
        // the bus is empty.
        while (bus != nullptr && bus->Pending() != 0) {
            bus->CompleteAll();
            QM_DrainCallbackQueue();
        }
        // Background tasks wait on the core's delays: virtual time runs on while one runs, so
        // the core is quiet when the operation's caller looks at it.
        if (qm_timer_head == nullptr || !TaskRunning()) break;
        // Jumps to just past the first timer instead of waiting: an expiry of 500 sets the tick to
        // 501.
        QM_CurrentTickCount = qm_timer_head->expiry + 1;
        QM_STH_TimerService();
        QM_DrainCallbackQueue();
    }
    return g_done;
}

// Number of the step that the next callback will run; RunStartup sets it back to zero.
uint32_t g_step = 0;

// Start-up steps 4 to 7 on one block: each operation hands the block back here.
void StartupStep(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // Raised before the operation is called, so a callback from inside it already meets the next
    // case.
    switch (g_step++) {
        case 0:
            QM_ReadMetaData(block);
            return;
        case 1:
            QM_ReadMBR(block);
            return;
        case 2:
            QM_ReadConfig(block);
            return;
        case 3:
            QM_UpdateGlobalSpareCounter();
            QM_UpdateAllPhysicalDeviceFeatures(block);
            return;
        case 4:
            QM_ConfigUpdateAllDriver();
            QM_ConfigCopyLogicalDevice();
            // With logical devices supported the start-up ends in a commit, whose callback lands
            // in the default case. Without them there is nothing to wait for, and the step falls
            // through to the end.
            if (QM_pInitStruct->LogicalDeviceSupport == 1) {
                QM_ConfigChange = 0;
                QM_UpdateConfig(block);
                return;
            }
            [[fallthrough]];
        default:
            g_done = true;
            return;
    }
}

}  // namespace

// Names the fixture after the running test, as Suite.Name, or leaves the name empty outside one. A
// count of 3 adds disks with handles 1, 2 and 3.
std::unique_ptr<LowerBusFixture> ScenarioBus(uint16_t count) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto bus = std::make_unique<LowerBusFixture>(
        info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : std::string());
    for (uint16_t h = 1; h <= count; h++) bus->AddDisk(h, kBootDiskSectors);
    return bus;
}

// The body runs in a forked process, so what it does to the core's globals does not reach the test
// process.
BootResult ConfigBoot(const std::function<void(CoreBench&)>& body) {
    BenchOptions options;
    options.on_machine = false;
    return RunBoot(body, options);
}

void ExpectCleanBoot(const BootResult& r) {
    EXPECT_TRUE(r.Clean()) << "exit " << r.exit_code << " signal " << r.signal;
}

// Clears the tables and the commit state, so generations count from zero in this boot.
void ResetConfigState() {
    // A boot forks from a test process whose earlier tests may have left their own tables.
    ResetModelGlobals();
    QM_LastCommittedGenerationNumber = 0;
    QM_LastCommittedChecksum = 0;
}

// Needs a core that has been started, as it writes through QM_pInitStruct. Switching on
// LogicalDeviceSupport is what makes RunStartup finish with a commit.
void PrepareConfigCore(uint64_t serial, uint32_t severityLimit) {
    QM_Init* init = QM_pInitStruct;
    init->MasterSerialNumber = serial;
    init->LogicalDeviceSupport = 1;
    init->BootConfigChangeSeverityLimit = severityLimit;
    QM_ConfigChangeStarted = 1;
    // The boot's own start-up ran over the bare hardware layer before this bus was put in; the
    // tests run the start-up steps again over the bus, from where a start-up begins.
    QM_InitConfigDone = 0;
    // RunStartup sets this flag and the one above back to 1 once its steps have ended.
    QM_LogicalDevicesInitialize = 0;
    QM_PrepareReferenceDeviceList(0);
}

// The order matters: old state is cleared before the core starts, and the bus goes in after,
// because it is installed into the started core's init structure. The assertion returns early, so
// a caller should check for a fatal failure before going on.
void StartConfigCore(CoreBench& bench, LowerBusFixture& bus, uint64_t serial, uint32_t severityLimit) {
    ResetConfigState();
    QM_AdapterScan = 1;
    StartCore(bench, {MakeHostController(0x182F, 0x0009, 0x182F, 0x0009)});
    ASSERT_EQ(bench.InitDoneCount(), 1u) << bench.PrintedText();
    bus.Install(QM_pInitStruct, 1);
    QM_pInitStruct->LowerConfigChannel[0] = kLowerChannel;
    PrepareConfigCore(serial, severityLimit);
}

// The pump stays in force for later operations until it is replaced; an empty one brings back
// Drain's own loop.
void SetOperationPump(OperationPump pump) { g_pump = std::move(pump); }

void ListDisks(const LowerBusFixture& bus, const std::vector<BusDisk>& disks) {
    ListDisks(disks, [&bus](uint16_t handle) { return bus.Sectors(handle); });
}

// Puts disks into the core's list as if a scan had found them. Linking backwards and at the front
// keeps the caller's order: disks 1, 2, 3 are linked as 3, 2, 1 and read 1, 2, 3 from the head.
void ListDisks(const std::vector<BusDisk>& disks, const std::function<uint64_t(uint16_t)>& sectors) {
    // The scan puts each new record in front: the last reported disk heads the list.
    for (auto it = disks.rbegin(); it != disks.rend(); ++it) {
        QM_PhysicalDevice reported{};
        reported.OnDisk.StructureType = QM_DST_PHYSICAL_DEVICE;
        reported.OnDisk.DeviceID.DeviceID = 0x5EED000000000000ull | it->handle;  // the layer's id of the drive
        reported.OnDisk.DeviceID.DeviceHandle.Internal = it->handle;
        reported.OnDisk.Capacity = sectors(it->handle);
        reported.OnDisk.BusType = QM_BUS_LOCAL;
        // Gives one character, so the numbers should stay below 10 to remain digits.
        reported.DevicePrivate[60] = static_cast<uint8_t>('0' + it->controller);
        reported.DevicePrivate[61] = static_cast<uint8_t>('0' + it->channel);
        reported.DevicePrivate[62] = 'M';
        auto* d = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)));
        ASSERT_NE(d, nullptr);
        // The assignment below fills just the part shared with the reported record; the core's own
        // fields need this zeroing.
        std::memset(static_cast<void*>(d), 0, sizeof(*d));
        *d = reported;
        d->DeviceID.DeviceHandle.RoutingPath = 1;  // bus 1, nothing below it
        d->DeviceState = QM_DEV_STATE_ONLINE;
        d->UpdateSelectFlags = QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
        d->pNext = QM_CoreDeviceListHead;
        QM_CoreDeviceListHead = d;
        // The counters have to keep step with the list, as nothing here recounts it.
        QM_CoreDeviceCount++;
        QM_CoreDiskDeviceCount++;
    }
}

// Compares the handle alone, not the routing path, and gives null for a handle not on the list.
QM_CorePhysicalDevice* DiskAt(uint16_t handle) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (d->DeviceID.DeviceHandle.Internal == handle) return d;
    return nullptr;
}

// Runs one core operation to its callback on a block of its own. False means that no block was
// free or the operation did not call back; status is written only when it did.
bool RunOperation(void (*op)(QM_CoreIoc*), const std::function<void(QM_CoreIoc*)>& prepare, uint32_t* status) {
    QM_CoreIoc* block = QM_GetIocNonBlocking(nullptr);
    if (block == nullptr) return false;
    // An arbitrary mark: an operation may use the state for its own steps but must put it back
    // before calling back, which is checked below.
    block->State = 77;
    block->pCallback = Done;
    // Runs after the state and callback are set, so it can add to the block or replace them.
    if (prepare) prepare(block);
    g_done = false;
    op(block);
    const bool done = Drain();
    // A block that has not come back may still be in the core's hands, so it is left unfreed.
    if (done) {
        EXPECT_EQ(block->State, 77u) << "the caller's state comes back";
        if (status != nullptr) *status = block->ReturnStatus;
        QM_FreeIoc(block);
    }
    return done;
}

// Runs the whole start-up chain on one block, with StartupStep as its callback throughout. The
// first step is called directly, and the others follow as the operations call back during Drain.
bool RunStartup() {
    g_step = 0;
    QM_CoreIoc* block = QM_GetIocNonBlocking(nullptr);
    if (block == nullptr) return false;
    block->pCallback = StartupStep;
    g_done = false;
    StartupStep(block);
    if (!Drain()) return false;
    QM_FreeIoc(block);
    QM_InitConfigDone = 1;
    QM_LogicalDevicesInitialize = 1;
    return true;
}

// Writes the boot records one drive after another and stops at the first that does not call back;
// earlier drives stay written. True says that the writes ended, not what status they returned.
bool MakeMembers(const std::vector<uint16_t>& handles) {
    for (uint16_t h : handles) {
        const bool done = RunOperation(QM_WriteQuillmarBootRecord, [h](QM_CoreIoc* b) {
            b->DevHandle.Internal = h;
            b->DevHandle.RoutingPath = 1;
        });
        if (!done) return false;
    }
    return true;
}

bool Commit(uint32_t coreFlags) {
    return RunOperation(QM_UpdateConfig, [coreFlags](QM_CoreIoc* b) { b->CoreFlags = coreFlags; });
}

// Relies on a finished commit raising the generation. From 0 to 3 takes three commits if each adds
// one; a generation already reached takes none.
bool CommitUntil(uint64_t generation) {
    while (QM_LastCommittedGenerationNumber < generation)
        if (!Commit()) return false;
    return true;
}

// Places an array on listed disks, with the same start and size on each. Returns null if a handle
// is not listed or MakeArray makes nothing.
QM_CoreLogicalDevice* ArrayOn(uint32_t slot, uint64_t id, uint32_t type, uint32_t sets, uint32_t per,
                              const std::vector<uint16_t>& handles, uint64_t start, uint64_t size, uint64_t capacity) {
    std::vector<ElementSpec> elements;
    for (uint16_t h : handles) {
        const QM_CorePhysicalDevice* d = DiskAt(h);
        if (d == nullptr) return nullptr;
        elements.push_back({d->DeviceID.DeviceID, h, start, size});
    }
    QM_CoreLogicalDevice* a = MakeArray(slot, type, sets, per, elements, 1);
    if (a == nullptr) return nullptr;
    a->ID.DeviceID = id;
    const uint32_t drives = QM_CountDataDrives(a);
    // Without a given capacity, each data drive counts with its size less the transform area:
    // three data drives with 1000 sectors beyond it give 3000. A count of zero is taken as one.
    a->Capacity = capacity != 0 ? capacity : (size - QM_TRANSFORM_SECTORS) * (drives != 0 ? drives : 1);
    // A volume adds up its members instead, so here the number of handles counts rather than the
    // data drives.
    if (type == QM_VOLUME) a->Capacity = capacity != 0 ? capacity : (size - QM_TRANSFORM_SECTORS) * handles.size();
    a->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    // Comes last, when the array's id and capacity are in place.
    QM_ConfigUpdateMapDriver(a);
    return a;
}

// Counts matches rather than lines and lets them overlap: aa occurs twice in aaa. Prints above
// maxLevel are passed over.
size_t CountPrinted(const CoreBench& bench, const std::string& text, uint32_t maxLevel) {
    size_t n = 0;
    for (const BenchPrint& p : bench.Prints())
        if (p.level <= maxLevel)
            for (size_t at = p.text.find(text); at != std::string::npos; at = p.text.find(text, at + 1)) n++;
    return n;
}

// Reads a drive's commit sector, either through the bus or straight from the media, and unpacks
// it. The fields are filled in even when the checksum is wrong, so look at Valid before relying on
// them.
StoredCommit ReadCommit(const LowerBusFixture& bus, uint16_t handle, bool media) {
    const std::vector<uint8_t> sector =
        media ? bus.ReadMedia(handle, QM_CONFIG_COMMIT_LBA) : bus.Read(handle, QM_CONFIG_COMMIT_LBA);
    QM_ConfigCommit c;
    std::memcpy(&c, sector.data(), sizeof(c));
    StoredCommit s{};
    s.PacketLba = c.ConfigPacketOffset;
    s.PacketSize = c.PacketSize;
    s.CommittedChecksum = c.CommittedChecksum;
    s.Generation = c.GenerationNumber;
    s.Modifier = c.ModifierSerialNumber;
    s.Owner = c.OwnerSerialNumber;
    s.Sequence = c.CommitSequenceNumber;
    // The checksum covers bytes 8 to 511, that is 512 - 8 = 504, leaving out the first eight
    // bytes.
    s.Valid = RefChecksum(sector.data() + 8, 504) == c.Checksum;
    return s;
}

}  // namespace zd::test
