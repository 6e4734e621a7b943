// The queued-DMA engine: rings, PRD tables, completion, error conventions, engine
// controls and the interrupt pin.
#include "bench.h"

#include <cstring>

namespace hwt {
namespace {

// gtest appends this to each instance's name and accepts only letters, digits and underscores
// there.
const char* ChipName(const ::testing::TestParamInfo<Chip>& i) {
    return i.param == Chip::kZa0241 ? "za0241" : "vr6600";
}

// Each TEST_P on this fixture runs once per chip. Where the chips differ, the test asks GetParam()
// for the expected values.
class RingByChip : public HwTest, public ::testing::WithParamInterface<Chip> {
protected:
    Controller& AddChip(int slot = 1, int irq = 11) {
        return AddController(GetParam() == Chip::kZa0241 ? Za() : Vr(), slot, irq);
    }
};

// Sends 128 sectors out of two 32 KiB buffers and reads them back into one of 64 KiB, first
// without an interrupt handler and then with one. The pin can thus be watched by hand before a
// handler starts to mask the port.
TEST_P(RingByChip, WriteThroughRingLandsInImageAndReadsBack) {
    Controller& c = AddChip(1, 11);
    c.Plug(1, MakeDrive("d1"));
    const uint64_t lba = 5000;
    std::vector<uint8_t> expect(65536);
    FillPattern(expect.data(), expect.size(), 7);
    IrqCounter irq;
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 1);
        ASSERT_TRUE(p.HardReset());
        // With the cache off every write reaches the medium before it completes.
        ASSERT_EQ(p.SetFeature(ata::kSfDisableWriteCache).status & ata::kErr, 0);
        Ring ring(p);
        ring.Init();
        EXPECT_FALSE(c.IrqAsserted());

        DmaBuf a(32768), b(32768);
        std::memcpy(a.cpu(), expect.data(), 32768);
        std::memcpy(b.cpu(), expect.data() + 32768, 32768);
        ring.Post(ata::kWriteDmaExt, lba, 128, false, {{a.bus(), 32768}, {b.bus(), 32768}});
        // Completion takes virtual time, so straight after the post the index has not moved yet.
        EXPECT_EQ(p.R(port::kQci), 0u);
        ASSERT_TRUE(ring.WaitQci(1));
        EXPECT_EQ(p.R(port::kQsr) & kQsrCauses, kQsrDone);
        EXPECT_TRUE(c.IrqAsserted());
        // Masking the port drops the line; unmasking raises it while the cause is latched.
        p.W(port::kQmr, 0);
        EXPECT_FALSE(c.IrqAsserted());
        p.W(port::kQmr, kQmrAll);
        EXPECT_TRUE(c.IrqAsserted());
        p.W(port::kQsr, kQsrDone);
        EXPECT_EQ(p.R(port::kQsr), 0u);
        EXPECT_FALSE(c.IrqAsserted());

        // With a handler on the line: one interrupt per completion, taken by masking.
        ASSERT_TRUE(HookIrq(irq, 11, m.w, c.port_count()));
        DmaBuf r(65536);
        ring.Post(ata::kReadDmaExt, lba, 128, true, {{r.bus(), 65536}});  // 65536 bytes stored as 0
        // QCI counts on from Init: the write used slot 0 and this read slot 1, so 2 means that
        // both are done.
        ASSERT_TRUE(ring.WaitQci(2));
        Udelay(1);
        EXPECT_EQ(irq.count, 1);
        // The zero was written by the handler, which masks but does not acknowledge. That is why
        // the cause is still latched below.
        EXPECT_EQ(p.R(port::kQmr), 0u);
        EXPECT_FALSE(c.IrqAsserted());
        EXPECT_EQ(std::memcmp(r.cpu(), expect.data(), expect.size()), 0);
        EXPECT_EQ(p.R(port::kQsr) & kQsrCauses, kQsrDone);
        p.W(port::kQmr, kQmrAll);  // re-enabled with the cause still latched: once more
        Udelay(1);
        EXPECT_EQ(irq.count, 2);
        // The handler has masked the port again by now. Acknowledging before unmasking is what
        // keeps the count at 2; in the other order the latched cause would raise a third
        // interrupt.
        p.W(port::kQsr, kQsrClearAll);
        p.W(port::kQmr, kQmrAll);
        Udelay(1);
        EXPECT_EQ(irq.count, 2);
        UnhookIrq(irq);
    });
    EXPECT_EQ(ReadImageFile(Path("d1.img"), lba, expect.size()), expect);
    // The log also holds commands sent through the task file, so the ring's first descriptor is
    // entry 1 here although it ran in slot 0.
    const auto& log = c.command_log(1).entries();
    ASSERT_EQ(log.size(), 3u);  // SET FEATURES, write, read
    EXPECT_EQ(log[1].path, CommandRecord::Path::kRing);
    EXPECT_EQ(log[1].command, ata::kWriteDmaExt);
    EXPECT_EQ(log[1].lba, lba);
    EXPECT_EQ(log[1].count, 128u);
    EXPECT_EQ(log[1].slot, 0);
    EXPECT_EQ(log[2].slot, 1);
    EXPECT_EQ(log[2].outcome, CommandRecord::Outcome::kOk);
}

