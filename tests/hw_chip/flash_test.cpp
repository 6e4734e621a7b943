// The flash layer: chip identification, erase and programming over a controller's flash
// window, the BIOS block, and the firmware read and update of the management side.
#include <gtest/gtest.h>

#include <sim/hw/flash.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "chip_rig.h"
#include "qm_flash.h"
#include "qm_heap.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "zd/corebench.h"

namespace hwchip {
namespace {

using sim::hw::ControllerConfig;
using sim::hw::FlashPart;
using zd::test::CoreBench;
using zd::test::RunBoot;

constexpr uint64_t kSerial = 0x5A0241000001ull;
// Both the size of one update frame and the sector size of the SST49LF020. A chip with 16384-byte
// sectors needs four frames for each sector.
constexpr uint32_t kSector = 4096;

// The expectation is not fatal, so a loop over cases goes on after a boot that failed; exit code
// and signal are printed to tell how it ended.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The controller's flash and EEPROM contents live in files inside `dir`, so the directory has to
// outlive the boot that uses this configuration.
ControllerConfig Board(const ScratchDir& dir, const FlashPart& part = sim::hw::kSst49lf020) {
    ControllerConfig c;
    c.flash_file = dir.Path("za.flash");
    c.eeprom_file = dir.Path("za.eeprom");
    c.flash_part = part;
    return c;
}

// One boot with a registered controller whose flash chip is `part`.
void WithBoard(const FlashPart& part, const std::function<void(Rig&)>& body) {
    // Made outside the boot and anew for each call, so chips of different sizes never meet each
    // other's flash file.
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        // Slot 1, interrupt 11, and no mappable memory: the flash tests post no commands and need
        // no rings.
        Rig rig(bench, Board(dir, part), RigOptions{1, 11, false});
        rig.Register(kSerial);
        body(rig);
    }));
}

// The frames a management client sends for one chunk.
struct Chunk {
    std::vector<uint8_t> data;
    uint32_t offset = 0;
    uint32_t vendor = 0x1166, device = 0x0241;
    uint64_t serial = kSerial;

    // Sequence numbers start at 1 and the totals are rounded up. With 6144 bytes of data,
    // TotalSequence is (6144 + 4095) / 4096 = 2; frame 1 carries 4096 bytes and frame 2, at
    // position 4096, the remaining 2048.
    QM_CW_UpdateFirmware Frame(uint32_t sequence, bool last) const {
        QM_CW_UpdateFirmware f{};
        f.ControllerSerialNumber = serial;
        f.SizeInBytes = static_cast<uint32_t>(data.size());
        f.OffsetInBytes = offset;
        f.TotalSequence = static_cast<uint32_t>((data.size() + kSector - 1) / kSector);
        f.SequenceNumber = sequence;
        const size_t at = static_cast<size_t>(sequence - 1) * kSector;
        // A sequence behind the data gets size 0; without the comparison the unsigned subtraction
        // would wrap to a huge size.
        f.FrameSizeInBytes = at < data.size() ? static_cast<uint32_t>(std::min<size_t>(kSector, data.size() - at)) : 0;
        f.DataStart = 1024;
        // Only the frame sent as the last one asks for the flashing, whatever its sequence number
        // is.
        f.StartUpdate = last ? 1 : 0;
        // The CRC covers the whole chunk, not the single frame, and is the same in each frame. It
        // is computed from the current data, so a test may resize the chunk and still send a
        // matching CRC.
        f.Crc32 = QM_GenCRC32(data.data(), static_cast<uint32_t>(data.size()));
        f.VendorID = vendor;
        f.DeviceID = device;
        return f;
    }
    uint32_t Send(uint32_t sequence, bool last) const { return Send(Frame(sequence, last)); }
    uint32_t Send(const QM_CW_UpdateFirmware& f) const {
        std::vector<uint8_t> frame(kSector, 0);
        const size_t at = static_cast<size_t>(f.SequenceNumber - 1) * kSector;
        // Frames with a deliberately wrong sequence number also come through here. They are sent
        // with a zeroed buffer instead of reading outside `data`: sequence 3 of a two-sector chunk
        // starts at 8192, which is already the end.
        if (f.SequenceNumber >= 1 && at < data.size())
            std::memcpy(frame.data(), data.data() + at, std::min<size_t>(kSector, data.size() - at));
        return QM_HW_CMN_UpdateControllerFirmware(&f, frame.data());
    }
    // All frames in order; the result of each.
    std::vector<uint32_t> SendAll() const {
        // Sending goes on after a refused frame, so the result has one status per frame and a test
        // can check that each of them was refused.
        std::vector<uint32_t> r;
        const uint32_t n = Frame(1, false).TotalSequence;
        for (uint32_t s = 1; s <= n; s++) r.push_back(Send(s, s == n));
        return r;
    }
};

