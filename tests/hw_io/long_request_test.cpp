// Requests one ATA command cannot carry.  A request longer than a command (256 sectors in
// the 28-bit forms, 65536 in the 48-bit ones) or than one PRD table describes goes out as
// several commands in order and completes once; a request reaching past the drive's end
// is refused before any command reaches the drive, whose data stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "io_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"

namespace {

using hwio::Buffer;
using hwio::IoRequest;
using hwio::IoRig;
using sim::hw::Chip;
using sim::hw::CommandRecord;
using zd::test::CoreBench;
using zd::test::RunBoot;

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPieceBytes = 128 * 1024;  // the largest kernel allocation

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal; }

sim::hw::ControllerConfig Controller(Chip chip) {
    sim::hw::ControllerConfig cfg;
    cfg.chip = chip;
    cfg.ports = chip == Chip::kVr6600 ? 4 : 8;
    return cfg;
}

sim::hw::DriveConfig Drive(bool lba48, uint64_t sectors) {
    sim::hw::DriveConfig cfg;
    cfg.lba48 = lba48;
    cfg.sectors = sectors;
    cfg.write_cache = false;  // every write goes straight to the image
    return cfg;
}

// Pieces of at most 128 KB covering `sectors`, the first one odd-sized so that no piece
// boundary falls on a command boundary by chance.
std::vector<uint32_t> Pieces(uint32_t sectors) {
    std::vector<uint32_t> out;
    uint64_t left = static_cast<uint64_t>(sectors) * kSectorBytes;
    uint32_t first = 3 * kSectorBytes;
    while (left > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(left, first != 0 ? first : kPieceBytes));
        out.push_back(piece);
        left -= piece;
        first = 0;
    }
    return out;
}

const char* ChipName(Chip chip) { return chip == Chip::kZa0241 ? "ZA0241" : "VR6600"; }

// Writes then reads `sectors` at `lba`: one completion each with success, the drive saw
// commands of at most `limit` sectors covering the range in order, the image and the
// read-back hold the data.
void WriteAndReadBack(IoRig& rig, sim::hw::Controller& model, int port, uint64_t lba, uint32_t sectors,
                      uint32_t limit, uint32_t seed) {
    SCOPED_TRACE(std::to_string(sectors) + " sectors at " + std::to_string(lba));
    const uint16_t handle = rig.DriveHandle(0, static_cast<uint32_t>(port));
    Buffer data = rig.NewBuffer(Pieces(sectors));
    data.Fill(seed);
    for (const bool write : {true, false}) {
        const size_t before = hwio::RingCommands(model, port).size();
        Buffer back;
        if (!write) {
            // The read lands in pieces cut differently from the write's.
            std::vector<uint32_t> pieces(1, kSectorBytes);
            if (sectors > 1)
                for (uint32_t b : Pieces(sectors - 1)) pieces.push_back(b);
            back = rig.NewBuffer(pieces);
        }
        IoRequest* r = rig.Submit(handle, write ? QM_IOC_WRITE : QM_IOC_READ, lba, sectors, write ? data : back);
        ASSERT_TRUE(rig.RunUntilDone(r));
        EXPECT_EQ(r->done, 1u);
        EXPECT_EQ(r->status, QM_STS_SUCCESS);
        const std::vector<CommandRecord> all = hwio::RingCommands(model, port);
        const std::vector<CommandRecord> seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(seen.empty());
        uint64_t next = lba;
        for (const CommandRecord& c : seen) {
            EXPECT_EQ(c.outcome, CommandRecord::Outcome::kOk);
            EXPECT_EQ(c.lba, next) << "commands follow each other in order";
            EXPECT_GE(c.count, 1u);
            EXPECT_LE(c.count, limit);
            next += c.count;
        }
        EXPECT_EQ(next, lba + sectors) << "the commands cover the request exactly";
        if (write) {
            EXPECT_TRUE(rig.ReadImage(model, port, lba, sectors) == data.Contents()) << "image differs";
        } else {
            EXPECT_TRUE(back.Contents() == data.Contents()) << "read-back differs";
        }
    }
    EXPECT_EQ(rig.Handle(0)->InFlight, 0u);
    EXPECT_EQ(rig.Handle(0)->Commands[port].FreeCount, 31u) << "every command entry went back";
}

