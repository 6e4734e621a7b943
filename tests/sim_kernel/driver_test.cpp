// Module loading and parameters, leak counters over a load/unload cycle, PCI drivers with
// their probe order, id tables, DMA masks and shutdown hooks.
#include "fixture.h"

#include <linux/hardirq.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/reboot.h>
#include <linux/sched.h>

// Loads a module by name with parameter strings, and registers a PCI driver against attached test
// devices, checking return codes, log lines, leak counters and callback order. The driver tests
// share the g_ globals: the callbacks append slot numbers to them, and SetUp() empties them before
// each test. Devices are attached before registration, because registration is what triggers the
// probes. Kernel calls go through InKernel(), while calls that steer the machine, such as
// attaching a device or shutting down, are made from outside it.
extern int simtestmod_debug_seen;

namespace {

using simtest::InKernel;
using simtest::MachineTest;
using simtest::TestDevice;

class Modules : public MachineTest {};

TEST_F(Modules, LoadUnloadCycleOfAModuleUsingEveryAllocatorLeavesNoLeak) {
    TestDevice dev(0x182f, 0x0005);
    // The device has to be present before the load, since the module's init fails with -ENOMEM
    // when it finds no PCI function.
    sim::PciAttach(&dev, 4, 9);
    // The counts below are absolute, so they mean something only if the machine starts with
    // nothing held.
    ASSERT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
    ASSERT_EQ(sim::LoadModule("simtestmod", "debug=3"), 0);
    EXPECT_TRUE(sim::ModuleLoaded("simtestmod"));
    EXPECT_EQ(simtestmod_debug_seen, 3);
    // This is a copy, so the checks below all look at one moment, just after init.
    sim::LeakCounters held = sim::Leaks();
    EXPECT_EQ(held.kmalloc_objects, 1);
    EXPECT_EQ(held.kmalloc_bytes, 300);
    EXPECT_EQ(held.vmalloc_areas, 1);
    EXPECT_EQ(held.vmalloc_bytes, 4 * 4096);
    EXPECT_EQ(held.dma_coherent, 1);
    EXPECT_EQ(held.pages, 4 + 2 + 1);
    EXPECT_EQ(held.caches, 1);
    EXPECT_EQ(held.cache_objects, 1);
    EXPECT_EQ(held.ioremaps, 1);
    EXPECT_EQ(held.irq_handlers, 1);
    EXPECT_EQ(held.proc_entries, 1);
    EXPECT_EQ(held.timers_pending, 1);
    EXPECT_EQ(held.kmaps, 1);
    EXPECT_EQ(held.pci_dev_refs, 1);
    EXPECT_EQ(held.sysrq_keys, 1);
    EXPECT_NE(sim::DescribeLiveAllocations().find("testmod_init"), std::string::npos);
    // The refused second load leaves the first instance in place, as the successful unload that
    // follows shows.
    EXPECT_EQ(sim::LoadModule("simtestmod"), -EEXIST);
    ASSERT_EQ(sim::UnloadModule("simtestmod"), 0);
    EXPECT_FALSE(sim::ModuleLoaded("simtestmod"));
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe() << "\n" << sim::DescribeLiveAllocations();
    EXPECT_EQ(sim::UnloadModule("simtestmod"), -ENOENT);
}

TEST_F(Modules, ParametersAreCheckedAndDescribed) {
    // One bad parameter refuses the whole load. An unknown name and a malformed value both give
    // -EINVAL, so only the log tells them apart.
    EXPECT_EQ(sim::LoadModule("simtestmod", "nosuch=1"), -EINVAL);
    EXPECT_TRUE(sim::LogContains("simtestmod: Unknown parameter `nosuch'"));
    EXPECT_EQ(sim::LoadModule("simtestmod", "debug=abc"), -EINVAL);
    EXPECT_TRUE(sim::LogContains("`abc' invalid for parameter `debug'"));
    EXPECT_FALSE(sim::ModuleLoaded("simtestmod"));
    EXPECT_EQ(sim::LoadModule("nosuchmodule"), -ENOENT);
    // The parameters can be listed although the module is not loaded at this point.
    std::vector<sim::ModuleParamInfo> params = sim::ModuleParams("simtestmod");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "debug");
    EXPECT_EQ(params[0].type, "int");
    EXPECT_EQ(params[0].description, "debug print level");
    EXPECT_EQ(params[0].perm, 0444u);
    EXPECT_EQ(params[1].description, "SMART poll interval in seconds");
}

