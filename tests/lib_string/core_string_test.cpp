// The core configuration string, byte for byte, with and without line breaks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_core.h"
#include "zd/lib_fixture.h"

namespace {

// The text must not be longer than width: the subtraction is unsigned and would wrap to a huge
// count, which std::string refuses with an exception.
std::string Padded(const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); }

// The header with the length of the whole string, then the body.
std::string WithHeader(const std::string& body) {
    // The header counts itself: 12 characters of "BufferSize: ", the number padded to 6 and 2
    // blanks make 20. A body of 980 characters therefore starts with "BufferSize: 1000    ". The
    // fixed width lets the length be known before the number is written.
    const size_t length = 20 + body.size();
    std::string number = std::to_string(length);
    return "BufferSize: " + Padded(number, 6) + "  " + body;
}

// Model names fill 40 characters and serial numbers 20, trailing blanks included. The MO value
// stands between carets, so a caret inside the name would look like its end; that is why Drive_Two
// carries an underscore.
const std::string kModel1 = Padded("QM Disk 4000", 40), kSerial1 = Padded("SN0001", 20);
const std::string kModel2 = Padded("Drive_Two", 40), kSerial2 = Padded("SN0002", 20);

// The records come in a fixed order: the core, its controller, the physical devices, then the
// array followed by its elements, spare and parent, indented by four blanks, and an empty line at
// the end. In the elements the data starts 0x5000 sectors after SO (0xa000 to 0xf000), and DS is
// SS less the same amount: 0x100000 - 0x5000 = 0xfb000.
std::string OneLineBody() {
    return std::string("\nCO: 1   GE: 5       NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  \n") +
           "CD: 0   CN: ZA0241  CSN: 0x1234abcd        BB: 1.0.0.7   MX: 0x200000          NP: 8     VI: 0x1166   "
           "DI: 0x0241 \n" +
           "PD: 0   TY: Core    ST: Online    ID: 0x00000000c0ffee01  NM: //./Core1/Route0/Device65535   \n" +
           "PD: 1   TY: Disk    ST: Online    ID: 0x1122334455667788  NM: //./Core1/Route0/Device1    "
           "CD: 0      CH: 1      RT: 0     HD: 1     FE: 0x00000007  GS: N  "
           "SI: 0x1d1c0beb0     LS: 0x100000        TS: 0x200000        "
           "MO: ^" + kModel1 + "^  SN: " + kSerial1 + "  FW: FW1.00    PT: 0x00000102 \n" +
           "PD: 2   TY: Disk    ST: Offline   ID: 0x99aabbccddeeff00  NM: //./Core1/Route0/Device2    "
           "CD: 0      CH: 2      RT: 0     HD: 2     FE: 0x00000000  GS: Y  "
           "SI: 0x1d1c0beb0     LS: 0x0             TS: 0x0             "
           "MO: ^" + kModel2 + "^  SN: " + kSerial2 + "  FW: FW2       PT: 0x00000102 \n" +
           "LD: 0   ST: CRITICAL              ID: 0xa1b2c3d4e5f60718  NM: //./Core1/Route0/Device1      OSN: NONE  "
           "RT: 0      HD: 1      SI: 0xfb000         1ST: 1   2ND: 2   CA: RW  TY: RAID1 GE: 0x4             "
           "TPST: 0x800           TPSI: 2048    TPC: 25.0000  TP: 50  TTY: CHECK         TST: STARTED       "
           "DS: 0    PRE: 0    AT: 0x0001  RC: 1    CF: 0x0000000000000000  CT: 0x0000000000000000  "
           "DP: ^my_array^  \n" +
           "    LE: 0    RT: 0    HD: 1       ID: 0x1122334455667788  SO: 0xa000         SS: 0x100000      "
           "DO: 0xf000         DS: 0xfb000      ER: Fail(NP)_Offline  \n" +
           "    LE: 1    RT: 0    HD: 2       ID: 0x99aabbccddeeff00  SO: 0xa000         SS: 0x100000      "
           "DO: 0xf000         DS: 0xfb000      ER: NoError           \n" +
           "    SP: 0    RT: 0    HD: 3       ID: 0x0000000000000055 \n" +
           "    PA: 0    RT: 0    HD: 65535   ID: 0x00000000c0ffee01 \n" + "\n";
}

