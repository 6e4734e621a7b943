// zdadm run as an administrator runs it, against zdsim serving blank images: the listings,
// refusals that must leave the configuration alone, delete with its confirmation, spares,
// the tasks a check and a rebuild run, and follow mode fed by messages the core really logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_text.h"
#include "served_machine.h"
#include "zd/firmware_image.h"
#include "zd/program_run.h"
#include "zd/scratch_dir.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// zdadm with `input` on its standard input.
ProgramRun ZdadmWithInput(const std::string& input, const std::string& words) {
    return RunProgram({"/bin/sh", "-c", "printf '" + input + "' | " ZDADM_PATH " " + words});
}

// The short-form row of array 1.
std::string ArrayRow(const std::string& query) {
    const size_t list = query.find("<ARRAY LIST>");
    const size_t at = list == std::string::npos ? list : query.find("\n1   ", list);
    if (at == std::string::npos) return "";
    return query.substr(at + 1, query.find('\n', at + 1) - at - 1);
}

// The disk numbers of the disk listing, in listing order.
std::vector<int> DiskOrder(const std::string& query) {
    std::vector<int> disks;
    size_t at = query.find("\n---- -------");
    if (at == std::string::npos) return disks;
    for (at = query.find('\n', at + 1); at != std::string::npos && std::isdigit(query[at + 1]);
         at = query.find('\n', at + 1))
        disks.push_back(std::atoi(query.c_str() + at + 1));
    return disks;
}

// The number of the disk on controller port `port` ("C:P") in a disk listing; 0 for none.
int DiskOnPort(const std::string& query, const std::string& port) {
    std::istringstream in(query);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        if (line.find(" " + port + " ") != std::string::npos && line.find(" Online ") != std::string::npos)
            return std::atoi(line.c_str());
    }
    return 0;
}

// Array 1's task, task state and (long form) priority as the query shows them.
struct Task {
    std::string type, state;
};
Task TaskOf() {
    const std::string row = ArrayRow(Zdadm({"-M", "-qa"}).out);
    std::istringstream in(row);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // A Type OSName State Size Hide Id Task TaskState ...
    if (words.size() < 9) return {};
    return {words[7], words[8]};
}

bool TaskIs(const std::string& type, const std::string& state) {
    const Task t = TaskOf();
    return t.type == type && t.state == state;
}