// After a failing descriptor the ZA0241 leaves QCI past it and the VR6600 at it; the
// engine stops until it is told to run again.
TEST_P(RingByChip, MediaErrorOnReadReportsUncAndPositionsQci) {
    Controller& c = AddChip();
    Drive* d = c.Plug(0, MakeDrive("d0"));
    // Sector 203 lies inside the second descriptor, which covers 200 to 207. The fault is not
    // sticky, so it fires once and a repeat of the same read succeeds.
    d->InjectMediaError(203, 1, MediaFault::kRead, /*sticky=*/false);
    const bool za = GetParam() == Chip::kZa0241;
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        DmaBuf buf(3 * 4096);
        ring.Post(ata::kReadDma, 100, 8, true, {{buf.bus(), 4096}});
        ring.Post(ata::kReadDma, 200, 8, true, {{buf.bus() + 4096, 4096}});
        ring.Post(ata::kReadDma, 300, 8, true, {{buf.bus() + 8192, 4096}});
        // Polls for at most 1000 times 10 us, which is 10 ms of virtual time. WaitQci would not
        // suit both chips, as they leave different indices after an error.
        for (int i = 0; i < 1000 && !(p.R(port::kQsr) & kQsrError); ++i) Udelay(10);
        // Done comes from the first descriptor and Error from the second; the causes accumulate
        // until they are written back.
        EXPECT_EQ(p.R(port::kQsr) & kQsrCauses, kQsrDone | kQsrError);
        EXPECT_EQ(p.R(port::kQci), za ? 2u : 1u);
        TaskFileRegs r = p.Result();
        EXPECT_EQ(r.status & (ata::kBsy | ata::kErr | ata::kDrq), ata::kErr);
        EXPECT_EQ(r.error, ata::kUnc);
        // The reported address is the failing sector itself, not the start of the transfer at 200.
        EXPECT_EQ(r.lba & 0xFFFFFF, 203u);
        Mdelay(5);  // the engine does not go on by itself
        EXPECT_EQ(p.R(port::kQci), za ? 2u : 1u);
        // Two entries mean that the third descriptor was not even started.
        EXPECT_EQ(c.command_log(0).entries().size(), 2u);

        // Told to run again, the VR6600 repeats the failed descriptor (the error was a
        // one-off, so now it succeeds); the ZA0241 goes on with the next.
        p.W(port::kQsr, kQsrClearAll);
        // The old causes are cleared before the restart, so the Done seen afterwards is new and a
        // second error would show.
        p.W(port::kQcr, kQcrRun);
        ASSERT_TRUE(ring.WaitQci(3));
        EXPECT_EQ(p.R(port::kQsr) & kQsrCauses, kQsrDone);
    });
    const auto& log = c.command_log(0).entries();
    std::vector<uint64_t> lbas;
    for (const auto& r : log) lbas.push_back(r.lba);
    // The ZA0241 resumes at index 2 and reads 300. The VR6600 resumes at index 1, so 200 appears
    // twice, first failed and then good.
    EXPECT_EQ(lbas, za ? std::vector<uint64_t>({100, 200, 300}) : std::vector<uint64_t>({100, 200, 200, 300}));
    EXPECT_EQ(log[1].outcome, CommandRecord::Outcome::kError);
    EXPECT_EQ(log[1].error, ata::kUnc);
}