// With line breaks: the blanks after each field are written out after it.
std::string WrappedBody() {
    // Eight blanks are the width of "PD: 1   ", so a continuation line starts under the TY field.
    // The separate blank literals below fill each field up to the column above it: "CD: 0      "
    // is 11 characters and one more makes the 12 of "TY: Disk    ", while "CH: 1      " needs
    // three to match the 14 of "ST: Online    ". Record heads and the SP and PA lines do not wrap.
    const std::string wrap = "\n        ";
    return std::string("\nCO: 1   GE: 5       NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  \n") +
           "CD: 0   CN: ZA0241  CSN: 0x1234abcd        BB: 1.0.0.7   MX: 0x200000          NP: 8     VI: 0x1166   "
           "DI: 0x0241 \n" +
           "PD: 0   TY: Core    ST: Online    ID: 0x00000000c0ffee01  NM: //./Core1/Route0/Device65535   \n" +
           "PD: 1   TY: Disk    ST: Online    ID: 0x1122334455667788  NM: //./Core1/Route0/Device1    " + wrap +
           "CD: 0      " " " "CH: 1      " "   " "RT: 0     " "HD: 1     " "    " "FE: 0x00000007  " "          "
           "GS: N  " " " + wrap +
           "SI: 0x1d1c0beb0     " "      " "LS: 0x100000        " "    " "TS: 0x200000        " " " + wrap +
           "MO: ^" + kModel1 + "^  " "  " "SN: " + kSerial1 + "  " "FW: FW1.00    " "    " "PT: 0x00000102 \n" +
           "PD: 2   TY: Disk    ST: Offline   ID: 0x99aabbccddeeff00  NM: //./Core1/Route0/Device2    " + wrap +
           "CD: 0      " " " "CH: 2      " "   " "RT: 0     " "HD: 2     " "    " "FE: 0x00000000  " "          "
           "GS: Y  " " " + wrap +
           "SI: 0x1d1c0beb0     " "      " "LS: 0x0             " "    " "TS: 0x0             " " " + wrap +
           "MO: ^" + kModel2 + "^  " "  " "SN: " + kSerial2 + "  " "FW: FW2       " "    " "PT: 0x00000102 \n" +
           "LD: 0   ST: CRITICAL              ID: 0xa1b2c3d4e5f60718  NM: //./Core1/Route0/Device1      OSN: NONE  " +
           wrap + "RT: 0      " " " "HD: 1      " "   " "SI: 0xfb000         " "    " "1ST: 1   " "2ND: 2   "
           "CA: RW  " " " "TY: RAID1 " "GE: 0x4             " + wrap +
           "TPST: 0x800           " "    " "TPSI: 2048    " "   " "TPC: 25.0000  " "   " "TP: 50  " " "
           "TTY: CHECK         " "  " "TST: STARTED       " + wrap +
           "DS: 0    " " " "PRE: 0    " "AT: 0x0001  " " " "RC: 1    " " " "CF: 0x0000000000000000  " " "
           "CT: 0x0000000000000000  " "  " "DP: ^my_array^  " " " "\n" +
           "    LE: 0    RT: 0    HD: 1       ID: 0x1122334455667788  SO: 0xa000         SS: 0x100000      "
           "DO: 0xf000         DS: 0xfb000      " + wrap + "ER: Fail(NP)_Offline  \n" +
           "    LE: 1    RT: 0    HD: 2       ID: 0x99aabbccddeeff00  SO: 0xa000         SS: 0x100000      "
           "DO: 0xf000         DS: 0xfb000      " + wrap + "ER: NoError           \n" +
           "    SP: 0    RT: 0    HD: 3       ID: 0x0000000000000055 \n" +
           "    PA: 0    RT: 0    HD: 65535   ID: 0x00000000c0ffee01 \n" + "\n";
}

// Prints through a handle and checks on each call what must hold afterwards, whatever the text.
// Tests set up the core's image first and construct the handle after it.
class CoreString : public zd::LibTest {
protected:
    // The default size lies well above the 32767 bytes at or below which the text stays empty.
    std::string Print(QM_Core& handle, bool noLineBreak, bool getOsName = false, uint32_t size = 65536) {
        std::vector<char> buffer(size, '#');
        handle.QM_BufferPrintCoreDevice(buffer.data(), size, getOsName, noLineBreak);
        // The stored size is the length without the terminator, the same number the header shows.
        EXPECT_EQ(strlen(buffer.data()), handle.ConfigPrintBufferSizeInBytes);
        // The buffer is local to this function, so a pointer left in the handle would dangle after
        // the return. Printing has to be switched off and the pointer cleared before the call
        // ends.
        EXPECT_FALSE(handle.PrintBufferEnable);
        EXPECT_EQ(handle.PrintBufferPtr, nullptr);
        return std::string(buffer.data());
    }
};

