// Which disk node presents an array: sysfs entries and the partition list checked node by
// node, the map dropped after configuration transfers, the direct probe of /dev, raw
// devices, SCSI generic nodes, kernels before 2.6, and the root of the fixed paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qm_core.h"
#include "qmtl.h"
#include "qmtl_sysops.h"
#include "zd/lib_fixture.h"
#include "zd_rootpath.h"

namespace {

// Builds the system files below Root() and the disk nodes in core, then asks the library for the
// name of an array. core.openAttempts is the evidence of which nodes were probed.
class DiskMap : public zd::LibTest {
protected:
    // A sysfs device of the disk driver; "block" a link to .../<disk> or a directory holding it.
    void SysfsDevice(const std::string& device, const char* vendor, const char* model, const std::string& disk,
                     bool blockIsDirectory = false) {
        const std::string base = "/sys/bus/scsi/drivers/sd/" + device;
        WriteFile(base + "/vendor", vendor);
        WriteFile(base + "/model", model);
        // Two layouts of the same information: the disk name is either a directory below block or
        // the last part of the link's target.
        if (blockIsDirectory) {
            WriteFile(base + "/block/" + disk + "/dev", "8:32\n");
        } else {
            Symlink("../../../../../block/" + disk, base + "/block");
        }
    }
    std::string Map(uint32_t array, QMTL_Status expected) {
        char name[QMTL_OS_DEVICE_NAME_SIZE];
        // The fill is no terminator, so a name that compares equal to "" shows that the call wrote
        // an empty string on failure.
        memset(name, '#', sizeof(name));
        EXPECT_EQ(QMTL_ArrayToOsDevice(1, array, name), expected) << "array " << array;
        return name;
    }
    // Failed opens count too, so 0 means that the path was not even tried.
    int Opens(const std::string& path) const {
        return static_cast<int>(std::count(core.openAttempts.begin(), core.openAttempts.end(), path));
    }
};

TEST_F(DiskMap, SysfsEntriesAreMappedOnlyWhenTheirNodeAnswersTheSameArray) {
    struct Case {
        bool blockIsDirectory;
        const char* answer;
        QMTL_Status status;
        const char* name;
    } cases[] = {
        {false, "Array 12", QMTL_STS_SUCCESS, "/dev/sdc"},
        {true, "Array 12", QMTL_STS_SUCCESS, "/dev/sdc"},
        {false, "Array 13", QMTL_STS_FAILURE, ""},
        {true, "Array 13", QMTL_STS_FAILURE, ""},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        const std::string device = "2:0:0:" + std::to_string(i++);
        SysfsDevice("0:0:0:0", "ATA     \n", "Disk 12\n", "sda");  // another vendor: never opened
        // The vendor and model texts carry padding and line ends that must not spoil the
        // comparison. The model claims array 12 in each row; what decides is the answer of the
        // node.
        SysfsDevice(device, "QUILLMAR\n", "Array 12        \n", "sdc", c.blockIsDirectory);
        core.AddDisk("/dev/sdc", c.answer);
        // Drops the map of the previous row; otherwise the look-up would start from old entries.
        SG_Free_Dev_List();
        core.openAttempts.clear();
        EXPECT_EQ(Map(12, c.status), c.name);
        // One open per look-up: the probe made while building the map also serves as the check,
        // and a mismatch is not tried again.
        EXPECT_EQ(Opens("/dev/sdc"), 1);
        EXPECT_EQ(Opens("/dev/sda"), 0);
        // Leaves the next row with its own device alone.
        std::filesystem::remove_all(Root() + "/sys");
    }
    // Nothing matched: the map holds only the entry that says "built, no array".
    ASSERT_NE(lxd_device_list, nullptr);
    // Array 0 is never looked up, so this entry can match nothing; it just keeps an empty result
    // apart from a map not yet built.
    EXPECT_EQ(lxd_device_list->d_array, 0u);
    EXPECT_EQ(lxd_device_list->d_name[0], 0);
    EXPECT_EQ(lxd_device_list->d_link, nullptr);
}

TEST_F(DiskMap, WholeDisksOfThePartitionListAreProbedAndPartitionsSkipped) {
    // The header and the blank line must be passed over. sdb1 is skipped for its digit and hda for
    // its prefix, although sdb1 would answer as array 3 as well.
    WriteFile("/proc/partitions",
              "major minor  #blocks  name\n\n"
              "   8        0   78150744 sda\n"
              "   8       16  488386584 sdb\n"
              "   8       17  488384001 sdb1\n"
              "   3        0    1048576 hda\n"
              "   8       32       2048 sdc \n");
    core.AddDisk("/dev/sdb", "Array 3");
    core.AddDisk("/dev/sdb1", "Array 3");
    core.AddDisk("/dev/sdc", "Array 4");
    EXPECT_EQ(Map(3, QMTL_STS_SUCCESS), "/dev/sdb");
    // sda has no node here, so its open fails; the remaining disks must still be probed.
    EXPECT_EQ(Opens("/dev/sda"), 1);
    EXPECT_EQ(Opens("/dev/sdb"), 1);
    EXPECT_EQ(Opens("/dev/sdb1"), 0);
    EXPECT_EQ(Opens("/dev/hda"), 0);
    EXPECT_EQ(Map(4, QMTL_STS_SUCCESS), "/dev/sdc") << "a blank may follow the name";
    EXPECT_EQ(Map(0, QMTL_STS_FAILURE), "") << "array 0 is never looked up";
}

TEST_F(DiskMap, AConfigurationTransferMakesTheNextLookUpRebuildTheMap) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    // The model text alone would not do: the node added next has to confirm array 12.
    SysfsDevice("2:0:0:0", "QUILLMAR", "Array 12", "sdc");
    core.AddDisk("/dev/sdc", "Array 12");
    EXPECT_EQ(Map(12, QMTL_STS_SUCCESS), "/dev/sdc");

