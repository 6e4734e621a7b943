// Query output: column texts and the three listings, short and long, from parsed tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "config_text.h"
#include "zdadm.h"
#include "zdadm_query.h"

namespace {

using namespace zdtest;

// A sector is 512 bytes and the units are decimal: 204800 sectors are 104857600 bytes, shown as
// 104.9MB. The unit is chosen before rounding, so 1953124 sectors, 512 bytes short of a gigabyte,
// read 1000.0MB and not 1.0GB. The two counts from 2^63 up must give 0.0MB rather than an absurd
// size.
TEST(QueryColumns, CapacityTexts) {
    const struct {
        uint64_t sectors;
        const char* text;
    } cases[] = {
        {0, "0.0MB"},         {2048, "1.0MB"},        {1953125, "1.0GB"},   {488397168, "250.1GB"},
        {1953525168, "1.0TB"}, {1ull << 63, "0.0MB"}, {~0ull, "0.0MB"},     {1, "0.0MB"},
        {204800, "104.9MB"},  {1953124, "1000.0MB"},  {400000000, "204.8GB"},
        // Single precision: 1953125000 becomes 1953124992 sectors, just under a terabyte.
        {1953125000, "1000.0GB"},
    };
    for (const auto& c : cases) {
        char text[64];
        GenCapacityString(c.sectors, text);
        EXPECT_STREQ(text, c.text) << c.sectors;
    }
}

// The core's scale rises to 99, the administrator's runs from 10 down to 1. The rows fit 11 - core
// / 10 in whole numbers, held within 1 and 10: 60 gives 11 - 6 = 5, 19 gives 10, 90 gives 2. Below
// 10 the formula would give 11, so 10 is shown; above 90 the result is 1, even for 200.
TEST(QueryColumns, PriorityTheOtherWayRound) {
    const struct {
        uint32_t core;
        int admin;
    } cases[] = {{99, 1}, {60, 5}, {1, 10}, {0, 10}, {9, 10}, {10, 10}, {19, 10}, {20, 9}, {50, 6}, {90, 2}, {91, 1}, {200, 1}};
    for (const auto& c : cases) EXPECT_EQ(ConvertPriority(c.core), c.admin) << c.core;
}

// A port type or speed with no text of its own gives an empty string, so a listing can still print
// the column. A disk type passes through unchanged, except "Unknown", which is shown as "New".
TEST(QueryColumns, PortsTypesAndCache) {
    EXPECT_STREQ(PortType(0x10100), "SAS");
    EXPECT_STREQ(PortType(0x300), "SATA");
    EXPECT_STREQ(PortType(0x200), "SATA-II");
    EXPECT_STREQ(PortType(0x1), "");
    EXPECT_STREQ(PortSpeed(0x3), "1.5Gb/s");
    EXPECT_STREQ(PortSpeed(0x2), "3Gb/sec");
    EXPECT_STREQ(PortSpeed(0x100), "");
    EXPECT_STREQ(ConvertDiskType("Unknown"), "New");
    EXPECT_STREQ(ConvertDiskType("Legacy"), "Legacy");
    char text[64];
    // The model is cut at 15 characters, the width of its column in the disk list; a shorter text,
    // as the serial number below shows, is not padded here.
    GenModelString("A model name longer than fifteen", text);
    EXPECT_STREQ(text, "A model name lo");
    GenSerialNumberString("short", text);
    EXPECT_STREQ(text, "short");
    // Bit 0 is the write cache and bit 1 the read cache; higher bits do not count. So 7 reads like
    // 3 (RW), and 4 reads like 0 (NC).
    QM_Config qm{};
    const struct {
        uint32_t features;
        const char* text;
    } caches[] = {{0, "NC"}, {1, "W "}, {2, "R "}, {3, "RW"}, {7, "RW"}, {4, "NC"}};
    for (const auto& c : caches) {
        qm.PD[0].Features = c.features;
        GenDiskCacheString(qm, 0, text);
        EXPECT_STREQ(text, c.text);
    }
}

// Holds the configuration on the heap and can be moved but not copied, so a test hands `*t.qm` to
// the query by reference.
struct Table {
    std::unique_ptr<QM_Config> qm = std::make_unique<QM_Config>();
};

// Parses a configuration text into a cleared table. What the parser printed is shown if it fails.
// An empty text must parse as well: that is how a test gets a table without controllers, disks or
// arrays.
Table Load(const std::string& text) {
    Table t;
    std::memset(t.qm.get(), 0, sizeof(QM_Config));
    std::string out;
    int result = 0;
    out = Printed([&] { result = QM_ParseCoreConfigString(*t.qm, text.c_str()); });
    EXPECT_EQ(result, 1) << out;
    return t;
}

// Builds the command that the option parser would otherwise fill. Items go into the fixed lists in
// the order given, and the listing follows that order, so {3, 2, 1} prints disk 3 first. The lists
// are not checked against the room in Command; callers keep them short.
Command Select(std::vector<int> arrays, std::vector<int> disks, std::vector<int> controllers, bool verbose = false) {
    Command c{};
    for (int a : arrays) c.ArrayList[c.ArrayCount++] = a;
    for (int d : disks) c.DiskList[c.DiskCount++] = static_cast<uint32_t>(d);
    for (int n : controllers) c.ControllerList[c.ControllerCount++] = static_cast<uint32_t>(n);
    c.VerboseFlag = verbose;
    return c;
}

// Runs the query and returns its printed text. The query's own result goes to `result`, which
// tests that compare only the text leave null.
std::string RunQuery(QM_Config& qm, Command c, int* result = nullptr) {
    int r = -1;
    CurrentCore = -1;  // no core: every array's operating-system name is "none"
    const std::string out = Printed([&] { r = Query(qm, c); });
    if (result) *result = r;
    return out;
}

// Compares the complete short listing byte for byte, so a changed width, blank or line end in any
// of the three tables fails here. The disk and array rows are put together from columns joined by
// single blanks, which shows the padding that belongs to each column.
TEST(QueryListing, EverythingOfTheRaid5Core) {
    Table t = Load(Raid5Core().Text());
    int result = 0;
    const std::string out = RunQuery(*t.qm, Select({1}, {3, 2, 1}, {0}), &result);
    EXPECT_EQ(result, 1);
    // The disk asked for last, so it is the last row. Its number is counted from 1 but its channel
    // from 0: disk 1 is on 0:0 and disk 3 on 0:2.
    const std::string disk1 = std::string("1   ") + " " + "Online " + " " + "Disk   " + " " + "SATA   " + " " + "1.5Gb/s" +
                              " " + "250.1GB" + " " + "204.8GB" + " " + "204.8GB" + " " + "-" + " " + "RW" + " " +
                              " off " + " " + "0:0" + " " + "SIM DISK 250GB " + " " + "1.00    " + " " + "SN00000001";
    // An array without a task still fills the task columns: NOT_ACTIVE, then dots for state and
    // progress. The name is centred in 32 columns: (32 - 4) / 2 = 14 blanks stand before "data",
    // and none follow it.
    const std::string row = std::string("1") + " " + "  RAID5" + " " + "      none" + " " + "NORMAL   " + " " + "104.9MB" +
                            " " + "NO  " + " " + "0xabcdef0011223344" + " " + "NOT_ACTIVE  " + " " + "     ...     " +
                            " " + " ... " + " " + "RW" + " " + std::string(14, ' ') + "data";
    const std::string expected =
        "<VERSIONS>\n"
        "\n"
        "zdadm:  QM-200-2005348.3\n"
        "driver: QM-200-2005348.3\n"
        "<CONTROLLER LIST>\n"
        "                                   PCI    PCI\n"
        "                   Serial    Port  Vendor Device BIOS\n"
        "Number   Type      Number    Count Id     Id     Version\n"
        "------ -------- ------------ ----- ------ ------ ---------\n"
        "  0    ZA0241   1a2b3c4d5e6f   8   0x1166 0x0241 1.0.0.12\n"
        "\n"
        "<DISK LIST>                                          Largest\n"
        "              Disk    Port    Port            Free   Free    G    SMART Ctrl     Model       Firmware      Serial\n"
        "Disk  State   Type    Type    Speed   Size    Space  Space   S Ca Poll  Chan     Number      Version       Number\n"
        "---- ------- ------- ------- ------- ------- ------- ------- - -- ----- ---- --------------- -------- ---------------\n" +
        std::string("3    Online  Disk    SATA    1.5Gb/s 250.1GB 204.8GB 204.8GB - RW  off  0:2 SIM DISK 250GB  1.00     SN00000003\n") +
        "2    Online  Disk    SATA    1.5Gb/s 250.1GB 204.8GB 204.8GB - RW  off  0:1 SIM DISK 250GB  1.00     SN00000002\n" +
        disk1 + "\n" +
        "\n"
        "<ARRAY LIST>\n"
        "\n"
        "A  Type    OS Name   State     Size   Hide        Id             Task       Task State     %   CA               Name\n"
        "- ------- ---------- --------- ------- ---- ------------------ ------------ ------------- ----- -- -------------------------------\n" +
        row + "\n";
    EXPECT_EQ(out, expected);
}

TEST(QueryListing, NothingSelectedUnknownItemsAndEmptyTables) {
    Table t = Load(Raid5Core().Text());
    int result = -1;
    EXPECT_EQ(RunQuery(*t.qm, Select({}, {}, {}), &result), "no controllers, arrays, or disks supplied try -qa instead\n");
    EXPECT_EQ(result, 0);

    // An index beyond the table: its own line, the listing goes on; the header's build text
    // of that controller is empty rather than read from beyond the table.
    // Each missing item fails the query (the request was not met), after the whole listing.
    std::string out = RunQuery(*t.qm, Select({}, {}, {5, 0}), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.rfind("<VERSIONS>\n\nzdadm:  QM-200-2005348.3\ndriver: \n<CONTROLLER LIST>\n", 0), 0u) << out;
    EXPECT_NE(out.find("controller 5 not found\n  0    ZA0241"), std::string::npos) << out;

    // Disk numbers start at 1, so 0 is refused just like 9. With nothing but bad disks the
    // headings still appear, and array 1 is still listed after the bad array 7.
    out = RunQuery(*t.qm, Select({7, 1}, {9, 0}, {}), &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("---------------\ndisk 9 invalid\ndisk 0 invalid\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-------------------------------\narray 7 is not a valid array\n1   RAID5"), std::string::npos) << out;
    // One item per request, to show that each kind alone decides the result. The first three rows
    // name items that exist, the last three items that do not; controllers count from 0, so 1 is
    // already past the single one.
    const struct {
        std::vector<int> arrays, disks, controllers;
        int result;
    } one[] = {{{1}, {}, {}, 1}, {{}, {1}, {}, 1}, {{}, {}, {0}, 1},
               {{2}, {}, {}, 0}, {{}, {9}, {}, 0}, {{}, {}, {1}, 0}};
    for (const auto& c : one) {
        RunQuery(*t.qm, Select(c.arrays, c.disks, c.controllers), &result);
        EXPECT_EQ(result, c.result);
    }

    // With empty tables a single line replaces the headings and the per-item errors, yet the
    // result is 0 because the items asked for were not found. No disk was asked for, so no disk
    // section appears.
    Table empty = Load("");
    out = RunQuery(*empty.qm, Select({1}, {}, {0}), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "<VERSIONS>\n\nzdadm:  QM-200-2005348.3\ndriver: \n<CONTROLLER LIST>\n<no controllers found>\n"
                   "\n<no arrays present>\n");
}

// One member line of the long form, indented by 20 blanks to stand under its rule. The widths are
// minimums: "missing" has seven letters in a column of four and pushes the rest of the line to the
// right.
std::string ElementRow(const char* disk, const char* used, const char* offset, const char* state, const char* failed) {
    return std::string(20, ' ') + Fmt("%-4s %7s   %7s %7s %7s\n", disk, used, offset, state, failed);
}

TEST(QueryListing, LongFormOfAMirrorStripe) {
    Table t = Load(LongFormCore().Text());
    const std::string out = RunQuery(*t.qm, Select({1}, {}, {}, true));
    const std::string rule = std::string(20, ' ') + "----  -------  ------- ---------------\n";
    const std::string expected =
        "<VERSIONS>\n\nzdadm:  QM-200-2005348.3\ndriver: \n<ARRAY LIST>\n"
        "\n"
        "<ARRAY:1>\n\n"
        "      OS Name: .......... none\n"
        "      System Device: ... No \n"
        "   Array name: .......... <none>\n"
        "           Id: .......... 0x00000000000000a1\n"
        "        Cache: .......... RW\n"
        "       Hidden: .......... NO \n"
        "    LockCount: .......... 0\n"
        "\n    Array Type\n"
        "    ----------\n"
        "    RAID10 \n\n"
        "        State: .......... NORMAL \n"
        "        Capacity: ....... 1.0MB  \n"
        "        Distributed Spare:<none>\n"
        "        Dedicated Spare:  5  \n" +
        std::string(15, ' ') + "\n" + std::string(12, ' ') + "RAID1   Disk  Used     Offset  State\n" + rule +
        ElementRow("1 ", "536.9MB", "21.0MB", "Online  ", "NoError") +
        ElementRow("2 ", "536.9MB", "21.0MB", "Online  ", "Fail") + "\n" + std::string(12, ' ') +
        "RAID1   Disk  Used     Offset  State\n" + rule + ElementRow("3 ", "536.9MB", "21.0MB", "Online  ", "NoError") +
        ElementRow("4 ", "536.9MB", "21.0MB", "Online  ", "NoError") + "\n";
    EXPECT_EQ(out, expected);
}

TEST(QueryListing, LongFormTasksAndDrives) {
    Table t = Load(LongFormCore().Text());
    // A running check adds the task lines after the hidden flag, which arrays without a task do
    // not have.
    const std::string check = RunQuery(*t.qm, Select({2}, {}, {}, true));
    EXPECT_NE(check.find("      OS Name: .......... none\n"), std::string::npos);
    EXPECT_NE(check.find("   Array name: .......... \"none\"\n"), std::string::npos) << "only NONE is no name here";
    EXPECT_NE(check.find("       Hidden: .......... YES\n"
                         "        Task: ........... CHECK\n"
                         "        Priority: ....... 5\n"
                         "        Completed: ...... 12.50%\n"),
              std::string::npos)
        << check;
    // Equal first and last positions mean the heading does not come a second time.
    EXPECT_EQ(check.find("Array Type"), check.rfind("Array Type")) << "a check shows drive 0 only";
    EXPECT_NE(check.find("        Dedicated Spare:  <none>\n\n" + std::string(20, ' ') + "Disk  Used"), std::string::npos)
        << check;

    const std::string transform = RunQuery(*t.qm, Select({3}, {}, {}, true));
    // A transformation shows two drives, the layout it comes from and the one it goes to, under
    // headings that take the place of "Array Type".
    const size_t source = transform.find("\n    Source Type\n    -----------\n    RAID0  \n\n");
    const size_t destination = transform.find("    Destination Type\n    ----------------\n    RAID5  \n\n");
    // Both positions must be real before they are compared, since npos would make the order
    // meaningless.
    ASSERT_NE(source, std::string::npos) << transform;
    ASSERT_NE(destination, std::string::npos) << transform;
    EXPECT_LT(source, destination);
    EXPECT_EQ(transform.find("Array Type"), std::string::npos);
    EXPECT_NE(transform.find("        Distributed Spare:1\n"), std::string::npos);
    // A drive of several single-element sets is shown as one set.
    EXPECT_NE(transform.find("    RAID0  \n\n        State: .......... NORMAL \n        Capacity: ....... 2.1MB  \n\n" +
                             std::string(20, ' ') + "Disk  Used"),
              std::string::npos)
        << transform;

    // Array 4 names the number of the array it copies to; array 6 prints -1 in that place, and the
    // listing carries on.
    const std::string copy = RunQuery(*t.qm, Select({4, 6}, {}, {}, true));
    EXPECT_NE(copy.find("        Task: ........... COPY 4->5\n        Priority: ....... 1\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("        Task: ........... COPY 6->-1\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("   Array name: .......... \"src\"\n"), std::string::npos);
    const std::string volume = RunQuery(*t.qm, Select({5}, {}, {}, true));
    // A member whose disk is absent keeps its row, with its size and offset, so the gap in the set
    // stays visible.
    EXPECT_NE(volume.find(ElementRow("missing", "536.9MB", "21.0MB", "missing", "Fail(NP)")), std::string::npos) << volume;
}

TEST(QueryListing, ShortFormTasksHiddenAndNames) {
    Table t = Load(LongFormCore().Text());
    const std::string out = RunQuery(*t.qm, Select({1, 2, 4}, {}, {}));
    // Columns: number and type, OS name, state, size, hide, id, task, task state, progress,
    // cache, and the name centred in 32 columns (three dots for none).
    const auto row = [](const char* head, const char* hide, const char* id, const char* task, const char* state,
                        const char* progress, const std::string& name) {
        // The array's own state, size, cache and OS name are the same in these rows and fixed
        // here; `state` is the state of the task. The texts passed in bring their own padding
        // where the column is not formatted, as in "YES ".
        return std::string(head) + " " + Fmt("%10s", "none") + " " + "NORMAL   " + " " + "  1.0MB" + " " + hide + " " +
               id + " " + Fmt("%-12s", task) + " " + Fmt("%-13s", state) + " " + progress + " " + "RW" + " " + name + "\n";
    };
    // Three dots are centred like a name: (32 - 3) / 2 = 14 blanks, rounded down. "src" also has
    // three letters, so it gets the same 14.
    const std::string noName = std::string(14, ' ') + "...";
    EXPECT_NE(out.find(row("1  RAID10", "NO  ", "0x00000000000000a1", "NOT_ACTIVE", "     ...", " ... ", noName)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(row("2   RAID1", "YES ", "0x00000000000000a2", "CHECK", "STARTED", "12.50", noName)),
              std::string::npos)
        << out;
    // A copy that has just begun prints 00.00, zero-padded, and so differs from the dots of an
    // array without a task.
    EXPECT_NE(out.find(row("4  VOLUME", "NO  ", "0x00000000000000a4", "COPY", "STARTED", "00.00", std::string(14, ' ') + "src")),
              std::string::npos)
        << out;
}

}  // namespace