TEST_F(CoreString, OneLinePerRecordWithoutLineBreaks) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    QM_Core handle(".", "Core1", 0);
    const std::string text = Print(handle, true);
    EXPECT_EQ(text, WithHeader(OneLineBody()));
    // The lines named in the format's description, as they stand.
    EXPECT_NE(text.find("\nCO: 1   GE: 5       NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  \n"),
              std::string::npos);
    EXPECT_NE(text.find("    LE: 0    RT: 0    HD: 1       ID: 0x1122334455667788  SO: 0xa000         "
                        "SS: 0x100000      DO: 0xf000         DS: 0xfb000      ER: Fail(NP)_Offline  \n"),
              std::string::npos);
    EXPECT_NE(text.find("    SP: 0    RT: 0    HD: 3       ID: 0x0000000000000055 \n"), std::string::npos);
    // The number is the size of the whole text, these 20 characters included.
    EXPECT_EQ(text.substr(0, 20), "BufferSize: " + Padded(std::to_string(text.size()), 6) + "  ");
    // Carets replaced in the objects themselves.
    EXPECT_EQ(std::string(handle.PhysicalDeviceArray[2]->ModelName).substr(0, 9), "Drive_Two");
    // The explicit length of 8 means this check does not rely on a terminator in DevicePrivate.
    EXPECT_EQ(std::string(handle.LogicalDeviceArray[0]->DevicePrivate, 8), "my_array");
}

TEST_F(CoreString, WrappedRecordsLineUpTheirFields) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    QM_Core handle(".", "Core1", 0);
    // The length in the header differs from the unwrapped form, because WithHeader counts the
    // added breaks and blanks.
    EXPECT_EQ(Print(handle, false), WithHeader(WrappedBody()));
}

TEST_F(CoreString, HiddenArraysAndArraysWithoutADiskNodeShowNone) {
    zd::ConfigImage image = zd::ExampleImage();
    std::vector<uint8_t> bytes = image.Bytes();
    const uint32_t hidden = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
    // Record 3 is the array, after the core's device and the two disks. The write replaces the
    // whole attribute word, so the 0x0001 of the example is gone and AT shows 0x0200 alone.
    memcpy(bytes.data() + image.RecordOffsets()[3] + 152, &hidden, 4);
    core.AddCore(1).image = bytes;
    QM_Core handle(".", "Core1", 0);
    // OS names are asked for here, so NONE comes from the array itself and not from the option
    // being off.
    const std::string text = Print(handle, true, true);
    EXPECT_NE(text.find("OSN: NONE  RT: 0      HD: 1      "), std::string::npos);
    EXPECT_NE(text.find("AT: 0x0200  "), std::string::npos);
}

TEST_F(CoreString, PacketFormShowsNoPositionModelSerialOrFirmware) {
    const std::vector<uint8_t> packet = zd::ExampleImage(true).Bytes(0);
    // This handle is built from the packet's bytes instead of from a named core, so there is no
    // server or core name to put before "/Route0" and no build number.
    QM_Core handle(reinterpret_cast<const char*>(packet.data()), static_cast<uint32_t>(packet.size()));
    const std::string text = Print(handle, true);
    EXPECT_NE(text.find("\nCO: 0   GE: 5       NM: /Route0/Device0  BN: NONE   \n"), std::string::npos);
    // Controller and channel show 65535, and LS and TS show 0, although the full form of the same
    // disk has real values for them. MO: NONE also comes without the carets.
    EXPECT_NE(text.find("PD: 1   TY: Disk    ST: Online    ID: 0x1122334455667788  NM: /Route0/Device1    "
                        "CD: 65535  CH: 65535  RT: 0     HD: 1     FE: 0x00000007  GS: N  "
                        "SI: 0x1d1c0beb0     LS: 0x0             TS: 0x0             "
                        "MO: NONE  SN: NONE  FW: NONE  PT: 0x00000102 \n"),
              std::string::npos)
        << text;
    const std::string wrapped = Print(handle, false);
    // The missing model still keeps a column: MO: NONE is followed by 6 blanks beyond its usual
    // two, where the full 40-character model gets 2. FW gets the same 4 as in the full form.
    EXPECT_NE(wrapped.find("MO: NONE        SN: NONE  FW: NONE      PT: "), std::string::npos) << wrapped;
}