TEST_F(Modules, FailingInitLeavesTheModuleUnloaded) {
    // No PCI function: the module's init fails with -ENOMEM after allocating.
    int r = sim::LoadModule("simtestmod", "debug=-0x2");
    EXPECT_EQ(r, -ENOMEM);
    // The parameter was parsed and seen by the module before init failed. The sign and the hex
    // prefix are both honoured, so "-0x2" becomes -2.
    EXPECT_EQ(simtestmod_debug_seen, -2);
    EXPECT_FALSE(sim::ModuleLoaded("simtestmod"));
}

// ---- PCI drivers ---------------------------------------------------------------------------------

struct Probe {
    int slot;
    // Copied from the matching id row, so a test can tell which row was chosen.
    unsigned long driver_data;
};
std::vector<Probe> g_probes;
std::vector<int> g_shutdowns, g_removes;
// Slot for which TestProbe() returns -ENODEV; -1 matches no slot.
int g_refuse_slot = -1;

// The first two rows require an exact subsystem match and the third takes any subsystem. The row
// of zeros ends the table, and the counting loop below also stops on its zero vendor.
const struct pci_device_id g_ids[] = {
    {0x1166, 0x0241, 0x182f, 0x0005, 0, 0, 10},
    {0x182f, 0x0005, 0x182f, 0x0005, 0, 0, 11},
    {0x182f, 0x0009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 12},
    {0, 0, 0, 0, 0, 0, 0},
};

int TestProbe(struct pci_dev* dev, const struct pci_device_id* id) {
    EXPECT_FALSE(in_interrupt());
    int slot = static_cast<int>(PCI_SLOT(dev->devfn));
    // Recorded before any step that can fail, so g_probes counts attempts and not successful
    // bindings.
    g_probes.push_back({slot, id->driver_data});
    if (slot == g_refuse_slot) return -ENODEV;
    if (pci_enable_device(dev)) return -ENODEV;
    // The 32-bit mask is tried only if the 64-bit one is refused, and the probe fails only if both
    // are. A device limited to 32 bits passes on the second try; one limited to 24 bits fails.
    if (pci_set_dma_mask(dev, DMA_64BIT_MASK) && pci_set_dma_mask(dev, DMA_32BIT_MASK)) return -EIO;
    // The slot is stored as a marker, for example 0x1001 for slot 1. TestShutdown() subtracts
    // 0x1000 to get it back, so the two must use the same base.
    pci_set_drvdata(dev, reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + slot)));
    return 0;
}
void TestShutdown(struct device* dev) {
    uintptr_t v = reinterpret_cast<uintptr_t>(dev_get_drvdata(dev));
    g_shutdowns.push_back(static_cast<int>(v - 0x1000));
    EXPECT_EQ(to_pci_dev(dev)->driver->name, std::string("zdtest"));
}
void TestRemove(struct pci_dev* dev) { g_removes.push_back(static_cast<int>(PCI_SLOT(dev->devfn))); }

struct pci_driver g_driver;

class PciDrivers : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_probes.clear();
        g_shutdowns.clear();
        g_removes.clear();
        g_refuse_slot = -1;
        // Replacing the whole struct also drops the remove hook that one test sets and anything an
        // earlier registration left in it.
        g_driver = pci_driver{};
        g_driver.name = "zdtest";
        g_driver.id_table = g_ids;
        g_driver.probe = TestProbe;
        // This hook sits in the embedded generic driver, so it receives a struct device and has to
        // convert it with to_pci_dev().
        g_driver.driver.shutdown = TestShutdown;
    }
};

