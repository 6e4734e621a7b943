// The interrupt path on the machine: controller interrupts arrive as message 6, one runner
// services every port of every controller on the line with the controllers masked, and a
// controller whose status shows up only after the claim check is caught as a lock-up.
#include <gtest/gtest.h>

#include <sim/machine_control.h>

#include <vector>

#include "io_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_hw_io.h"
#include "qm_hw_os.h"
#include "qm_hw_regs.h"
#include "qm_kv_io.h"

namespace {

using hwio::Buffer;
using hwio::IoRequest;
using hwio::IoRig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal; }

// What the chip's interrupt processing found each time it ran.
struct Pass {
    uint32_t controller;
    std::vector<uint32_t> qmr;  // every port's mask register
    uint32_t running;
    uint32_t pendingPorts;      // ports with a cause in QSR
};
// Nothing here empties this list, and the tests compare its size with exact counts, so it has to
// be empty when a test installs its spies.
std::vector<Pass> g_passes;
// A null entry means the controller is not spied on, and the lookup in SpyProcessInterrupt skips
// it. Both arrays are indexed by the core's controller index and hold two controllers.
QM_HW_CommonCtrlInfo* g_spied[2];
QM_HW_AdapterFn* g_original[2];

// Takes the place of the chip's ProcessInterrupt. It takes its snapshot first and then calls the
// real handler, because causes and masks have to be seen as the runner left them, before servicing
// changes them.
uint32_t SpyProcessInterrupt(void* area) {
    Pass pass{};
    // The area pointer is the only clue to which controller is being serviced. Pass starts zeroed,
    // so an area that matched no spied controller would be recorded as controller 0.
    for (uint32_t c = 0; c < 2; c++)
        if (g_spied[c] != nullptr && g_spied[c]->AdapterArea == area) pass.controller = c;
    // Every controller's masks, not only this one's.
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_KV_AdapterHandle* k = QM_KV_Handle(QM_AllControllerInfo[c]->AdapterArea);
        for (uint32_t p = 0; p < k->PortCount; p++) pass.qmr.push_back(QM_KV_Read32(k, p, QM_KV_REG_QMR));
    }
    QM_KV_AdapterHandle* h = QM_KV_Handle(area);
    for (uint32_t p = 0; p < h->PortCount; p++) {
        // A port counts once however many cause bits it has set, so the result can be compared
        // with the number of ports that had a command.
        if (QM_KV_Read32(h, p, QM_KV_REG_QSR) & QM_KV_QSR_CAUSES) pass.pendingPorts++;
    }
    pass.running = QM_MultiEntryScsiEnableInt_Running;
    g_passes.push_back(pass);
    // The handler's own result goes back unchanged, so the runner's loop behaves as it would
    // without the spy.
    return g_original[pass.controller](area);
}

// Call this after Start, since the controller pointer is null until the core knows the controller,
// and once per controller. A second call would save the spy itself as the original, and the spy
// would then call itself without end.
void Spy(IoRig& rig, uint32_t controller) {
    g_spied[controller] = rig.Controller(controller);
    g_original[controller] = g_spied[controller]->RegInfo.ProcessInterrupt.get();
    g_spied[controller]->RegInfo.ProcessInterrupt = SpyProcessInterrupt;
}

sim::hw::DriveConfig Drive() {
    sim::hw::DriveConfig d;
    d.write_cache = false;
    return d;
}

TEST(Interrupts, PortsOfOneLineAreServicedByOneRunnerWithTheControllerMasked) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(sim::hw::ControllerConfig{});
        // The ports have gaps between them, so a runner that stopped at the first idle port would
        // leave requests unfinished.
        const std::vector<uint32_t> ports = {0, 2, 5, 7};
        for (uint32_t p : ports) rig.Plug(model, static_cast<int>(p), Drive());
        rig.Start();
        Spy(rig, 0);

        // The host holds its core lock while the four commands finish: their interrupts wait.
        rig.interrupts().SetEnabled(false);
        // Start-up takes interrupts of its own, so the test counts from here and checks only the
        // difference.
        const uint64_t before = rig.interrupts().Delivered();
        std::vector<IoRequest*> requests;
        for (uint32_t p : ports) {
            Buffer b = rig.NewBuffer(4096);
            // Each port reads a different place: sectors 0, 128, 320 and 448 for ports 0, 2, 5 and
            // 7. Eight sectors of 512 bytes fill the 4096-byte buffer.
            requests.push_back(rig.Submit(rig.DriveHandle(0, p), QM_IOC_READ, 64 * p, 8, b));
        }
        bench.RunFor(2 * zd::test::kBenchMilli);
        // The drives have had time to finish, but a request completes only when the core services
        // the interrupt, so its callback cannot have run yet.
        for (const IoRequest* r : requests) EXPECT_EQ(r->done, 0u);
        EXPECT_GT(rig.interrupts().Deferred(), 0u);
        EXPECT_TRUE(model.IrqAsserted());

        rig.interrupts().SetEnabled(true);
        ASSERT_TRUE(rig.RunUntilDone(requests));
        EXPECT_EQ(rig.interrupts().Delivered() - before, 1u) << "one message 6 for the four ports";
        ASSERT_EQ(g_passes.size(), 1u) << "one runner, one pass";
        EXPECT_EQ(g_passes[0].pendingPorts, ports.size());
        // The counter reads 1 inside the pass and 0 after it, which shows that the runner entered
        // once and left again.
        EXPECT_EQ(g_passes[0].running, 1u);
        for (uint32_t qmr : g_passes[0].qmr) EXPECT_EQ(qmr, 0u) << "masked while serviced";
        QM_KV_AdapterHandle* h = rig.Handle(0);
        // Unmasking has to reach the idle ports too, because the mask was taken from the whole
        // controller and not just from the four busy ports.
        for (uint32_t p = 0; p < h->PortCount; p++) EXPECT_EQ(QM_KV_Read32(h, p, QM_KV_REG_QMR), QM_KV_QMR_ALL) << p;
        for (const IoRequest* r : requests) EXPECT_EQ(r->status, QM_STS_SUCCESS);
        EXPECT_FALSE(model.IrqAsserted());
        EXPECT_EQ(QM_MultiEntryScsiEnableInt_Running, 0u);
        EXPECT_EQ(QM_AllControllersIntDisabled, 0u);
    }));
}

