// The set-up boot: arrays made through the configuration device on image-backed drives.
#include "zd/array_setup.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "io_rig.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_identity.h"
#include "zd/config_device.h"
#include "zd/corebench.h"
#include "zd/srb_request.h"

namespace zd::test {
namespace {

// Shared crosses from the boot to the parent as raw memory, so its tables have fixed sizes and
// hold no pointers. A ninth array fails the assertion in SetUp.
constexpr uint32_t kMaxArrays = 8;
// The copy loop in SetUp stops at this many elements, so an array with 20 elements is reported
// with its first 16.
constexpr uint32_t kMaxElements = 16;

// What the child hands back, in memory shared with the parent.
struct Shared {
    // Starts at zero and is raised as SetUp fills an entry; the parent reads just the entries
    // below it.
    uint32_t count;
    struct Array {
        uint32_t slot, first, second, elements;
        uint64_t id, capacity;
        SetupElement element[kMaxElements];
    } array[kMaxArrays];
};

// Finds the core's own record of the drive by its handle on bus 1 and copies the identifier out. A
// missing drive is a non-fatal failure that yields a zeroed identifier, so the caller runs on.
QM_DeviceIdentifier_LE DiskId(const hwio::IoRig& rig, int port) {
    QM_DeviceIdentifier_LE id{};
    const QM_CorePhysicalDevice* d =
        QM_SearchCorePhysicalDevice(QM_Handle{rig.DriveHandle(0, static_cast<uint32_t>(port)), 1, 0});
    EXPECT_NE(d, nullptr) << "no disk on port " << port;
    if (d != nullptr) d->DeviceID.Store(id);
    return id;
}

// Turns a handle from an array element back into the caller's port number, trying the given ports
// in turn; -1 means that none of them has it.
int PortOf(const hwio::IoRig& rig, const std::vector<int>& ports, uint16_t handle) {
    for (int p : ports)
        if (rig.DriveHandle(0, static_cast<uint32_t>(p)) == handle) return p;
    return -1;
}

// A request of the host's own (flush, shut-down) run to its end.
void HostFunction(CoreBench& bench, ConfigDeviceClient& client, uint32_t function) {
    HostSrb* s = NewSrb(bench, function, 0, 0, 0);
    bench.StartSrb(&s->srb);
    EXPECT_TRUE(client.RunUntilCompleted(s)) << "function " << function << " never ended";
}

// Runs inside the boot: plugs the drives, initializes them in one command, then creates the arrays
// one by one and notes what appeared in the core's table. A failed assertion leaves at once, with
// the arrays made so far already counted in out.
void SetUp(CoreBench& bench, const std::string& dir, const sim::hw::ControllerConfig& controller,
           const std::vector<int>& ports, uint64_t driveSectors, const std::vector<SetupArray>& arrays, Shared* out) {
    hwio::IoRig rig(bench, dir);
    sim::hw::Controller& c = rig.AddController(controller);
    for (int p : ports) {
        sim::hw::DriveConfig cfg;
        cfg.sectors = driveSectors;
        rig.Plug(c, p, cfg);
    }
    ConfigDeviceClient client(bench);
    rig.Start();
    // A fatal assertion returns just from the function it stands in, so a failed start has to be
    // looked for here.
    if (testing::Test::HasFatalFailure()) return;
    // Comes before the first command, because Block stamps the channel into each one.
    client.NewChannel();
    std::vector<QM_DeviceIdentifier_LE> disks;
    for (int p : ports) disks.push_back(DiskId(rig, p));
    ASSERT_EQ(client.Write(InitializeCommand(client, disks)), QM_STS_SUCCESS) << bench.PrintedText();
    for (const SetupArray& spec : arrays) {
        std::vector<QM_DeviceIdentifier_LE> members;
        for (int p : spec.ports) members.push_back(DiskId(rig, p));
        // Remembers which slots were taken, since the new array is recognized by its slot having
        // become filled.
        bool before[QM_MAX_LOGICAL_DEVICES];
        for (uint32_t s = 0; s < QM_MAX_LOGICAL_DEVICES; s++) before[s] = QM_CoreLogicalDeviceArray[s] != nullptr;
        // Built anew for each array: the block carries the generation number current at this
        // moment.
        std::vector<uint8_t> b = client.Block(QM_CMD_CREATE);
        const std::vector<uint8_t> p =
            CreatePayload(spec.type, spec.first, spec.second, spec.megabytes, spec.flags, members, 0, spec.cache);
        std::memcpy(b.data() + kCommandPayload, p.data(), p.size());
        ASSERT_EQ(client.Write(b), QM_STS_SUCCESS) << bench.PrintedText();
        for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) {
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s];
            if (a == nullptr || before[s]) continue;
            ASSERT_LT(out->count, kMaxArrays);
            Shared::Array& made = out->array[out->count++];
            made.slot = s;
            made.id = a->ID.DeviceID;
            made.capacity = a->Capacity;
            made.first = a->FirstCount;
            made.second = a->SecondCount;
            made.elements = 0;
            // Elements are listed row by row: with counts 2 and 2 the order is (0,0), (0,1),
            // (1,0), (1,1).
            for (uint32_t i = 0; i < a->FirstCount; i++)
                for (uint32_t e = 0; e < a->SecondCount && made.elements < kMaxElements; e++) {
                    const QM_CoreLogicalElement* el = a->Element(i, e);
                    made.element[made.elements++] = {PortOf(rig, ports, el->ID.DeviceHandle.Internal),
                                                     el->UserDataSpace.SectorOffset, el->UserDataSpace.Size};
                }
        }
    }
    // The arrays' first sectors were zeroed through the cache, and the drives cache writes:
    // both are written back before the boot ends, as the host's unload does.
    HostFunction(bench, client, ZD_SRB_FUNC_FLUSH);
    HostFunction(bench, client, ZD_SRB_FUNC_SHUTDOWN);
}

}  // namespace

// Runs SetUp in a boot and turns the shared records into vectors of the parent. It returns true
// only if the boot ended clean and the number of new slots equals the number of arrays asked for;
// made may hold a partial result otherwise.
bool SetUpArrays(const std::string& dir, const sim::hw::ControllerConfig& controller, const std::vector<int>& ports,
                 uint64_t driveSectors, const std::vector<SetupArray>& arrays, std::vector<MadeArray>* made) {
    // The mapping must be shared: with a private one the child's writes would stay in its own copy
    // and the parent would read zeros.
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    auto* shared = static_cast<Shared*>(page);
    std::memset(static_cast<void*>(shared), 0, sizeof(Shared));
    const BootResult r = RunBoot([&](CoreBench& bench) { SetUp(bench, dir, controller, ports, driveSectors, arrays, shared); });
    made->clear();
    for (uint32_t i = 0; i < shared->count && i < kMaxArrays; i++) {
        const Shared::Array& a = shared->array[i];
        made->push_back({a.slot, a.id, a.capacity, a.first, a.second,
                         std::vector<SetupElement>(a.element, a.element + a.elements)});
    }
    munmap(page, sizeof(Shared));
    return r.Clean() && made->size() == arrays.size();
}

}  // namespace zd::test