TEST(ZdadmPath, ListingsCreateRefusalsAndDelete) {
    ScratchDir dir("zd_zdadm_list");
    Daemon d(dir.path(), "", "128M");
    ASSERT_EQ(d.Start().status, 0);

    const ProgramRun fresh = Zdadm({"-M", "-qa"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(Count(fresh.out, " Online  New "), 4u) << "fresh images are uninitialised\n" << fresh.out;
    const ProgramRun init = Zdadm({"-M", "-id", "-d", "1", "2", "3"});
    EXPECT_EQ(init.status, 0);
    for (const char* line : {"initializing disk 1\n", "initializing disk 2\n", "initializing disk 3\n"})
        EXPECT_TRUE(Has(init.out, line)) << init.out;
    // Refusals on the initialised disks: status 1, their message, and nothing reaches the core.
    const long long generation = Generation();
    ASSERT_GT(generation, 0);
    struct Refusal {
        std::vector<std::string> words;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {{"-C", "-r5", "-d", "1", "2"}, "must select at least 3 drives for a RAID5, zdadm -C -? for help"},
        {{"-C", "-r5", "-d", "1", "2", "3", "-s", "40"},
         "there is insufficient free space (40MB) to create the requested array"},
        {{"-C", "-r5", "-d", "1", "2", "3", "-s", "0"}, "size cannot be 0 or negative"},
        {{"-C", "-r5", "-d", "1", "2", "3", "-ns", "-z"}, "--no-sync and --zero options can't both be specified"},
        {{"-M", "-cs", "-a", "9"}, "invalid array number 9"},
        {{"-M", "-cs", "-ce", "-a", "1"}, "only one command at a time please"},
        {{"-F", "-d", "0"}, "delay must be from 1 to 999 seconds"},
    };
    for (const Refusal& r : refusals) {
        std::string words;
        for (const std::string& w : r.words) words += w + " ";
        SCOPED_TRACE(words);
        const ProgramRun run = Zdadm(r.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(Has(run.out + run.err, r.message)) << run.out << run.err;
    }
    EXPECT_EQ(Generation(), generation) << "a refusal changed the configuration";


    const ProgramRun create = Zdadm({"-C", "-r5", "-d", "1", "2", "3", "-s", "100", "-n", "data", "-ns"});
    EXPECT_EQ(create.status, 0) << create.out;
    EXPECT_TRUE(Has(create.out, "created successfully")) << create.out;
    ASSERT_TRUE(d.WaitForNode("sda.nbd"));
    const long long created = Generation();
    EXPECT_GT(created, generation);

    const ProgramRun all = Zdadm({"-M", "-qa"});
    EXPECT_EQ(all.status, 0);
    EXPECT_TRUE(Has(all.out, "<VERSIONS>\n\nzdadm:  QM-200-2005348.3\ndriver: QM-200-2005348.3\n<CONTROLLER LIST>\n"))
        << all.out;
    EXPECT_TRUE(Has(all.out, "  0    ZD76XX   ")) << all.out;
    EXPECT_TRUE(Has(all.out,
                    "\n<DISK LIST>                                          Largest\n"
                    "              Disk    Port    Port            Free   Free    G    SMART Ctrl     Model       "
                    "Firmware      Serial\n"
                    "Disk  State   Type    Type    Speed   Size    Space  Space   S Ca Poll  Chan     Number      "
                    "Version       Number\n"
                    "---- ------- ------- ------- ------- ------- ------- ------- - -- ----- ---- --------------- "
                    "-------- ---------------\n"))
        << all.out;
    EXPECT_TRUE(Has(all.out,
                    "<ARRAY LIST>\n\nA  Type    OS Name   State     Size   Hide        Id             Task       Task "
                    "State     %   CA               Name\n"))
        << all.out;
    const std::string row = ArrayRow(all.out);
    EXPECT_EQ(row.rfind("1   RAID5 ", 0), 0u) << row;
    for (const char* part : {"NORMAL    104.9MB NO   0x", "NOT_ACTIVE", " RW               data"})
        EXPECT_TRUE(Has(row, part)) << part << "\n" << row;
    EXPECT_EQ(row.substr(row.size() - 19), std::string(15, ' ') + "data") << row;

    const ProgramRun verbose = Zdadm({"-M", "-qa", "-v"});
    for (const char* part : {"<ARRAY:1>\n", "   Array name: .......... \"data\"\n", "Dedicated Spare:  <none>\n",
                             "        Disk  Used     Offset  State\n"})
        EXPECT_TRUE(Has(verbose.out, part)) << part << "\n" << verbose.out;
    EXPECT_EQ(Count(verbose.out, " Online   NoError"), 3u) << verbose.out;
    const ProgramRun shortForm = Zdadm({"-M", "-v", "-qa"});
    EXPECT_FALSE(Has(shortForm.out, "<ARRAY:1>")) << shortForm.out;
    EXPECT_EQ(ArrayRow(shortForm.out), row);

    // "*" walks the disk rows from the last to the first: the listing of all, reversed.
    std::vector<int> rows = DiskOrder(all.out);
    ASSERT_EQ(rows.size(), 4u) << all.out;
    const std::vector<int> star = DiskOrder(Zdadm({"-M", "-q", "-d", "*"}).out);
    EXPECT_EQ(star, std::vector<int>(rows.rbegin(), rows.rend()));

    // Only "yes" or "YES" deletes; anything else, or no answer, keeps the array.
    for (const char* answer : {"Yes\\n", "", "no\\n"}) {
        SCOPED_TRACE(answer);
        const ProgramRun kept = ZdadmWithInput(answer, "-D -a 1");
        EXPECT_FALSE(Has(kept.out, "deleting array 1")) << kept.out;
        EXPECT_FALSE(ArrayRow(Zdadm({"-M", "-qa"}).out).empty());
    }
    EXPECT_EQ(Generation(), created);
    const std::string node = d.Root() + "/dev/sda";
    EXPECT_TRUE(fs::exists(node + ".lock"));
    const ProgramRun del = ZdadmWithInput("YES\\n", "-D -a 1");
    EXPECT_EQ(del.status, 0) << del.out;
    EXPECT_TRUE(Has(del.out, "deleting array 1\n")) << del.out;
    EXPECT_TRUE(Has(Zdadm({"-M", "-qa"}).out, "\n<no arrays present>\n"));
    // The array's node goes, and its lock file with it; the configuration node's stays.
    EXPECT_TRUE(PollUntil([&] { return !fs::exists(node) && !fs::exists(node + ".lock"); }))
        << "left behind: " << fs::exists(node) << fs::exists(node + ".lock");
    EXPECT_TRUE(fs::exists(d.Root() + "/dev/zdcfg0.lock"));
    const std::string root = d.Root();
    d.Stop(SIGTERM);
    EXPECT_FALSE(fs::exists(root + "/dev/zdcfg0.lock")) << "a stopped machine leaves no lock files";
}

// The disk numbers of array 1's elements in the long listing.
std::vector<int> Elements() {
    const std::string v = Zdadm({"-M", "-q", "-a", "1", "-v"}).out;
    std::vector<int> disks;
    for (size_t at = v.find("        ----  -------"); at != std::string::npos;) {
        at = v.find('\n', at + 1);
        if (at == std::string::npos || v.compare(at + 1, 20, std::string(20, ' ')) != 0) break;
        disks.push_back(std::atoi(v.c_str() + at + 21));
    }
    return disks;
}

// A machine that stops answering (stopped with SIGSTOP): every command ends with a clear
// error and status 1 instead of waiting for ever; the machine serves again once continued.
TEST(ZdadmPath, AFrozenMachineEndsEveryCommandWithAnError) {
    ScratchDir dir("zd_zdadm_frozen");
    Daemon d(dir.path(), "", "64M");
    ASSERT_EQ(d.Start().status, 0);
    ASSERT_EQ(Zdadm({"-M", "-qa"}).status, 0);
    ASSERT_EQ(::kill(d.Pid(), SIGSTOP), 0);
    ::setenv("ZD_DEV_TIMEOUT_MS", "300", 1);  // the library's 60 s, shortened for the test
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-M", "-qa"}, {"-M", "-q", "-d", "1"}, {"-D", "-a", "1", "-na"}}) {
        const ProgramRun run = Zdadm(words);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(Has(run.err, "/dev/zdcfg0: the device did not answer in time\n")) << run.err;
        EXPECT_TRUE(Has(run.out, "no controllers found\n")) << run.out;
    }
    ::unsetenv("ZD_DEV_TIMEOUT_MS");
    ASSERT_EQ(::kill(d.Pid(), SIGCONT), 0);
    const ProgramRun again = Zdadm({"-M", "-qa"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(Has(again.out, "<DISK LIST>")) << again.out;
}

TEST(ZdadmPath, SparesAndTheTasksOfACheckAndARebuild) {
    ScratchDir dir("zd_zdadm_tasks");
    Daemon d(dir.path(), "", "128M");
    ASSERT_EQ(d.Start().status, 0);
    ASSERT_EQ(Zdadm({"-M", "-id", "-d", "1", "2", "3", "4"}).status, 0);
    // The lowest priority keeps the tasks slow enough to be caught running.
    ASSERT_EQ(Zdadm({"-C", "-r5", "-d", "1", "2", "3", "-s", "100", "-n", "data", "-ns", "-p", "1"}).status, 0);
    ASSERT_TRUE(d.WaitForNode("sda.nbd"));
    ASSERT_EQ(Elements(), (std::vector<int>{1, 2, 3}));

    // A global spare, then none.
    const auto spareColumn = [](int disk) {
        // The "G S" column of the disk's row.
        const std::string q = Zdadm({"-M", "-q", "-d", std::to_string(disk)}).out;
        const size_t at = q.find("\n" + std::to_string(disk) + "    ");
        return at == std::string::npos || q.size() < at + 63 ? std::string() : q.substr(at + 62, 1);
    };
    ProgramRun r = Zdadm({"-M", "-ags", "-d", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, "disk 4 added as global spare\n")) << r.out;
    EXPECT_EQ(spareColumn(4), "Y");
    EXPECT_TRUE(Has(Zdadm({"-M", "-ags", "-d", "4"}).out, "disk 4 is already a global spare\n"));
    r = Zdadm({"-M", "-rgs", "-d", "4"});
    EXPECT_TRUE(Has(r.out, "disk 4 removed as global spare\n")) << r.out;
    EXPECT_EQ(spareColumn(4), "-");
    EXPECT_TRUE(Has(Zdadm({"-M", "-rgs", "-d", "4"}).out, "disk 4 is not assigned as a global spare\n"));

    // A dedicated spare, removed, and assigned again for the rebuild below.
    r = Zdadm({"-M", "-as", "-a", "1", "-d", "4"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(Zdadm({"-M", "-q", "-a", "1", "-v"}).out, "Dedicated Spare:  4 ")) << "assigned";
    EXPECT_EQ(Zdadm({"-M", "-rs", "-a", "1", "-d", "4"}).status, 0);
    EXPECT_TRUE(Has(Zdadm({"-M", "-q", "-a", "1", "-v"}).out, "Dedicated Spare:  <none>")) << "removed";
    EXPECT_TRUE(Has(Zdadm({"-M", "-rs", "-a", "1", "-d", "4"}).out, "disk 4 is not a spare for array 1\n"));

    // A check: started, paused, resumed and stopped (the priority stays the lowest).
    r = Zdadm({"-M", "-cs", "-a", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = Zdadm({"-M", "-t", "pause", "-a", "1"});
    EXPECT_TRUE(Has(r.out, "pause command sent to task on array 1\n")) << r.out;
    EXPECT_TRUE(TaskIs("CHECK", "PAUSED")) << Zdadm({"-M", "-qa"}).out;
    EXPECT_TRUE(Has(Zdadm({"-M", "-t", "pause", "-a", "1"}).out, "task already paused array 1\n"));
    EXPECT_TRUE(Has(Zdadm({"-M", "-cs", "-a", "1"}).out, "a CHECK task is already active"));
    r = Zdadm({"-M", "-t", "resume", "-a", "1"});
    EXPECT_TRUE(Has(r.out, "resume command sent to task on array 1\n")) << r.out;
    EXPECT_TRUE(TaskIs("CHECK", "STARTED")) << Zdadm({"-M", "-qa"}).out;
    EXPECT_TRUE(Has(Zdadm({"-M", "-q", "-a", "1", "-v"}).out, "        Priority: ....... 1\n"));
    EXPECT_EQ(Zdadm({"-M", "-ce", "-a", "1"}).status, 0);
    EXPECT_TRUE(PollUntil([] { return TaskIs("NOT_ACTIVE", "..."); })) << Zdadm({"-M", "-qa"}).out;
    EXPECT_FALSE(Has(d.Log(), "A Check Consistency has Completed")) << "stopped before its end";
    EXPECT_TRUE(Has(Zdadm({"-M", "-t", "pause", "-a", "1"}).out, "no task is active on array 1\n"));
    EXPECT_TRUE(Has(Zdadm({"-M", "-ce", "-a", "1"}).out, "a CHECK task is not active"));

    // A rebuild onto the dedicated spare when a member goes: paused, resumed, hurried.
    ASSERT_EQ(Zdadm({"-M", "-as", "-a", "1", "-d", "4"}).status, 0);
    ASSERT_EQ(d.Control("pull 0:0").status, 0);
    ASSERT_TRUE(d.WaitForLog("Device disconnected on controller 0 channel 0."));
    ASSERT_EQ(Zdadm({"-M", "-rsc"}).status, 0);
    ASSERT_TRUE(d.WaitForLog("A Rebuild has Started on Array 1."));
    r = Zdadm({"-M", "-t", "pause", "-a", "1"});
    EXPECT_TRUE(Has(r.out, "pause command sent to task on array 1\n")) << r.out;
    const std::string paused = Zdadm({"-M", "-qa"}).out;
    EXPECT_TRUE(Has(ArrayRow(paused), "CRITICAL")) << paused;
    EXPECT_TRUE(TaskIs("RESTORE", "PAUSED")) << paused;
    r = Zdadm({"-M", "-t", "resume", "-a", "1"});
    EXPECT_TRUE(Has(r.out, "resume command sent to task on array 1\n")) << r.out;
    EXPECT_EQ(Zdadm({"-M", "-p", "10", "-a", "1"}).status, 0);
    EXPECT_TRUE(Has(Zdadm({"-M", "-q", "-a", "1", "-v"}).out, "        Priority: ....... 10\n"));
    EXPECT_TRUE(d.WaitForLog("A Rebuild has Completed on Array 1."));
    const std::string rebuilt = Zdadm({"-M", "-q", "-a", "1", "-v"}).out;
    EXPECT_TRUE(Has(rebuilt, "State: .......... NORMAL")) << rebuilt;
    EXPECT_TRUE(Has(rebuilt, "Dedicated Spare:  <none>")) << "the spare became a member\n" << rebuilt;
    // The spare on port 3 is a member now (the disks are numbered anew without the pulled one).
    const std::string disks = Zdadm({"-M", "-qa"}).out;
    EXPECT_EQ(DiskOnPort(disks, "0:0"), 0) << "pulled\n" << disks;
    const int spare = DiskOnPort(disks, "0:3");
    const std::vector<int> members = Elements();
    EXPECT_EQ(members.size(), 3u) << rebuilt;
    EXPECT_NE(std::find(members.begin(), members.end(), spare), members.end()) << spare << "\n" << rebuilt;
    EXPECT_EQ(Count(rebuilt, " Online   NoError"), 3u) << rebuilt;
}

// The SMART data of a simulated drive as the core reads it from the drive: its log directory
// (summary error and self-test logs, one sector each) and its attributes.
TEST(ZdadmPath, SmartListingsShowTheDrivesLogsAndAttributes) {
    ScratchDir dir("zd_zdadm_smart");
    Daemon d(dir.path(), "", "64M");
    ASSERT_EQ(d.Start().status, 0);
    const ProgramRun logs = Zdadm({"-M", "-sg", "-l", "0", "-d", "1"});
    EXPECT_EQ(logs.status, 0) << logs.err;
    EXPECT_TRUE(Has(logs.out, "+ Disk  1 +\n")) << logs.out;
    EXPECT_TRUE(Has(logs.out, "SMART LOG DIRECTORY:  Version 1\n==============================\n"
                              "   - (Log 1) Summary Error Log Size:                01 (sectors)\n"
                              "   - (Log 2) Self-Test Log Size:                    01 (sectors)\n"
                              "   - (Log 3) Comprehensive Error Log Size:          00 (sectors)\n"
                              "   - (Log 4) Extended Comprehensive Error Log Size: 00 (sectors)\n"
                              "   - (Log 5) Extended Self-Test Log Size:           00 (sectors)\n"))
        << logs.out;

    const ProgramRun attributes = Zdadm({"-M", "-sg", "-at", "-d", "1"});
    EXPECT_EQ(attributes.status, 0) << attributes.err;
    // The simulated drive's attribute table: id, threshold, value; a threshold of 0 always passes.
    struct Attribute {
        const char* id;
        int threshold, value;
    };
    const std::vector<Attribute> table = {{"0x01", 16, 100}, {"0x03", 24, 100}, {"0x04", 0, 100},
                                          {"0x05", 36, 100}, {"0x09", 0, 100},  {"0x0c", 0, 100},
                                          {"0xc2", 0, 64},   {"0xc5", 0, 100},  {"0xc7", 0, 200}};
    EXPECT_EQ(Count(attributes.out, " - Attribute ID:      0x"), table.size()) << attributes.out;
    for (const Attribute& a : table) {
        char tail[96];
        std::snprintf(tail, sizeof tail, "),      Threshold Value: %03d,      Current Value: %03d (%s)\n", a.threshold,
                      a.value, a.threshold == 0 ? "Always Passing" : "Value is Normal");
        const size_t at = attributes.out.find(std::string(" - Attribute ID:      ") + a.id + " (");
        ASSERT_NE(at, std::string::npos) << a.id << "\n" << attributes.out;
        const size_t end = attributes.out.find('\n', at);
        EXPECT_EQ(attributes.out.substr(end + 1 - std::strlen(tail), std::strlen(tail)), tail)
            << attributes.out.substr(at, end - at);
    }
}

// A firmware image reaches the controller's flash (its file beside the images) frame by frame;
// an image that does not check out sends nothing; a region the flash cannot take in whole
// sectors, or that runs past the chip's end, is refused as an error.
TEST(ZdadmPath, AFirmwareImageIsFlashedIntoTheController) {
    ScratchDir dir("zd_zdadm_flash");
    Daemon d(dir.path(), "", "64M");
    ASSERT_EQ(d.Start().status, 0);
    const std::string flash = dir.path() + "/machine/slot1-za0241-4.flash";
    const std::string before = Slurp(flash);
    ASSERT_GE(before.size(), 0x14000u);
    const auto write = [&](const std::vector<uint8_t>& image) {
        const std::string file = dir.path() + "/zd76xx.zdf";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        return file;
    };
    const std::vector<uint8_t> data = Pattern(8192, 7);

    std::vector<uint8_t> wrongSum = FirmwareImage({{0x1166, 0x0241}}, {{0x10000, data}});
    wrongSum[100] ^= 1;
    std::string file = write(wrongSum);
    ProgramRun r = Zdadm({"-M", "-f", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "Flash fail - invalid file checksum - " + file + "\n")) << r.out;
    EXPECT_EQ(Slurp(flash), before) << "nothing flashed";

    file = write(FirmwareImage({{0x1166, 0x0241}}, {{0x10000, data}}));
    r = Zdadm({"-M", "-f", file});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Has(r.out, "controller 0 updated successfully\n")) << r.out;
    const std::string after = Slurp(flash);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0x10000, data.size()), std::string(data.begin(), data.end()));
    EXPECT_EQ(after.substr(0, 0x10000), before.substr(0, 0x10000)) << "only the region changed";
    EXPECT_EQ(after.substr(0x12000), before.substr(0x12000)) << "only the region changed";

    // The controller flashes whole 4 KB sectors: a region ending inside one fails, and nothing
    // of it is flashed.
    file = write(FirmwareImage({{0x1166, 0x0241}}, {{0x10000, Pattern(6000, 8)}}));
    r = Zdadm({"-M", "-f", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "error updating flash on controller 0\n")) << r.out;
    EXPECT_EQ(Slurp(flash), after) << "the flash is untouched";

    // A region past the end of the 256 KB chip fails without wrapping onto the option ROM at
    // its start.
    file = write(FirmwareImage({{0x1166, 0x0241}}, {{0x100000, Pattern(4096, 9)}}));
    r = Zdadm({"-M", "-f", file, "-ct", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.out, "error updating flash on controller 0\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "updated successfully")) << r.out;
    EXPECT_EQ(Slurp(flash), after) << "the flash is untouched";

    // "-f" selects the only controller and "-ct 0" names it again: one update, one line.
    const std::vector<uint8_t> other = Pattern(8192, 10);
    file = write(FirmwareImage({{0x1166, 0x0241}}, {{0x10000, other}}));
    r = Zdadm({"-M", "-f", file, "-ct", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(Has(r.out, "controller 0 updated successfully\n")) << r.out;
    EXPECT_EQ(r.out.find("updated successfully"), r.out.rfind("updated successfully")) << r.out;
    EXPECT_EQ(Slurp(flash).substr(0x10000, other.size()), std::string(other.begin(), other.end()));

    // The README's lines make an image and flash it, as written.
    const std::vector<std::string> lines = ReadmeCommands("## Controller firmware");
    ASSERT_GE(lines.size(), 3u) << "the README's firmware section has its commands";
    std::string script = "set -e\ncd '" + dir.path() + "'\n";
    for (const std::string& line : lines) script += line + "\n";
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (fs::path(ZDADM_PATH).parent_path().string() + ":/usr/bin:/bin:" + (path ? path : "")).c_str(), 1);
    r = RunProgram({"/bin/sh", "-c", script});
    ::setenv("PATH", path != nullptr ? path : "/usr/bin:/bin", 1);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "controller 0 updated successfully\n")) << r.out;
    const std::string made = Slurp(dir.path() + "/zd76xx.zdf");
    ASSERT_EQ(made.size(), 76u + 8192u);
    EXPECT_EQ(Slurp(flash).substr(0x10000, 8192), made.substr(76)) << "the region reached its flash offset";
}

TEST(ZdadmPath, FollowShowsMailsAndActsOnTheCoresEvents) {
    ScratchDir dir("zd_zdadm_follow");
    Daemon d(dir.path(), "", "64M");
    ASSERT_EQ(d.Start().status, 0);
    QM_Core_Info core = CoreOne();
    const auto send = [&](uint32_t id, uint32_t p1) {
        return QM_ApiSendMessage(&core, id, p1, 0, 0, 0, 0, 0, 0, 0, 1) == QMTL_STS_SUCCESS;
    };

    // On the screen: a message sent before follow has read its starting place is not its
    // business, so the first one is sent until it shows.
    {
        const std::string out = dir.path() + "/screen";
        Background follow({ZDADM_PATH, "-F", "-d", "1"}, out, dir.path() + "/screen.err");
        ASSERT_TRUE(WaitUntil(dir.path(), [&] { return Has(Slurp(out), "delay_time: 1\n"); }));
        bool shown = false;
        for (uint32_t k = 1; k <= 10 && !shown; k++) {
            ASSERT_TRUE(send(1030, k));
            shown = WaitUntil(dir.path(), [&] { return Has(Slurp(out), "Task Priority has changed"); }, 3000);
        }
        ASSERT_TRUE(shown) << Slurp(out);
        ASSERT_TRUE(send(1015, 2));
        ASSERT_TRUE(WaitUntil(dir.path(), [&] { return Has(Slurp(out), "Array 2 has gone critical"); }));
        const std::string screen = Slurp(out);
        EXPECT_TRUE(Has(screen, "Event[1015] Priority[Critical     ] - Array 2 has gone critical\n")) << screen;
        EXPECT_TRUE(Has(screen, "Event[1030] Priority[")) << screen;
        EXPECT_EQ(Count(screen, "Event[1015]"), 1u) << screen;
    }

    // Mail and a program: a sendmail that keeps each mail and its arguments, a program that
    // counts its starts.
    const std::string mailer = dir.path() + "/mailer";
    fs::create_directories(mailer);
    {
        std::ofstream script(mailer + "/sendmail");
        script << "#!/bin/sh\nn=$(ls " << mailer << " | grep -c '^mail')\nprintf '%s\\n' \"$@\" > " << mailer
               << "/args$n\ncat > " << mailer << "/tmp$n\nmv " << mailer << "/tmp$n " << mailer << "/mail$n\n";
    }
    ::chmod((mailer + "/sendmail").c_str(), 0755);
    const std::string runs = dir.path() + "/runs";
    const auto mails = [&] {
        std::vector<std::string> m;
        for (int n = 0; fs::exists(mailer + "/mail" + std::to_string(n)); n++)
            m.push_back(Slurp(mailer + "/mail" + std::to_string(n)));
        return m;
    };
    const std::string out = dir.path() + "/mailing";
    Background follow({ZDADM_PATH, "-F", "-d", "1", "-ms", mailer, "-fu", "zd@x.test", "-ma", "root@x.test", "-p",
                       "echo started >> " + runs},
                      out, dir.path() + "/mailing.err");
    ASSERT_TRUE(WaitUntil(dir.path(), [&] { return Has(Slurp(out), "delay_time: 1\n"); }));
    const std::string settings = Slurp(out);
    EXPECT_TRUE(Has(settings, "MAILADDR:   root@x.test\nMAILSERVER: " + mailer + "\nFROMUSER:   zd@x.test\n"))
        << settings;
    bool mailed = false;
    for (uint32_t k = 0; k < 10 && !mailed; k++) {
        ASSERT_TRUE(send(1015, 2));
        mailed = WaitUntil(mailer, [&] { return !mails().empty(); }, 3000);
    }
    ASSERT_TRUE(mailed);
    // A notice mails nothing and starts nothing; the next critical event mails again.
    ASSERT_TRUE(send(1030, 1));
    ASSERT_TRUE(send(1015, 3));
    ASSERT_TRUE(WaitUntil(mailer, [&] { return Count(Slurp(mailer + "/mail" + std::to_string(mails().size() - 1)),
                                                     "Array 3 has gone critical") == 1; }));
    const std::vector<std::string> all = mails();
    std::string text;
    for (const std::string& m : all) {
        EXPECT_EQ(m.rfind("Subject: ", 0), 0u) << m;
        EXPECT_TRUE(Has(m, " - zdadm Event Message\n\n")) << m;
        EXPECT_EQ(m.substr(m.size() - 2), ".\n") << m;
        text += m;
    }
    EXPECT_EQ(Slurp(mailer + "/args0"), "-fzd@x.test\n--\nroot@x.test\n");
    EXPECT_TRUE(Has(text, " - - Array 2 has gone critical\n")) << text;
    EXPECT_EQ(Count(text, "Array 3 has gone critical"), 1u) << text;
    EXPECT_FALSE(Has(text, "Task Priority")) << text;
    EXPECT_TRUE(Slurp(out).find("Event[") == std::string::npos) << "nothing on the screen when mailing";
    // One start per critical event the mails tell of; none left unreaped.
    const size_t critical = Count(text, "has gone critical");
    EXPECT_TRUE(PollUntil([&] { return Count(Slurp(runs), "started\n") == critical; }, 10000)) << Slurp(runs);
    const pid_t pid = follow.Pid();
    const auto zombies = [pid] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = Slurp(e.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid && state == 'Z')
                n++;
        }
        return n;
    };
    EXPECT_TRUE(PollUntil([&] { return zombies() == 0; }, 10000)) << "follow reaps its programs";
}

}  // namespace
}  // namespace zd::test