    // A new array appears; without a configuration transfer the old map stands and the
    // direct probe of /dev (which has no entry for it) cannot find it.
    SysfsDevice("2:0:0:1", "QUILLMAR", "Array 13", "sdd");
    core.AddDisk("/dev/sdd", "Array 13");
    // Cleared so that the checks below see the opens of the next look-up alone.
    core.openAttempts.clear();
    EXPECT_EQ(Map(13, QMTL_STS_FAILURE), "");
    EXPECT_EQ(Opens("/dev/sdc"), 0);

    { QM_Core handle(".", "Core1", 0); }  // reads the configuration
    // The transfer just sets this flag; the map is dropped by the next look-up, which also resets
    // it.
    EXPECT_TRUE(lxd_cfg_maybe_changed);
    core.openAttempts.clear();
    EXPECT_EQ(Map(13, QMTL_STS_SUCCESS), "/dev/sdd");
    EXPECT_EQ(Opens("/dev/sdc"), 1) << "the map was rebuilt from sysfs";
    EXPECT_FALSE(lxd_cfg_maybe_changed);

    // A node that now answers another array drops the map as well.
    core.Disk("/dev/sdc").inquiry = zd::ScriptedCore::Inquiry(0, "QUILLMAR", "Array 14");
    // sysfs still says Array 12, but the node now answers 14, so neither the old entry nor a
    // rebuilt one may be returned.
    EXPECT_EQ(Map(12, QMTL_STS_FAILURE), "");
}

TEST_F(DiskMap, TheDirectProbeWalksDiskNamesShortestFirstAndRemembersWhatItFound) {
    // Left out of the probe: sdc1 for its digit, sdabc for its third letter, sg0 and hda for their
    // prefix.
    for (const char* name : {"sdaa", "sdb", "sda", "sdz", "sdc1", "sdabc", "sg0", "hda"}) WriteFile(std::string("/dev/") + name, "");
    core.AddDisk("/dev/sdz", "Array 5");
    core.AddDisk("/dev/sdaa", "Array 6");
    EXPECT_EQ(Map(9, QMTL_STS_FAILURE), "") << "no sysfs, empty partition list: the map is empty, then probing";
    // Sorted by length and then by name. Plain alphabetical order would put sdaa before sdb.
    const std::vector<std::string> probed = {"/dev/sda", "/dev/sdb", "/dev/sdz", "/dev/sdaa"};
    EXPECT_EQ(core.openAttempts, probed);
    // Both arrays went into the map on the way: found again without probing /dev.
    core.openAttempts.clear();
    EXPECT_EQ(Map(6, QMTL_STS_SUCCESS), "/dev/sdaa");
    EXPECT_EQ(core.openAttempts, std::vector<std::string>{"/dev/sdaa"}) << "only the entry's check";
    // sdz does answer as array 5, but this search passes over names already examined, so it
    // returns null.
    EXPECT_STREQ(SG_Find_Dev_List_Name_Hard(5), nullptr) << "every name of this cache life was examined";
}