// Needs at least 300 bytes because of the 0xFF run. The seed selects the pattern, so chunks and
// old contents made with different seeds can be told apart.
std::vector<uint8_t> Image(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> v(bytes);
    FillPattern(v.data(), bytes, seed);
    // Erased-looking runs: bytes of 0xFF are left to the erase.
    std::fill(v.begin() + 100, v.begin() + 300, 0xFF);
    return v;
}

// ---- identification and the BIOS block -------------------------------------------------------------

TEST(HwChipFlash, ChipIsIdentifiedByItsJedecId) {
    struct Case {
        const char* name;
        FlashPart part;
        uint16_t row;
    };
    const Case cases[] = {
        {"SST49LF020", sim::hw::kSst49lf020, 3},
        {"80Ruririvu", {0xDA, 0xB0, 0x5555, 0x2AAA, 256 * 1024, 4096, 50000, 100000, 0}, 0},
        {"SST49LF080", {0xBF, 0x5B, 0x5555, 0x2AAA, 1024 * 1024, 4096, 50000, 100000, 0}, 1},
        {"SST49LF040", {0xBF, 0x51, 0x5555, 0x2AAA, 512 * 1024, 4096, 50000, 100000, 0}, 2},
        {"PM39F010", {0x9D, 0x1C, 0x0555, 0x02AA, 128 * 1024, 4096, 50000, 100000, 0}, 4},
        {"AM29F010B", {0x01, 0x20, 0x5555, 0x2AAA, 128 * 1024, 16384, 50000, 100000, 0}, 5},
        {"AM29LV010", {0x01, 0x6E, 0x5555, 0x2AAA, 128 * 1024, 16384, 50000, 100000, 0}, 6},
        {"unknown", {0x37, 0x86, 0x5555, 0x2AAA, 256 * 1024, 4096, 50000, 100000, 0}, 7},
    };
    for (const Case& c : cases) {
        WithBoard(c.part, [&](Rig& rig) {
            EXPECT_EQ(rig.controller()->FlashChipIndex, c.row) << c.name;
            // An index at or past the table size stands for a chip that was not recognised; there
            // is no row whose name could be compared.
            if (c.row < QM_CMOS_FLASH_MEMORY_TABLE_SIZE) {
                EXPECT_STREQ(QM_CMOS_FLASH_MEMORY_Table[c.row].Name, c.name);
            }
            // The probe leaves the chip reading its array again.
            EXPECT_FALSE(rig.model().flash()->id_mode()) << c.name;
            EXPECT_EQ(QM_HW_KV241_FlashReadByte(rig.area(), 0), rig.model().flash()->contents()[0]) << c.name;
        });
    }
}

TEST(HwChipFlash, BiosBlockIsReadFromFlash) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        ControllerConfig cfg = Board(dir);
        cfg.bios_master = false;
        cfg.bios_adapter_count = 2;
        Rig rig(bench, cfg, RigOptions{1, 11, false});
        const std::vector<uint8_t>& flash = rig.model().flash()->contents();
        // Every byte lane of the data register: 0x18001 uses byte-enable mask 0xD.
        for (uint32_t a = 0x18000; a < 0x18008; a++) EXPECT_EQ(QM_HW_KV241_FlashReadByte(rig.area(), a), flash[a]);

        // Cleared first, so that the values checked below can only come from the read that
        // follows.
        std::memset(&QM_KV_BiosInfo, 0, sizeof QM_KV_BiosInfo);
        EXPECT_EQ(QM_HW_KV241_ReadBiosInfo(rig.handle()), 1u);
        EXPECT_EQ(QM_KV_BiosInfo.Signature1, 0x2A1D);
        EXPECT_EQ(QM_KV_BiosInfo.Signature2, 0x0519);
        EXPECT_EQ(QM_KV_BiosInfo.Master, 0);
        EXPECT_EQ(QM_KV_BiosInfo.AdapterCount, 2);
        uint8_t param[124];
        // The second way to the same block: it fills the caller's 124 bytes instead of the global
        // QM_KV_BiosInfo. Both have to match the flash from 0x18000 on.
        EXPECT_EQ(QM_HW_KV241_ReadBiosParam(rig.area(), param), 1u);
        EXPECT_EQ(std::memcmp(param, flash.data() + 0x18000, 124), 0);
        EXPECT_EQ(std::memcmp(&QM_KV_BiosInfo, flash.data() + 0x18000, 124), 0);
    }));
}