TEST(Interrupts, ControllersSharingALineAreServicedInOneLoop) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& first = rig.AddController(sim::hw::ControllerConfig{}, 11);
        sim::hw::ControllerConfig vr;
        vr.chip = sim::hw::Chip::kVr6600;
        vr.ports = 4;
        sim::hw::Controller& second = rig.AddController(vr, 11);
        rig.Plug(first, 1, Drive());
        rig.Plug(second, 3, Drive());
        rig.Start();
        // This has to hold before Spy(rig, 1), which would otherwise dereference a null
        // controller.
        ASSERT_EQ(QM_CommonCtrlInfoCount, 2u);
        Spy(rig, 0);
        Spy(rig, 1);

        rig.interrupts().SetEnabled(false);
        const uint64_t before = rig.interrupts().Delivered();
        Buffer a = rig.NewBuffer(4096), b = rig.NewBuffer(4096);
        std::vector<IoRequest*> requests = {rig.Submit(rig.DriveHandle(0, 1), QM_IOC_READ, 100, 8, a),
                                            rig.Submit(rig.DriveHandle(1, 3), QM_IOC_READ, 200, 8, b)};
        bench.RunFor(2 * zd::test::kBenchMilli);
        EXPECT_TRUE(first.IrqAsserted() && second.IrqAsserted());
        rig.interrupts().SetEnabled(true);
        ASSERT_TRUE(rig.RunUntilDone(requests));
        EXPECT_EQ(rig.interrupts().Delivered() - before, 1u);
        ASSERT_EQ(g_passes.size(), 2u) << "one pass over each controller";
        EXPECT_EQ(g_passes[0].controller, 0u);
        EXPECT_EQ(g_passes[1].controller, 1u);
        for (const Pass& pass : g_passes) {
            EXPECT_EQ(pass.pendingPorts, 1u);
            // The spy reads the masks of both controllers in each pass: 8 ports of the first plus
            // 4 of the second make 12.
            EXPECT_EQ(pass.qmr.size(), 12u);
            for (uint32_t qmr : pass.qmr) EXPECT_EQ(qmr, 0u) << "both controllers masked while either is serviced";
        }
        for (uint32_t c = 0; c < 2; c++) {
            QM_KV_AdapterHandle* h = rig.Handle(c);
            for (uint32_t p = 0; p < h->PortCount; p++) EXPECT_EQ(QM_KV_Read32(h, p, QM_KV_REG_QMR), QM_KV_QMR_ALL);
        }
        for (const IoRequest* r : requests) EXPECT_EQ(r->status, QM_STS_SUCCESS);
    }));
}

TEST(Interrupts, AnInterruptDuringACoreWaitIsTakenAfterTheCoreReturns) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(sim::hw::ControllerConfig{});
        rig.Plug(model, 0, Drive());
        rig.Start();
        Buffer b = rig.NewBuffer(4096);
        IoRequest* r = rig.Submit(rig.DriveHandle(0, 0), QM_IOC_READ, 0, 8, b);
        // Read after Submit and before the wait, so that only a message delivered during the wait
        // could change the count.
        const uint64_t delivered = rig.interrupts().Delivered();
        // The core busy-waits (message 1008) while the command finishes.
        QM_HW_OS_DelayMicroSeconds(2000);
        EXPECT_TRUE(model.IrqAsserted());
        EXPECT_EQ(rig.interrupts().Deferred(), 1u);
        EXPECT_EQ(rig.interrupts().Delivered(), delivered) << "no message 6 inside a core call";
        EXPECT_EQ(r->done, 0u);
        // Control is back in the host here, so the held interrupt can be delivered and the request
        // completes.
        bench.RunFor(zd::test::kBenchMilli);
        EXPECT_EQ(rig.interrupts().Delivered(), delivered + 1);
        EXPECT_EQ(r->done, 1u);
        EXPECT_EQ(r->status, QM_STS_SUCCESS);
    }));
}

