// Member-disk reads and writes from the core's bus dispatch down to the simulated drives and
// back through the interrupt path: ring descriptors, PRD tables, commands and data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_hw_os.h"
#include "qm_hw_regs.h"

namespace {

using hwio::Buffer;
using hwio::IoRequest;
using hwio::IoRig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal; }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Assembles little-endian bytes without needing alignment. The top byte is widened to unsigned
// first, since shifting a promoted int by 24 would reach the sign bit for values from 0x80.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One decoded table entry. In memory it takes eight bytes: the address in 0 to 3, the count in 4
// and 5, and a flag word in 6 and 7 whose top bit marks the end of the table.
struct Prd {
    uint32_t address;
    uint32_t count;  // as stored: 0 stands for 65536
    bool last;
};

// The PRD table that the descriptor last posted on the port points at, as the engine will
// read it (the command entry holding the request owns that table).
std::vector<Prd> PostedPrdTable(QM_KV_AdapterHandle* h, uint32_t port, IoRequest* r) {
    // ActualQPI is the slot to be filled next, so the last posted descriptor is one before it,
    // modulo 32. Adding 31 avoids a negative index: 5 gives slot 4, and 0 gives slot 31.
    // Descriptors are 32 bytes apart.
    const uint8_t* d = h->Ports[port].pRing.get() + ((h->Ports[port].ActualQPI + 31) % 32) * 32;
    auto* entry = QM_HW_ChipWords(&r->block)->pEntry.get();
    EXPECT_NE(entry, nullptr);
    // ASSERT macros cannot be used in a function that returns a value. The empty table makes the
    // caller's size assertion fail instead.
    if (entry == nullptr) return {};
    EXPECT_EQ(Get32(d + QM_KV_DESC_PRD_LOW), entry->PrdBusLow) << "the descriptor names the entry's table";
    EXPECT_EQ(Get32(d + QM_KV_DESC_TAG0), entry->Index);
    std::vector<Prd> out;
    // The bound stops the walk if no entry carries the end mark.
    for (uint32_t i = 0; i < 64; i++) {
        const uint8_t* e = entry->pPrdTable.get() + 8 * i;
        out.push_back({Get32(e), Get16(e + 4), (Get16(e + 6) & 0x8000) != 0});
        if (out.back().last) break;
    }
    return out;
}

// `write` and `read` are the ATA command bytes expected on the ring.
struct Case {
    const char* name;
    sim::hw::Chip chip;
    bool lba48;
    uint8_t write;
    uint8_t read;
};

// The opcode follows the drive's addressing, not the chip: 0x35 and 0x25 are the 48-bit DMA
// commands WRITE DMA EXT and READ DMA EXT, 0xCA and 0xC8 their 28-bit forms.
const Case kCases[] = {
    {"za0241 48-bit", sim::hw::Chip::kZa0241, true, 0x35, 0x25},
    {"vr6600 48-bit", sim::hw::Chip::kVr6600, true, 0x35, 0x25},
    {"za0241 28-bit", sim::hw::Chip::kZa0241, false, 0xCA, 0xC8},
    {"vr6600 28-bit", sim::hw::Chip::kVr6600, false, 0xCA, 0xC8},
};

sim::hw::ControllerConfig Controller(sim::hw::Chip chip) {
    sim::hw::ControllerConfig cfg;
    cfg.chip = chip;
    cfg.ports = chip == sim::hw::Chip::kVr6600 ? 4 : 8;
    return cfg;
}

sim::hw::DriveConfig Drive(bool lba48) {
    sim::hw::DriveConfig cfg;
    cfg.lba48 = lba48;
    cfg.write_cache = false;  // every write goes straight to the image
    return cfg;
}

// Fits in 28 bits, so both addressing modes can use it, and its low bytes 0x45, 0x23 and 0x01
// differ, so a swapped address byte would show.
constexpr uint64_t kSector = 0x12345;
constexpr uint32_t kSectors = 128;  // 64 KB