TEST(HwChipFlash, NanosecondDelaysAreCountedInMicroseconds) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        struct Case {
            uint32_t ns;
            uint64_t us;
        };
        // The expected values follow a division by 1024, rounded down, with a minimum of one: 5000
        // gives 4 and not 5, 2048 gives 2, and 0 still waits one microsecond.
        for (const Case c : {Case{0, 1}, Case{150, 1}, Case{1023, 1}, Case{2048, 2}, Case{5000, 4}}) {
            // The bench's counter keeps running over the cases, so only the difference belongs to
            // this call.
            const uint64_t before = bench.DelayedMicroseconds();
            QM_DelayNanoSeconds(c.ns);
            EXPECT_EQ(bench.DelayedMicroseconds() - before, c.us) << c.ns;
        }
    }));
}

// ---- a flash chip wired straight to the layer's byte operations ----------------------------------------

// A flash chip of the model's kind with faults: cells that never take a program, and a cell
// that reads back wrong every other time.
struct FlakyFlash {
    std::unique_ptr<sim::hw::Flash> chip;
    // The defaults describe an empty range, and `flaky` starts at an address no chip here has, so
    // a fresh FlakyFlash behaves like the plain model until a test sets a fault.
    uint32_t deadFrom = ~0u, deadTo = 0;  // programs of [deadFrom, deadTo) are lost
    uint32_t flaky = ~0u;
    uint32_t flakyReads = 0;
    uint32_t writes = 0;
    uint32_t eraseCommands = 0;
};
// FlakyRead and FlakyWrite ignore their context argument and find the chip here. FlakyController
// sets the pointer, which is valid only as long as the test's local FlakyFlash lives.
FlakyFlash* g_flash;

uint8_t FlakyRead(void*, uint32_t address) {
    uint8_t v = g_flash->chip->Read(address, sim::Now());
    // The first, third and fifth reads of the cell are true, and the second and fourth have bit 0
    // flipped. One look at the byte can thus pass and the next one fail. The count goes on over
    // retries.
    if (address == g_flash->flaky && (++g_flash->flakyReads % 2) == 0) v ^= 0x01;
    return v;
}

void FlakyWrite(void*, uint32_t address, uint8_t value) {
    static uint32_t previous = 0;
    g_flash->writes++;
    // A sector erase ends with 0x30 right after the unlock byte 0x55. A data byte of 0x30 follows
    // 0xA0 instead and is not counted, so this counts erases and not programmed data.
    if (value == 0x30 && previous == 0x55) g_flash->eraseCommands++;
    previous = value;
    // Command bytes must get through even when their address lies in the dead range, such as the
    // 0x30 that goes to the sector to erase. The price is that a dead cell loses only data other
    // than these five values. The substitute write goes to address 0, which FlakyController filled
    // with 0x00; programming can only clear bits, so that byte stays as it is.
    if (address >= g_flash->deadFrom && address < g_flash->deadTo && value != 0xAA && value != 0x55 &&
        value != 0xA0 && value != 0x80 && value != 0x30) {
        // The cell ignores the data: the chip still leaves its program mode.
        g_flash->chip->Write(0, 0xF0, sim::Now());
        return;
    }
    g_flash->chip->Write(address, value, sim::Now());
}

// A controller record as discovery leaves it, over the flaky chip.
QM_HW_CommonCtrlInfo* FlakyController(CoreBench& bench, FlakyFlash& f) {
    FlashPart part = sim::hw::kSst49lf020;
    part.sector_erase = 50 * sim::kMicro;
    f.chip = std::make_unique<sim::hw::Flash>(part, "", [](std::vector<uint8_t>& b) {
        std::fill(b.begin(), b.end(), 0x00);  // a programmed chip: erases are needed
    });
    g_flash = &f;
    // 64 bytes are enough for the adapter area behind the header, since the two flash functions
    // installed below never look at it.
    auto* k = static_cast<QM_HW_CommonCtrlInfo*>(bench.HostAlloc(QM_HW_CTRL_INFO_HEADER_BYTES + 64));
    k->Index = QM_CommonCtrlInfoCount;
    // The update finds its controller by serial number, so the record has to be in the table, and
    // Index has to be its place there.
    QM_AllControllerInfo[QM_CommonCtrlInfoCount++] = k;
    k->SerialNumber = kSerial;
    // Vendor and device ID in little-endian order: 0x66 0x11 is 0x1166 and 0x41 0x02 is 0x0241.
    // They have to equal the defaults in Chunk, or the update refuses each frame with
    // QM_STS_INVALID_PCI_ID.
    const uint8_t pci[4] = {0x66, 0x11, 0x41, 0x02};
    std::memcpy(k->AdapterInfo.PciHeader, pci, 4);
    k->FlashFunctions.ReadByte = FlakyRead;
    k->FlashFunctions.WriteByte = FlakyWrite;
    // Has to come last: the identification already talks to the chip through the two functions and
    // g_flash.
    k->FlashChipIndex = QM_FindFlashChipType(&k->FlashFunctions, k->AdapterArea);
    return k;
}

