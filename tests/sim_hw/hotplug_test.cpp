// Hot unplug and plug, spin-up, and the virtual clock under them.
#include "bench.h"

#include <sim/machine_control.h>

#include <chrono>

namespace hwt {
namespace {

using HotPlug = HwTest;

// The injected hang keeps one DMA read outstanding, so the unplug is certain to hit a command in
// flight. The outcome is then checked in the port registers, in the handler's count and in the
// command log.
TEST_F(HotPlug, UnplugDropsTheLinkRaisesPhyChangeAndStrandsTheCommandInFlight) {
    Controller& c = AddController(Za(), 1, 11);
    Drive* d = c.Plug(3, MakeDrive("d3"));
    IrqCounter irq;
    InKernel([&] {
        Mapped m;
        ASSERT_TRUE(HookIrq(irq, 11, m.w, c.port_count()));
        AtaPort p(m.w, 3);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        DmaBuf buf(512);
        // Armed before the post; otherwise the read could finish inside the 100 us delay and leave
        // nothing to strand.
        d->InjectHang(1);
        ring.Post(ata::kReadDma, 1, 1, true, {{buf.bus(), 512}});
        Udelay(100);
        EXPECT_FALSE(c.IrqAsserted());

        std::unique_ptr<Drive> out = c.Unplug(3);
        // Unplug hands ownership back to the caller, and it is the same object that Plug returned.
        ASSERT_EQ(out.get(), d);
        EXPECT_EQ(p.R(port::kSStatus), 0u);
        EXPECT_EQ(p.R(port::kQsr) & kQsrCauses, kQsrPhyChange);
        EXPECT_TRUE(p.R(port::kSError) & kSErrorPhyRdyChange);
        EXPECT_EQ(p.Status(), ata::kNoDevice);
        Udelay(1);
        EXPECT_EQ(irq.count, 1);
        EXPECT_FALSE(c.IrqAsserted());  // the handler masked the port
        Mdelay(1000);
        EXPECT_EQ(p.R(port::kQci), 0u);  // never completes
        // Bit 3 stands for port 3, so the register reads 8: the descriptor still counts as
        // outstanding although the drive is gone.
        EXPECT_EQ(m.w.R32(global::kQgstr), 1u << 3);
        UnhookIrq(irq);
    });
    EXPECT_EQ(c.drive(3), nullptr);
    EXPECT_EQ(c.command_log(3).entries().back().outcome, CommandRecord::Outcome::kAborted);
}

TEST_F(HotPlug, PlugBringsTheDriveUpBusyThenReadyOnVirtualTime) {
    Controller& c = AddController(Vr(), 1, 11);
    c.Plug(2, MakeDrive("first"));
    const auto wall0 = std::chrono::steady_clock::now();
    sim::Nanos spun_at = 0, plugged_at = 0;
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 2);
        ASSERT_TRUE(p.HardReset());
        c.Unplug(2);
        // The unplug latched causes and error bits of its own. Clearing them here means that what
        // is seen later comes from the plug.
        p.W(port::kQsr, kQsrClearAll);
        p.W(port::kSError, kSErrorClearAll);

        // Another image, three seconds of spin-up.
        plugged_at = sim::Now();
        Drive* d = c.Plug(2, MakeDrive("second"), 3 * sim::kSecond);
        EXPECT_EQ(p.R(port::kSStatus), 0u);
        EXPECT_EQ(p.R(port::kQsr) & kQsrPhyChange, 0u);
        Mdelay(2);
        EXPECT_TRUE(p.LinkUp());
        EXPECT_EQ(p.R(port::kQsr) & kQsrPhyChange, kQsrPhyChange);
        EXPECT_TRUE(p.R(port::kSError) & kSErrorExchanged);
        EXPECT_EQ(p.Status() & ata::kBsy, ata::kBsy);
        // Together with the 2 ms above this is about 2.0 s into a 3 s spin-up.
        Mdelay(2000);
        EXPECT_EQ(p.Status() & ata::kBsy, ata::kBsy);  // still spinning up
        ASSERT_TRUE(p.WaitStatus(ata::kBsy | ata::kDrdy, ata::kDrdy, 5000000, 1000));
        spun_at = sim::Now();
        // The serial has to be that of the second image, which shows that nothing of the first
        // drive is left behind the port.
        EXPECT_EQ(AtaString(p.Identify(), 10, 10), d->serial());
    });
    const auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_GE(spun_at - plugged_at, 3 * sim::kSecond);
    // The upper bound of 3.010 s leaves room for the link to come up and for the polling step.
    EXPECT_LT(spun_at - plugged_at, 3 * sim::kSecond + 10 * sim::kMilli);
    // Virtual seconds cost no wall-clock seconds.
    EXPECT_LT(wall, std::chrono::seconds(1));
}

TEST_F(HotPlug, ReplugOfTheSameImageKeepsItsIdentity) {
    Controller& c = AddController(Za(), 1, 11);
    c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        const std::string serial = AtaString(p.Identify(), 10, 10);
        std::unique_ptr<Drive> out = c.Unplug(0);
        Mdelay(10);
        c.Plug(0, std::move(out), 500 * sim::kMilli);
        // The link is still down 500 us after the plug and up at about 1.5 ms, long before the 500
        // ms of spin-up are over.
        Udelay(500);
        EXPECT_FALSE(p.LinkUp());
        Mdelay(1);
        EXPECT_TRUE(p.LinkUp());
        EXPECT_TRUE(p.Status() & ata::kBsy);
        ASSERT_TRUE(p.WaitStatus(ata::kBsy | ata::kDrdy, ata::kDrdy, 1000000, 1000));
        EXPECT_EQ(AtaString(p.Identify(), 10, 10), serial);
    });
}

// The write is acknowledged but never flushed, so it exists only in the drive's cache when the
// drive is pulled.
TEST_F(HotPlug, UnplugLosesTheDrivesUnflushedWrites) {
    Controller& c = AddController(Za(), 1, 11);
    c.Plug(0, MakeDrive("d0"));
    std::vector<uint8_t> data(512);
    FillPattern(data.data(), data.size(), 4);
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        ASSERT_TRUE(p.PioOut(ata::kWriteSectors, 1, 9, false, data.data(), 1));
        std::unique_ptr<Drive> out = c.Unplug(0);
        // No dirty sectors could also mean that they were flushed. The zeros read from the medium
        // below show that they were dropped.
        EXPECT_EQ(out->dirty_sectors(), 0u);
        std::vector<uint8_t> got(512);
        out->ReadDurable(9, 1, got.data());
        EXPECT_EQ(got, std::vector<uint8_t>(512, 0));
    });
}

}  // namespace
}  // namespace hwt
