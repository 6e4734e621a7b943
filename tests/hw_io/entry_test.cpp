// The device I/O entry: request checks, drive look-up, injected errors and the
// bad-block-rewrite log, in front of a controller whose StartIo only records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "unit_world.h"

namespace {

using hwunit::Boot;
using hwunit::Completed;
using hwunit::Messages;
using hwunit::NewBlock;
using hwunit::Prints;
using hwunit::StartIoCalls;

// Handles 0 to 3 are valid with three drives, which makes kDrives + 1 = 4 the first one beyond the
// table.
constexpr uint32_t kDrives = 3;

// What the entry did with one request: passed it to the chip (0) or ended it with a status.
uint32_t Outcome(QM_Ioc* block) {
    // Both lists keep growing within a boot, so one request is judged by how the sizes change.
    // StartIo only records, so a request passed on stays uncompleted and 0 can stand for "passed
    // to the chip"; the refusals tested here all end with a nonzero status.
    const size_t before = Completed().size();
    const size_t offered = StartIoCalls().size();
    QM_HW_CMN_DeviceIO(block);
    if (StartIoCalls().size() > offered) {
        EXPECT_EQ(Completed().size(), before) << "a request handed to the chip is not completed here";
        return 0;
    }
    EXPECT_EQ(Completed().size(), before + 1) << "a refused request is completed exactly once";
    return Completed().back().status;
}

TEST(DeviceEntry, RequestChecksEndWithTheirStatusAndPrint) {
    struct Case {
        const char* name;
        uint16_t handle;
        uint16_t route;
        uint32_t count;
        uint32_t status;
        const char* print;
    };
    const Case cases[] = {
        {"no sectors", 1, 0, 0, 6, "QM_HW_CMN_DeviceIO(ERROR) SectorCount==0\n"},
        {"routing path", 1, 1, 8, 36, "QM_HW_CMN_DeviceIO(ERROR) bad routing path\n"},
        {"beyond the drive table", kDrives + 1, 0, 8, 29, "QM_HW_CMN_DeviceIO(ERROR) bad device\n"},
        {"far beyond", 200, 0, 8, 29, "QM_HW_CMN_DeviceIO(ERROR) bad device\n"},
    };
    for (const Case& c : cases) {
        // A boot per case keeps the prints and the request counter apart; that is why exactly one
        // print and a count of 1 can be expected.
        Boot([&] {
            SCOPED_TRACE(c.name);
            // Prints and messages need the core installed. Without it both lists stay empty even
            // when a request is refused.
            hwunit::InstallCore();
            hwunit::InstallController(kDrives);
            QM_Ioc* b = NewBlock(QM_IOC_READ, 0, c.count, c.handle);
            b->DevHandle.RoutingPath = c.route;
            EXPECT_EQ(Outcome(b), c.status);
            EXPECT_EQ(Prints(), std::vector<std::string>{c.print});
            // Refused requests count too, so the counter is raised whether or not the checks pass.
            EXPECT_EQ(QM_HW_CMN_IoRequests, 1u);
        });
    }
}

TEST(DeviceEntry, HandlesZeroAndOneBothNameTheFirstDrive) {
    Boot([] {
        QM_HW_CommonCtrlInfo* k = hwunit::InstallController(kDrives);
        for (uint16_t handle : {0, 1, 2, 3}) {
            EXPECT_EQ(Outcome(NewBlock(QM_IOC_READ, 0, 8, handle)), 0u) << handle;
            // Handle 0 shares drive 0 with handle 1, and from there on the drive is the handle
            // minus one: 2 gives drive 1 and 3 gives drive 2.
            const uint32_t drive = handle <= 1 ? 0 : handle - 1u;
            EXPECT_EQ(StartIoCalls().back().port, k->Ports[drive].pPort.get()) << handle;
            EXPECT_EQ(StartIoCalls().back().area, static_cast<void*>(k->AdapterArea));
        }
    });
}

TEST(DeviceEntry, AnOfflineDriveEndsWith42) {
    Boot([] {
        hwunit::InstallCore();
        QM_HW_CommonCtrlInfo* k = hwunit::InstallController(kDrives);
        // Port 1 is the drive that handle 2 names in the requests below.
        k->Ports[1].DeviceState = QM_DEV_STATE_OFFLINE;
        EXPECT_EQ(Outcome(NewBlock(QM_IOC_WRITE, 0, 8, 2)), QM_STS_DEVICE_OFFLINE);
        EXPECT_EQ(Prints().back(), "QM_HW_CMN_DeviceIO(ERROR) device offline\n");
        k->Ports[1].DeviceState = QM_DEV_STATE_SMARTERR;
        EXPECT_EQ(Outcome(NewBlock(QM_IOC_WRITE, 0, 8, 2)), 0u) << "a SMART-failing drive still serves";
    });
}

// ---- injected errors ------------------------------------------------------------------------------

struct Request {
    uint32_t flags;
    uint64_t sector;
    uint32_t count;
    uint32_t status;  // 0: passed to the chip
};

// One injection setting, the requests sent against it in order, and the sector and count that must
// remain in the drive's entry afterwards.
struct InjectCase {
    const char* name;
    uint32_t type, sector, count;
    std::vector<Request> requests;
    uint32_t sectorAfter, countAfter;
};

constexpr uint32_t R = QM_IOC_READ;
constexpr uint32_t W = QM_IOC_WRITE;

// A request hits when its range holds the injected sector: 8 sectors from 96 cover 96 to 103 and
// hit 100, while 8 from 92 end at 99 and miss. A hit takes one off the count, and the last one
// clears sector and count. In the 2^32 case the low 32 bits of the range do contain 100, so
// comparing truncated sectors would hit wrongly.
const InjectCase kInjections[] = {
    {"type 1 without a sector fails every request", 1, 0, 0,
     {{R, 0, 8, 25}, {W, 1000, 8, 25}, {R, 1ull << 40, 8, 25}}, 0, 0},
    {"type 2 without a sector fails every read", 2, 0, 0, {{R, 0, 8, 25}, {W, 0, 8, 0}, {R, 77, 1, 25}}, 0, 0},
    {"type 3 without a sector fails every write", 3, 0, 0, {{W, 0, 8, 25}, {R, 0, 8, 0}, {W, 77, 1, 25}}, 0, 0},
    {"type 5 without a sector never fires", 5, 0, 0, {{R, 0, 8, 0}, {W, 0, 8, 0}}, 0, 0},
    {"type 5 read hit is a media error", 5, 100, 3, {{R, 96, 8, 37}, {R, 90, 8, 0}, {R, 100, 1, 37}}, 100, 1},
    {"type 5 write hit is an I/O error", 5, 100, 2, {{W, 100, 4, 25}}, 100, 1},
    {"type 2 hit by a write uses up a count without failing", 2, 50, 2, {{W, 48, 4, 0}, {R, 50, 1, 25}}, 0, 0},
    {"the last counted error ends the injection", 1, 500, 1, {{W, 500, 1, 25}, {W, 500, 1, 0}, {R, 0, 8, 0}},
     0, 0},
    {"requests from sector 2^32 on never hit", 1, 100, 2, {{R, (1ull << 32) + 96, 8, 0}}, 100, 2},
    {"a request ending at the sector misses it", 3, 100, 2, {{W, 92, 8, 0}, {W, 101, 8, 0}}, 100, 2},
};

TEST(DeviceEntry, InjectedErrorsFireAsTheirTypeSays) {
    for (const InjectCase& c : kInjections) {
        Boot([&] {
            SCOPED_TRACE(c.name);
            hwunit::InstallCore();
            hwunit::InstallController(kDrives);
            // Entry 1 belongs to handle 2, which all requests of the table use.
            QM_AllDriveInfoEntry& d = QM_AllDriveInfo[1];
            d.InjectType = c.type;
            d.InjectSector = c.sector;
            d.InjectCount = c.count;
            // The requests share one boot and their order matters, since each hit changes the
            // count that the next one finds.
            for (size_t i = 0; i < c.requests.size(); i++) {
                const Request& r = c.requests[i];
                EXPECT_EQ(Outcome(NewBlock(r.flags, r.sector, r.count, 2)), r.status) << "request " << i;
            }
            EXPECT_EQ(d.InjectSector, c.sectorAfter);
            EXPECT_EQ(d.InjectCount, c.countAfter);
            // Checks only that nothing outside the five known texts is printed; which text belongs
            // to which type is left to the next test.
            for (const std::string& p : Prints())
                EXPECT_TRUE(p == "QM_MiniportDeviceIO (ERROR) inject error\n" || p == "ATA inject read io error\n" ||
                            p == "ATA inject write io error\n" || p == "ATA inject read media error\n" ||
                            p == "ATA inject write media error\n")
                    << p;
            // Injected errors are printed but post no message, unlike the rewrite failures further
            // down.
            EXPECT_TRUE(Messages().empty());
        });
    }
}

TEST(DeviceEntry, EachInjectedErrorPrintsItsKind) {
    struct Case {
        uint32_t type, sector, flags;
        const char* print;
    };
    const Case cases[] = {{1, 0, R, "QM_MiniportDeviceIO (ERROR) inject error\n"},
                          {2, 0, R, "ATA inject read io error\n"},
                          {3, 0, W, "ATA inject write io error\n"},
                          {5, 10, R, "ATA inject read media error\n"},
                          {5, 10, W, "ATA inject write media error\n"}};
    for (const Case& c : cases) {
        Boot([&] {
            hwunit::InstallCore();
            hwunit::InstallController(1);
            QM_AllDriveInfo[0].InjectType = c.type;
            QM_AllDriveInfo[0].InjectSector = c.sector;
            // An injection at a sector needs a count to fire, whereas one without a sector fires
            // with a count of 0.
            QM_AllDriveInfo[0].InjectCount = c.sector != 0 ? 1 : 0;
            // Sectors 8 to 15 include the injected sector 10. The status is not used here, as only
            // the printed text is compared.
            Outcome(NewBlock(c.flags, 8, 8, 1));
            EXPECT_EQ(Prints(), std::vector<std::string>{c.print});
        });
    }
}

// ---- forced bad-block rewrites -------------------------------------------------------------------------

constexpr uint32_t kRewrite = QM_IOC_WRITE | QM_IOC_FORCE_BBR;

TEST(DeviceEntry, ASecondRewriteInOneRegionFailsWith1050And1052) {
    Boot([] {
        hwunit::InstallCore();
        hwunit::InstallController(kDrives);
        // The region is the sector without its low 16 bits. Both sectors below give 0x123450000,
        // and that start value is what the log stores.
        const uint64_t first = 0x123450000ull + 0x10;
        const uint64_t second = 0x12345FFF0ull;  // same 65536-sector region
        EXPECT_EQ(Outcome(NewBlock(kRewrite, first, 1, 3)), 0u);
        EXPECT_EQ(QM_AllDriveInfo[2].BbrLog[0], 0x123450000ull);
        EXPECT_EQ(Outcome(NewBlock(QM_IOC_WRITE, second, 1, 3)), 0u) << "a plain write is no rewrite";
        EXPECT_EQ(Outcome(NewBlock(QM_IOC_READ | QM_IOC_FORCE_BBR, second, 1, 3)), 0u) << "nor is a read";
        EXPECT_EQ(Outcome(NewBlock(kRewrite, second, 1, 3)), QM_STS_IO_ERROR);
        ASSERT_EQ(Messages().size(), 2u);
        EXPECT_EQ(Messages()[0].id, QM_MSG_BBR_SECOND_ATTEMPT);
        EXPECT_EQ(Messages()[0].p1, 0u) << "controller";
        EXPECT_EQ(Messages()[0].p2, 2u) << "port";
        EXPECT_EQ(Messages()[1].id, QM_MSG_BLOCK_NUMBER);
        // The 64-bit sector 0x12345FFF0 is split over two parameters: the low 32 bits, 0x2345FFF0,
        // come first and the high part, 1, second.
        EXPECT_EQ(Messages()[1].p1, 0x2345FFF0u);
        EXPECT_EQ(Messages()[1].p2, 0x1u);
        EXPECT_EQ(Prints().back(), "QM_HW_CMN_DeviceIO: BBR write io error\n");
        EXPECT_EQ(Outcome(NewBlock(kRewrite, 0x20000, 1, 3)), 0u) << "another region is still free";
    });
}

TEST(DeviceEntry, RewritesInTheFirstRegionAreNeverLogged) {
    Boot([] {
        hwunit::InstallController(1);
        // Sector 0xFFFF is the last one of region 0, whose start value 0 equals an empty log
        // entry. If the region were logged, the second round would already fail.
        for (int i = 0; i < 40; i++) EXPECT_EQ(Outcome(NewBlock(kRewrite, 0xFFFF, 1, 1)), 0u) << i;
        EXPECT_EQ(QM_AllDriveInfo[0].BbrLog[0], 0u);
    });
}

TEST(DeviceEntry, AFullRewriteLogFailsNewRegionsWith1051And1052) {
    Boot([] {
        hwunit::InstallCore();
        hwunit::InstallController(1);
        // Starts at region 1 because region 0 takes up no entry; each round fills one more slot
        // until the log is full.
        for (uint64_t r = 1; r <= QM_HW_BBR_LOG_ENTRIES; r++)
            EXPECT_EQ(Outcome(NewBlock(kRewrite, r << 16, 1, 1)), 0u) << r;
        // Region 33 must be one the loop has not logged, so this number fits a log of at most 32
        // entries and has to grow with it.
        EXPECT_EQ(Outcome(NewBlock(kRewrite, 33ull << 16, 1, 1)), QM_STS_IO_ERROR);
        ASSERT_EQ(Messages().size(), 2u);
        EXPECT_EQ(Messages()[0].id, QM_MSG_BBR_LOG_FULL);
        EXPECT_EQ(Messages()[1].id, QM_MSG_BLOCK_NUMBER);
        EXPECT_EQ(Messages()[1].p1, 33u << 16);
        EXPECT_EQ(Prints().back(), "QM_HW_CMN_DeviceIO: BBR write IO error, no BBR log entry\n");
        // Region 5 has an entry from the loop, so it is refused as a second rewrite whether or not
        // there is room in the log.
        EXPECT_EQ(Outcome(NewBlock(kRewrite, 5ull << 16, 1, 1)), QM_STS_IO_ERROR) << "a logged region still fails";
    });
}

TEST(DeviceEntry, TheLayersOwnRetryOfARewriteIsNotASecondRewrite) {
    Boot([] {
        hwunit::InstallController(1);
        QM_Ioc* b = NewBlock(kRewrite, 7ull << 16, 1, 1);
        EXPECT_EQ(Outcome(b), 0u);
        // The region was logged by the first issue of this same block. A nonzero retry count makes
        // the entry skip the log, as otherwise the retry would meet its own entry and fail.
        b->RetryCount = 1;  // issued once, failed, sent back for a retry
        EXPECT_EQ(Outcome(b), 0u);
        b->RetryCount = 0;  // a new rewrite of the region
        EXPECT_EQ(Outcome(b), QM_STS_IO_ERROR);
    });
}

TEST(DeviceEntry, WithoutTheCoreNoMessageIsPosted) {
    Boot([] {
        hwunit::InstallController(1);
        // Filling the log entry by hand makes the very first rewrite of region 3 a second attempt.
        // The request still has to end with its error status when nothing can be posted or
        // printed.
        QM_AllDriveInfo[0].BbrLog[0] = 3ull << 16;
        EXPECT_EQ(Outcome(NewBlock(kRewrite, 3ull << 16, 1, 1)), QM_STS_IO_ERROR);
        EXPECT_TRUE(Messages().empty());
        EXPECT_TRUE(Prints().empty());
    });
}

}  // namespace
