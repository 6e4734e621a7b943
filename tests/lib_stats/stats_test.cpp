// The statistics text: goldens at levels 0 and 4, the clearing read, a text bounded by the
// caller's buffer, and the text fields of the answer taken at most 32 bytes.
#include <gtest/gtest.h>

#include "api_support.h"

namespace {

using namespace apitest;

// Fields not set here stay zero from the braces, and the goldens show them as 0 or 0.00. The set
// values give round ratios: 3072 + 1024 bus sectors of 512 bytes are 2.00 MB and 1024 + 1024 core
// sectors are 1.00 MB, so BusMB/CoreMB is 2.00. With 8 bus and 4 core requests, both sides move
// 512 sectors a request, hence BusIoSize/CoreIoSize 1.00. A value changed here has to be changed
// in kLevel0 or kLevels1To4 as well.
QM_Stat_LE Fixture() {
    QM_Stat_LE s{};
    s.GenerationNumber = 9;
    s.QM_DoSmart = 1;
    s.QM_SmartPollInterval = 300;
    s.BusIocActive = 2;
    s.BusIocActiveMax = 12;
    s.BusIocTotalRequests = 8;
    s.BusIocTotalSectorsRead = 3072;
    s.BusIocTotalSectorsWrite = 1024;
    s.CoreIocActive = 1;
    s.CoreIocActiveMax = 6;
    s.CoreIocTotalRequests = 4;
    s.CoreTotalSectorsRead = 1024;
    s.CoreTotalSectorsWrite = 1024;
    s.StreamReadLookups = 4;
    s.StreamHits = 3;
    s.IocCount = 3000;
    s.CleanBufferCount = 10;
    s.DirtyBufferCount = 20;
    s.FreeBufferCount = 30;
    s.ParityReadAccess = 8;
    s.ParityReadHit = 2;
    s.WriteCacheAccess = 200;
    s.WriteCacheHit = 50;
    s.RMWCacheAccesses = 5;
    s.RMWCacheHits = 1;
    s.FlushAccessed = 16;
    s.FlushResourcePoolAccessed = 4;
    s.WorstLatency = 77;
    // The 16 bytes are the characters alone; the literal's terminator is not copied.
    memcpy(s.BuildNumber, "QM-200-2005348.3", 16);
    memcpy(s.ProductName, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);  // no terminator in the answer
    s.DebugMode = 1;
    // Wider than 32 bits on purpose: the golden shows 5678abcd, the low half only.
    s.pLockWaitingQueueHead = 0x12345678abcdull;
    // These 9772 sectors must print as HostTotalMB 5, which is 9772 / 1953 with the 7 left over
    // dropped. Counting 2048 sectors to a megabyte would give only 4 whole ones.
    s.HostSectorsTransfered = 1953 * 5 + 7;
    s.AvailableMemory = 65536;
    s.QM_ReservedIocLimit = 64;
    s.QM_BuffersInProgressLimit = 256;
    s.QM_TwoTripWriteRate = 11;
    s.QM_OneTripWriteRate = 12;
    s.QM_DoWriteBypass = 1;
    s.QM_WriteBypassThreshold = 128;
    s.QM_ActiveRaid5FlushesLimit = 32;
    return s;
}

// The fake core answers with raw bytes, so the structure is copied as it lies in memory and the
// answer is exactly sizeof(QM_Stat_LE) long.
std::vector<uint8_t> Answer(const QM_Stat_LE& stat) {
    std::vector<uint8_t> answer(sizeof(stat));
    memcpy(answer.data(), &stat, sizeof(stat));
    return answer;
}

// Values start at column 30 on every line. Blanks after a value, as in "ON      ", belong to the
// expected text, so an editor that strips or realigns them breaks the comparison. StreamHits shows
// 3 hits of 4 StreamReadLookups as 75.00 %.
const char kLevel0[] =
    "BUILD:                        QM-200-2005348.3\n"
    "Hardware:                     ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"
    "RunMode:                      PCI\n"
    "DebugMode:                    ON      \n"
    "HostTotalMB:                  5       \n"
    "DiskTotalMB:                  0       \n"
    "TotalBusR/W:                  2.00 MB\n"
    "TotalCoreR/W:                 1.00 MB\n"
    "BusMB/CoreMB:                 2.00\n"
    "BusIoSize/CoreIoSize:         1.00\n"
    "BusRequests/CoreRequests:     2.00\n"
    "BusIocTotalRequests:          8\n"
    "BusIocActive:                 2\n"
    "CoreIocActive:                1\n"
    "CoreIocTotalRequests:         4\n"
    "AvailableMemory:              65536   \n"
    "IocCount:                     3000\n"
    "CleanBufferCount:             10\n"
    "DirtyBufferCount:             20\n"
    "FreeBufferCount:              30\n"
    "StreamHits:                   3  75.00 % \n"
    "QM_InitConfigFlushDone:       0       \n"
    "QM_ConfigRescanOn:            0       \n"
    "QM_LogMemoryIsNV:             0       \n"
    "QM_DoSmart:                   1\n"
    "QM_SmartPollInterval:         300\n";

// What levels 1 to 4 add after kLevel0, in order: 8, 8, 10 and 33 lines. Each percentage relates a
// hit count to its access count, for example WriteCacheHit 50 of 200 is 25.00% and RMWCacheHit 1
// of 5 is 20.00%. The spacing around the percent sign differs between lines and is compared as it
// stands.
const char kLevels1To4[] =
    "BusIocActiveMax:              12\n"
    "CoreIocActiveMax:             6\n"
    "MemMoveActive:                0\n"
    "MemMoveActiveMax:             0\n"
    "MemXorActive:                 0\n"
    "MemXorActiveMax:              0\n"
    "DirectIoActive:               0       \n"
    "SimpleIoActive:               0       \n"
    "pLockWaitingQueueHead:        5678abcd\n"
    "pLockWaitingQueueTail:        0       \n"
    "pDataMemoryWaitingQueueHead:  0       \n"
    "pIocWaitingQueueHeadReserved: 0       \n"
    "QM_ReservedIocCount:          0       \n"
    "QM_ReservedIocLimit:          64      \n"
    "QM_BuffersInProgress:         0       \n"
    "BootDirtyBuffers:             0\n"
    "BusIocTotalSectorsRead:       3072\n"
    "BusIocTotalSectorsWrite:      1024\n"
    "CoreTotalSectorsRead:         1024\n"
    "CoreTotalSectorsWrite:        1024\n"
    "MergeTotal:                   0\n"
    "MergeBlocked:                 0\n"
    "TouchedRegionMapWrites:       0\n"
    "BootTimeLogEntryCount:        0\n"
    "QM_BuffersInProgressLimit:    256     \n"
    "QM_ActiveBuffersLimitUpper:   0       \n"
    "ReadCacheAccess:              0\n"
    "StreamReadLookups:            4\n"
    "StreamPrefetches:             0\n"
    "StreamDataHit:                0  0.00  % \n"
    "StripeWrites:                 0\n"
    "StripeWritesPartial:          0\n"
    "NonStripeWrites:              0\n"
    "WriteCacheAccess:             200\n"
    "ReadGhostCacheHit:            0  0.00  %\n"
    "ReadCacheHit:                 0  0.00%\n"
    "ReadDataBlocked:              0  0.00%\n"
    "WriteGhostCacheHit:           0  0.00%\n"
    "WriteCacheHit:                50  25.00%\n"
    "WriteDataBlocked:             0  0.00%\n"
    "ParityReadAccess:             8\n"
    "ParityReadHit:                2  25.00%\n"
    "RMWCacheAccess:               5\n"
    "RMWCacheHit:                  1  20.00%\n"
    "OldDataReadAccess:            0\n"
    "OldDataReadHit:               0  0.00%\n"
    "FlushAccessed:                16\n"
    "FlushResourcePoolAccessed:    4  25.00%\n"
    "WorstLatency:                 77\n"
    "WorstLatencyLower:            0\n"
    "WorstSimpleIoLatency:         0\n"
    "WorstDirectIoLatency:         0\n"
    "WorstFileIoLatency:           0\n"
    "TwoTripWriteRate:             11\n"
    "OneTripWriteRate:             12\n"
    "DoWriteBypass:                1\n"
    "DoReadBypass:                 0\n"
    "WriteBypassThreshold:         128\n"
    "ActiveRaid5FlushesLimit:      32\n";

// Gives each test a core 1 that answers the plain and the clearing statistics command with the
// same fixture. Tests replace an entry of the answers map when they need other numbers, and the
// next Print reads the new one.
class Stats : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(3, {}, {});
        core.At(1).answers[QM_CMD_GET_STATS] = Answer(Fixture());
        core.At(1).answers[QM_CMD_GET_STATS_CLEAR] = Answer(Fixture());
        info = Info(1);
    }
    // Checks the status and returns the text up to its terminator. The buffer starts full of '#',
    // so the returned string ends properly only if the call wrote a terminator itself.
    std::string Print(uint32_t level, uint32_t mode = 0, QMTL_Status expected = QMTL_STS_SUCCESS) {
        std::vector<char> text(QM_STATS_TEXT_SIZE, '#');
        EXPECT_EQ(QM_BufferPrintApiGetStats(&info, text.data(), QM_STATS_TEXT_SIZE, level, mode, 0), expected);
        return text.data();
    }
    QM_Core_Info info;
};

