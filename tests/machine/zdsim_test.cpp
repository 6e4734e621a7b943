// zdsim run as a program, as ./run.sh runs it: exit status, the controllers and drives it
// reports, and identities that survive a restart on the same directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns one scratch directory for the life of a test. The destructor removes the whole tree, so
// images and controller files go even when a failed ASSERT leaves the test early. Keep a single
// object per directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zdsim_test.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        // The error_code form reports failure without throwing; an exception leaving a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // The name may hold further parts, as in "e/slot1-za0241.eeprom", and need not exist; nothing
    // is created here.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ZdsimRun {
    int status = -1;  // exit code, or -1 when it did not exit
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so a run that produced no output fails in
// the text checks and not here.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs zdsim with `args`, its output caught in files of `scratch`.
ZdsimRun RunZdsim(const std::vector<std::string>& args, const std::string& scratch) {
    // The names are fixed, so each run truncates what the last one wrote to the same scratch
    // directory. Earlier output survives only in the ZdsimRun already returned.
    const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves with _exit, which skips the exit handlers and stdio buffers it
        // inherited from the test process. 127 matches no status the tests expect, so a failed
        // start is not mistaken for a refusal by zdsim.
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        // execv takes writable char pointers ended by a null. They point into `program` and
        // `copy`, so both must outlive the call and `copy` must not grow once the pointers are
        // taken.
        std::vector<char*> argv;
        std::string program = ZDSIM_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ZdsimRun r;
    int status = 0;
    // A signal can interrupt the wait, so it is tried again; the output files are complete only
    // once the child has ended.
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A run killed by a signal keeps the initial -1, so a crash differs from each of the expected
    // statuses 0, 1 and 2.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

// One drive line of the report. Drives() fills it by position, so the order of the fields must
// follow the order of the groups in its pattern.
struct Drive {
    int controller, port;
    std::string model, serial;
    uint64_t sectors;
    std::string capacity;
    std::string deviceId;
    std::string state;
};

std::vector<Drive> Drives(const std::string& out) {
    // Static because compiling a regex is costly and the pattern never changes. The firmware text
    // is matched but not captured, so it takes no group number.
    static const std::regex line(
        R"re(  controller (\d+) port (\d+): model "([^"]*)", serial "([^"]*)", firmware "[^"]*", (\d+) sectors \(([^)]*)\), device id (0x[0-9A-F]{16}), (.*))re");
    std::vector<Drive> drives;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        // The whole line has to match. A drive line whose wording or device id format changes is
        // skipped silently, which is why callers assert the number of drives before they index the
        // result.
        if (!std::regex_match(text, m, line)) continue;
        drives.push_back({std::stoi(m[1]), std::stoi(m[2]), m[3], m[4], std::stoull(m[5]), m[6], m[7], m[8]});
    }
    return drives;
}