// Gathers a write from scattered pieces and scatters the read over two others, so the piece
// boundaries of the two directions differ. An engine that ignored the order or the gaps would
// return different data.
TEST_P(RingByChip, PrdTableOfManyPiecesGathersAndScattersInOrder) {
    Controller& c = AddChip();
    c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        // 16 pieces of 512 bytes, every other one of a larger buffer, in reverse order.
        DmaBuf src(32 * 512), dst(8192);
        FillPattern(src.cpu(), 32 * 512, 3);
        std::vector<Ring::Piece> pieces;
        std::vector<uint8_t> expect;
        // The first piece (i = 15) starts at byte 15360 of the source and the last at byte 0.
        // `expect` is built in the same order, and the odd blocks in between must not turn up in
        // it.
        for (int i = 15; i >= 0; --i) {
            pieces.push_back({src.bus() + uint64_t(2 * i) * 512, 512});
            expect.insert(expect.end(), src.cpu() + 2 * i * 512, src.cpu() + (2 * i + 1) * 512);
        }
        ring.Post(ata::kWriteDma, 64, 16, false, pieces);
        ring.Post(ata::kReadDma, 64, 16, true, {{dst.bus(), 4096}, {dst.bus() + 4096, 4096}});
        ASSERT_TRUE(ring.WaitQci(2));
        EXPECT_EQ(std::vector<uint8_t>(dst.cpu(), dst.cpu() + 8192), expect);
    });
}

// Every case breaks one rule of a descriptor and must end in an error with the right error bits,
// the chip's own QCI position and an idle drive. The last part posts a slot filled with 0xFF, on
// which the chips disagree.
TEST_P(RingByChip, DescriptorsTheEngineCannotCarryFail) {
    Controller& c = AddChip();
    c.Plug(0, MakeDrive("d0"));
    const bool za = GetParam() == Chip::kZa0241;
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        DmaBuf buf(4096);
        // A non-zero fill tells this buffer's data apart from the blank image.
        std::memset(buf.cpu(), 0x5A, 4096);
        // Starts over with Init because the previous case left the engine stopped on an error. The
        // failing descriptor is then always in slot 0, so QCI must read 1 on the ZA0241 and 0 on
        // the VR6600.
        auto run = [&](const char* what, uint8_t want_error, const std::function<void()>& post) {
            ring.Init();
            post();
            for (int i = 0; i < 1000 && !(p.R(port::kQsr) & kQsrError); ++i) Udelay(10);
            EXPECT_TRUE(p.R(port::kQsr) & kQsrError) << what;
            EXPECT_EQ(p.R(port::kQci), za ? 1u : 0u) << what;
            EXPECT_EQ(p.Result().error, want_error) << what;
            // The drive is ready for the next command afterwards.
            EXPECT_EQ(p.Status() & (ata::kBsy | ata::kDrq), 0) << what;
        };
        // Eight sectors need 4096 bytes, but the table describes only 2048.
        run("PRD table shorter than the transfer", ata::kIcrc | ata::kAbrt,
            [&] { ring.Post(ata::kWriteDma, 10, 8, false, {{buf.bus(), 2048}}); });
        // The bus address is 1 TiB, where the simulated machine has no memory.
        run("PRD entry outside memory", ata::kIcrc | ata::kAbrt,
            [&] { ring.Post(ata::kReadDma, 10, 1, true, {{uint64_t(1) << 40, 512}}); });
        // The command moves data to the host while the descriptor's direction flag says the
        // opposite.
        run("read command in a write descriptor", ata::kAbrt,
            [&] { ring.Post(ata::kReadDma, 10, 1, false, {{buf.bus(), 512}}); });
        // IDENTIFY DEVICE transfers its data by PIO, so the engine cannot carry it.
        run("not a DMA command", ata::kAbrt,
            [&] { ring.Post(ata::kIdentify, 0, 1, true, {{buf.bus(), 512}}); });
        // The transfer starts at 1048572 and would end at 1048580, four sectors beyond a disk of
        // 1048576.
        run("transfer beyond the end of the disk", ata::kIdnf | ata::kAbrt,
            [&] { ring.Post(ata::kReadDmaExt, (1 << 20) - 4, 8, true, {{buf.bus(), 4096}}); });
    });
    // A slot the driver filled with 0xFF: the ZA0241 fails it, the VR6600 steps over it.
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        Ring ring(p);
        ring.Init();
        DmaBuf buf(512);
        std::memset(ring.descriptor(0), 0xFF, kDescriptorBytes);
        // Advance publishes the slot as it stands. Post would have filled it with a valid
        // descriptor first.
        ring.Advance();
        ring.Post(ata::kReadDma, 10, 1, true, {{buf.bus(), 512}});
        if (za) {
            // The engine stops on the failed slot with QCI at 1, so the good read behind it never
            // runs and the wait has to time out.
            EXPECT_FALSE(ring.WaitQci(2));
            EXPECT_EQ(p.R(port::kQci), 1u);
            EXPECT_EQ(p.Result().error, ata::kAbrt);
        } else {
            EXPECT_TRUE(ring.WaitQci(2));
            EXPECT_EQ(p.R(port::kQsr) & kQsrError, 0u);
        }
    });
    // The short PRD table wrote nothing.
    std::vector<uint8_t> sector(512);
    c.drive(0)->ReadDurable(10, 1, sector.data());
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
}