TEST_F(PciDrivers, ProbeRunsInBusOrderWithTheMatchingRow) {
    TestDevice a(0x182f, 0x0009, 0x1234, 0x5678), b(0x1166, 0x0241, 0x182f, 0x0005), c(0x182f, 0x0005, 0x182f, 0x0005),
        other(0x8086, 0x1234), wrong_ss(0x182f, 0x0005, 0x182f, 0x0009);
    // The attach order is 7, 2, 5, 1, 3, so the expected probe order 2, 5, 7 can come only from
    // sorting by slot.
    sim::PciAttach(&a, 7, 10);
    sim::PciAttach(&b, 2, 10);
    sim::PciAttach(&c, 5, 11);
    sim::PciAttach(&other, 1, 11);
    // Vendor and device fit the second row, but the subsystem device 0x0009 does not, so this one
    // must be neither counted nor probed.
    sim::PciAttach(&wrong_ss, 3, 11);
    static int count;
    InKernel([] {
        // Counting as the driver does before registering: pci_get_subsys per row.
        count = 0;
        // pci_get_subsys() drops the reference on the device passed in and takes one on the device
        // it returns. Running each search until it yields null therefore leaves no reference held,
        // which the leak check below confirms.
        for (const struct pci_device_id* id = g_ids; id->vendor; ++id)
            for (struct pci_dev* d = pci_get_subsys(id->vendor, id->device, id->subvendor, id->subdevice, nullptr); d;
                 d = pci_get_subsys(id->vendor, id->device, id->subvendor, id->subdevice, d))
                ++count;
        EXPECT_EQ(pci_register_driver(&g_driver), 0);
    });
    EXPECT_EQ(count, 3);
    EXPECT_EQ(sim::Leaks().pci_dev_refs, 0);
    ASSERT_EQ(g_probes.size(), 3u);
    EXPECT_EQ(g_probes[0].slot, 2);
    EXPECT_EQ(g_probes[0].driver_data, 10u);
    EXPECT_EQ(g_probes[1].slot, 5);
    EXPECT_EQ(g_probes[1].driver_data, 11u);
    EXPECT_EQ(g_probes[2].slot, 7);
    EXPECT_EQ(g_probes[2].driver_data, 12u);
    // System shut-down: shutdown hooks in reverse bus order, then the devices power off.
    EXPECT_EQ(sim::SystemShutdown(), sim::RunResult::kStopped);
    // Only the three bound devices get the hook; slots 1 and 3 never had a driver.
    EXPECT_EQ(g_shutdowns, (std::vector<int>{7, 5, 2}));
    EXPECT_TRUE(a.powered_off && b.powered_off && c.powered_off);
    EXPECT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kStopped);
}

TEST_F(PciDrivers, RefusedProbesStayUnboundAndDmaMasksCanBeRefused) {
    TestDevice a(0x182f, 0x0005, 0x182f, 0x0005), b(0x182f, 0x0009), c(0x1166, 0x0241, 0x182f, 0x0005);
    sim::PciAttach(&a, 1, 10);
    sim::PciAttach(&b, 2, 10);
    sim::PciAttach(&c, 3, 10);
    sim::PciLimitDmaMask(1, 32);
    sim::PciLimitDmaMask(3, 24);
    g_refuse_slot = 2;
    g_driver.remove = TestRemove;
    static u64 mask1, mask3;
    InKernel([] {
        pci_register_driver(&g_driver);
        // The lookup finds a device whether or not a driver is bound to it. Each result carries a
        // reference, given back by the pci_dev_put() calls below.
        struct pci_dev* d1 = pci_get_device(0x182f, 0x0005, nullptr);
        struct pci_dev* d2 = pci_get_device(0x182f, 0x0009, nullptr);
        struct pci_dev* d3 = pci_get_device(0x1166, 0x0241, nullptr);
        EXPECT_EQ(d1->driver, &g_driver);
        EXPECT_EQ(d2->driver, nullptr);
        EXPECT_EQ(d3->driver, nullptr);  // neither mask accepted
        mask1 = d1->dma_mask;
        mask3 = d3->dma_mask;
        EXPECT_EQ(pci_get_drvdata(d1), reinterpret_cast<void*>(0x1001));
        pci_dev_put(d1);
        pci_dev_put(d2);
        pci_dev_put(d3);
        pci_unregister_driver(&g_driver);
    });
    EXPECT_EQ(mask1, DMA_32BIT_MASK);
    EXPECT_EQ(mask3, DMA_32BIT_MASK);  // the default, untouched by the refused requests
    // Slots 2 and 3 were probed but never bound, so unregistering calls remove for slot 1 alone.
    EXPECT_EQ(g_removes, std::vector<int>{1});
    EXPECT_EQ(g_probes.size(), 3u);
}

TEST_F(PciDrivers, EnableFailureAndRebootNotifiers) {
    TestDevice a(0x182f, 0x0005, 0x182f, 0x0005);
    sim::PciAttach(&a, 1, 10);
    // pci_enable_device() now fails for slot 1, and TestProbe() turns that into -ENODEV before it
    // sets any driver data.
    sim::PciFailEnable(1, -EIO);
    static int notified;
    static struct notifier_block nb;
    notified = 0;
    // A lambda without captures converts to the plain function pointer needed here, which is why
    // notified is static.
    nb.notifier_call = [](struct notifier_block*, unsigned long event, void*) {
        notified = static_cast<int>(event);
        EXPECT_TRUE(g_shutdowns.empty());  // before the drivers' hooks
        return NOTIFY_DONE;
    };
    InKernel([] {
        register_reboot_notifier(&nb);
        pci_register_driver(&g_driver);
    });
    EXPECT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(sim::SystemShutdown(), sim::RunResult::kStopped);
    EXPECT_EQ(notified, SYS_HALT);
    EXPECT_TRUE(g_shutdowns.empty());  // the failed probe left it unbound
}

}  // namespace