TEST(HwChipFlash, ByteProgrammingAndErase) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        CoreShim shim(bench);
        FlakyFlash f;
        QM_HW_CommonCtrlInfo* k = FlakyController(bench, f);
        // The calls below pass row 3 as a literal, so going on with another row would test nothing
        // useful.
        ASSERT_EQ(k->FlashChipIndex, 3);
        QM_CMOS_FLASH_FUNCTION* fn = &k->FlashFunctions;
        void* a = k->AdapterArea;

        // The chip starts out filled with 0x00, so the erased sector shows as 0xFF, and the bytes
        // on either side, 0x1FFF and 0x3000, show that only 4096 bytes were erased.
        QM_FlashEraseOneSector(fn, a, 3, 0x2000);
        for (uint32_t i = 0x2000; i < 0x3000; i++) ASSERT_EQ(f.chip->contents()[i], 0xFF);
        EXPECT_EQ(f.chip->contents()[0x1FFF], 0x00);
        EXPECT_EQ(f.chip->contents()[0x3000], 0x00);
        EXPECT_FALSE(f.chip->busy(sim::Now()));  // the toggle bit was waited out

        EXPECT_EQ(QM_FlashProgramByte(fn, a, 3, 0x2010, 0x5C), QM_FLASH_PROGRAM_OK);
        EXPECT_EQ(f.chip->contents()[0x2010], 0x5C);
        // 0xFF is what an erased byte holds: nothing is written for it, on any chip.
        const uint32_t writes = f.writes;
        EXPECT_EQ(QM_FlashProgramByte(fn, a, 3, 0x2011, 0xFF), QM_FLASH_PROGRAM_OK);
        EXPECT_EQ(QM_FlashProgramByte(fn, a, 7, 0x2011, 0xFF), QM_FLASH_PROGRAM_OK);
        EXPECT_EQ(f.writes, writes);
        // Without a known chip nothing is erased or programmed.
        EXPECT_EQ(QM_FlashProgramByte(fn, a, 7, 0x2011, 0x12), QM_FLASH_PROGRAM_UNKNOWN_CHIP);
        QM_FlashEraseOneSector(fn, a, 7, 0x2000);
        EXPECT_EQ(f.writes, writes);
        EXPECT_EQ(f.chip->contents()[0x2010], 0x5C);

        // A cell that never takes the data fails after five tries.
        f.deadFrom = 0x2020;
        f.deadTo = 0x2021;
        EXPECT_EQ(QM_FlashProgramByte(fn, a, 3, 0x2020, 0x00), QM_FLASH_PROGRAM_FAILED);
        // One try takes four writes: two unlock bytes, the program command and the data. Five
        // tries make 20.
        EXPECT_EQ(f.writes - writes, 5u * 4u);

        // Buffered I/O stops at the first byte that does not program.
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The dead cell is now the fourth of the eight bytes. 0x2032 still receives its 3, while
        // 0x2034 keeps the 0xFF of the erase because the loop has stopped before it.
        f.deadFrom = 0x2033;
        f.deadTo = 0x2034;
        EXPECT_EQ(QM_FlashBufferIO(fn, a, QM_FLASH_MODE_WRITE, 3, 0x2030, data, 8), QM_FLASH_PROGRAM_FAILED);
        EXPECT_EQ(f.chip->contents()[0x2032], 3);
        EXPECT_EQ(f.chip->contents()[0x2034], 0xFF);
        uint8_t back[8] = {};
        // Only the three bytes in front of the dead cell were programmed, so only those are read
        // back and compared.
        EXPECT_EQ(QM_FlashBufferIO(fn, a, QM_FLASH_MODE_READ, 3, 0x2030, back, 3), 0u);
        EXPECT_EQ(std::memcmp(back, data, 3), 0);
        EXPECT_EQ(QM_FlashBufferIO(fn, a, QM_FLASH_MODE_WRITE, 7, 0x2030, data, 8), QM_FLASH_PROGRAM_UNKNOWN_CHIP);
    }));
}