// The colon straight after the number tells a controller's own line from a drive's, where " port"
// follows the number. The serial must be 16 upper-case hex digits.
std::vector<std::string> ControllerLines(const std::string& out) {
    static const std::regex line(R"(  controller \d+: .*serial 0x[0-9A-F]{16}.*)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text))
        if (std::regex_match(text, line)) lines.push_back(text);
    return lines;
}

// Counts whole 512-byte sectors, rounding down. file_size throws when the file is missing, so
// images that zdsim should create are checked for existence first.
uint64_t FileSectors(const std::string& path) { return fs::file_size(path) / 512; }

std::string Context(const ZdsimRun& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

TEST(Zdsim, TwoImagesStartAndKeepTheirIdentityAcrossRestarts) {
    TempDir dir;
    const std::string machine = dir / "machine";
    // One image made beforehand with a size of its own, one the machine creates.
    fs::create_directories(machine);
    const std::string small = machine + "/small.img", fresh = machine + "/fresh.img";
    {
        // resize_file works only on an existing file, so an empty one is made first and closed at
        // the end of this scope.
        std::ofstream touch(small);
    }
    // 96 << 20 is 100663296 bytes, or 196608 sectors of 512, the 96 * 2048 expected below.
    fs::resize_file(small, 96ull << 20);
    const std::vector<std::string> args = {"--fast", "--seconds", "2", "--dir", machine, small, fresh};

    const ZdsimRun first = RunZdsim(args, dir.path());
    ASSERT_EQ(first.status, 0) << Context(first);
    const std::vector<Drive> drives = Drives(first.out);
    ASSERT_EQ(drives.size(), 2u) << Context(first);
    ASSERT_TRUE(fs::exists(fresh));
    // Measured after the run, because fresh.img does not exist until zdsim has created it.
    const uint64_t expectedSectors[] = {FileSectors(small), FileSectors(fresh)};
    EXPECT_EQ(expectedSectors[0], 96u * 2048);
    EXPECT_GT(expectedSectors[1], expectedSectors[0]) << "a new image gets the default size";
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drives[i].controller, 0);
        EXPECT_EQ(drives[i].port, static_cast<int>(i));
        EXPECT_EQ(drives[i].sectors, expectedSectors[i]);
        EXPECT_FALSE(drives[i].capacity.empty());
        EXPECT_FALSE(drives[i].serial.empty());
        EXPECT_EQ(drives[i].state, "online");
    }
    EXPECT_EQ(drives[0].capacity, "96.00 MiB");
    EXPECT_NE(drives[0].serial, drives[1].serial);
    EXPECT_NE(drives[0].deviceId, drives[1].deviceId);
    // Fatal, because the next lines index element 0.
    ASSERT_EQ(ControllerLines(first.out).size(), 1u) << Context(first);
    EXPECT_NE(ControllerLines(first.out)[0].find("8 ports"), std::string::npos);
    EXPECT_NE(ControllerLines(first.out)[0].find("master"), std::string::npos);
    // zdraid started the core; the kernel log streams to the console (standard error) as it is
    // written, the unload's lines last.
    for (const char* line : {"<5>Zendrel zdraid raid driver version 2.0.1 build_number QM-200-2005348.3 built Dec 15 2005",
                             "<5>zdraid card 0: Zendrel ZD7000", "<6>zd_receive_msg: init done callback",
                             "<6>zd_kthread: cpu 0 thread stopped", "<6>zdraid: zd_event_kthread stopped"})
        EXPECT_NE(first.err.find(line), std::string::npos) << line << "\n" << Context(first);
    // The loop above shows only that each line is present. Comparing positions also requires
    // initialization to be logged before the thread stops.
    EXPECT_LT(first.err.find("init done callback"), first.err.find("thread stopped"));
    // The host presented the configuration device and nothing else: no arrays yet.
    EXPECT_NE(first.out.find("SCSI devices: 1\n  0:0:16:0: type 3, \"QUILLMAR\" \"Configuration\" \"V1.1\"\n"),
              std::string::npos)
        << Context(first);
    EXPECT_NE(first.out.find("Disks: 0\n"), std::string::npos);
    EXPECT_NE(first.out.find("No arrays are served"), std::string::npos);
    // The controller's EEPROM and flash are kept beside the images.
    EXPECT_TRUE(fs::exists(machine + "/slot1-za0241.eeprom"));
    EXPECT_TRUE(fs::exists(machine + "/slot1-za0241.flash"));

    // The same arguments again, but now both images and the controller files exist, so identities
    // must come from what the first run left in the directory.
    const ZdsimRun second = RunZdsim(args, dir.path());
    ASSERT_EQ(second.status, 0) << Context(second);
    const std::vector<Drive> again = Drives(second.out);
    ASSERT_EQ(again.size(), 2u) << Context(second);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again[i].serial, drives[i].serial);
        EXPECT_EQ(again[i].deviceId, drives[i].deviceId);
        EXPECT_EQ(again[i].model, drives[i].model);
        EXPECT_EQ(again[i].sectors, drives[i].sectors);
    }
    // Whole lines are compared, not just the serials, so anything in them that varied from run to
    // run would fail here too.
    EXPECT_EQ(ControllerLines(second.out), ControllerLines(first.out)) << "the controller's serial stays";
}

// The host driver's parameters reach zdraid; at unload its flush and shut-down requests reach
// the core and come back.
TEST(Zdsim, ZdraidParametersAndTheShutDownAtUnload) {
    TempDir dir;
    const std::string machine = dir / "machine";
    const ZdsimRun r =
        RunZdsim({"--fast", "--seconds", "1", "--dir", machine, "--disk-size", "64M", "--zdraid", "debug=2 max_xfer=64",
                  machine + "/a.img"},
                 dir.path());
    ASSERT_EQ(r.status, 0) << Context(r);
    EXPECT_NE(r.err.find("<5>zdraid: cmd_q_depth 512 tag_q_depth 16 max_xfer 64"), std::string::npos) << Context(r);
    const size_t flush = r.err.find("zd_msg_shutdown: flushing cache OSIC");
    const size_t down = r.err.find("zd_msg_shutdown: shutting down OSIC");
    ASSERT_NE(flush, std::string::npos) << Context(r);
    ASSERT_NE(down, std::string::npos);
    EXPECT_LT(flush, down);
    // Each request ends before the next starts.
    const size_t first_done = r.err.find("zd_msg_srb_complete: shutdown complete", flush);
    EXPECT_LT(first_done, down);
    EXPECT_NE(r.err.find("zd_msg_srb_complete: shutdown complete", down), std::string::npos);
    EXPECT_NE(r.err.find("zd_msg_shutdown: OSIC disabled"), std::string::npos);

    // An unknown module parameter is a failed start with status 1, told on standard output; a bad
    // command line gives status 2 and is told on standard error.
    const ZdsimRun bad = RunZdsim({"--fast", "--seconds", "1", "--dir", machine, "--zdraid", "nosuch=1", machine + "/a.img"},
                                  dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("The core did not start: loading zdraid (nosuch=1) failed"), std::string::npos) << Context(bad);
}