// Forty commands go through 32 slots, so the second batch runs over the end of the ring and reuses
// slots 0 to 7.
TEST_P(RingByChip, RingWrapsAroundItsThirtyTwoSlots) {
    Controller& c = AddChip();
    c.Plug(2, MakeDrive("d2"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 2);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        DmaBuf buf(512);
        // Each batch is waited for before the next one is posted, so at most 20 of the 32 slots
        // are in use and no pending descriptor is overwritten.
        for (int batch = 0; batch < 2; ++batch) {
            for (int i = 0; i < 20; ++i) ring.Post(ata::kReadDma, uint64_t(batch * 20 + i), 1, true, {{buf.bus(), 512}});
            ASSERT_TRUE(ring.WaitQci(ring.qpi()));
        }
        // 40 modulo 32 leaves the index at 8.
        EXPECT_EQ(p.R(port::kQci), 40u % kRingSlots);
    });
    const auto& log = c.command_log(2).entries();
    ASSERT_EQ(log.size(), 40u);
    for (size_t i = 0; i < log.size(); ++i) {
        // The LBA equals the running number of the post, so this checks that nothing was lost,
        // repeated or reordered across the wrap.
        EXPECT_EQ(log[i].lba, i);
        EXPECT_EQ(log[i].slot, int(i % kRingSlots));
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, RingByChip, ::testing::Values(Chip::kZa0241, Chip::kVr6600), ChipName);

using Engine = HwTest;