// ---- lock-up ------------------------------------------------------------------------------------------

sim::hw::Controller* g_model;
// Raises the cause on port 0, the same port that the test's register writes clean up afterwards.
// It reaches the controller through g_model, which must be set before the event is scheduled.
void RaiseAbortCause(void*) { g_model->MmioWrite(5, 0 * 0x100 + QM_KV_REG_QCR, QM_KV_QCR_ABORT, 4); }

TEST(Interrupts, StatusAppearingBetweenTheTwoReadsElevenTimesIsALockUp) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(sim::hw::ControllerConfig{});
        rig.Plug(model, 0, Drive());
        rig.Start();
        g_model = &model;
        QM_KV_AdapterHandle* h = rig.Handle(0);
        bench.RunFor(zd::test::kBenchMilli);
        uint32_t enabled = 0;
        for (uint32_t p = 0; p < h->PortCount; p++) {
            // Every port must start without a status, or the claim check would take the interrupt
            // as its own and the lock-up check would never be reached.
            ASSERT_EQ(QM_KV_Read32(h, p, QM_KV_REG_QSR), 0u) << p;
            // The claim check reads one status register per enabled port, so this count gives its
            // length in virtual time.
            if (h->Ports[p].PortFlags & QM_KV_PF_INT_ENABLED) enabled++;
        }
        ASSERT_GT(enabled, 0u);
        // sim/hw offers no hook that changes a port's status between two register reads.  A
        // register read costs virtual time and runs due device events, so an event placed
        // after the claim check's last read and before the lock-up check's first read raises
        // the cause (the port's abort report) exactly in between.
        const uint64_t cost = sim::Config().mmio_read_cost;
        for (uint32_t i = 1; i <= 11; i++) {
            const uint64_t t0 = sim::Now();
            // With one enabled port the claim check's read ends at t0 + cost and the event is due
            // at t0 + 1.5 * cost, which falls within the next register read. A change in the
            // number of reads the claim check makes would move this point.
            sim::ScheduleAt(t0 + enabled * cost + cost / 2, RaiseAbortCause, nullptr);
            const uint32_t taken = QM_HW_CMN_GlobalISR();
            // The first ten rounds only raise the counter and leave the interrupt unclaimed; the
            // eleventh claims it and declares the lock-up.
            if (i <= 10) {
                EXPECT_EQ(taken, 0u) << i;
                EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), i);
                EXPECT_EQ(QM_OtherInterruptPending, 0u);
                // The host's next look finds nothing: the cause goes again.
                QM_KV_Write32(h, 0, QM_KV_REG_QSR, QM_KV_QSR_CLEAR_ALL);
                QM_KV_Write32(h, 0, QM_KV_REG_QCR, QM_KV_QCR_RUN);
            } else {
                EXPECT_EQ(taken, 1u);
                QM_KV_Write32(h, 0, QM_KV_REG_QCR, QM_KV_QCR_RUN);  // the engine runs on; the cause stays
            }
        }
        EXPECT_EQ(QM_DeadlockDetected, 1u);
        EXPECT_EQ(QM_OtherInterruptPending, 1u);
        // The cause is still set on port 0, so it is the masks alone that bring the line down.
        for (uint32_t p = 0; p < h->PortCount; p++) EXPECT_EQ(QM_KV_Read32(h, p, QM_KV_REG_QMR), 0u) << p;
        EXPECT_FALSE(model.IrqAsserted()) << "masked: the storm is over";

        // The next interrupt message runs the loop, which clears the cause and unmasks.
        bench.Interrupt();
        EXPECT_EQ(QM_OtherInterruptPending, 0u);
        EXPECT_EQ(QM_KV_Read32(h, 0, QM_KV_REG_QSR) & QM_KV_QSR_CAUSES, 0u);
        for (uint32_t p = 0; p < h->PortCount; p++) EXPECT_EQ(QM_KV_Read32(h, p, QM_KV_REG_QMR), QM_KV_QMR_ALL) << p;

        // The port still works.
        Buffer b = rig.NewBuffer(4096);
        IoRequest* r = rig.Submit(rig.DriveHandle(0, 0), QM_IOC_READ, 8, 8, b);
        ASSERT_TRUE(rig.RunUntilDone(r));
        EXPECT_EQ(r->status, QM_STS_SUCCESS);
    }));
}

}  // namespace