TEST(HwChipFlash, SectorsThatDoNotFlashAreRetriedAndReported) {
    struct Case {
        const char* what;
        uint32_t deadSector;   // sector whose byte 5 never programs (~0: none)
        uint32_t flakySector;  // sector whose byte 9 reads back wrong every other time
        uint32_t status;
    };
    // In the last case sector 0 fails to program and sector 1 fails to verify; the status is that
    // of sector 1, the later one. Sector 2 has no fault in any case.
    const Case cases[] = {
        {"write fails", 0, ~0u, QM_STS_WRITE_SECTOR_ERROR},
        {"verify fails", ~0u, 0, QM_STS_READ_SECTOR_ERROR},
        {"last failing sector wins", 0, 1, QM_STS_READ_SECTOR_ERROR},
    };
    for (const Case& c : cases) {
        ExpectClean(RunBoot([&c](CoreBench& bench) {
            CoreShim shim(bench);
            FlakyFlash f;
            FlakyController(bench, f);
            Chunk chunk;
            chunk.data = Image(3 * kSector, 8);
            chunk.offset = 0x10000;
            if (c.deadSector != ~0u) {
                // For sector 0 this is the single address 0x10005. Bytes 5 and 9 lie outside the
                // 0xFF run that Image places at 100 to 299, which would not be programmed at all.
                f.deadFrom = chunk.offset + c.deadSector * kSector + 5;
                f.deadTo = f.deadFrom + 1;
            }
            if (c.flakySector != ~0u) f.flaky = chunk.offset + c.flakySector * kSector + 9;
            const std::vector<uint32_t> r = chunk.SendAll();
            // Flashing starts with the last frame, so the outcome for the whole chunk is in the
            // last status.
            EXPECT_EQ(r.back(), c.status) << c.what;
            // Ten tries for each failing sector, one for each good one.
            const uint32_t failing = (c.deadSector != ~0u) + (c.flakySector != ~0u);
            // With one failing sector that is 10 + 2 = 12 erases, with two it is 20 + 1 = 21. Each
            // try erases the sector again, since a programmed bit returns to 1 only through an
            // erase.
            EXPECT_EQ(f.eraseCommands, failing * 10 + (3 - failing)) << c.what;
            // The sectors after a failing one are flashed all the same.
            EXPECT_EQ(std::memcmp(f.chip->contents().data() + chunk.offset + 2 * kSector, chunk.data.data() + 2 * kSector,
                                  kSector),
                      0)
                << c.what;
            // The buffer that collected the frames is released after a failed update too.
            EXPECT_FALSE(QM_AllControllerInfo[0]->pFirmwareImage);
        }));
    }
}

// ---- firmware update over the ZA0241 flash window ------------------------------------------------------

TEST(HwChipFirmware, GoodImageIsWrittenByteExactInWholeSectors) {
    ScratchDir dir;
    const std::string flashFile = dir.Path("za.flash");
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Board(dir), RigOptions{1, 11, false});
        rig.Register(kSerial);
        ASSERT_EQ(rig.controller()->FlashChipIndex, 3);
        // Old contents around and under the chunk.
        std::vector<uint8_t> old(4 * kSector);
        FillPattern(old.data(), old.size(), 99);
        // Four sectors from 0x3000 to 0x6FFF: one in front of the chunk, two under it and one
        // behind it. A chunk that spills over, or an erase of the wrong sector, would destroy a
        // part of this pattern.
        rig.model().flash()->Store(0x3000, old.data(), old.size());
        const std::vector<uint8_t> before = ReadFile(flashFile);

        Chunk chunk;
        chunk.data = Image(2 * kSector, 4);
        chunk.offset = 0x4000;
        EXPECT_EQ(chunk.SendAll(), (std::vector<uint32_t>{1, 1}));
        EXPECT_FALSE(rig.controller()->pFirmwareImage);

        // Read from the file while the controller model is still alive, so the new contents must
        // have reached the file without waiting for the rig to be torn down.
        const std::vector<uint8_t> after = ReadFile(flashFile);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(std::memcmp(after.data() + 0x4000, chunk.data.data(), chunk.data.size()), 0);
        // Everything in front of 0x4000 and from 0x6000 to the end of the chip must be unchanged,
        // not only the neighbouring sectors.
        EXPECT_EQ(std::memcmp(after.data(), before.data(), 0x4000), 0);
        EXPECT_EQ(std::memcmp(after.data() + 0x6000, before.data() + 0x6000, after.size() - 0x6000), 0);
        EXPECT_TRUE(bench.Printed("QM_HW_CMN_UpdateControllerFirmware - CRC = 0x"));
    }));
}

