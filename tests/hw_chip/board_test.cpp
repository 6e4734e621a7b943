// The chips' side-band blocks against the controller models: configuration EEPROM, adapter
// count, drive LEDs, and the VR6600's emulated EEPROM, flash window and BIOS parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip_rig.h"
#include "qm_flash.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kvsb1.h"
#include "zd/corebench.h"

namespace hwchip {
namespace {

using sim::hw::Chip;
using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Only the chip and the adapter count differ from the default configuration, which is the one the
// ZA0241 tests use.
ControllerConfig Vr(uint16_t adapterCount = 1) {
    ControllerConfig c;
    c.chip = Chip::kVr6600;
    c.adapter_count = adapterCount;
    return c;
}

TEST(HwChipEeprom, Za0241ByteCodesThePortCountAndTheSerialNumber) {
    for (int ports : {8, 6, 4}) {
        // Each port count gets a boot of its own, with a new controller model and handle.
        ExpectClean(RunBoot([ports](CoreBench& bench) {
            CoreShim shim(bench);
            ControllerConfig cfg;
            cfg.ports = ports;
            // All eight bytes differ, so a swapped or repeated EEPROM address changes the result.
            // The lowest address holds the lowest byte: offset 0 gives 0x88, offset 7 gives 0x11.
            cfg.serial = 0x1122334455667788ull;
            Rig rig(bench, cfg);
            uint8_t byte = 0;
            ASSERT_EQ(QM_HW_KV241_ReadEEByte(rig.area(), QM_KV_EE_PORT_CONFIG, &byte), 1u);
            EXPECT_EQ(sim::hw::PortsFromEeprom(byte), ports);
            // The test itself does not set PortCount; it compares the value in the handle with the
            // port count given to the model.
            EXPECT_EQ(rig.handle()->PortCount, static_cast<uint32_t>(ports));
            uint64_t serial = 0;
            for (uint32_t i = 0; i < 8; i++) {
                ASSERT_EQ(QM_HW_KV241_ReadEEByte(rig.area(), QM_KV_EE_SERIAL + i, &byte), 1u);
                serial |= static_cast<uint64_t>(byte) << (8 * i);
            }
            EXPECT_EQ(serial, rig.model().serial_number());
            // Without a register window nothing is read.
            const uint32_t mmio = rig.handle()->pMmio;
            rig.handle()->pMmio = 0;
            // The preset 0x5A shows that a failed read still writes the output byte, setting it to
            // 0, so callers must look at the result to tell this from a stored zero.
            byte = 0x5A;
            EXPECT_EQ(QM_HW_KV241_ReadEEByte(rig.area(), QM_KV_EE_PORT_CONFIG, &byte), 0u);
            EXPECT_EQ(byte, 0);
            EXPECT_EQ(QM_HW_KV241_FlashReadByte(rig.area(), 0), 0);
            // The window address is put back so that the handle matches the rig again before the
            // rig is torn down.
            rig.handle()->pMmio = mmio;
        }));
    }
}

TEST(HwChipEeprom, Vr6600AnswersFromItsTable) {
    struct Case {
        uint32_t address;
        uint8_t value;
        uint32_t result;
    };
    // Addresses 0 to 4 and 98 are answered with result 1; the others tried here give 0xFF and
    // result 0. The neighbour 97 shows that 98 stands alone rather than ending a range.
    const Case cases[] = {{0, 0x55, 1}, {1, 0x2F, 1}, {2, 0x18, 1},   {3, 0x0B, 1},  {4, 0x00, 1},
                          {98, 0x01, 1}, {5, 0xFF, 0}, {97, 0xFF, 0}, {16, 0xFF, 0}, {255, 0xFF, 0}};
    for (const Case& c : cases) {
        uint8_t v = 0x33;
        // A null adapter area is enough here because the answers come from a fixed table and not
        // from a register window. The preset 0x33 proves that a miss writes its 0xFF.
        EXPECT_EQ(QM_HW_KVSB1_ReadEEByte(nullptr, c.address, &v), c.result) << c.address;
        EXPECT_EQ(v, c.value) << c.address;
    }
    uint8_t byte98 = 0;
    QM_HW_KVSB1_ReadEEByte(nullptr, 98, &byte98);
    // The table's port byte 0x01 has to decode to four ports by the same rule the model uses for a
    // real EEPROM byte.
    EXPECT_EQ(sim::hw::PortsFromEeprom(byte98), 4);
}

TEST(HwChipBoard, AdapterCountComesFromTheVr6600Register) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        // Both controllers are attached at once, so they need different slots: the register window
        // is looked up by slot number alone.
        Rig vr(bench, Vr(3), RigOptions{1, 11, false});
        Rig za(bench, ControllerConfig{}, RigOptions{2, 10, false});
        // The odd start value 77 would survive a call that reports success without storing a
        // count.
        uint32_t count = 77;
        EXPECT_EQ(QM_HW_KVSB1_ReadAdapterCount(vr.window(), &count), 1u);
        // Only the low 16 bits are compared for the VR6600, so the test makes no demand on the
        // upper half of the register value. The ZA0241 reports success with a plain 0, although
        // its model has a default adapter count too.
        EXPECT_EQ(count & 0xFFFF, 3u);
        EXPECT_EQ(QM_HW_KV241_ReadAdapterCount(za.window(), &count), 1u);
        EXPECT_EQ(count, 0u);
    }));
}