// One write over `pieces`, checked on the ring, in the image and by reading it back.
void WriteReadBack(const Case& c, const std::vector<uint32_t>& pieces) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        SCOPED_TRACE(c.name);
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(Controller(c.chip));
        const int port = 1;
        rig.Plug(model, port, Drive(c.lba48));
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Handle(0);
        ASSERT_EQ(h->PortState[port], QM_DEVICE_READY);
        const uint16_t handle = rig.DriveHandle(0, port);

        Buffer data = rig.NewBuffer(pieces);
        data.Fill(7);
        IoRequest* write = rig.Submit(handle, QM_IOC_WRITE, kSector, kSectors, data);
        // Submit returns with the command still in flight. The descriptor and table have to be
        // examined now, before the bench runs on, because completion gives the command entry back.
        ASSERT_EQ(write->done, 0u) << "the write waits for its interrupt";
        EXPECT_EQ(write->block.ReturnStatus, QM_STS_DEVICE_IS_BUSY);
        const std::vector<Prd> prd = PostedPrdTable(h, port, write);
        ASSERT_EQ(prd.size(), pieces.size());
        for (size_t i = 0; i < pieces.size(); i++) {
            // The count field has 16 bits, so a 65536-byte piece is stored as 0, while 20480 stays
            // as it is.
            EXPECT_EQ(prd[i].count, pieces[i] & 0xFFFF) << i;
            EXPECT_EQ(prd[i].last, i + 1 == pieces.size()) << i;
            EXPECT_EQ(prd[i].address, static_cast<uint32_t>(bench.PhysicalAddressOf(data.pieces[i].first))) << i;
        }

        ASSERT_TRUE(rig.RunUntilDone(write));
        EXPECT_EQ(write->done, 1u);
        EXPECT_EQ(write->status, QM_STS_SUCCESS);
        EXPECT_GT(rig.interrupts().Delivered(), 0u) << "the completion came through message 6";
        const std::vector<sim::hw::CommandRecord> ring = hwio::RingCommands(model, port);
        // One command however many pieces there are: scattering shows in the PRD table, not in the
        // number of commands.
        ASSERT_EQ(ring.size(), 1u);
        EXPECT_EQ(ring[0].command, c.write);
        EXPECT_EQ(ring[0].lba, kSector);
        EXPECT_EQ(ring[0].count, kSectors);
        EXPECT_EQ(ring[0].outcome, sim::hw::CommandRecord::Outcome::kOk);
        EXPECT_EQ(rig.ReadImage(model, port, kSector, kSectors), data.Contents());

        // The read uses the pieces in reverse order, 12288, 28672, 4096, 20480 for the scattered
        // case. The total is the same but the boundaries move, so data placed by the write's
        // layout would not match. The buffer is not filled with the pattern, so a match has to
        // come from the drive.
        Buffer back = rig.NewBuffer(std::vector<uint32_t>(pieces.rbegin(), pieces.rend()));
        IoRequest* read = rig.Submit(handle, QM_IOC_READ, kSector, kSectors, back);
        ASSERT_TRUE(rig.RunUntilDone(read));
        EXPECT_EQ(read->status, QM_STS_SUCCESS);
        EXPECT_EQ(hwio::RingCommands(model, port).back().command, c.read);
        EXPECT_EQ(back.Contents(), data.Contents());
        EXPECT_EQ(h->InFlight, 0u);
        // 31 is the number of free entries on an idle port; a smaller value means that an entry
        // leaked.
        EXPECT_EQ(h->Commands[port].FreeCount, 31u) << "every command entry went back";
    }));
}

TEST(DataPath, A64KWriteInOnePieceLandsInTheImageAndReadsBack) {
    for (const Case& c : kCases) WriteReadBack(c, {65536});
}

// The pieces add up to 65536 bytes, the 128 sectors that WriteReadBack requests.
TEST(DataPath, AScatteredBufferGetsOnePrdEntryPerPiece) {
    for (const Case& c : kCases) WriteReadBack(c, {20480, 4096, 28672, 12288});
}