// Two ports complete a read each, and their causes are then removed one by one: port 0 by
// acknowledging, port 5 first by masking and later by acknowledging. The pin may fall only when no
// port has a cause that is both latched and unmasked.
TEST_F(Engine, InterruptPinIsTheOrOfEveryPortsMaskedStatus) {
    Controller& c = AddController(Za(), 1, 11);
    c.Plug(0, MakeDrive("d0"));
    c.Plug(5, MakeDrive("d5"));
    InKernel([&] {
        Mapped m;
        AtaPort p0(m.w, 0), p5(m.w, 5);
        ASSERT_TRUE(p0.HardReset());
        ASSERT_TRUE(p5.HardReset());
        Ring r0(p0), r5(p5);
        r0.Init();
        r5.Init();
        DmaBuf buf(1024);
        r0.Post(ata::kReadDma, 1, 1, true, {{buf.bus(), 512}});
        r5.Post(ata::kReadDma, 1, 1, true, {{buf.bus() + 512, 512}});
        ASSERT_TRUE(r0.WaitQci(1));
        ASSERT_TRUE(r5.WaitQci(1));
        EXPECT_TRUE(c.IrqAsserted());
        // Bits 0 and 5 give 0x21. This register shows causes after masking, whereas kQgsr below
        // shows them before it.
        EXPECT_EQ(m.w.R32(global::kQgitr), (1u << 0) | (1u << 5));
        p0.W(port::kQsr, kQsrClearAll);
        EXPECT_TRUE(c.IrqAsserted());  // port 5 still pending
        p5.W(port::kQmr, 0);
        EXPECT_FALSE(c.IrqAsserted());
        EXPECT_EQ(m.w.R32(global::kQgsr), 1u << 5);  // the cause stays latched while masked
        EXPECT_EQ(m.w.R32(global::kQgitr), 0u);
        // Unmasking alone raises the line again, with no new command, because the cause was never
        // acknowledged.
        p5.W(port::kQmr, kQsrDone);
        EXPECT_TRUE(c.IrqAsserted());
        p5.W(port::kQsr, kQsrDone);
        EXPECT_FALSE(c.IrqAsserted());
    });
}

// Covers the three states in which a pause can be requested: stopped, running without work, and
// running with a command in flight. Only the last one has to wait.
TEST_F(Engine, PauseLatchesOnAnIdleEngineAndWaitsForTheCommandInFlight) {
    Controller& c = AddController(Za());
    DriveConfig dc = DriveCfg("slow");
    // With 5 ms per command, the 100 us delay after the posts is sure to end while the first
    // command is still in flight.
    dc.timing.command = 5 * sim::kMilli;
    c.Plug(0, std::make_unique<Drive>(dc));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        // Stopped engine: paused at once.
        p.W(port::kQcr, kQcrStop);
        p.W(port::kQcr, kQcrPause);
        EXPECT_EQ(p.R(port::kQsr) & kQsrPaused, kQsrPaused);
        // Without this acknowledgement the bit left from the stopped engine would satisfy the next
        // check by itself.
        p.W(port::kQsr, kQsrPaused);
        // Running but idle: paused at once too.
        p.W(port::kQcr, kQcrRun);
        p.W(port::kQcr, kQcrPause);
        EXPECT_EQ(p.R(port::kQsr) & kQsrPaused, kQsrPaused);
        p.W(port::kQsr, kQsrClearAll);
        p.W(port::kQcr, kQcrRun);

        DmaBuf buf(1024);
        ring.Post(ata::kReadDma, 1, 1, true, {{buf.bus(), 512}});
        ring.Post(ata::kReadDma, 2, 1, true, {{buf.bus() + 512, 512}});
        Udelay(100);
        EXPECT_EQ(m.w.R32(global::kQgstr), 1u);  // first command in flight
        p.W(port::kQcr, kQcrPause);
        // The request is accepted but not yet latched, since the command in flight has to finish
        // first.
        EXPECT_EQ(p.R(port::kQsr) & kQsrPaused, 0u);
        ASSERT_TRUE(ring.WaitQci(1, 20000));
        EXPECT_EQ(p.R(port::kQsr) & kQsrPaused, kQsrPaused);
        EXPECT_TRUE(p.WaitStatus(ata::kBsy, 0, 100, 1));
        // Ten times the command time, ample for the second descriptor to finish if the pause did
        // not hold it back.
        Mdelay(50);
        EXPECT_EQ(p.R(port::kQci), 1u);  // paused: the second waits
        // A polled command may use the task file meanwhile.
        EXPECT_EQ(p.NonData(ata::kIdle).status & ata::kErr, 0);
        p.W(port::kQcr, kQcrRun);
        EXPECT_TRUE(ring.WaitQci(2, 20000));
    });
    const auto& log = c.command_log(0).entries();
    ASSERT_EQ(log.size(), 3u);
    // IDLE stands between the two ring reads in the log, which proves that the second read really
    // waited for the restart.
    EXPECT_EQ(log[1].command, ata::kIdle);
}