TEST(HwChipBoard, Za0241FaultLedsAndActivityDisplay) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        QM_KV_AdapterHandle* h = rig.handle();
        struct Step {
            uint32_t port, on;
            uint8_t mask;
        };
        // Port 2 alone shifts out 0,0,0,0,0,1,0,0 (bit 7 first).
        const Step steps[] = {{2, 1, 0x04}, {5, 1, 0x24}, {7, 1, 0xA4}, {2, 0, 0xA0}, {5, 9, 0xA0}, {0, 1, 0xA1}};
        for (const Step& s : steps) {
            // Cleared before each call so that the 2 checked below must come from this call and
            // not from the one before.
            h->LedRefresh = 0;
            EXPECT_EQ(QM_HW_KV241_SetLED(rig.area(), &h->Ports[s.port], s.on), 1u);
            // The model's mask is what really arrived through the serial shift, the handle's mask
            // is the driver's own copy; comparing both catches a wrong bit order as well as a
            // stale copy.
            EXPECT_EQ(rig.model().led_mask(), s.mask) << s.port << "/" << s.on;
            EXPECT_EQ(h->LedMask, s.mask);
            EXPECT_EQ(h->LedRefresh, 2);
        }
        EXPECT_EQ(QM_HW_KV241_EnableLEDActivity(h), 1u);
        EXPECT_TRUE(rig.model().led_activity());
        EXPECT_EQ(h->LedActivity, 1u);
        EXPECT_EQ(QM_HW_KV241_DisableLEDActivity(h), 1u);
        EXPECT_FALSE(rig.model().led_activity());
        // Leaving the activity display must not light old fault LEDs again, so the model ends with
        // an empty mask.
        EXPECT_EQ(rig.model().led_mask(), 0);
        EXPECT_EQ(h->LedActivity, 0u);

        // The activity switch forgets the fault LEDs.
        QM_HW_KV241_SetLED(rig.area(), &h->Ports[3], 1);
        EXPECT_EQ(QM_HW_KV_SetActivity(rig.area(), 1), 1u);
        EXPECT_EQ(h->LedMask, 0u);
        EXPECT_TRUE(rig.model().led_activity());
        EXPECT_EQ(QM_HW_KV_SetActivity(rig.area(), 0), 1u);
        EXPECT_FALSE(rig.model().led_activity());
        EXPECT_EQ(rig.model().led_mask(), 0);
    }));
}

TEST(HwChipBoard, Vr6600HasNoLeds) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        QM_KV_AdapterHandle* h = rig.handle();
        // Both calls report success without any effect, so shared code can switch LEDs without
        // first asking which chip it has. Handle and model must both stay at zero.
        EXPECT_EQ(QM_HW_KVSB1_SetLED(rig.area(), &h->Ports[1], 1), 1u);
        EXPECT_EQ(QM_HW_KV_SetActivity(rig.area(), 1), 1u);
        EXPECT_EQ(h->LedMask, 0u);
        EXPECT_EQ(h->LedActivity, 0u);
        EXPECT_EQ(rig.model().led_mask(), 0);
        EXPECT_FALSE(rig.model().led_activity());
    }));
}