TEST_F(Stats, GoldensAtLevelsZeroAndFour) {
    EXPECT_EQ(Print(0), kLevel0);
    EXPECT_EQ(Print(4), std::string(kLevel0) + kLevels1To4);
    EXPECT_EQ(Print(9), Print(4)) << "levels above 4 print level 4";
    // Running totals of lines for levels 0 to 4: 26, 34, 42, 52 and 85. A line added to one level
    // moves the totals of that level and of those after it.
    const size_t lines0 = 26, lines[] = {lines0, lines0 + 8, lines0 + 16, lines0 + 26, lines0 + 59};
    for (uint32_t level = 0; level <= 4; ++level) {
        const std::string text = Print(level);
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines[level]) << level;
    }
}

TEST_F(Stats, ZeroDivisorsAndModes) {
    // With an all-zero answer the divisors are zero too, and the ratios must come out as 0.00
    // rather than as infinity or NaN.
    core.At(1).answers[QM_CMD_GET_STATS] = Answer(QM_Stat_LE{});
    const std::string text = Print(4);
    for (const char* line : {"TotalBusR/W:                  0.00 MB\n", "BusMB/CoreMB:                 0.00\n",
                             "BusIoSize/CoreIoSize:         0.00\n", "BusRequests/CoreRequests:     0.00\n",
                             "StreamHits:                   0  0.00  % \n", "RMWCacheHit:                  0  0.00%\n",
                             "RunMode:                      PCI\n", "DebugMode:                    OFF     \n",
                             "BUILD:                        \n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    QM_Stat_LE external{};
    external.ExternalMode = 1;
    core.At(1).answers[QM_CMD_GET_STATS] = Answer(external);
    EXPECT_NE(Print(0).find("RunMode:                      External\n"), std::string::npos);
    // Mode nonzero stages the clearing read.
    Print(0, 1);
    uint32_t staged = 0;
    // Later matches overwrite earlier ones, so staged ends as the command of the last statistics
    // read, the one with mode 1. 0x2A is the SCSI WRITE(10) opcode; configuration reads also have
    // to be passed over, because they would otherwise hide the command looked for.
    for (const zd::ScsiRequest& r : core.requests) {
        if (r.cdb[0] == 0x2A && r.data.size() == 8192 && r.Word(32) != QM_CMD_GET_CONFIG_INFO) staged = r.Word(32);
    }
    EXPECT_EQ(staged, uint32_t(QM_CMD_GET_STATS_CLEAR));
    QM_GetPercent(0, 0);
    // The part comes first and the whole second: 1 of 4 is 25 percent. A whole of zero gives 0.
    EXPECT_FLOAT_EQ(QM_GetPercent(1, 4), 25.0f);
    EXPECT_FLOAT_EQ(QM_GetPercent(5, 0), 0.0f);
    EXPECT_FLOAT_EQ(QM_Divide(9, 4), 2.25f);
    EXPECT_FLOAT_EQ(QM_Divide(0, 4), 0.0f);
}

TEST_F(Stats, TheTextIsBoundedByTheBuffer) {
    // The widest answer still fits the service's 8192 bytes.
    std::vector<uint8_t> widest(sizeof(QM_Stat_LE), 0xFF);
    core.At(1).answers[QM_CMD_GET_STATS] = widest;
    const std::string text = Print(4);
    // Strictly less, because the terminator needs a byte of the buffer as well.
    EXPECT_LT(text.size(), QM_STATS_TEXT_SIZE);
    EXPECT_NE(text.find("Hardware:                     " + std::string(32, '\xFF') + "\n"), std::string::npos);
    // A short buffer keeps whole lines and reports it.
    core.At(1).answers[QM_CMD_GET_STATS] = Answer(Fixture());
    // The BUILD line takes 30 + 16 + 1 = 47 characters, so 47 bytes cannot hold it with its
    // terminator and 48 are the first that can. At 1000 bytes all 968 characters of kLevel0 fit,
    // but the next line would bring the text to 1001, so comparing with kLevel0 alone is enough.
    for (uint32_t size : {0u, 1u, 30u, 47u, 48u, 100u, 1000u}) {
        // The 16 extra bytes hold the '#' checked at small[size], so a write just past the stated
        // size shows up inside the vector.
        std::vector<char> small(size + 16, '#');
        EXPECT_EQ(QM_BufferPrintApiGetStats(&info, small.data(), size, 4, 0, 0), QMTL_STATUS(26)) << size;
        // With size 0 there is no room even for a terminator, so the first byte must stay as it
        // was and the buffer cannot be read as a string.
        if (size == 0) {
            EXPECT_EQ(small[0], '#');
            continue;
        }
        const std::string kept = small.data();
        EXPECT_LT(kept.size(), size);
        // Position 0 means the kept text is a prefix of the golden, so lines are dropped from the
        // end and not from the middle.
        EXPECT_EQ(std::string(kLevel0).find(kept), 0u) << size;
        EXPECT_TRUE(kept.empty() || kept.back() == '\n') << size;
        EXPECT_EQ(small[size], '#') << "nothing written past the buffer";
    }
    // A failed read leaves the buffer alone.
    core.At(1).answers.clear();
    std::vector<char> untouched(100, '#');
    EXPECT_EQ(QM_BufferPrintApiGetStats(&info, untouched.data(), 100, 0, 0, 0), QMTL_STS_FAILURE);
    EXPECT_EQ(untouched, std::vector<char>(100, '#'));
    // SetUp adds core 1 and no core 6, so this must be told apart from a failed read by its own
    // status.
    QM_Core_Info absent = Info(6);
    EXPECT_EQ(QM_BufferPrintApiGetStats(&absent, untouched.data(), 100, 0, 0, 0), QMTL_STS_INVALID_CORE_HANDLE);
}

}  // namespace