// Aborting frees the engine but not the drive, which stays busy with the command it was given.
// Only the soft reset recovers both, after which the same read is posted again and must succeed.
TEST_F(Engine, AbortDropsAHungCommandAndResetsBringThePortBack) {
    Controller& c = AddController(Za());
    Drive* d = c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        DmaBuf buf(512);
        // One hang is armed, for READ DMA only, so the repeated read after the reset is not
        // affected.
        d->InjectHang(1, ata::kReadDma);
        ring.Post(ata::kReadDma, 9, 1, true, {{buf.bus(), 512}});
        Mdelay(1000);
        EXPECT_EQ(p.R(port::kQci), 0u);
        EXPECT_TRUE(p.Status() & ata::kBsy);
        p.W(port::kQcr, kQcrAbort);
        EXPECT_EQ(p.R(port::kQsr) & kQsrAborted, kQsrAborted);
        p.W(port::kQcr, kQcrStop);
        // The drive still sits on the dropped command until it is reset.
        EXPECT_TRUE(p.Status() & ata::kBsy);
        ASSERT_TRUE(p.SoftReset());
        EXPECT_EQ(p.R(port::kQsr) & kQsrResetDone, kQsrResetDone);
        // The reset takes both ring indices back to 0, so the driver's side must start over too;
        // hence the new Init before the next post.
        EXPECT_EQ(p.R(port::kQci), 0u);
        EXPECT_EQ(p.R(port::kQpi), 0u);
        ring.Init();
        ring.Post(ata::kReadDma, 9, 1, true, {{buf.bus(), 512}});
        EXPECT_TRUE(ring.WaitQci(1));
    });
    const auto& log = c.command_log(0).entries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].outcome, CommandRecord::Outcome::kAborted);
    EXPECT_EQ(log[1].outcome, CommandRecord::Outcome::kOk);
}

// The hang affects only the engine's soft reset; the hard reset of the link still succeeds. Once
// the switch is turned off, the same port resets normally.
TEST_F(Engine, ResetThatNeverCompletes) {
    Controller& c = AddController(Vr());
    c.Plug(2, MakeDrive("d2"));
    c.SetEngineResetHangs(2, true);
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 2);
        ASSERT_TRUE(p.HardReset());
        // The wait gives up after about 5 s of virtual time.
        EXPECT_FALSE(p.SoftReset());  // 5000 polls of 1 ms
        EXPECT_EQ(p.R(port::kQsr) & kQsrResetDone, 0u);
    });
    c.SetEngineResetHangs(2, false);
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 2);
        EXPECT_TRUE(p.SoftReset());
    });
}