TEST(DataPath, ProgrammedIoMovesTheSameBytesWithoutTheRing) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(Controller(sim::hw::Chip::kZa0241));
        rig.Plug(model, 0, Drive(false));
        rig.Start();
        // Switched on after set-up and before the first request. It is a global that later
        // requests consult, so it is set back to 0 at the end.
        QM_HW_OS_UsePio = 1;
        const uint16_t handle = rig.DriveHandle(0, 0);
        Buffer data = rig.NewBuffer({8192, 57344});
        data.Fill(3);
        IoRequest* write = rig.Submit(handle, QM_IOC_WRITE, kSector, kSectors, data);
        EXPECT_EQ(write->done, 1u) << "programmed I/O completes inside the call";
        EXPECT_EQ(write->status, QM_STS_SUCCESS);
        Buffer back = rig.NewBuffer(65536);
        IoRequest* read = rig.Submit(handle, QM_IOC_READ, kSector, kSectors, back);
        // No RunUntilDone is needed: with programmed I/O the request is finished when Submit
        // returns.
        EXPECT_EQ(read->status, QM_STS_SUCCESS);
        EXPECT_EQ(back.Contents(), data.Contents());
        EXPECT_EQ(rig.ReadImage(model, 0, kSector, kSectors), data.Contents());
        EXPECT_TRUE(hwio::RingCommands(model, 0).empty());
        // One task-file command per buffer piece (28-bit: WRITE/READ SECTORS).
        std::vector<std::pair<uint8_t, uint32_t>> commands;
        // Keeps just the sector reads and writes, so other commands in the drive's log do not
        // disturb the comparison.
        for (const sim::hw::CommandRecord& r : model.command_log(0).entries())
            if (r.command == 0x30 || r.command == 0x20) commands.emplace_back(r.command, r.count);
        // The write's pieces of 8192 and 57344 bytes become commands of 16 and 112 sectors; the
        // read's single piece becomes one of 128.
        EXPECT_EQ(commands, (std::vector<std::pair<uint8_t, uint32_t>>{{0x30, 16}, {0x30, 112}, {0x20, 128}}));
        QM_HW_OS_UsePio = 0;
    }));
}

// Runs the steps against one drive by editing its record directly. A request that the injection
// refuses must leave the ring log unchanged, while one that passes adds exactly one command.
TEST(DataPath, InjectedErrorsEndRequestsBeforeTheDrive) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(Controller(sim::hw::Chip::kZa0241));
        rig.Plug(model, 4, Drive(true));
        rig.Start();
        const uint16_t handle = rig.DriveHandle(0, 4);
        // Handles count from 1, the table from 0.
        QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[handle - 1];
        Buffer b = rig.NewBuffer(4096);

        struct Step {
            uint32_t type, sector, count, flags;
            uint64_t start;
            uint32_t status;
        };
        // Type 2 fails the read but lets the write through. Type 5 depends on the sector range:
        // with count 0 it matches nothing, while sector 1003 lies inside the request for 1000 to
        // 1007 and gives a media error on a read and an I/O error on a write.
        const Step steps[] = {
            {1, 0, 0, QM_IOC_WRITE, 0, QM_STS_IO_ERROR},
            {2, 0, 0, QM_IOC_READ, 0, QM_STS_IO_ERROR},
            {2, 0, 0, QM_IOC_WRITE, 0, QM_STS_SUCCESS},
            {3, 0, 0, QM_IOC_WRITE, 0, QM_STS_IO_ERROR},
            {5, 0, 0, QM_IOC_READ, 0, QM_STS_SUCCESS},
            {5, 1003, 1, QM_IOC_READ, 1000, QM_STS_MEDIA_ERROR},
            {5, 1003, 1, QM_IOC_WRITE, 1000, QM_STS_IO_ERROR},
        };
        for (const Step& s : steps) {
            // The three injection fields are rewritten at each step, so nothing carries over from
            // the step before.
            drive.InjectType = s.type;
            drive.InjectSector = s.sector;
            drive.InjectCount = s.count;
            const size_t before = hwio::RingCommands(model, 4).size();
            // Eight sectors match the 4096-byte buffer.
            IoRequest* r = rig.Submit(handle, s.flags, s.start, 8, b);
            ASSERT_TRUE(rig.RunUntilDone(r));
            EXPECT_EQ(r->status, s.status) << "type " << s.type;
            // Measured as growth, because the log keeps the commands of earlier steps.
            EXPECT_EQ(hwio::RingCommands(model, 4).size() - before, s.status == QM_STS_SUCCESS ? 1u : 0u);
        }
    }));
}

}  // namespace
