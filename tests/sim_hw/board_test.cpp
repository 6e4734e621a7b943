// Adapter-wide parts: EEPROM, flash and the BIOS parameter block, LEDs, PLL, the VR6600's
// adapter count and parameter sector, and a controller that drops off the bus.
#include "bench.h"

#include <sim/machine_control.h>

#include <cstring>

namespace hwt {
namespace {

// EEPROM byte read as the ZA0241 driver does it.
bool ReadEeprom(const Window& w, uint32_t addr, uint8_t* out) {
    // Waits for an earlier access to finish first, for at most 8192 status reads. On failure here
    // or below, `out` is left untouched.
    int i = 0;
    while ((w.R32(global::kEeStatus) & kEeBusy) && i < 8192) ++i;
    if (i == 8192) return false;
    // The address sits above the low tag byte and has to be loaded before the command that starts
    // the read.
    w.W32(global::kEeData, addr << 8 | kEeAddrTag);
    w.W32(global::kEeCommand, kEeCmdRead);
    // Bounds the wait at 16384 polls of 150 us, about 2.5 seconds.
    for (i = 0; i < 16384; ++i) {
        Udelay(150);
        if (!(w.R32(global::kEeStatus) & kEeBusy)) {
            *out = uint8_t(w.R32(global::kEeData) >> 24);
            return true;
        }
    }
    return false;
}

// Flash byte access through the ZA0241 window.
uint8_t FlashRead(const Window& w, uint32_t addr) {
    w.W32(global::kFlashAddr, addr);
    // The byte enables are active low: address 2 selects lane 2, so the mask is ~0x4 & 0xF = 0xB,
    // and the byte is later taken from bits 16-23.
    w.W32(global::kFlashCtl, (~(1u << (addr & 3)) & 0xF) | kFlashCtlGo | kFlashCtlRead);
    // The bound keeps a test from hanging; running out of polls is not reported to the caller.
    for (int i = 0; i < 1000000 && !(w.R32(global::kFlashStatus) & kFlashDone); ++i) {
    }
    return uint8_t(w.R32(global::kFlashData) >> (8 * (addr & 3)));
}

// Performs one write cycle on the flash bus. The chip treats it as part of a command sequence, so
// storing a byte takes an unlock and a program command first. Data must be in place before the
// control write starts the cycle. Writing 0xAA to 0x5555 uses lane 1: data 0xAA00, enables 0xD.
void FlashWrite(const Window& w, uint32_t addr, uint8_t v) {
    w.W32(global::kFlashAddr, addr);
    w.W32(global::kFlashData, uint32_t(v) << (8 * (addr & 3)));
    w.W32(global::kFlashCtl, (~(1u << (addr & 3)) & 0xF) | kFlashCtlGo);
    for (int i = 0; i < 1000000 && !(w.R32(global::kFlashStatus) & kFlashDone); ++i) {
    }
}

// The two-cycle JEDEC prefix. It is needed again before every command, because each command uses
// it up.
void Unlock(const Window& w) {
    FlashWrite(w, 0x5555, 0xAA);
    FlashWrite(w, 0x2AAA, 0x55);
}

struct PortCountCase {
    int ports;
    // Expected raw value of the port configuration byte. The codes do not follow the port count:
    // 8, 6 and 4 ports are 0x0A, 0x0B and 0x09.
    uint8_t byte98;
};

class EepromPorts : public HwTest, public ::testing::WithParamInterface<PortCountCase> {};

// Compares three views of one setting: the count the model was configured with, the raw byte a
// driver reads through the registers, and the count PortsFromEeprom derives from that byte.
TEST_P(EepromPorts, Byte98GivesThePortCount) {
    const PortCountCase& k = GetParam();
    Controller& c = AddController(Za("za", k.ports));
    EXPECT_EQ(c.port_count(), k.ports);
    InKernel([&] {
        Mapped m;
        uint8_t b = 0;
        ASSERT_TRUE(ReadEeprom(m.w, eeprom::kPortConfig, &b));
        EXPECT_EQ(b, k.byte98);
        EXPECT_EQ(PortsFromEeprom(b), k.ports);
        uint64_t serial = 0;
        for (uint32_t i = 0; i < 8; ++i) {
            ASSERT_TRUE(ReadEeprom(m.w, eeprom::kSerial + i, &b));
            // The serial is stored low byte first, so byte i lands at bit 8 * i.
            serial |= uint64_t(b) << (8 * i);
        }
        EXPECT_EQ(serial, c.serial_number());
        // Rules out a match between two blank values.
        EXPECT_NE(serial, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Counts, EepromPorts,
                         ::testing::Values(PortCountCase{8, 0x0A}, PortCountCase{6, 0x0B}, PortCountCase{4, 0x09}),
                         [](const ::testing::TestParamInfo<PortCountCase>& i) {
                             // Gives names such as "8_ports"; gtest accepts only letters, digits
                             // and underscores here.
                             return std::to_string(i.param.ports) + "_ports";
                         });

TEST_F(HwTest, EepromReadTakesTimeAndTheFileOutlivesTheBoard) {
    uint64_t serial;
    {
        Controller& c = AddController(Za("board", 6));
        serial = c.serial_number();
        InKernel([&] {
            Mapped m;
            // Starts a read by hand so that the busy bit can be seen right after the command,
            // which ReadEeprom would hide.
            m.w.W32(global::kEeData, 2u << 8 | kEeAddrTag);
            m.w.W32(global::kEeCommand, kEeCmdRead);
            EXPECT_EQ(m.w.R32(global::kEeStatus) & kEeBusy, kEeBusy);
            uint8_t b;
            // Called while that first read may still be running, so this also exercises the
            // initial idle wait in ReadEeprom.
            ASSERT_TRUE(ReadEeprom(m.w, 2, &b));
            EXPECT_EQ(b, 0x18);
        });
        // Takes the board away but leaves its files in the scratch directory for the next one.
        DropControllers();
    }
    // The next boot asks for 8 ports and another serial; the EEPROM file decides.
    ControllerConfig cfg = Za("board", 8);
    cfg.serial = 12345;
    Controller& c = AddController(cfg);
    // Asking for 8 ports has no effect, since the existing file still describes 6.
    EXPECT_EQ(c.port_count(), 6);
    EXPECT_EQ(c.serial_number(), serial);
}

TEST_F(HwTest, FlashJedecIdEraseAndProgramPersist) {
    std::vector<uint8_t> image(300);
    FillPattern(image.data(), image.size(), 99);
    {
        AddController(Za("board"));
        InKernel([&] {
            Mapped m;
            const Window& w = m.w;
            // Software id.
            Unlock(w);
            // In id mode addresses 0 and 1 return the maker and device codes in place of the
            // stored bytes, until the reset command below.
            FlashWrite(w, 0x5555, jedec::kIdEnter);
            EXPECT_EQ(FlashRead(w, 0), kSst49lf020.maker);
            EXPECT_EQ(FlashRead(w, 1), kSst49lf020.device);
            Unlock(w);
            FlashWrite(w, 0x5555, jedec::kReset);
            EXPECT_EQ(FlashRead(w, 0), 0x55);  // back to the array: option ROM header
            EXPECT_EQ(FlashRead(w, 1), 0xAA);

            // Program into an erased sector, then erase it again by the toggle-bit protocol.
            auto program = [&](uint32_t addr, uint8_t v) {
                // Every byte needs its own unlock and program command. The loop ends once the byte
                // reads back as `v`; false means it did not within 32767 reads, as happens when
                // `v` needs a 0 bit turned back to 1.
                Unlock(w);
                FlashWrite(w, 0x5555, jedec::kProgram);
                FlashWrite(w, addr, v);
                for (int i = 0; i < 32767; ++i) {
                    const uint8_t got = FlashRead(w, addr);
                    if ((got & 0x80) == (v & 0x80) && got == v) return true;
                }
                return false;
            };
            // Erase takes two unlocks, one before the setup command and one before the sector
            // command. While it runs, the toggle bit flips on each read, so two successive reads
            // with the same bit mean it has ended. The result is the number of polls that still
            // saw a flip.
            auto erase = [&](uint32_t sector) {
                Unlock(w);
                FlashWrite(w, 0x5555, jedec::kEraseSetup);
                Unlock(w);
                FlashWrite(w, sector, jedec::kSectorErase);
                uint8_t prev = FlashRead(w, sector);
                int polls = 0;
                for (;; ++polls) {
                    Udelay(1);
                    const uint8_t now = FlashRead(w, sector);
                    if ((now & jedec::kToggleBit) == (prev & jedec::kToggleBit)) break;
                    prev = now;
                }
                return polls;
            };
            const uint32_t base = 0x3000;
            for (size_t i = 0; i < image.size(); ++i) ASSERT_TRUE(program(base + uint32_t(i), image[i]));
            for (size_t i = 0; i < image.size(); ++i) EXPECT_EQ(FlashRead(w, base + uint32_t(i)), image[i]);
            // Programming only clears bits.
            ASSERT_FALSE(program(base + 400, 0xF0) && program(base + 400, 0x0F));
            // The erased byte 0xFF first becomes 0xF0. Programming 0x0F on top leaves 0xF0 & 0x0F
            // = 0x00, so the second call cannot read back its value and returns false.
            EXPECT_EQ(FlashRead(w, base + 400), 0x00);
            const sim::Nanos t0 = sim::Now();
            // An address in the middle of the sector selects the whole of it, which the checks at
            // offsets 0 and 400 confirm.
            EXPECT_GT(erase(base + 0x123), 100);  // toggled for the whole erase time
            EXPECT_GE(sim::Now() - t0, kSst49lf020.sector_erase);
            EXPECT_EQ(FlashRead(w, base), 0xFF);
            EXPECT_EQ(FlashRead(w, base + 400), 0xFF);
            // Writes the image again after the erase, so that there is something to find once the
            // board is replaced.
            for (size_t i = 0; i < image.size(); ++i) ASSERT_TRUE(program(base + uint32_t(i), image[i]));
            EXPECT_EQ(FlashRead(w, 0), 0x55);  // other sectors kept
        });
        DropControllers();
    }
    // Contents live in the flash file: a new board on the same files reads them back.
    Controller& c = AddController(Za("board"));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), c.flash()->contents().begin() + 0x3000));
    // The flash file is a flat image: flash offset 0x3000 is sector 24 of the file. The first 300
    // of the 512 bytes read are compared.
    auto file = ReadImageFile(Path("board.flash"), 0x3000 / 512, 512);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
}

TEST_F(HwTest, FlashProgramIsSeenEndingByDataPolling) {
    ControllerConfig cfg = Za("slow");
    // Sets a program time long enough for the reads that follow to catch the operation in
    // progress.
    cfg.flash_part.program = 20 * sim::kMicro;
    AddController(cfg);
    InKernel([&] {
        Mapped m;
        const sim::Nanos t0 = sim::Now();
        Unlock(m.w);
        FlashWrite(m.w, 0x5555, jedec::kProgram);
        FlashWrite(m.w, 0x777, 0x12);
        // While the program runs DQ7 reads inverted and DQ6 toggles.
        const uint8_t first = FlashRead(m.w, 0x777), second = FlashRead(m.w, 0x777);
        // The value 0x12 has bit 7 clear, so its inverse shows as 0x80 until the byte is done.
        EXPECT_EQ(first & 0x80, 0x80);
        EXPECT_NE(first & jedec::kToggleBit, second & jedec::kToggleBit);
        int polls = 0;
        while (FlashRead(m.w, 0x777) != 0x12 && polls < 32767) ++polls;
        EXPECT_GT(polls, 0);
        EXPECT_LT(polls, 32767);
        // The start time was taken before the unlock cycles, so the elapsed time covers the whole
        // program time.
        EXPECT_GE(sim::Now() - t0, 20 * sim::kMicro);
    });
}

// Both boards carry the same adapter count, and the master word alone tells them apart. The first
// configuration leaves `bios_master` at its default and is expected to read 1. The two share
// interrupt 11 but sit in different slots, hence separate flash windows.
TEST_F(HwTest, BiosParameterBlockMakesOneControllerMaster) {
    ControllerConfig master = Za("m");
    master.bios_adapter_count = 2;
    ControllerConfig other = Za("o");
    other.bios_master = false;
    other.bios_adapter_count = 2;
    AddController(master, 1, 11);
    AddController(other, 2, 11);
    InKernel([&] {
        for (int slot : {1, 2}) {
            Mapped m(slot);
            uint8_t block[kBiosBlockBytes];
            for (uint32_t i = 0; i < kBiosBlockBytes; ++i) block[i] = FlashRead(m.w, kBiosFlashOffset + i);
            // Block fields are 16-bit words, low byte first.
            EXPECT_EQ(block[0] | block[1] << 8, 0x2A1D);
            EXPECT_EQ(block[2] | block[3] << 8, 0x0519);
            EXPECT_EQ(block[bios::kMaster] | block[bios::kMaster + 1] << 8, slot == 1 ? 1 : 0);
            EXPECT_EQ(block[bios::kAdapterCount] | block[bios::kAdapterCount + 1] << 8, 2);
        }
    });
}

TEST_F(HwTest, LedShiftRegisterLatchesTheFaultMask) {
    Controller& c = AddController(Za());
    InKernel([&] {
        Mapped m;
        m.w.W32(global::kLed, kLedActivity);
        EXPECT_TRUE(c.led_activity());
        // Fault LED of port 2: bit 7 first.
        const uint8_t mask = 1u << 2;
        // Each bit is written with the clock low and then again with it high. For mask 0x04 that
        // sends five zeros, a one and two zeros, so bit 7 ends up at the top of the register.
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t d = (mask >> bit) & 1;
            m.w.W32(global::kLed, d);
            m.w.W32(global::kLed, d | kLedClock);
        }
        // The mask is checked after this closing write, not while bits are still shifting. The
        // activity LED set earlier is off afterwards.
        m.w.W32(global::kLed, 5);
        EXPECT_EQ(c.led_mask(), mask);
        EXPECT_FALSE(c.led_activity());
        // Eight zeros push the old pattern out completely.
        for (int bit = 0; bit < 8; ++bit) {
            m.w.W32(global::kLed, 0);
            m.w.W32(global::kLed, kLedClock);
        }
        m.w.W32(global::kLed, 5);
        EXPECT_EQ(c.led_mask(), 0);
    });
}

TEST_F(HwTest, PllLocksAfterProgrammingUnlessFaulty) {
    Controller& c = AddController(Za());
    InKernel([&] {
        Mapped m;
        EXPECT_EQ(m.w.R32(global::kPll) & kPllLocked, 0u);
        m.w.W32(global::kPll, kPllProgram);
        int polls = 0;
        // Lock comes some time after programming, so the bit is polled at 1 us steps for up to a
        // second.
        while (!(m.w.R32(global::kPll) & kPllLocked) && polls < 1000000) {
            Udelay(1);
            ++polls;
        }
        ASSERT_LT(polls, 1000000);
        EXPECT_EQ((m.w.R32(global::kPll) >> kPllStatusShift) & 0xFF, 1u);
        // The low 15 bits read back as programmed; the status fields sit above them and would
        // break a comparison of the full word.
        EXPECT_EQ(m.w.R32(global::kPll) & 0x7FFF, kPllProgram & 0x7FFF);
        m.w.W32(global::kPhyControl, 3);
        EXPECT_EQ(m.w.R32(global::kPhyControl), 3u);
    });
    // The PLL is locked at this point, so the second part also shows that reprogramming loses an
    // existing lock.
    c.SetPllNeverLocks(true);
    InKernel([&] {
        Mapped m;
        m.w.W32(global::kPll, kPllProgram);
        Mdelay(100);
        EXPECT_EQ(m.w.R32(global::kPll) & kPllLocked, 0u);
    });
}

TEST_F(HwTest, Vr6600ReportsTheAdapterCountAndKeepsParametersOnADrive) {
    ControllerConfig cfg = Vr();
    cfg.adapter_count = 3;
    Controller& c = AddController(cfg);
    auto d = MakeDrive("vr0");
    BiosParams bp;
    bp.master = true;
    bp.adapter_count = 3;
    for (size_t i = 0; i < bp.host_block.size(); ++i) bp.host_block[i] = uint8_t(0xA0 + i);
    // Has to happen before Plug, which takes ownership of the drive and leaves `d` empty.
    WriteVrParamSector(*d, bp);
    c.Plug(0, std::move(d));
    InKernel([&] {
        Mapped m;
        EXPECT_EQ(m.w.R32(global::kAdapterCount) & 0xFFFF, 3u);
        AtaPort p(m.w, 0);
        // Brings up the link and waits for the drive, without which the PIO read below has nothing
        // ready to answer it.
        ASSERT_TRUE(p.HardReset());
        uint8_t s[512];
        ASSERT_TRUE(p.PioIn(ata::kReadSectors, 0, 1, kVrParamLba, false, s, 1));
        // The signature is stored low byte first. The top byte is widened to unsigned before the
        // shift so that it cannot overflow a signed int.
        EXPECT_EQ(uint32_t(s[0] | s[1] << 8 | s[2] << 16 | uint32_t(s[3]) << 24), kBiosSignature);
        EXPECT_EQ(s[bios::kMaster], 1);
        EXPECT_EQ(s[bios::kAdapterCount], 3);
        EXPECT_EQ(s[bios::kHostBlock], 0xA0);
        // The host block was filled with 0xA0 + i, so its byte 31 is 0xBF.
        EXPECT_EQ(s[bios::kHostBlock + 31], 0xA0 + 31);
        EXPECT_EQ(s[kBiosBlockBytes], 0);
        // No EEPROM or flash window on this chip.
        EXPECT_EQ(m.w.R32(global::kFlashStatus), 0u);
    });
}

TEST_F(HwTest, ControllerGoneFromTheBusReadsAllOnes) {
    Controller& c = AddController(Za(), 1, 11);
    // The controller owns the drive from here on; the returned pointer is kept to inject the hang
    // later.
    Drive* d = c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        Ring ring(p);
        // The default mask enables the interrupt sources, which the check of the asserted line
        // below depends on.
        ring.Init();
        DmaBuf buf(1024);
        ring.Post(ata::kReadDma, 1, 1, true, {{buf.bus(), 512}});
        ASSERT_TRUE(ring.WaitQci(1));
        // Nothing has cleared the completion status, so the line is still up and Vanish has
        // something to drop.
        EXPECT_TRUE(c.IrqAsserted());
        // Makes the next command hang, so that one is still outstanding when the controller
        // disappears.
        d->InjectHang(1);
        ring.Post(ata::kReadDma, 2, 1, true, {{buf.bus() + 512, 512}});
        // Gives the engine time to pick up the second command before the controller goes.
        Udelay(100);
        c.Vanish();
        EXPECT_FALSE(c.IrqAsserted());
        EXPECT_EQ(p.R(port::kQci), 0xFFFFFFFFu);
        EXPECT_EQ(p.R(port::kQsr), 0xFFFFFFFFu);
        // Addressed without a port offset, which is port 0. All ones shows at each access width:
        // 32, 8 and 16 bits.
        EXPECT_EQ(m.w.R8(port::kStatus), 0xFF);
        EXPECT_EQ(m.w.R16(port::kData), 0xFFFF);
        p.W(port::kQcr, kQcrStop);
        EXPECT_EQ(p.R(port::kQcr), 0xFFFFFFFFu);
        // Leaves time for a late completion, which must not raise the interrupt of a controller
        // that is gone.
        Mdelay(10);
        EXPECT_FALSE(c.IrqAsserted());
    });
    EXPECT_TRUE(c.gone());
    // The hung command stays pending in the log, neither completed nor failed by the removal.
    EXPECT_EQ(c.command_log(0).entries().back().outcome, CommandRecord::Outcome::kPending);
}