// The VR6600's queued form: the first PRD entry rides in the descriptor, the tag is the slot.
TEST_F(Engine, Vr6600QueuedDescriptorsCarryTheirFirstPrdEntry) {
    Controller& c = AddController(Vr());
    DriveConfig dc = DriveCfg("ncq");
    // A command time of 2 ms leaves the tag outstanding long enough for SActive to be read after
    // 100 us.
    dc.timing.command = 2 * sim::kMilli;
    c.Plug(0, std::make_unique<Drive>(dc));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        ring.Init();
        DmaBuf src(8192), dst(8192);
        FillPattern(src.cpu(), 8192, 11);
        // Builds the queued form by hand: Fill writes an ordinary descriptor without pieces, the
        // fields that differ are patched, and only then does Advance publish the slot. Returns the
        // slot, which is also the command's tag.
        auto queued = [&](uint8_t cmd, uint64_t lba, uint16_t sectors, bool to_host,
                          const std::vector<Ring::Piece>& pieces) {
            const uint32_t slot = ring.qpi();
            uint8_t* d = ring.Fill(cmd, lba, sectors, to_host, {});
            d[desc::kControl] |= desc::kCtlNcq;
            const uint64_t first = pieces[0].bus;
            const bool single = pieces.size() == 1;
            // Holds the address bits above 32 of the first piece, plus the end mark if there is no
            // further piece. It is stored low byte first, like every other field here.
            const uint16_t high = uint16_t((first >> 32) & prd::kHighMask) | (single ? prd::kLast : 0);
            d[desc::kTag0] = uint8_t(high);
            d[desc::kTag0 + 1] = uint8_t(high >> 8);
            d[desc::kTag1] = uint8_t(slot);
            d[desc::kPrdCount] = uint8_t(pieces[0].bytes);
            d[desc::kPrdCount + 1] = uint8_t(pieces[0].bytes >> 8);
            for (int k = 0; k < 4; ++k) d[desc::kHostBufLow + uint32_t(k)] = uint8_t(first >> (8 * k));
            // With several pieces the descriptor points to the slot's table for the rest. With a
            // single piece the field holds the piece's own address with bit 0 set, and no table is
            // written.
            uint64_t table = ring.prd_bus(slot);
            if (single) {
                table = first | 1;
            } else {
                uint8_t* t = ring.prd_table(slot);
                // Starts at 1 because piece 0 is already in the descriptor. With three pieces,
                // piece 1 goes to byte 0 of the table and piece 2 to byte 8, and the latter gets
                // the end mark 0x80.
                for (size_t i = 1; i < pieces.size(); ++i) {
                    uint8_t* e = t + 8 * (i - 1);
                    for (int k = 0; k < 4; ++k) e[k] = uint8_t(pieces[i].bus >> (8 * k));
                    e[4] = uint8_t(pieces[i].bytes);
                    e[5] = uint8_t(pieces[i].bytes >> 8);
                    e[7] = i + 1 == pieces.size() ? 0x80 : 0;
                }
            }
            for (int k = 0; k < 4; ++k) d[desc::kPrdLow + uint32_t(k)] = uint8_t(table >> (8 * k));
            ring.Advance();
            return slot;
        };
        queued(ata::kWriteFpdmaQueued, 4000, 16, false, {{src.bus(), 8192}});
        Udelay(100);
        EXPECT_EQ(p.R(port::kSActive), 1u << 0);  // tag 0 outstanding
        ASSERT_TRUE(ring.WaitQci(1, 100000));
        EXPECT_EQ(p.R(port::kSActive), 0u);
        // The pieces add up to 1024 + 3072 + 4096 = 8192 bytes, the 16 sectors of the command. The
        // first rides in the descriptor and the other two in the table.
        queued(ata::kReadFpdmaQueued, 4000, 16, true,
               {{dst.bus(), 1024}, {dst.bus() + 1024, 3072}, {dst.bus() + 4096, 4096}});
        ASSERT_TRUE(ring.WaitQci(2, 100000));
        EXPECT_EQ(std::memcmp(dst.cpu(), src.cpu(), 8192), 0);

        // A failed queued command is reported once in the NCQ error log, by its tag.
        c.drive(0)->InjectMediaError(4005, 1, MediaFault::kRead, true);
        // Two queued commands went before, so this one gets slot and tag 2. Sector 4005 is inside
        // its range of 4000 to 4015.
        const uint32_t tag = queued(ata::kReadFpdmaQueued, 4000, 16, true, {{dst.bus(), 8192}});
        for (int i = 0; i < 1000 && !(p.R(port::kQsr) & kQsrError); ++i) Udelay(10);
        // The VR6600 leaves QCI at the failed descriptor, so index and tag agree.
        EXPECT_EQ(p.R(port::kQci), tag);
        uint8_t log[512];
        // Log page 0x10 is ATA's NCQ error log. Reading it also takes the record out, which the
        // second read below relies on.
        ASSERT_TRUE(p.PioIn(ata::kReadLogExt, 0, 1, 0x10, true, log, 1));
        EXPECT_EQ(log[0], tag);
        EXPECT_EQ(log[3], ata::kUnc);
        // The shift binds tighter than the OR: 0xA5 | 0x0F << 8 is 0x0FA5, or 4005.
        EXPECT_EQ(log[4] | log[5] << 8, 4005);
        ASSERT_TRUE(p.PioIn(ata::kReadLogExt, 0, 1, 0x10, true, log, 1));
        EXPECT_EQ(log[0], 0x80);  // nothing queued failed since
    });
    const auto& log = c.command_log(0).entries();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].command, ata::kWriteFpdmaQueued);
    EXPECT_EQ(log[0].count, 16u);
}

}  // namespace
}  // namespace hwt
