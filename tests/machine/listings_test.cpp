// The listing files zdsim keeps under its root, rendered from a listing of the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zd/scratch_dir.h"
#include "zdsim_listings.h"

namespace zdsim {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Listing Sample() {
    Listing l;
    l.proc_scsi = "Attached devices:\n";
    // The explicit length keeps the NUL padding: built from the bare literal, the string would end
    // at the first NUL, after 8 characters instead of 16. The other models are padded with blanks,
    // so both kinds occur.
    l.devices = {{0, 0, 0, 0, std::string("QUILLMAR"), std::string("Array 01\0\0\0\0\0\0\0\0", 16), "sd", "sda"},
                 {0, 0, 1, 0, "QUILLMAR", "Array 02        ", "sd", "sdb"},
                 {0, 0, 16, 0, "QUILLMAR", "Configuration   ", "zdcfg", "zdcfg0"},
                 {1, 0, 2, 0, "OTHER   ", "Disk            ", "sd", "../x"}};
    // The last field repeats a device's four numbers, and the fourth is a size in 512-byte
    // sectors. The last disk has the "sd" driver like the first two, so only its name can rule it
    // out.
    l.disks = {{"sda", 8, 0, 2048, "0:0:0:0"},
               {"sdb", 8, 16, 4096, "0:0:1:0"},
               {"zdcfg0", 254, 0, 2048, "0:0:16:0"},
               {"../x", 8, 32, 2048, "1:0:2:0"}};
    return l;
}

TEST(ZdsimListings, NamesThatMayBecomeFiles) {
    for (const char* good : {"sda", "zdcfg0", "sdaa", "a.b"}) EXPECT_TRUE(SafeNodeName(good)) << good;
    for (const char* bad : {"", "..", "a/b", "/sda", "x..y", "sd a", "sd\n"}) EXPECT_FALSE(SafeNodeName(bad)) << bad;
    // Each character is allowed here; the length of 65 alone gets the name refused.
    EXPECT_FALSE(SafeNodeName(std::string(65, 'a')));
}

TEST(ZdsimListings, PartitionsListTheSdDisksOnly) {
    // Blocks are 1 KiB, half the sector count: 2048 sectors print as 1024 and 4096 as 2048.
    EXPECT_EQ(RenderPartitions(Sample()),
              "major minor  #blocks  name\n\n"
              "   8     0       1024 sda\n"
              "   8    16       2048 sdb\n");
    EXPECT_EQ(AttributeText(std::string("Array 01\0\0\0", 11)), "Array 01\n");
    EXPECT_EQ(AttributeText("QUILLMAR"), "QUILLMAR\n");
}

TEST(ZdsimListings, FilesAreWrittenWholeAndEntriesOfGoneDisksRemoved) {
    zd::test::ScratchDir root("zdsim_listings");
    std::string error;
    ASSERT_TRUE(WriteListings(root.path(), Sample(), &error)) << error;
    const std::string sd = root.path() + "/sys/bus/scsi/drivers/sd";
    EXPECT_EQ(Slurp(root.path() + "/proc/scsi/scsi"), "Attached devices:\n");
    EXPECT_EQ(Slurp(sd + "/0:0:0:0/vendor"), "QUILLMAR\n");
    EXPECT_EQ(Slurp(sd + "/0:0:0:0/model"), "Array 01\n");
    // read_symlink returns the stored target without following it, so the target need not exist.
    EXPECT_EQ(fs::read_symlink(sd + "/0:0:1:0/block").filename(), "sdb");
    EXPECT_FALSE(fs::exists(sd + "/0:0:16:0"));  // not an sd disk
    EXPECT_FALSE(fs::exists(sd + "/1:0:2:0"));   // a name that is no file name
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_EQ(e.path().string().find(".new"), std::string::npos) << e.path();

    Listing later = Sample();
    // Index 1 is sdb. It stays in the devices list, so its absence from disks must be enough to
    // have its entry removed.
    later.disks.erase(later.disks.begin() + 1);
    ASSERT_TRUE(WriteListings(root.path(), later, &error)) << error;
    EXPECT_FALSE(fs::exists(sd + "/0:0:1:0"));
    EXPECT_TRUE(fs::exists(sd + "/0:0:0:0/vendor"));
    EXPECT_EQ(Slurp(root.path() + "/proc/partitions").find("sdb"), std::string::npos);

    // A root where nothing can be written: refused with the path.
    const std::string file = root.path() + "/plain";
    // The temporary stream closes at the end of the statement, so a regular file exists before it
    // is used as a root. No directory can be made beneath it, whatever rights the test runs with.
    std::ofstream(file) << "x";
    EXPECT_FALSE(WriteListings(file, Sample(), &error));
    EXPECT_NE(error.find(file + "/proc/scsi/scsi"), std::string::npos) << error;
}

}  // namespace
}  // namespace zdsim