TEST_F(DiskMap, RawDevicesAreTriedInTurnWhenAskedFor) {
    // The variable switches the look-up to the raw devices, and the 256 names raw0 to raw255 are
    // tried when none matches.
    setenv("QMRAWTEST", "1", 1);
    EXPECT_EQ(Map(5, QMTL_STS_FAILURE), "");
    ASSERT_EQ(core.openAttempts.size(), 256u);
    EXPECT_EQ(core.openAttempts.front(), "/dev/raw/raw0");
    EXPECT_EQ(core.openAttempts.back(), "/dev/raw/raw255");
    core.AddDisk("/dev/raw/raw7", "Array 5");
    core.openAttempts.clear();
    EXPECT_EQ(Map(5, QMTL_STS_SUCCESS), "/dev/raw/raw7");
    // raw0 to raw7 are eight opens: the search ends at the match.
    EXPECT_EQ(core.openAttempts.size(), 8u);
    // The environment belongs to the process, so a variable left set would change the tests that
    // follow.
    unsetenv("QMRAWTEST");
}

TEST_F(DiskMap, OnlyDisksOfOursWithANumberAreArrays) {
    struct Case {
        const char* vendor;
        uint8_t type;
        const char* product;
        bool generic;
        uint32_t number;
    } cases[] = {
        {"QUILLMAR", 0, "Array 12", false, 12},    {"QUILLMAR", 0, "Array 4294967295", false, 4294967295u},
        {"QUILLMAR", 0, "Array 4294967296", false, 0}, {"QUILLMAR", 0, "Array x", false, 0},
        {"QUILLMAR", 0, "Array", false, 0},        {"QUILLMAR", 3, "Array 12", false, 0},
        {"OTHER", 0, "Array 12", false, 0},        {"QUILLMAR", 0, "Array 12", true, 0},
    };
    // 4294967295 is the largest number 32 bits hold; one more gives 0, as do text without a
    // number, a type other than 0, another vendor and a generic node.
    for (const Case& c : cases) {
        zd::ScriptedCore::Node& node = core.AddDisk("/dev/sdq", c.product);
        node.inquiry = zd::ScriptedCore::Inquiry(c.type, c.vendor, c.product);
        node.genericNode = c.generic;
        EXPECT_EQ(SG_Get_Array_Number("/dev/sdq"), c.number) << c.vendor << " " << c.product;
    }
    EXPECT_EQ(SG_Get_Array_Number("/dev/none"), 0u);
    // Each path must close its descriptor, the ones that end with 0 included.
    EXPECT_EQ(core.OpenDescriptors(), 0u);
}

// The kernel release is read once per process: each of these runs in a child of its own.
bool GenericNodeOfTheSameDeviceAnswers() {
    zd::ScriptedCore core;
    core.Bind();
    const std::string root = core.Directory() + "/root";
    setenv("ZD_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/dev");
    // sgx and sg have no number, so they are no generic nodes to try.
    for (const char* name : {"sg0", "sg1", "sgx", "sg"}) std::ofstream(root + "/dev/" + name);
    core.release = "2.4.20-8smp";
    zd::ScriptedCore::Node& disk = core.AddDisk("/dev/sda", "");
    // The disk itself names another vendor, so a number can come only from a generic node with the
    // same bus and id.
    disk.inquiry = zd::ScriptedCore::Inquiry(0, "ATA", "Disk");
    disk.busNumber = 1;
    disk.idLun = 0x00000102;
    zd::ScriptedCore::Node& other = core.AddDisk("/dev/sg0", "Array 9");
    other.busNumber = 1;
    // Same bus but another id, 0x101 against 0x102, so its Array 9 must not be taken.
    other.idLun = 0x00000101;
    zd::ScriptedCore::Node& same = core.AddDisk("/dev/sg1", "Array 7");
    same.busNumber = 1;
    same.idLun = 0x05000102;  // host bits differ: only the low 24 bits count
    // Brackets the release from both sides: at least 2.4.20, below 2.4.21 and below 2.6.0. The
    // suffix -8smp is ignored.
    const bool old = !linux_version_ge(2, 6, 0) && linux_version_ge(2, 4, 20) && !linux_version_ge(2, 4, 21);
    const uint32_t number = SG_Get_Array_Number("/dev/sda");
    const bool stoppedAtIt = core.openAttempts.back() == "/dev/sg1";  // sgx not reached
    core.Disk("/dev/sda").busNumber = -1;  // the disk's query fails
    const uint32_t failed = SG_Get_Array_Number("/dev/sda");
    std::filesystem::remove_all(root);
    return old && number == 7 && stoppedAtIt && failed == 0;
}