TEST(HwChipBoard, Vr6600EmulatesItsFlashWindow) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr(), RigOptions{1, 11, false});
        // Register also runs the flash identification through the emulated read and write
        // functions, which is why the chip index can be checked straight afterwards.
        rig.Register(0x600);
        EXPECT_EQ(rig.controller()->FlashChipIndex, 3);  // answered as an SST49LF020
        void* a = rig.area();
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0), 0xBF);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 1), 0x52);
        // The parameter block appears in the window from 0x18000, so 0x18010 is byte 0x10 of
        // KVSB1FlashParams. The last byte that can be written is 0x1807B, offset 123 of a 124-byte
        // block; from 0x1807C on reads give 0xFF, and the write to 0x18080 is dropped.
        QM_HW_KVSB1_FlashWriteByte(a, 0x18010, 0x6C);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0x18010), 0x6C);
        EXPECT_EQ(KVSB1FlashParams[0x10], 0x6C);
        QM_HW_KVSB1_FlashWriteByte(a, 0x1807B, 0x11);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0x1807B), 0x11);
        QM_HW_KVSB1_FlashWriteByte(a, 0x18080, 0x22);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0x18080), 0xFF);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0x1807C), 0xFF);
        // Command cycles change nothing.
        QM_HW_KVSB1_FlashWriteByte(a, 0, 0x01);
        QM_HW_KVSB1_FlashWriteByte(a, 0x5555, 0xAA);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0), 0xBF);
        EXPECT_EQ(QM_HW_KVSB1_FlashReadByte(a, 0x5555), 0xFF);
    }));
}

TEST(HwChipBoard, Vr6600ParameterBlockComesFromADrive) {
    // Declared outside the boot body so that the image files outlive the rig and the drives that
    // use them.
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Vr());
        QM_KV_AdapterHandle* h = rig.handle();
        DriveConfig d;
        d.sectors = 1 << 20;
        d.image = dir.Path("0.img");
        rig.PlugReady(0, d);
        // The same settings serve both drives, but each needs its own image file, otherwise a
        // sector written to one would show up on the other.
        d.image = dir.Path("2.img");
        sim::hw::Drive* second = rig.PlugReady(2, d);
        // Both engines run before the read, so the checks below can show that the read stops them
        // and sets them going again.
        rig.StartEngine(0);
        rig.StartEngine(2);

        // No drive carries the block: all zero.
        uint8_t buf[124];
        // The 0xEE filling proves that the zeros are written by the call, which counts a missing
        // block as success.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(QM_HW_KVSB1_ReadBiosParam(rig.area(), buf), 1u);
        for (uint8_t b : buf) ASSERT_EQ(b, 0);

        sim::hw::BiosParams p;
        p.master = true;
        p.adapter_count = 2;
        // Every byte of the host block gets its own value, starting at 0xA0, so a shifted copy
        // cannot compare equal.
        for (uint32_t i = 0; i < p.host_block.size(); i++) p.host_block[i] = static_cast<uint8_t>(0xA0 + i);
        // The block goes only onto the drive at port 2, so the search has to go past the drive at
        // port 0, which has none.
        sim::hw::WriteVrParamSector(*second, p);
        EXPECT_EQ(QM_HW_KVSB1_ReadBiosParam(rig.area(), buf), 1u);
        const auto want = sim::hw::EncodeBiosParams(p);
        EXPECT_EQ(std::memcmp(buf, want.data(), 124), 0);
        // The read also fills the array behind the emulated flash window, so flash reads from
        // 0x18000 then return the drive's parameters.
        EXPECT_EQ(std::memcmp(KVSB1FlashParams, want.data(), 124), 0);
        // The ports were paused for the read and run again.
        for (uint32_t port : {0u, 2u}) {
            EXPECT_EQ(h->PortState[port], static_cast<uint32_t>(QM_DEVICE_READY));
            EXPECT_EQ(h->Ports[port].PortFlags & QM_KV_PF_PAUSED, 0u);
            EXPECT_EQ(rig.Reg(port, QM_KV_REG_QCR), QM_KV_QCR_RUN);
        }

        // The information block keeps an adapter count discovery already put there.
        QM_KV_BiosInfo.AdapterCount = 5;
        QM_HW_KVSB1_ReadBiosInfo(h);
        // The signature is stored as two 16-bit halves, the low half first.
        EXPECT_EQ(QM_KV_BiosInfo.Signature1 | static_cast<uint32_t>(QM_KV_BiosInfo.Signature2) << 16,
                  QM_KV_BIOS_SIGNATURE);
        EXPECT_EQ(QM_KV_BiosInfo.AdapterCount, 5);
        EXPECT_EQ(QM_KV_BiosInfo.Master, 1);
        // Zero stands for a count not yet known, and only then is the drive's 2 taken over; with 5
        // in place the drive's value was ignored.
        QM_KV_BiosInfo.AdapterCount = 0;
        QM_HW_KVSB1_ReadBiosInfo(h);
        EXPECT_EQ(QM_KV_BiosInfo.AdapterCount, 2);
        EXPECT_EQ(std::memcmp(QM_KV_BiosInfo.HostBlock, p.host_block.data(), 32), 0);
    }));
}

}  // namespace
}  // namespace hwchip