TEST(Zdsim, DefaultImagesAndSeveralControllers) {
    TempDir dir;
    const std::string machine = dir / "m";
    // No image is named, so zdsim makes its own. This run also uses the --option=value form, where
    // the tests above pass option and value as separate arguments.
    const ZdsimRun r = RunZdsim({"--fast", "--seconds=1", "--dir=" + machine, "--disk-size=64M", "--controller=vr6600",
                            "--controller=za0241-4"},
                           dir.path());
    ASSERT_EQ(r.status, 0) << Context(r);
    const std::vector<Drive> drives = Drives(r.out);
    ASSERT_EQ(drives.size(), 4u) << Context(r);
    for (size_t i = 0; i < drives.size(); i++) {
        const std::string image = machine + "/zd-disk" + std::to_string(i) + ".img";
        ASSERT_TRUE(fs::exists(image)) << image;
        // 64M is 67108864 bytes, or 131072 sectors, which is 64 * 2048.
        EXPECT_EQ(FileSectors(image), 64u * 2048);
        EXPECT_EQ(drives[i].sectors, 64u * 2048);
        EXPECT_EQ(drives[i].controller, 0) << "the VR6600 is first on the bus";
        EXPECT_EQ(drives[i].port, static_cast<int>(i));
    }
    const std::vector<std::string> controllers = ControllerLines(r.out);
    ASSERT_EQ(controllers.size(), 2u) << Context(r);
    EXPECT_NE(controllers[0].find("VR6600"), std::string::npos);
    EXPECT_NE(controllers[1].find("4 ports"), std::string::npos) << controllers[1];
    // The file name carries the slot and the model, so the second controller keeps its state apart
    // from the first one's.
    EXPECT_TRUE(fs::exists(machine + "/slot2-za0241-4.eeprom"));
}

TEST(Zdsim, RefusesWhatItCannotRun) {
    TempDir dir;
    fs::create_directories(dir / "adir");
    // A controller file where a directory stands: a clear refusal, not a crash.
    fs::create_directories(dir / "e/slot1-za0241.eeprom");
    fs::create_directories(dir / "f/slot1-za0241.flash");
    // Each case gives the arguments, the exit status and a piece of the message expected on
    // standard error. Directories "e" and "f" are separate so that each run meets just one
    // obstacle.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--controller=za0241-4", "--dir", dir.path(), "1", "2", "3", "4", "5"}, 2, "5 disk images but only 4 ports"},
        {{"--fast", "--seconds=0", "--dir", dir.path(), dir / "adir"}, 1, "adir is a directory, not a disk image"},
        {{"--fast", "--seconds=0", "--dir", dir / "e"}, 1, "slot1-za0241.eeprom is a directory, not an EEPROM file"},
        {{"--fast", "--seconds=0", "--dir", dir / "f"}, 1, "slot1-za0241.flash is a directory, not a flash file"},
        {{"--fast", "--seconds=0", "--dir", dir.path(), "/proc/nonexistent/x.img"}, 1, "cannot create /proc/nonexistent"},
        {{"--fast", "--dir", dir.path()}, 2, "--fast goes with --seconds"},
    };
    for (const auto& c : cases) {
        const ZdsimRun r = RunZdsim(c.args, dir.path());
        // These checks are not fatal, so one failing case does not hide the ones after it.
        EXPECT_EQ(r.status, c.status) << Context(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << Context(r);
        EXPECT_EQ(r.out.find("Drives:"), std::string::npos) << "nothing was booted";
    }
    const ZdsimRun help = RunZdsim({"--help"}, dir.path());
    EXPECT_FALSE(help.out.empty());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: zdsim"), std::string::npos) << Context(help);
}

}  // namespace

namespace {

// An image of 2048 sectors becomes no drive: zdsim names it and says why.
TEST(Zdsim, AnImageTooSmallToBeADriveIsNamed) {
    TempDir dir;
    const std::string small = dir / "small.img";
    {
        std::ofstream f(small, std::ios::binary);
    }
    // Exactly at the limit: 1048576 bytes are 2048 sectors, and a drive needs more than that, so
    // 2049 would be the first size accepted.
    fs::resize_file(small, 2048 * 512);
    const ZdsimRun r = RunZdsim({"--fast", "--seconds", "0", "--dir", dir.path(), small, dir / "big.img"}, dir.path());
    // One unusable image does not fail the run: big.img is created and becomes the single drive
    // counted below.
    EXPECT_EQ(r.status, 0) << Context(r);
    // The same sentence, with the path as it was given, must appear on both streams; only the
    // prefix differs.
    const std::string why = "disk image " + small + " has 2048 sectors: too small to become a drive (more than 2048 are needed)";
    EXPECT_NE(r.err.find("zdsim: " + why), std::string::npos) << Context(r);
    EXPECT_NE(r.out.find("Not used: " + why), std::string::npos) << Context(r);
    EXPECT_NE(r.out.find("Drives: 1"), std::string::npos) << Context(r);
    // The kernel log went to the console as it was written.
    EXPECT_NE(r.err.find("] <"), std::string::npos) << Context(r);
}

}  // namespace