// Patches one 32-bit field of the array record per case and looks for the word it prints as. TPC
// is in thousandths of a percent, so 33333 gives 33.3330. In the element error, 0x10 and 0x20
// together give Fail_Offline, and 0x4030 gives the same, so (NP) shows only when 0x10 is not set.
// Values outside the known ones print UNKNOWN.
TEST_F(CoreString, WordsOfStatesTasksAndElementErrors) {
    struct Case {
        // Offsets from 512 on lie in the first element, whose error word is at 48 within it.
        uint32_t field;  // offset in the array record
        uint32_t value;
        // The trailing blanks matter: "CA: R   " would otherwise also match "CA: RW", and "ER:
        // Fail" would match the longer error words.
        const char* text;
    } cases[] = {
        {8, 512, "ST: NORMAL   "},      {8, 514, "ST: OFFLINE  "},        {8, 515, "ST: OUTDATE  "},
        {8, 7, "ST: UNKNOWN  "},        {16, 0, "TTY: NOT_ACTIVE    "},  {16, 21332, "TTY: TRANSFORM     "},
        {16, 21339, "TTY: ZERO          "}, {16, 21340, "TTY: UNKNOWN       "}, {24, 41384, "TST: UNKNOWN       "},
        {24, 41383, "TST: NOT_COMPLETED "}, {24, 0, "TST: NOT_ACTIVE    "},  {128, 0x80000000, "CA: R   "},
        {128, 0x40000000, "CA: W   "}, {128, 0, "CA: NC  "},             {148, 100000, "TPC: 100.0000  "},
        {148, 1, "TPC: 0.0010  "},      {148, 33333, "TPC: 33.3330  "},
        {512 + 48, 0x30, "ER: Fail_Offline      "}, {512 + 48, 0x10, "ER: Fail              "},
        {512 + 48, 0x20, "ER: Offline           "}, {512 + 48, 0x4000, "ER: Fail(NP)          "},
        {512 + 48, 0x4030, "ER: Fail_Offline      "},
    };
    core.AddCore(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new image for each case keeps the patch of the previous one from carrying over.
        zd::ConfigImage image = zd::ExampleImage();
        std::vector<uint8_t> bytes = image.Bytes();
        memcpy(bytes.data() + image.RecordOffsets()[3] + c.field, &c.value, 4);
        core.At(1).image = bytes;
        QM_Core handle(".", "Core1", 0);
        EXPECT_NE(Print(handle, true).find(c.text), std::string::npos);
    }
}

TEST_F(CoreString, ABufferOfAtMost32767BytesGetsAnEmptyText) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    QM_Core handle(".", "Core1", 0);
    std::vector<char> buffer(32767, '#');
    // A stale size, to show that the refused call resets it to 0 and does not leave an earlier
    // length behind.
    handle.ConfigPrintBufferSizeInBytes = 99;
    EXPECT_EQ(handle.QM_BufferPrintCoreDevice(buffer.data(), 32767, false, true), 0u);
    EXPECT_EQ(buffer[0], 0);
    // Only the terminator is written; the byte after it is untouched.
    EXPECT_EQ(buffer[1], '#');
    EXPECT_EQ(handle.ConfigPrintBufferSizeInBytes, 0u);
    // One byte more is enough for the text to be printed, so the limit lies exactly between 32767
    // and 32768.
    EXPECT_EQ(Print(handle, true, false, 32768).substr(0, 11), "BufferSize:");
}

TEST_F(CoreString, ItemsThatDoNotFitAreSkippedWhole) {
    zd::ConfigImage image(1);
    image.AddCoreDisk(1);
    for (uint16_t i = 1; i <= 200; ++i) image.AddDisk(zd::DiskRecord(0x1000 + i, i, 5000, "model", "serial", "fw"));
    core.AddCore(1).image = image.Bytes();
    QM_Core handle(".", "Core1", 0);
    // The 200 disks and the core's own device. The counts below depend on it, hence the ASSERT.
    ASSERT_EQ(handle.PhysicalDeviceCount, 201u);
    // Above the 32767 limit, yet under 200 bytes for each of the 201 devices, less than a wrapped
    // disk record needs, so the text must run out of room.
    const uint32_t size = 40000;
    const std::string text = Print(handle, false, false, size);
    ASSERT_LT(text.size(), size);
    EXPECT_EQ(text.back(), '\n');
    // Every disk line written is whole, in order, and the next would not have had 512 bytes.
    size_t lines = 0, at = 0;
    while ((at = text.find("PD: ", at)) != std::string::npos) {
        // Eight characters cover "PD: ", the number and its padding, so a skipped or repeated
        // device fails here at once.
        EXPECT_EQ(text.compare(at, 8, Padded("PD: " + std::to_string(lines), 8)), 0);
        ++lines;
        // Steps past the match; otherwise find would return the same position for ever.
        ++at;
    }
    EXPECT_GT(lines, 10u);
    EXPECT_LT(lines, 201u);
    const size_t lastLine = text.rfind("PD: ");
    // "PT: 0x00000102 \n" is 16 characters, so this reaches the end of the last record across its
    // wrapped lines.
    const size_t lineLength = text.find("PT: ", lastLine) + 16 - lastLine;
    EXPECT_LT(size - (lastLine + lineLength), 512u + 1);
}

}  // namespace