struct LongCase {
    Chip chip;
    bool lba48;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << ChipName(c.chip) << (c.lba48 ? " 48-bit" : " 28-bit"); }

class LongRequests : public testing::TestWithParam<LongCase> {};

TEST_P(LongRequests, GoOutAsSeveralCommandsInOrderAndCompleteOnce) {
    const LongCase c = GetParam();
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(Controller(c.chip));
        const int port = 2;
        const uint64_t driveSectors = 1ull << 20;
        rig.Plug(model, port, Drive(c.lba48, driveSectors));
        rig.Start();
        ASSERT_EQ(rig.Handle(0)->PortState[port], QM_DEVICE_READY);
        const uint32_t limit = c.lba48 ? 65536 : 256;
        const std::vector<uint32_t> sizes =
            c.lba48 ? std::vector<uint32_t>{8192, 8193, 65536, 65537} : std::vector<uint32_t>{255, 256, 257, 300, 8192};
        uint32_t seed = 1;
        uint64_t lba = 77;
        for (uint32_t n : sizes) {
            WriteAndReadBack(rig, model, port, lba, n, limit, seed++);
            lba += n + 5;
        }
        // Up to the drive's last sector.
        WriteAndReadBack(rig, model, port, driveSectors - 8192, 8192, limit, seed++);
        if (!c.lba48) {
            // A 300-sector write is a full command of 256 and one of 44.
            const std::vector<CommandRecord> ring = hwio::RingCommands(model, port);
            std::vector<uint32_t> counts;
            for (const CommandRecord& r : ring)
                if (r.lba >= 77 + 255 + 5 + 256 + 5 + 257 + 5 && r.lba < 77 + 255 + 5 + 256 + 5 + 257 + 5 + 300 &&
                    r.command == 0xCA)
                    counts.push_back(r.count);
            EXPECT_EQ(counts, (std::vector<uint32_t>{256, 44}));
        }
    }));
}

// A whole engine child of 8192 sectors in 16 KB data buffers of virtually contiguous
// memory: the pages behind them need more PRD entries than one table holds, so the commands
// are cut where a table fills up, at a whole sector.
TEST_P(LongRequests, AChildInDataBuffersIsCutWhereThePrdTableFills) {
    const LongCase c = GetParam();
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& model = rig.AddController(Controller(c.chip));
        const int port = 3;
        rig.Plug(model, port, Drive(c.lba48, 1ull << 20));
        rig.Start();
        const uint16_t handle = rig.DriveHandle(0, port);
        constexpr uint32_t kSectors = 8192;
        // Offset by a sector and a half into the first buffer: pieces end inside sectors.
        Buffer area = rig.NewVirtualBuffer(kSectors * kSectorBytes + 16384, 16384);
        Buffer data;
        uint32_t skip = 768, left = kSectors * kSectorBytes;
        for (const auto& [p, bytes] : area.pieces) {
            if (left == 0) break;
            const uint32_t take = std::min(bytes - skip, left);
            data.pieces.emplace_back(p + skip, take);
            left -= take;
            skip = 0;
        }
        data.Fill(5);
        const size_t before = hwio::RingCommands(model, port).size();
        IoRequest* w = rig.Submit(handle, QM_IOC_WRITE, 4096, kSectors, data);
        ASSERT_TRUE(rig.RunUntilDone(w));
        EXPECT_EQ(w->done, 1u);
        EXPECT_EQ(w->status, QM_STS_SUCCESS);
        EXPECT_GT(hwio::RingCommands(model, port).size() - before, 1u) << "one table cannot describe it";
        EXPECT_TRUE(rig.ReadImage(model, port, 4096, kSectors) == data.Contents()) << "image differs";
        Buffer back = rig.NewVirtualBuffer(kSectors * kSectorBytes, 16384);
        IoRequest* r = rig.Submit(handle, QM_IOC_READ, 4096, kSectors, back);
        ASSERT_TRUE(rig.RunUntilDone(r));
        EXPECT_EQ(r->status, QM_STS_SUCCESS);
        EXPECT_TRUE(back.Contents() == data.Contents()) << "read-back differs";
    }));
}