bool AnUnreadableReleaseIsReadAgain() {
    zd::ScriptedCore core;
    core.Bind();
    // A release without numbers counts as older than 2.6 and is not remembered, so the next call
    // reads it again.
    core.release = "unknown";
    const bool first = linux_version_ge(2, 6, 0);
    core.release = "2.6.13";
    const bool second = linux_version_ge(2, 6, 0) && linux_version_ge(2, 6, 13) && !linux_version_ge(2, 6, 14);
    core.release = "2.4.0";  // read once: no longer consulted
    // Still true after the change to 2.4.0, because the first readable release is kept for the
    // life of the process.
    return !first && second && linux_version_ge(2, 6, 13);
}

// GoogleTest runs suites whose names end in DeathTest first, so the child does not inherit a
// release that the parent has already read.
TEST(DiskMapDeathTest, BeforeTwoSixTheGenericNodeOfTheSameDeviceAnswers) {
    EXPECT_EXIT(exit(GenericNodeOfTheSameDeviceAnswers() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(DiskMapDeathTest, AnUnreadableReleaseCountsAsOldAndIsReadAgain) {
    EXPECT_EXIT(exit(AnUnreadableReleaseIsReadAgain() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(DeviceNames, FromNumbers) {
    struct Case {
        int k;
        const char* base;
        bool numeric;
        const char* name;
    } cases[] = {
        {0, "/dev/sd", false, "/dev/sda"},   {25, "/dev/sd", false, "/dev/sdz"},
        {26, "/dev/sd", false, "/dev/sdaa"}, {27, "/dev/sd", false, "/dev/sdab"},
        {52, "/dev/sd", false, "/dev/sdba"}, {12, "/dev/raw/raw", true, "/dev/raw/raw12"},
        {0, "/dev/sg", true, "/dev/sg0"},
    };
    // Letters count from a, with no zero digit: 26 gives 26 / 26 - 1 = 0 and 26 % 26 = 0, so aa;
    // 52 gives 1 and 0, so ba.
    for (const Case& c : cases) {
        char name[QMTL_OS_DEVICE_NAME_SIZE];
        SG_Make_Dev_Name(name, c.k, c.base, c.numeric);
        EXPECT_STREQ(name, c.name) << c.k;
    }
}

TEST(RootPath, FixedSystemPathsLieUnderTheRoot) {
    struct Case {
        const char* path;
        const char* rooted;
    } cases[] = {
        {"/dev/zdcfg0", "/r/dev/zdcfg0"}, {"/dev", "/r/dev"},           {"/devices", "/devices"},
        {"/proc/partitions", "/r/proc/partitions"}, {"/sys/bus", "/r/sys/bus"}, {"/etc/zdadm.cfg", "/r/etc/zdadm.cfg"},
        {"/var/log/zd.log", "/r/var/log/zd.log"},   {"/var/lib/x", "/var/lib/x"}, {"/tmp/image", "/tmp/image"},
        {"relative/dev", "relative/dev"},
    };
    setenv("ZD_ROOT", "/r", 1);
    // A prefix must end at a path separator or at the end of the text: /dev is moved, /devices is
    // not. Below /var just the log directory moves, and relative paths stay.
    for (const Case& c : cases) EXPECT_EQ(ZD_RootPath(c.path), c.rooted);
    // An empty variable works like an unset one.
    setenv("ZD_ROOT", "", 1);
    EXPECT_EQ(ZD_RootPath("/dev/sdc"), "/dev/sdc");
    unsetenv("ZD_ROOT");
    EXPECT_EQ(ZD_RootPath("/dev/sdc"), "/dev/sdc");
    EXPECT_EQ(ZD_RootPath(nullptr), "");
}

TEST_F(DiskMap, TheSystemBindingOpensFixedPathsUnderTheRoot) {
    WriteFile("/dev/zdcfg3", "");
    // Without the scripted core SG_Open reaches the real system, so the root is what leads it to
    // the file written above.
    core.Unbind();
    const int fd = SG_Open("/dev/zdcfg3");
    EXPECT_GT(fd, 0) << "opened " << Root() << "/dev/zdcfg3";
    if (fd > 0) {
        EXPECT_EQ(SG_Close(fd), 0);
    }
    EXPECT_EQ(SG_Open("/dev/zdcfg4"), -1);
    // Bound again so that the fixture's tear-down finds the core as the set-up left it.
    core.Bind();
}

}  // namespace
