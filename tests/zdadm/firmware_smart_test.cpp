// Manage mode's firmware update and SMART listing against the scripted core: the image file
// read (never written), the library's verdicts on it, the frames sent; every SMART log
// printed field by field from answers laid out as the drive's structures.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scripted_machine.h"
#include "zd/firmware_image.h"
#include "zdadm_manage.h"

namespace {

using namespace zdtest;

// The banner shows how far a run got: it follows the opening of the file and the choice of
// controllers, and precedes the verdict on the image. A missing file or an unknown controller
// number gives its message without it.
const char kBox[] =
    "*************************************************\n"
    "*                                               *\n"
    "*  WARNING! Please do not stop zdadm or reboot  *\n"
    "*  while the update is in progress.             *\n"
    "*                                               *\n"
    "*************************************************\n";

// Each test starts with a good image in file, holding one block of 8192 bytes. Tests replace it
// through Write, run Manage mode on it, and use Frames to tell a refusal from an update that was
// sent.
class Firmware : public ScriptedMachine {
protected:
    void SetUp() override {
        ScriptedMachine::SetUp();
        file = Root() + "/zd76xx.zdf";
        Write(zd::FirmwareImage({{0x1166, 0x0241}}, {{0x10000, zd::Pattern(8192, 1)}}));
    }
    // Truncation matters because images of different lengths go to the same path, and no tail of a
    // longer one may remain. An empty vector leaves a file that opens but yields no bytes. The
    // stream closes on return, before the tool opens the file.
    void Write(const std::vector<uint8_t>& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Counts the firmware commands recorded since Commands() was last cleared, so a second run in
    // one test needs a clear first unless the earlier run sent none. A command refused through
    // refuse is not counted.
    size_t Frames() {
        size_t n = 0;
        for (uint32_t code : CommandCodes()) n += code == QM_CMD_UPDATE_FIRMWARE;
        return n;
    }
    std::string file;
};

TEST_F(Firmware, TheOnlyControllerIsUpdatedFrameByFrame) {
    const Run r = Mode(Manage, {"-M", "-f", file});
    EXPECT_EQ(r.out, std::string(kBox) + "\ncontroller 0 updated successfully\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Frames(), 2u) << "8192 bytes in frames of 4096";
    ASSERT_FALSE(Commands().empty());
    EXPECT_EQ(Word64(Commands().back(), kPayload), 0x1234abcdu) << "the controller's serial number";
}

TEST_F(Firmware, AControllerNamedAgainIsUpdatedOnce) {
    // The first case names the only controller explicitly; the second names it twice and puts the
    // option before the file. One image per mention would give 4 frames there instead of 2.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-M", "-f", file, "-ct", "0"}, {"-M", "-ct", "0", "0", "-f", file}}) {
        Commands().clear();
        const Run r = Mode(Manage, words);
        EXPECT_EQ(r.out, std::string(kBox) + "\ncontroller 0 updated successfully\n") << words[1] << " first";
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(Frames(), 2u) << "one image sent";
    }
}

// The tool reads at most 2 MB of the file: a longer file is refused whole, even when its first
// 2 MB make a valid image; a file of exactly 2 MB is flashed.
TEST_F(Firmware, AFileLongerThanAnImageIsRefused) {
    std::vector<uint8_t> whole = zd::FirmwareImage({{0x1166, 0x0241}}, {{0x10000, zd::Pattern(8192, 1)}});
    // Exactly 2097152 bytes, the greatest length accepted. The padding belongs to no block, so it
    // is not sent and the count stays at 8192 / 4096 = 2.
    whole.resize(2 * 1024 * 1024, 0);  // zeros keep the words' sum
    Write(whole);
    Run r = Mode(Manage, {"-M", "-f", file});
    EXPECT_EQ(r.out, std::string(kBox) + "\ncontroller 0 updated successfully\n");
    EXPECT_EQ(Frames(), 2u);
    std::vector<uint8_t> longer = whole;
    // The fill starts after the first 2097152 bytes, which stay identical to the image just
    // accepted, so length is the only difference.
    longer.resize(3 * 1024 * 1024, 0x5A);
    Write(longer);
    Commands().clear();
    r = Mode(Manage, {"-M", "-f", file});
    EXPECT_EQ(r.out, std::string(kBox) + "Flash fail - image file larger than the 2097152 bytes an image may hold - " +
                         file + "\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(Frames(), 0u);
}

TEST_F(Firmware, RefusedImagesAndControllers) {
    std::vector<uint8_t> wrongSum = zd::FirmwareImage({{0x1166, 0x0241}}, {{0x10000, zd::Pattern(8192, 1)}});
    wrongSum[200] ^= 1;
    // The rows stop at different stages. A bad sum, an empty file and an image without blocks fail
    // on the file alone; a refused QM_CMD_CHECK_PCI_ID stops the run before the first frame, a
    // refused QM_CMD_UPDATE_FIRMWARE at it. Controller 3 does not exist, so that row ends ahead of
    // the banner.
    const struct {
        std::vector<uint8_t> image;
        std::vector<std::string> words;
        std::vector<uint32_t> refused;
        std::string out;
    } cases[] = {
        {wrongSum, {}, {}, std::string(kBox) + "Flash fail - invalid file checksum - " + file + "\n"},
        {{}, {}, {}, std::string(kBox) + "could not read flash image file <" + file + ">\n"},
        {zd::FirmwareImage({{0x1166, 0x0241}}, {}), {}, {}, std::string(kBox) + "Flash fail - invalid flash image - " + file + "\n"},
        {zd::FirmwareImage({{0x1166, 0x0241}}, {{0, zd::Pattern(4096, 2)}}), {}, {QM_CMD_CHECK_PCI_ID},
         std::string(kBox) + "Flash fail - PCI ID does not match image file - controller 0\n"},
        {zd::FirmwareImage({{0x1166, 0x0241}}, {{0, zd::Pattern(4096, 2)}}), {}, {QM_CMD_UPDATE_FIRMWARE},
         std::string(kBox) + "error updating flash on controller 0\n"},
        {zd::FirmwareImage({{0x1166, 0x0241}}, {{0, zd::Pattern(4096, 2)}}), {"-ct", "3"}, {}, "controller 3 not found\n"},
        {zd::FirmwareImage({{0x182F, 0x000B}}, {{0x10000, zd::Pattern(65536, 3)}}), {}, {},
         std::string(kBox) + "Flash fail - controller 0 has no flash memory of its own: its firmware cannot be updated\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        Write(c.image);
        // The fixture keeps this list between runs, so every row assigns it, even if empty;
        // otherwise one row's refusal would carry into the next.
        refuse = c.refused;
        Commands().clear();
        std::vector<std::string> words = {"-M", "-f", file};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const Run r = Mode(Manage, words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(Frames(), 0u);
    }
    refuse.clear();
    // An empty file opens and fails after the banner; a path that does not exist fails at the
    // open, so no banner is expected.
    const Run missing = Mode(Manage, {"-M", "-f", Root() + "/none.zdf"});
    EXPECT_EQ(missing.out, "could not open flash image file <" + Root() + "/none.zdf> \n");
    EXPECT_EQ(missing.result, 0);
}

TEST_F(Firmware, TheImageIsOnlyRead) {
    // A running program's file may not be opened for writing, not even by root: it is still
    // opened and read, then refused as an image (this one, being longer than 2 MB, by its
    // length).
    char self[4096] = {};
    // readlink writes no terminating null: the zeroed buffer and the size less one provide it. The
    // assertion also stops the test on a failure's -1, which would leave an empty path.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const Run r = Mode(Manage, {"-M", "-f", self});
    // rfind from position 0 can match only at the start, making this a prefix test. An open for
    // writing would fail and give the open error, which has no banner.
    EXPECT_EQ(r.out.rfind(std::string(kBox) + "Flash fail - ", 0), 0u) << r.out;
    EXPECT_EQ(Frames(), 0u);
}

TEST_F(Firmware, SeveralControllersMustBeNamed) {
    machine.controllers.push_back(Controller{0x5678, 1});
    Load();
    Run r = Mode(Manage, {"-M", "-f", file});
    EXPECT_EQ(r.out, "no controller(s) specified, use --controller or -ct\n");
    EXPECT_EQ(r.result, 0);
    // Naming 1 before 0 shows that updates follow the order of the command line. The banner is
    // printed once for the run, not once per controller.
    r = Mode(Manage, {"-M", "-f", file, "-ct", "1", "0"});
    EXPECT_EQ(r.out, std::string(kBox) + "\ncontroller 1 updated successfully\n\ncontroller 0 updated successfully\n");
    EXPECT_EQ(Frames(), 4u);
}

// ---- SMART ----

class Smart : public ScriptedMachine {
protected:
    // Sets the reply to the SMART read command whichever log is asked for, so each test must
    // supply the layout of the log it lists; DiskCommands() tells which log was requested. Zeros
    // pad the reply to 8192 bytes, 16 sectors of 512. The input must not be longer, or the copy
    // would run past the end.
    void Answer(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> answer(8192, 0);
        std::copy(bytes.begin(), bytes.end(), answer.begin());
        core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = answer;
    }
    Run List(const std::vector<std::string>& words) {
        std::vector<std::string> all = {"-M", "-sg"};
        all.insert(all.end(), words.begin(), words.end());
        return Mode(Manage, all);
    }
    static std::vector<uint8_t> Bytes(size_t size) { return std::vector<uint8_t>(size, 0); }
    // Stores the low byte first, as the drive's structures do, whatever the host's order: 0x1234
    // becomes 0x34 followed by 0x12. Both positions must lie inside the vector, since the index is
    // not checked.
    static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
};

const char kDisk1[] = "\n+++++++++++\n+ Disk  1 +\n+++++++++++\n";

TEST_F(Smart, LogDirectory) {
    std::vector<uint8_t> log = Bytes(512);
    // Word 0 is the version and word n the sector count of the log at address n. The tool's own
    // log numbers differ from those addresses: its log 2 is at 0x06, log 3 at 0x02, log 4 at 0x03
    // and log 5 at 0x07.
    Put16(log, 0, 1);
    Put16(log, 2 * 0x01, 1);
    Put16(log, 2 * 0x06, 1);
    Put16(log, 2 * 0x02, 51);
    Put16(log, 2 * 0x03, 64);
    Put16(log, 2 * 0x07, 2);
    Answer(log);
    const Run r = List({"-l", "0", "-d", "1"});
    EXPECT_EQ(r.out, std::string(kDisk1) +
                         "\n==============================\n"
                         "SMART LOG DIRECTORY:  Version 1\n"
                         "==============================\n"
                         "   - (Log 1) Summary Error Log Size:                01 (sectors)\n"
                         "   - (Log 2) Self-Test Log Size:                    01 (sectors)\n"
                         "   - (Log 3) Comprehensive Error Log Size:          51 (sectors)\n"
                         "   - (Log 4) Extended Comprehensive Error Log Size: 64 (sectors)\n"
                         "   - (Log 5) Extended Self-Test Log Size:           02 (sectors)\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(DiskCommands(), std::vector<uint32_t>{QM_READ_SMARTLOG_0});
}

TEST_F(Smart, AttributesAndTheirStates) {
    std::vector<uint8_t> data = Bytes(512);
    Put16(data, 0, 0x10);
    // Threshold 0 always passes. Attribute 0x09 at 5 is below its threshold of 10 and counts as
    // crossed, while temperature 0xC2 at 40 under 60 is normal. 0xD8 is -40 as a signed byte and
    // is listed as 040. IDs 0 and 0xFE give no line but do not end the table, so seven entries
    // make five lines.
    const struct {
        uint8_t id, current, threshold;
    } entries[] = {{0xC2, 40, 0}, {0xC2, 40, 60}, {0x09, 5, 10}, {0x05, 100, 36}, {0, 1, 1}, {0xFE, 1, 1}, {0xC2, 0xD8, 50}};
    for (size_t k = 0; k < std::size(entries); k++) {
        // Entries are 12 bytes long and follow the version word, with the ID at offset 0, the
        // current value at 3 and the threshold at 11. The last one, k = 6, starts at 2 + 72 = 74.
        data[2 + 12 * k] = entries[k].id;
        data[2 + 12 * k + 3] = entries[k].current;
        data[2 + 12 * k + 11] = entries[k].threshold;
    }
    Answer(data);
    const Run r = List({"-at", "-d", "1"});
    EXPECT_EQ(r.out, std::string(kDisk1) +
                         "\n===============================\n"
                         "SMART ATTRIBUTES:  Version 16\n"
                         "===============================\n"
                         " - Attribute ID:      0xc2 (Temperature Celsius   ),      Threshold Value: 000,      Current Value: 040 (Always Passing)\n"
                         " - Attribute ID:      0xc2 (Temperature Celsius   ),      Threshold Value: 060,      Current Value: 040 (Value is Normal)\n"
                         " - Attribute ID:      0x09 (Poweron Time (Hours)  ),      Threshold Value: 010,      Current Value: 005 (WARNING - THRESHOLD CROSSED!)\n"
                         " - Attribute ID:      0x05 (Reallocation Count    ),      Threshold Value: 036,      Current Value: 100 (Value is Normal)\n"
                         " - Attribute ID:      0xc2 (Temperature Celsius   ),      Threshold Value: 050,      Current Value: 040 (Value is Normal)\n");
    EXPECT_EQ(DiskCommands(), std::vector<uint32_t>{QM_READ_SMARTLOG_6});

    // An all-zero reply is a read that succeeded and found nothing, which has its own message; a
    // failed read prints nothing after the disk's heading.
    Answer(Bytes(512));
    EXPECT_EQ(List({"-at", "-d", "1"}).out,
              std::string(kDisk1) + "Device reports no SMART Attribute values, or not supported.\n");
}

TEST_F(Smart, SummaryErrorLogEntry) {
    std::vector<uint8_t> log = Bytes(512);
    log[0] = 1;
    log[1] = 1;
    // Five entries of 90 bytes fill bytes 2 to 451, which puts the device error count at 452. An
    // entry is five command structures of 12 bytes, then 30 bytes of error data at offset 60.
    Put16(log, 452, 3);
    uint8_t* entry = log.data() + 2;
    // Consecutive values tie each printed register to its offset: 0x17 comes from byte 7. The last
    // four bytes, 0x18 to 0x1b, are the timestamp, low byte first, hence 0x1b1a1918.
    for (int r = 0; r < 12; r++) entry[12 + r] = static_cast<uint8_t>(0x10 + r);  // second command
    // Byte 0 is not listed. Bytes 8 to 26 are the extended information, printed in stored order,
    // and the last two, 0x5c and 0x5d, form the timestamp 0x5d5c. Byte 27 is the device state, so
    // it is then overwritten with a value the tool can name.
    for (int r = 0; r < 30; r++) entry[60 + r] = static_cast<uint8_t>(0x40 + r);  // error data
    entry[60 + 27] = 3;
    Answer(log);
    const Run r = List({"-l", "1", "-d", "1"});
    std::string expected = std::string(kDisk1) +
                           "\n==============================\n"
                           "SUMMARY ERROR LOG:  Version 1\n"
                           "==============================\n"
                           " - Error Log Index:         1\n"
                           " - Device Error Count:      3\n"
                           " - Error Log Entry Structure 1\n"
                           "   . Command Data Structure 1 - EMPTY\n"
                           "   . Command Data Structure 2\n"
                           "     > Device Control Reg: 0x10\n"
                           "     > Features Reg:       0x11\n"
                           "     > Sector Count Reg:   0x12\n"
                           "     > LBA_Low Reg:        0x13\n"
                           "     > LBA_Mid Reg:        0x14\n"
                           "     > LBA_High Reg:       0x15\n"
                           "     > Device Reg:         0x16\n"
                           "     > Command Reg:        0x17\n"
                           "     > Life Timestamp:     0x1b1a1918 (msec)\n"
                           "   . Command Data Structure 3 - EMPTY\n"
                           "   . Command Data Structure 4 - EMPTY\n"
                           "   . Command Data Structure 5 - EMPTY\n"
                           "   =========================\n"
                           "   . Error Data Structure 1\n"
                           "   =========================\n"
                           "     > Error Reg:          0x41\n"
                           "     > Sector Count Reg:   0x42\n"
                           "     > LBA_Low Reg:        0x43\n"
                           "     > LBA_Mid Reg:        0x44\n"
                           "     > LBA_High Reg:       0x45\n"
                           "     > Device Reg:         0x46\n"
                           "     > Status Reg:         0x47\n"
                           "     > Extended Err Info:  0x48494a4b4c4d4e4f\n"
                           "     >                     0x5051525354555657\n"
                           "     >                     0x58595a\n"
                           "     > Device State:       ACTIVE/IDLE, BSY 0\n"
                           "     > Life Timestamp:     0x5d5c (hours)\n\n";
    // The index of 1 does not shorten this listing: the four zero entries still appear, marked
    // EMPTY. The comprehensive logs, in contrast, stop at their index.
    for (int e = 2; e <= 5; e++) {
        expected += " - Error Log Entry Structure " + std::to_string(e) + "\n";
        for (int k = 1; k <= 5; k++) expected += "   . Command Data Structure " + std::to_string(k) + " - EMPTY\n";
        expected += "   . Error Data Structure - EMPTY !!!\n";
    }
    EXPECT_EQ(r.out, expected);
}

TEST_F(Smart, ComprehensiveLogStopsAtItsIndex) {
    std::vector<uint8_t> log = Bytes(8192);
    log[0] = 1;
    // Five entries fit a sector, so index 7 = 5 + 2 is the second entry of sector 2, the last one
    // listed. The entries are zero, yet their headings are printed.
    log[1] = 7;
    Answer(log);
    const std::string out = List({"-l", "3", "-d", "1"}).out;
    EXPECT_NE(out.find("COMPREHENSIVE ERROR LOG:  Version 1\n=====================================\n"
                       " - Error Log Index:              7\n - Device Error Count:           0\n"),
              std::string::npos)
        << out;
    for (int e = 1; e <= 5; e++)
        EXPECT_NE(out.find(" - SECTOR 1: Error Log Entry Structure " + std::to_string(e) + "\n"), std::string::npos);
    EXPECT_NE(out.find(" - SECTOR 2: Error Log Entry Structure 2\n"), std::string::npos);
    EXPECT_EQ(out.find(" - SECTOR 2: Error Log Entry Structure 3\n"), std::string::npos);
    EXPECT_EQ(out.find("SECTOR 3"), std::string::npos);

    // A full index runs the 16 sectors to their end, and no further.
    log[1] = 0xFE;
    // The index is now 254, more than the 16 * 5 = 80 entries that 8192 bytes hold, so the end of
    // the data has to stop the listing.
    Answer(log);
    const std::string all = List({"-l", "3", "-d", "1"}).out;
    EXPECT_NE(all.find(" - SECTOR 16: Error Log Entry Structure 5\n"), std::string::npos);
    EXPECT_EQ(all.find("SECTOR 17"), std::string::npos);
}

TEST_F(Smart, SelfTestLogs) {
    std::vector<uint8_t> log = Bytes(512);
    Put16(log, 0, 1);
    log[508] = 1;
    // In order: LBA low register, status, two-byte timestamp, checkpoint byte and four-byte
    // failing LBA. Numbers are low byte first, so 0x34, 0x12 is 0x1234 hours and the last four
    // bytes read 0xd4c3b2a1.
    const uint8_t descriptor[] = {0x01, 7, 0x34, 0x12, 0x55, 0xA1, 0xB2, 0xC3, 0xD4};
    std::copy(std::begin(descriptor), std::end(descriptor), log.begin() + 2);
    Answer(log);
    const std::string out = List({"-l", "2", "-d", "1"}).out;
    EXPECT_NE(out.find("\n==============================\nSELF-TEST LOG:  Version 1\n==============================\n"
                       " - Current Log Index:        1\n"
                       " - Self-Test Log Descriptor 1\n"
                       "   > LBA Low Reg:        0x01\n"
                       "   > Self-Test Status:   TEST COMPLETED, FAILURE, READ ELEMENT\n"
                       "   > Life Timestamp:     0x1234 (hours)\n"
                       "   > Checkpoint Byte:    0x55\n"
                       "   > Failing LBA:        0xd4c3b2a1\n"
                       " - Self-Test Log Descriptor 2 - EMPTY\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" - Self-Test Log Descriptor 21 - EMPTY\n"), std::string::npos);
    EXPECT_EQ(out.find("Descriptor 22"), std::string::npos);

    std::vector<uint8_t> extended = Bytes(512);
    extended[0] = 1;
    // This log's index is a word at byte 2 and its descriptors start at byte 4, not 2. The failing
    // LBA has six bytes here, so 1 to 6 are printed as 0x060504030201.
    Put16(extended, 2, 1);
    const uint8_t ext[] = {0x02, 15, 0x01, 0x00, 0x09, 1, 2, 3, 4, 5, 6};
    std::copy(std::begin(ext), std::end(ext), extended.begin() + 4);
    Answer(extended);
    const std::string e = List({"-l", "5", "-d", "1"}).out;
    EXPECT_NE(e.find("EXTENDED SELF-TEST LOG:  Version 1\n=====================================\n"
                     " - Current Log Index:           1\n - Extended Self-Test Log Descriptor 1\n"
                     "   > LBA Low Reg:        0x02\n   > Self-Test Status:   TEST IN PROGRESS\n"
                     "   > Life Timestamp:     0x0001 (hours)\n   > Checkpoint Byte:    0x09\n"
                     "   > Failing LBA:        0x060504030201\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(" - Extended Self-Test Log Descriptor 19 - EMPTY\n"), std::string::npos);
}

TEST_F(Smart, ExtendedErrorLog) {
    std::vector<uint8_t> log = Bytes(8192);
    log[0] = 1;
    Put16(log, 2, 1);
    // Four entries of 124 bytes follow the 4-byte header, so the error count lies at 4 + 4 * 124 =
    // 500. An entry is five command structures of 18 bytes, then 34 bytes of error data at offset
    // 90.
    Put16(log, 500, 9);
    uint8_t* entry = log.data() + 4;
    // Bytes 5 to 10, 0x25 to 0x2a, form one 48-bit LBA, 0x2a2928272625. Byte 13 is not listed, and
    // the timestamp takes bytes 14 to 17.
    for (int b = 0; b < 18; b++) entry[b] = static_cast<uint8_t>(0x20 + b);
    // The state byte, at offset 31 here, keeps its pattern value 0x7f, which the tool lists as
    // UNKNOWN.
    for (int b = 0; b < 34; b++) entry[90 + b] = static_cast<uint8_t>(0x60 + b);
    Answer(log);
    const std::string out = List({"-l", "4", "-d", "1"}).out;
    EXPECT_NE(out.find("\n==============================================\nEXTENDED COMPREHENSIVE ERROR LOG:  Version 1\n"
                       "==============================================\n - Error Log Index:         1\n"
                       " - Device Error Count:      9\n - SECTOR 1: Extended Error Log Entry Structure 1\n"
                       "   . Extended Command Data Structure 1\n"
                       "     > Device Control Reg: 0x20\n"
                       "     > Features Reg:       0x2221\n"
                       "     > Sector Count Reg:   0x2324\n"
                       "     > LBA:                0x2a2928272625\n"
                       "     > Device Reg:         0x2b\n"
                       "     > Command Reg:        0x2c\n"
                       "     > Life Timestamp:     0x31302f2e (msec)\n"
                       "   . Extended Command Data Structure 2 - EMPTY\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("   ===================================\n   . Extended Error Data Structure 1\n"
                       "   ===================================\n"
                       "     > Error Reg:          0x61\n"
                       "     > Sector Count Reg:   0x6263\n"
                       "     > LBA:                0x696867666564\n"
                       "     > Device Reg:         0x6a\n"
                       "     > Status Reg:         0x6b\n"
                       "     > Extended Err Info:  0x6c6d6e6f70717273\n"
                       "     >                     0x7475767778797a7b\n"
                       "     >                     0x7c7d7e\n"
                       "     > Device State:       UNKNOWN\n"
                       "     > Life Timestamp:     0x8180 (hours)\n"),
              std::string::npos)
        << out;
    // The newline matters: the empty command structure 2 prints a line ending in EMPTY and does
    // not match, whereas the heading of a second entry would.
    EXPECT_EQ(out.find("Structure 2\n"), std::string::npos) << "the index is 1";
}

TEST_F(Smart, AbsentLogsAndFailures) {
    Answer(Bytes(512));
    for (const auto& [log, line] : std::vector<std::pair<std::string, std::string>>{
             {"0", "Device reports no SMART Log Directory, or not supported."},
             {"1", "Device reports no Summary SMART Error log, or not supported."},
             {"2", "Device reports no SMART Self-Test log, or not supported."},
             {"3", "Device reports no Comprehensive SMART Error log, or not supported."},
             {"4", "Device reports no Extended Comprehensive SMART Error log, or not supported."},
             {"5", "Device reports no SMART Extended Self-Test log, or not supported."}}) {
        EXPECT_EQ(List({"-l", log, "-d", "1"}).out, std::string(kDisk1) + line + "\n");
    }
    // Logs 0 to 5 of two disks, read in order.
    Commands().clear();
    // No shell expands the star; the tool itself takes it as logs 0 to 5. The one scripted answer
    // serves both disks, so 6 logs on 2 disks give 12 reads, and an absent log does not end a
    // disk's listing.
    Run r = List({"-l", "*", "-d", "1", "2"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(DiskCommands().size(), 12u);

    // A read that fails ends that disk's listing; the next disk is listed.
    core.At(1).answers.erase(QM_CMD_GET_SMARTLOG_DATA);
    Commands().clear();
    // With the answer gone, both disks fail at log 0 and log 1 is requested from neither, hence
    // two reads below instead of four. The result is 1 all the same.
    r = List({"-l", "0", "1", "-d", "1", "2"});
    EXPECT_EQ(r.out, std::string(kDisk1) + "\n+++++++++++\n+ Disk  2 +\n+++++++++++\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(DiskCommands(), (std::vector<uint32_t>{QM_READ_SMARTLOG_0, QM_READ_SMARTLOG_0}));

    // Both incomplete command lines are refused on their arguments, before a disk heading is
    // printed.
    EXPECT_EQ(List({"-d", "1"}).out, "missing log number or attributes argument\n");
    EXPECT_EQ(List({"-l", "0"}).out, "no disk argument supplied\n");
    EXPECT_EQ(List({"-l", "0"}).result, 0);
}

}  // namespace