// The register writes zdraid makes at probe and shut-down: pause every port, mask every
// port, PHY off.
TEST_F(HwTest, ProbeAndShutdownWritesOfTheHostDriver) {
    // Eight ports with a drive on port 0 alone, so the checks below cover empty ports as well as
    // an occupied one.
    Controller& c = AddController(Za("za", 8), 1, 11);
    c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        // Pauses every port before checking any, and the paused bit must come up on ports without
        // a drive too.
        for (int p = 0; p < 8; ++p) m.w.W32(uint32_t(p) * kPortStride + port::kQcr, kQcrPause);
        for (int p = 0; p < 8; ++p)
            EXPECT_EQ(m.w.R32(uint32_t(p) * kPortStride + port::kQsr) & kQsrPaused, kQsrPaused) << p;
        for (int p = 0; p < 8; ++p) m.w.W32(uint32_t(p) * kPortStride + port::kQmr, 0);
        EXPECT_FALSE(c.IrqAsserted());
        for (int p = 0; p < 8; ++p) {
            const uint32_t b = uint32_t(p) * kPortStride;
            m.w.W32(b + port::kDevCtl, kDevCtlNien);
            // Reading the status register, unlike the alternate status, acknowledges a pending ATA
            // interrupt; the value itself is not needed.
            m.w.R32(b + port::kStatus);
            m.w.W32(b + port::kSError, 0x3ff0f03);
            m.w.W32(b + port::kSimr, 0);
            // The reset is left asserted here, unlike in HardReset, which keeps the link down even
            // on the port with a drive. SStatus therefore has to read 0 at the end.
            m.w.W32(b + port::kSControl, kSControlDetReset);
            m.w.W32(b + port::kQsr, 0x3f003f);
            m.w.W32(b + port::kQmr, 0);
            // The paused bit seen earlier must be gone as well after the clearing write to QSR.
            EXPECT_EQ(m.w.R32(b + port::kQsr), 0u);
            EXPECT_EQ(m.w.R32(b + port::kSStatus), 0u);
        }
    });
}

}  // namespace
}  // namespace hwt