TEST(HwChipFirmware, FramesMayArriveInAnyOrder) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Board(dir), RigOptions{1, 11, false});
        rig.Register(kSerial);
        Chunk chunk;
        chunk.data = Image(3 * kSector, 6);
        chunk.offset = 0x8000;
        EXPECT_EQ(chunk.Send(3, false), 1u);
        EXPECT_EQ(chunk.Send(1, false), 1u);
        EXPECT_EQ(chunk.Send(3, false), 1u);  // sent again: overwrites its place
        // Frame 2 starts the flashing here although 3 is the highest number. By now all three
        // places are filled, which the CRC over the whole chunk confirms.
        EXPECT_EQ(chunk.Send(2, true), 1u);
        const std::vector<uint8_t>& flash = rig.model().flash()->contents();
        EXPECT_EQ(std::memcmp(flash.data() + 0x8000, chunk.data.data(), chunk.data.size()), 0);
    }));
}

TEST(HwChipFirmware, BadChunksLeaveTheFlashAlone) {
    // Each case sends frames of a two-sector chunk at 0x4000 and answers the last status.
    struct Case {
        const char* what;
        uint32_t status;
        bool early;  // refused at the frame itself, before anything is stored
        std::function<uint32_t(Chunk&)> send;
    };
    // Takes the valid last frame, lets the case spoil it and sends it without frame 1 before it.
    // That is enough for the early cases, which are refused before the missing data could matter.
    // `change` is captured by value because the returned function outlives this call.
    auto bad = [](std::function<void(QM_CW_UpdateFirmware&)> change) {
        return [change](Chunk& c) {
            QM_CW_UpdateFirmware f = c.Frame(2, true);
            change(f);
            return c.Send(f);
        };
    };
    const Case cases[] = {
        {"wrong CRC", QM_STS_CRC_ERROR, false,
         [](Chunk& c) {
             c.Send(1, false);
             QM_CW_UpdateFirmware f = c.Frame(2, true);
             // One flipped bit is enough; both frames carry the right data, so only the checksum
             // can be the reason for the refusal.
             f.Crc32 ^= 1;
             return c.Send(f);
         }},
        {"last frame first", QM_STS_CRC_ERROR, false, [](Chunk& c) { return c.Send(2, true); }},
        {"chunk smaller than a sector", QM_STS_INVALID_SECTOR_SIZE, false,
         [](Chunk& c) {
             // 2048 bytes still make one frame, (2048 + 4095) / 4096 = 1, so frame 1 is also the
             // last. Its CRC is correct for the shortened data, which leaves the size as the
             // reason.
             c.data.resize(2048);
             return c.Send(1, true);
         }},
        {"chunk not whole sectors", QM_STS_INVALID_SECTOR_SIZE, false,
         [](Chunk& c) {
             // 6144 bytes are one and a half sectors in two frames, again with a correct CRC.
             c.data.resize(kSector + 2048);
             c.Send(1, false);
             return c.Send(2, true);
         }},
        {"sequence 0", QM_STS_INVALID_SEQUENCE_NUMBER, true, bad([](auto& f) { f.SequenceNumber = 0; })},
        {"sequence beyond the total", QM_STS_INVALID_SEQUENCE_NUMBER, true,
         bad([](auto& f) { f.SequenceNumber = 3; })},
        {"frame beyond the chunk", QM_STS_INVALID_SEQUENCE_NUMBER, true, bad([](auto& f) {
             // The total is raised together with the number, so 3 is no longer beyond the total.
             // What remains wrong is the place: frame 3 would start at 8192, the end of the
             // two-sector chunk.
             f.TotalSequence = 3;
             f.SequenceNumber = 3;
         })},
        {"frame longer than 4096", QM_STS_INVALID_SEQUENCE_NUMBER, true,
         bad([](auto& f) { f.FrameSizeInBytes = kSector + 1; })},
        {"unaligned offset", QM_STS_UNALIGN_OFFSET, true, bad([](auto& f) { f.OffsetInBytes += 512; })},
        {"wrong vendor", QM_STS_INVALID_PCI_ID, true, bad([](auto& f) { f.VendorID = 0x182F; })},
        {"wrong device", QM_STS_INVALID_PCI_ID, true, bad([](auto& f) { f.DeviceID = 0x0005; })},
        {"unknown controller", QM_STS_CONTROLLER_DEVICE_NOT_FOUND, true,
         bad([](auto& f) { f.ControllerSerialNumber++; })},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            CoreShim shim(bench);
            Rig rig(bench, Board(dir), RigOptions{1, 11, false});
            rig.Register(kSerial);
            // A copy on purpose: contents() hands out a reference, which would change along with
            // the flash and make the comparison below empty.
            const std::vector<uint8_t> before = rig.model().flash()->contents();
            Chunk chunk;
            chunk.data = Image(2 * kSector, 2);
            chunk.offset = 0x4000;
            EXPECT_EQ(c.send(chunk), c.status) << c.what;
            EXPECT_FALSE(rig.controller()->pFirmwareImage) << c.what;
            EXPECT_EQ(rig.model().flash()->contents(), before) << c.what;
            if (c.early) {
                // The refused frame took nothing; the chunk still goes through.
                chunk.data = Image(2 * kSector, 2);
                EXPECT_EQ(chunk.SendAll(), (std::vector<uint32_t>{1, 1})) << c.what;
            }
        }));
    }
}

