// The management library on the emulated machine: discovery, the configuration string and
// the array calls reach a zdsim serving blank images through its configuration node, as
// every user-space program reaches a core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qm_api.h"
#include "qm_usermessage.h"
#include "core_text.h"
#include "served_machine.h"
#include "zd/scratch_dir.h"

namespace zd::test {
namespace {

// The model between the carets, without the blanks that pad the drive's field.
std::string Model(const std::string& line) {
    // The model is read here and not through Field, which stops at the first blank, because a
    // model may hold blanks inside it. The tag "MO: ^" is five characters long, so from + 5 is the
    // first character after the opening caret: "MO: ^AB 12  ^" gives "AB 12  " and, once trimmed,
    // "AB 12".
    const size_t from = line.find("MO: ^");
    if (from == std::string::npos) return "";
    const size_t to = line.find('^', from + 5);
    // With no closing caret the length is 0, so the result is empty and not the rest of the line.
    std::string model = line.substr(from + 5, to == std::string::npos ? 0 : to - from - 5);
    while (!model.empty() && model.back() == ' ') model.pop_back();
    return model;
}

// What zdsim keeps beside a disk image as the drive's identity ("key=value" lines).
std::map<std::string, std::string> DriveIdentity(const std::string& image) {
    std::map<std::string, std::string> id;
    std::istringstream in(Slurp(image + ".id"));
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so a value may hold further ones: "a=b=c" stores "b=c"
        // under "a". Lines without '=' are skipped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) id[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return id;
}

TEST(LibraryPath, DiscoveryFindsTheCoreAndItsStringShowsEveryDrive) {
    ScratchDir dir("zd_lib_find");
    Daemon d(dir.path(), "", "64M");
    ASSERT_EQ(d.Start().status, 0);

    QM_Core_Info found[QM_MAX_CORE] = {};
    uint32_t count = 0;
    // The call takes the array's size in bytes, not in records, and reports the number of cores
    // through count.
    ASSERT_EQ(QM_APIGetCoreInstances(found, sizeof found, &count), QMTL_STS_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(found[0].CoreNumber, 1u);
    EXPECT_STREQ(found[0].NodeName, ".");
    EXPECT_STREQ(found[0].CoreName, "Core1");

    // The string is asked for with the record that discovery filled in, not with CoreOne(), so
    // this also shows that the record works in later calls.
    const std::string text = ConfigString(found[0]);
    const std::vector<std::string> core = Lines(text, "CO: ");
    ASSERT_EQ(core.size(), 1u) << text;
    // The two blanks at the end of the pattern belong to the match: without them a longer version
    // number that begins the same way would pass too.
    EXPECT_NE(core[0].find("NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  "), std::string::npos) << core[0];
    // The length heads the text.
    EXPECT_EQ(text.rfind("BufferSize: " + std::to_string(text.size()), 0), 0u) << text.substr(0, 24);

    const std::vector<std::string> controllers = Lines(text, "CD: ");
    ASSERT_EQ(controllers.size(), 1u) << text;
    EXPECT_EQ(Field(controllers[0], "NP: "), "4");
    EXPECT_EQ(Field(controllers[0], "VI: "), "0x1166");
    EXPECT_EQ(Field(controllers[0], "DI: "), "0x0241");

    // One disk line per image besides the core's own, each with the drive's identity.
    const std::vector<std::string> disks = Lines(text, "PD: ");
    std::vector<std::string> drives;
    // The core's own pseudo-disk also has a "PD: " line, so it is left out by its type before the
    // drives are counted.
    for (const std::string& line : disks)
        if (Field(line, "TY: ") != "Core") drives.push_back(line);
    ASSERT_EQ(drives.size(), 4u) << text;
    // Images and lines are paired by serial number, so the order of the lines doesn't matter. The
    // image's index must then equal the channel in its line: zd-disk2.img has to show up with "CH:
    // 2".
    for (int image = 0; image < 4; image++) {
        const std::string path = dir.path() + "/machine/zd-disk" + std::to_string(image) + ".img";
        const std::map<std::string, std::string> id = DriveIdentity(path);
        SCOPED_TRACE(path);
        // Stopping here keeps the at() calls below from throwing on an identity that could not be
        // read.
        ASSERT_FALSE(id.empty());
        int lines = 0;
        for (const std::string& line : drives) {
            if (Field(line, "SN: ") != id.at("serial")) continue;
            lines++;
            EXPECT_EQ(Model(line), id.at("model")) << line;
            EXPECT_EQ(Field(line, "FW: "), id.at("firmware")) << line;
            EXPECT_EQ(Field(line, "CH: "), std::to_string(image)) << "the image's port\n" << line;
            EXPECT_EQ(Field(line, "ST: "), "Online") << line;
        }
        // Counting the matches catches both a drive that is absent (0) and one that is listed
        // twice (2), which the checks inside the loop would let through.
        EXPECT_EQ(lines, 1) << text;
    }
}

TEST(LibraryPath, ARaid5IsCreatedInstantlyShownWithItsDiskNodeAndDeleted) {
    ScratchDir dir("zd_lib_raid5");
    Daemon d(dir.path(), "", "128M");
    ASSERT_EQ(d.Start().status, 0);
    QM_Core_Info core = CoreOne();

    // The disks by name, from the string; the first three get initialised.
    std::vector<std::string> names = DiskNames(core);
    ASSERT_EQ(names.size(), 4u);
    // Three disks are the fewest a RAID5 can have; the fourth is neither initialised nor made a
    // member.
    names.resize(3);
    char created[QM_DEVICE_LIST_SLOT_SIZE] = "";
    ASSERT_EQ(InstantRaid5(core, names, created), QMTL_STS_SUCCESS);
    for (const std::string& line : Lines(ConfigString(core), "PD: ")) {
        if (std::find(names.begin(), names.end(), Field(line, "NM: ")) != names.end()) {
            EXPECT_EQ(Field(line, "TY: "), "Disk") << line;
        }
    }
    // The wait comes before the string is read, because the checks below expect the array to be
    // shown with its disk node.
    ASSERT_TRUE(d.WaitForNode("sda.nbd")) << "the array's disk is served";
    const std::string with = ConfigString(core);
    const std::vector<std::string> arrays = Lines(with, "LD: ");
    ASSERT_EQ(arrays.size(), 1u) << with;
    EXPECT_EQ(Field(arrays[0], "ST: "), "NORMAL") << arrays[0];
    // InstantRaid5 passes QM_RAID50 for the level, and the string names the resulting three-disk
    // array RAID5.
    EXPECT_EQ(Field(arrays[0], "TY: "), "RAID5") << arrays[0];
    EXPECT_EQ(Field(arrays[0], "OSN: "), "/dev/sda") << arrays[0];
    EXPECT_EQ(Field(arrays[0], "HD: "), "1") << arrays[0];
    EXPECT_EQ(Field(arrays[0], "NM: "), created) << "the name the create handed back";
    // The four blanks are part of the tag since Lines matches only at the start of a line. One
    // such line is expected for each of the three members.
    EXPECT_EQ(Lines(with, "    LE: ").size(), 3u) << with;
    const std::vector<std::string> plain = Lines(ConfigString(core, false), "LD: ");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(Field(plain[0], "OSN: "), "NONE") << "without GetOSName";

    // The delete takes a device list, so the single name is put into one zero-filled slot, with a
    // count of 1 to match.
    std::vector<char> array = Slots({created});
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&core, 1, array.data(), false, 1), QMTL_STS_SUCCESS);
    const std::string without = ConfigString(core);
    EXPECT_TRUE(Lines(without, "LD: ").empty()) << without;
    EXPECT_TRUE(Lines(without, "    LE: ").empty()) << without;

    // Reading starts at sequence 1 and ends when no message waits. The delete was the last change
    // made, so its message has to be the last line.
    const std::vector<std::string> messages = Messages(core, 1);
    ASSERT_FALSE(messages.empty());
    const std::string& last = messages.back();
    const std::string deleted = "Array 1 has been deleted.";
    EXPECT_NE(last.find("(01014) VL - " + deleted), std::string::npos) << last;
}

}  // namespace
}  // namespace zd::test