// A failing command of a long request gets its three issues like any command; its final
// failure ends the whole request once, with the status of its direction, and the commands
// after it are never sent.  A command whose error fires once is retried and the request
// ends well.  Each command after a good one starts with a full set of issues.
TEST(LongRequestFailures, ACommandThatFailsForGoodEndsTheRequestOnce) {
    struct Step {
        const char* name;
        uint32_t flags;
        bool sticky;
        uint32_t status;
        uint32_t commands;  // ring commands the drive saw
    };
    const Step steps[] = {
        {"sticky read error in the third command", QM_IOC_READ, true, QM_STS_MEDIA_ERROR, 2 + 3},
        {"sticky write error in the third command", QM_IOC_WRITE, true, QM_STS_IO_ERROR, 2 + 3},
        {"read error that fires once", QM_IOC_READ, false, QM_STS_SUCCESS, 4 + 1},
    };
    for (const Chip chip : {Chip::kZa0241, Chip::kVr6600})
    for (const Step& k : steps) {
        SCOPED_TRACE(std::string(ChipName(chip)) + ": " + k.name);
        hwio::ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            IoRig rig(bench, dir.path());
            sim::hw::Controller& model = rig.AddController(Controller(chip));
            const int port = 1;
            sim::hw::Drive* drive = rig.Plug(model, port, Drive(false, 1ull << 20));
            rig.Start();
            constexpr uint64_t kLba = 10000;
            constexpr uint32_t kSectors = 4 * 256;
            drive->InjectMediaError(kLba + 2 * 256 + 17, 1,
                                    k.flags == QM_IOC_READ ? sim::hw::MediaFault::kRead : sim::hw::MediaFault::kWrite,
                                    k.sticky);
            model.ClearCommandLog(port);
            rig.ClearMessages();
            Buffer b = rig.NewBuffer(Pieces(kSectors));
            IoRequest* r = rig.Submit(rig.DriveHandle(0, port), k.flags, kLba, kSectors, b);
            ASSERT_TRUE(rig.RunUntilDone(r, 120ull * 1000000000ull));
            EXPECT_EQ(r->done, 1u);
            EXPECT_EQ(r->status, k.status);
            const std::vector<CommandRecord> ring = hwio::RingCommands(model, port);
            EXPECT_EQ(ring.size(), k.commands);
            for (const CommandRecord& cmd : ring) EXPECT_LT(cmd.lba, kLba + (k.sticky ? 3 : 4) * 256);
            const uint32_t reports =
                static_cast<uint32_t>(rig.MessagesWithId(QM_MSG_MEDIUM_ERROR).size() +
                                      rig.MessagesWithId(QM_MSG_DEVICE_ERROR).size());
            EXPECT_EQ(reports, k.sticky ? 1u : 0u) << "one report of the failed request";
            EXPECT_EQ(rig.Handle(0)->Commands[port].FreeCount, 31u);
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, LongRequests,
                         testing::Values(LongCase{Chip::kZa0241, false}, LongCase{Chip::kZa0241, true},
                                         LongCase{Chip::kVr6600, false}, LongCase{Chip::kVr6600, true}),
                         [](const testing::TestParamInfo<LongCase>& info) {
                             return std::string(ChipName(info.param.chip)) + (info.param.lba48 ? "_48bit" : "_28bit");
                         });

// Requests past the end of the drive, or past what the 28-bit form addresses, end with the
// out-of-range status and no command; the drive's metadata sector keeps its bytes.  A
// request ending exactly at the drive's end goes through.
TEST(RequestRange, PastTheDriveIsRefusedBeforeAnyCommand) {
    for (const Chip chip : {Chip::kZa0241, Chip::kVr6600}) {
        SCOPED_TRACE(ChipName(chip));
        hwio::ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            IoRig rig(bench, dir.path());
            sim::hw::Controller& model = rig.AddController(Controller(chip));
            // A 28-bit drive larger than the 28-bit form reaches (it reports 2^28 - 1
            // sectors) and a small 48-bit drive.
            const int p28 = 0, p48 = 1;
            rig.Plug(model, p28, Drive(false, (1ull << 28) + 30000));
            const uint64_t small = 1ull << 20;
            rig.Plug(model, p48, Drive(true, small));
            rig.Start();
            const uint64_t cap28 = rig.Controller(0)->Ports[p28].Capacity;
            ASSERT_EQ(cap28, 0x0FFFFFFFu);

            // The metadata sector of the 28-bit drive holds data of its own.
            constexpr uint64_t kMetadata = 20480;
            Buffer meta = rig.NewBuffer(8 * kSectorBytes);
            meta.Fill(99);
            IoRequest* w = rig.Submit(rig.DriveHandle(0, p28), QM_IOC_WRITE, kMetadata, 8, meta);
            ASSERT_TRUE(rig.RunUntilDone(w));
            ASSERT_EQ(w->status, QM_STS_SUCCESS);

            struct Case {
                int port;
                uint64_t lba;
                uint32_t sectors;
                uint32_t status;
            };
            const Case cases[] = {
                {p28, (1ull << 28) + kMetadata, 8, QM_STS_OUT_OF_BOUNDS},  // would wrap onto the metadata
                {p28, cap28 - 8, 8, QM_STS_SUCCESS},                       // ends at the drive's end
                {p28, cap28 - 7, 8, QM_STS_OUT_OF_BOUNDS},                 // one sector more
                {p28, cap28 - 300, 301, QM_STS_OUT_OF_BOUNDS},             // long, one sector more
                {p28, cap28 - 300, 300, QM_STS_SUCCESS},
                {p48, small - 1, 1, QM_STS_SUCCESS},
                {p48, small - 8, 9, QM_STS_OUT_OF_BOUNDS},
                {p48, small, 1, QM_STS_OUT_OF_BOUNDS},
                {p48, ~0ull - 3, 8, QM_STS_OUT_OF_BOUNDS},  // the end wraps past 2^64
            };
            for (const bool write : {true, false}) {
                for (const Case& k : cases) {
                    SCOPED_TRACE(std::string(write ? "write" : "read") + " of " + std::to_string(k.sectors) +
                                 " at " + std::to_string(k.lba) + " on port " + std::to_string(k.port));
                    Buffer b = rig.NewBuffer(Pieces(k.sectors));
                    b.Fill(k.sectors);
                    const size_t before = hwio::RingCommands(model, k.port).size();
                    IoRequest* r =
                        rig.Submit(rig.DriveHandle(0, k.port), write ? QM_IOC_WRITE : QM_IOC_READ, k.lba, k.sectors, b);
                    ASSERT_TRUE(rig.RunUntilDone(r));
                    EXPECT_EQ(r->done, 1u);
                    EXPECT_EQ(r->status, k.status);
                    const size_t commands = hwio::RingCommands(model, k.port).size() - before;
                    if (k.status == QM_STS_SUCCESS)
                        EXPECT_GE(commands, 1u);
                    else
                        EXPECT_EQ(commands, 0u) << "no command reached the drive";
                }
            }
            EXPECT_TRUE(rig.ReadImage(model, p28, kMetadata, 8) == meta.Contents()) << "the metadata sector changed";
        }));
    }
}

}  // namespace