// The chip takes an address past its end as one of its first: a chunk that does not fit is
// refused at every frame, whatever the chip's size, and leaves every byte as it was.
TEST(HwChipFirmware, AChunkMustLieInsideTheChip) {
    struct Case {
        const char* what;
        uint32_t offset, bytes;
        bool fits;
    };
    struct Chip {
        FlashPart part;
        std::vector<Case> cases;
    };
    // A chunk fits when offset plus size is at most the chip's size: 0x3E000 + 0x2000 is exactly
    // 0x40000, while 0x3F000 + 0x2000 is 0x41000. At 0xFFFFF000 the 32-bit sum wraps to 0x1000,
    // which would look like a place inside the chip. The last chip has 16 KB sectors, so its
    // chunks are multiples of 16384.
    const Chip chips[] = {
        {sim::hw::kSst49lf020,  // 256 KB, 4 KB sectors
         {{"inside", 0x10000, 2 * kSector, true},
          {"touching the end", 0x3E000, 2 * kSector, true},
          {"crossing the end", 0x3F000, 2 * kSector, false},
          {"starting at the end", 0x40000, kSector, false},
          {"far past the end", 0x100000, kSector, false},
          {"past the 32-bit offsets", 0xFFFFF000, 2 * kSector, false}}},
        {{0xBF, 0x5B, 0x5555, 0x2AAA, 1024 * 1024, 4096, 50000, 100000, 0},
         {{"the same offset on a larger chip", 0xFF000, kSector, true},
          {"past the larger chip", 0xFF000, 2 * kSector, false}}},
        {{0x01, 0x20, 0x5555, 0x2AAA, 128 * 1024, 16384, 50000, 100000, 0},
         {{"touching the end of a smaller chip", 0x1C000, 16384, true},
          {"crossing the end of a smaller chip", 0x1C000, 32768, false}}},
    };
    for (const Chip& chip : chips) {
        WithBoard(chip.part, [&](Rig& rig) {
            std::vector<uint8_t> old(chip.part.size);
            FillPattern(old.data(), old.size(), 5);
            for (const Case& c : chip.cases) {
                // The cases of a chip share one boot, and a chunk that fits changes the flash, so
                // each case starts from the same old contents.
                rig.model().flash()->Store(0, old.data(), old.size());
                Chunk chunk;
                chunk.data = Image(c.bytes, 7);
                chunk.offset = c.offset;
                const std::vector<uint32_t> statuses = chunk.SendAll();
                const uint32_t expected = c.fits ? QM_STS_SUCCESS : QM_STS_OUT_OF_BOUNDS;
                // The expected vector is as long as the answer, so a refusal that came only with
                // the last frame would fail here.
                EXPECT_EQ(statuses, std::vector<uint32_t>(statuses.size(), expected)) << c.what;
                EXPECT_FALSE(rig.controller()->pFirmwareImage) << c.what;
                std::vector<uint8_t> want = old;
                // The offset of a chunk that does not fit may lie outside `want`, so the copy is
                // made only for those that do.
                if (c.fits) std::copy(chunk.data.begin(), chunk.data.end(), want.begin() + c.offset);
                EXPECT_TRUE(rig.model().flash()->contents() == want) << c.what;
            }
        });
    }
}

TEST(HwChipFirmware, ANewChunkSizeStartsOver) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Board(dir), RigOptions{1, 11, false});
        rig.Register(kSerial);
        Chunk abandoned;
        abandoned.data = Image(4 * kSector, 1);
        // Leaves a 16 KB chunk with one of its four frames stored. The next chunk has 4 KB, and
        // its first frame has to replace the unfinished one instead of being added to it.
        EXPECT_EQ(abandoned.Send(1, false), 1u);
        Chunk chunk;
        chunk.data = Image(kSector, 3);
        chunk.offset = 0x2000;
        EXPECT_EQ(chunk.SendAll(), (std::vector<uint32_t>{1}));
        EXPECT_EQ(std::memcmp(rig.model().flash()->contents().data() + 0x2000, chunk.data.data(), kSector), 0);
        EXPECT_FALSE(rig.controller()->pFirmwareImage);
    }));
}

TEST(HwChipFirmware, UpdateFailsWithoutMemoryOrKnownChip) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench, 8 * 1024);  // a heap too small for a 64 KB chunk
        Rig rig(bench, Board(dir), RigOptions{1, 11, false});
        rig.Register(kSerial);
        Chunk chunk;
        chunk.data = Image(16 * kSector, 9);
        // The first frame already fails, because room for the whole chunk is taken then: 16 * 4096
        // = 65536 bytes against a heap of 8192.
        EXPECT_EQ(chunk.Send(1, false), QM_STS_NO_MEMORY_AVAILABLE);
        // Makes the chip count as not recognised. The chunk is then cut to one sector, which the
        // small heap can hold, so that memory is no longer the reason for the refusal.
        rig.controller()->FlashChipIndex = QM_CMOS_FLASH_MEMORY_TABLE_SIZE;
        chunk.data.resize(kSector);
        EXPECT_EQ(chunk.Send(1, true), QM_STS_INVALID_SECTOR_SIZE);
        EXPECT_FALSE(rig.controller()->pFirmwareImage);
    }));
}

// ---- firmware read ----------------------------------------------------------------------------------------

TEST(HwChipFirmware, FlashIsReadIntoTheRequestsScatterList) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, Board(dir), RigOptions{1, 11, false});
        rig.Register(kSerial);
        std::vector<uint8_t> pattern(40000);
        FillPattern(pattern.data(), pattern.size(), 12);
        rig.model().flash()->Store(0x1000, pattern.data(), pattern.size());
        auto* first = static_cast<uint8_t*>(bench.HostAlloc(5000));
        auto* second = static_cast<uint8_t*>(bench.HostAlloc(30000));

        // The two pieces hold 35000 bytes together. The first ends at 5000, which is no multiple
        // of 4096, so the data has to be split in the middle of a flash sector.
        QM_Ioc* r = MakeRequest(bench, QM_IOC_READ, 0, 0, {{QM_PtrToU32(first), 5000}, {QM_PtrToU32(second), 30000}},
                                QM_MEMID_KERNEL_VIRTUAL);
        // Taken after the request was built, so the comparison at the end covers just the read
        // calls, the refused ones included.
        const uint32_t heap = QM_CheckAvailableMemory();
        QM_WpReadControllerFirmware p{kSerial, 0, 35000, 0x1000};
        QM_HW_CMN_ReadControllerFirmware(r, &p);
        EXPECT_EQ(r->ReturnStatus, QM_STS_SUCCESS);
        EXPECT_EQ(std::memcmp(first, pattern.data(), 5000), 0);
        EXPECT_EQ(std::memcmp(second, pattern.data() + 5000, 30000), 0);
        EXPECT_TRUE(bench.Printed("QM_HW_CMN_ReadControllerFirmware - Read Controller 0"));

        // More than the list holds: what fits is read, the rest is an error.
        std::memset(second, 0, 30000);
        // 1000 bytes more than the pieces hold. The second piece was cleared before, so finding
        // the pattern there again proves that this call read it.
        p.SizeInBytes = 36000;
        QM_HW_CMN_ReadControllerFirmware(r, &p);
        EXPECT_EQ(r->ReturnStatus, QM_STS_READ_SECTOR_ERROR);
        EXPECT_EQ(std::memcmp(second, pattern.data() + 5000, 30000), 0);

        // A read past the chip's end is refused, not answered with the chip's first bytes.
        std::memset(first, 0, 5000);
        // Starts at 0x3F000 in a chip of 0x40000 bytes; 5000 bytes would end 904 bytes past the
        // end. `first` must stay all zero, so not even the 4096 bytes that exist are delivered.
        QM_WpReadControllerFirmware past{kSerial, 0, 5000, 0x40000 - 4096};
        QM_HW_CMN_ReadControllerFirmware(r, &past);
        EXPECT_EQ(r->ReturnStatus, QM_STS_OUT_OF_BOUNDS);
        EXPECT_EQ(std::count(first, first + 5000, 0), 5000);
        past.SizeInBytes = 4096;
        QM_HW_CMN_ReadControllerFirmware(r, &past);
        EXPECT_EQ(r->ReturnStatus, QM_STS_SUCCESS) << "up to the last byte";

        // No controller was registered with serial number 1, so the lookup fails whatever the size
        // and offset are.
        p.ControllerSerialNumber = 1;
        QM_HW_CMN_ReadControllerFirmware(r, &p);
        EXPECT_EQ(r->ReturnStatus, QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
        // Every block taken from the heap went back.
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
    }));
}

}  // namespace
}  // namespace hwchip
