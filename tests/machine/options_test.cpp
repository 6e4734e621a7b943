// zdsim's command line and the machine it plans: defaults, accepted spellings, refused
// values, and how images are laid over the controllers' ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zdsim_options.h"
#include "zdsim_report.h"

namespace zdsim {
namespace {

using Args = std::vector<std::string>;

Options Parse(const Args& args) {
    Options o;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and cannot
    // be used in one that returns Options. After a refusal the test goes on with whatever was
    // parsed.
    EXPECT_TRUE(ParseOptions(args, &o, &error)) << error;
    return o;
}

TEST(ZdsimOptions, Defaults) {
    const Options o = Parse({});
    EXPECT_TRUE(o.images.empty());
    EXPECT_EQ(o.dir, "./zd-machine");
    EXPECT_TRUE(o.controllers.empty());
    EXPECT_EQ(o.seconds, 5u);
    EXPECT_EQ(o.seed, 1u);
    // Zero stands for no --disk-size on the command line.
    EXPECT_EQ(o.disk_sectors, 0u);
    EXPECT_FALSE(o.fast);
    EXPECT_TRUE(o.drive_latency);
    EXPECT_FALSE(o.help);
}

TEST(ZdsimOptions, AcceptedSpellings) {
    {
        // Options and images may be mixed, the images keep their order, and a value may follow as
        // the next argument or after '='. Zero seconds is a valid value. --fast is accepted here
        // because --seconds is given too; alone it is refused.
        const Options o = Parse({"--dir", "m", "a.img", "--seconds=0", "b.img", "--fast"});
        EXPECT_EQ(o.dir, "m");
        EXPECT_EQ(o.images, (Args{"a.img", "b.img"}));
        EXPECT_EQ(o.seconds, 0u);
        EXPECT_TRUE(o.fast);
    }
    {
        const Options o = Parse({"--controller", "vr6600", "--controller=za0241-4", "--controller", "za0241"});
        // The kinds come out in the order given, which later decides each controller's slot and
        // which images it gets.
        EXPECT_EQ(o.controllers, (std::vector<ControllerKind>{ControllerKind::kVr6600, ControllerKind::kZa0241FourPort,
                                                              ControllerKind::kZa0241}));
    }
    // This is 2^64 - 1, the largest 64-bit value, so the seed has to be parsed over the full
    // unsigned range.
    EXPECT_EQ(Parse({"--seed", "18446744073709551615"}).seed, 18446744073709551615ull);
    // The upper limit itself is accepted; 1000001 is among the refused values below.
    EXPECT_EQ(Parse({"--seconds", "1000000"}).seconds, 1000000u);
    // After "--" every argument is an image name, even one that is spelled like an option.
    EXPECT_EQ(Parse({"--", "--fast", "-x"}).images, (Args{"--fast", "-x"}));
    EXPECT_TRUE(Parse({"--help"}).help);
    EXPECT_TRUE(Parse({"-h"}).help);
}

TEST(ZdsimOptions, DiskSizes) {
    // Sizes are in bytes unless a unit follows, and they are stored as 512-byte sectors. So 1M is
    // 1048576 / 512 = 2048, 1536K is 3072, and 2t, in lower case, is 2^41 / 2^9 = 2^32, written as
    // 4 << 30.
    const struct {
        const char* text;
        uint64_t sectors;
    } cases[] = {
        {"1M", 2048}, {"8G", 8ull << 21}, {"2t", 4ull << 30}, {"1048576", 2048}, {"1536K", 3072},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse({"--disk-size", c.text}).disk_sectors, c.sectors) << c.text;
    // Memory is kept in bytes, unlike the disk size, which is kept in sectors.
    EXPECT_EQ(Parse({}).memory_bytes, 512ull << 20);
    EXPECT_EQ(Parse({"--memory", "128M"}).memory_bytes, 128ull << 20);
    EXPECT_EQ(Parse({"--memory=3G"}).memory_bytes, 3ull << 30);
}

TEST(ZdsimOptions, RefusedArguments) {
    // Each row pairs arguments with a piece of text that the error must contain, so the rest of a
    // message may be reworded freely. The overflow row asks for about 1.1e23 bytes, far beyond the
    // 1.8e19 that 64 bits can hold.
    const struct {
        Args args;
        const char* says;
    } cases[] = {
        {{"--seconds"}, "needs a value"},
        {{"--seconds=-1"}, "--seconds"},
        {{"--seconds", "1000001"}, "--seconds"},
        {{"--seconds", "5x"}, "--seconds"},
        {{"--seconds="}, "--seconds"},
        {{"--seed=abc"}, "--seed"},
        {{"--controller", "za0242"}, "unknown controller 'za0242'"},
        {{"--controller=vr6600", "--controller=vr6600", "--controller=vr6600", "--controller=vr6600",
          "--controller=vr6600"},
         "at most 4 controllers"},
        {{"--fast=1"}, "--fast takes no value"},
        {{"--no-drive-latency=yes"}, "--no-drive-latency takes no value"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--disk-size", "1000"}, "--disk-size"},         // not whole sectors
        {{"--disk-size", "512K"}, "--disk-size"},         // below 1M
        {{"--disk-size", "1P"}, "--disk-size"},           // no such unit
        {{"--disk-size", "99999999999T"}, "--disk-size"}, // overflows
        {{"--disk-size", "G"}, "--disk-size"},
        {{"--memory", "60M"}, "--memory"},  // below 64M
        {{"--memory", "4G"}, "--memory"},   // above 3G
        {{"--memory", "130M"}, "--memory"}, // not in steps of 4M
        {{"--dir="}, "--dir"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"a.img", ""}, "empty disk-image name"},
    };
    for (const auto& c : cases) {
        // Options and error are new for each row, so nothing left by one refusal can satisfy the
        // next. The labels use args[0], so a row needs at least one argument.
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, &o, &error)) << c.args[0];
        EXPECT_NE(error.find(c.says), std::string::npos) << c.args[0] << ": " << error;
    }
}

MachinePlan Plan(const Args& args) {
    MachinePlan p;
    std::string error;
    // PlanMachine works on the parsed options, so a command line that Parse reports as refused is
    // still planned and may fail a second time here. The root from the environment is left at its
    // default.
    EXPECT_TRUE(PlanMachine(Parse(args), &p, &error)) << error;
    return p;
}

TEST(ZdsimPlan, DefaultMachine) {
    // The directory ends in a slash on purpose: the paths expected below hold just one slash after
    // "m".
    const MachinePlan p = Plan({"--dir", "m/", "--seed", "7", "--seconds", "3", "--disk-size", "1G", "--fast"});
    ASSERT_EQ(p.controllers.size(), 1u);
    const PlannedController& c = p.controllers[0];
    EXPECT_EQ(c.kind, ControllerKind::kZa0241);
    // Slots count from 1, whereas a drive's controller field below is an index into the plan's
    // controllers and counts from 0.
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(c.eeprom_file, "m/slot1-za0241.eeprom");
    EXPECT_EQ(c.flash_file, "m/slot1-za0241.flash");
    EXPECT_TRUE(c.bios_master);
    EXPECT_EQ(c.adapter_count, 1u);
    // With no image named, the plan makes up kDefaultDiskCount of them in the machine directory
    // and puts them on ports 0, 1, 2 and so on of the only controller.
    ASSERT_EQ(p.drives.size(), kDefaultDiskCount);
    for (size_t i = 0; i < p.drives.size(); i++) {
        EXPECT_EQ(p.drives[i].image, "m/zd-disk" + std::to_string(i) + ".img");
        EXPECT_EQ(p.drives[i].controller, 0u);
        EXPECT_EQ(p.drives[i].port, static_cast<int>(i));
    }
    EXPECT_EQ(p.seed, 7u);
    EXPECT_EQ(p.seconds, 3u);
    // 1G is 2^30 / 512 = 2097152 sectors, which is 2048 * 1024.
    EXPECT_EQ(p.disk_sectors, 2048u * 1024);
    EXPECT_TRUE(p.fast);
    EXPECT_TRUE(p.drive_latency);
    EXPECT_FALSE(Plan({"--no-drive-latency"}).drive_latency);
    EXPECT_EQ(p.memory_bytes, 512ull << 20);
    EXPECT_EQ(Plan({"--memory", "1G"}).memory_bytes, 1ull << 30);
}

TEST(ZdsimPlan, ImagesFillEachControllersPortsInBusOrder) {
    // Nine images for three controllers: the first two take four each, and the ninth goes to port
    // 0 of the third.
    const MachinePlan p = Plan({"--dir=d", "--controller=vr6600", "--controller=za0241-4", "--controller=za0241", "a",
                                "b", "c", "d", "e", "f", "g", "h", "i"});
    ASSERT_EQ(p.controllers.size(), 3u);
    // The VR6600 keeps no files of its own; the first card is the BIOS's master.
    EXPECT_EQ(p.controllers[0].eeprom_file, "");
    EXPECT_FALSE(p.controllers[0].bios_master);
    EXPECT_EQ(p.controllers[1].eeprom_file, "d/slot2-za0241-4.eeprom");
    EXPECT_TRUE(p.controllers[1].bios_master);
    EXPECT_EQ(p.controllers[2].flash_file, "d/slot3-za0241.flash");
    EXPECT_FALSE(p.controllers[2].bios_master);
    // Each controller carries the count for the whole machine, the VR6600 included, not its own
    // position.
    for (const PlannedController& c : p.controllers) EXPECT_EQ(c.adapter_count, 3u);
    // Pairs of controller index and port. Image "e", at i = 4, is the first that no longer fits
    // the VR6600, so it lands on {1, 0}.
    const std::vector<std::pair<size_t, int>> expected = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0},
                                                          {1, 1}, {1, 2}, {1, 3}, {2, 0}};
    ASSERT_EQ(p.drives.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(p.drives[i].controller, expected[i].first) << i;
        EXPECT_EQ(p.drives[i].port, expected[i].second) << i;
        EXPECT_EQ(p.drives[i].image, std::string(1, static_cast<char>('a' + i)));
    }
}

TEST(ZdsimPlan, RefusedMachines) {
    // The default controller has 8 ports, and the second row's two have 4 each, so nine images are
    // one too many in both. The last two rows spell one file in two ways, so names have to be
    // compared as normalised paths, not as plain text.
    const struct {
        Args args;
        const char* says;
    } cases[] = {
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "9 disk images but only 8 ports"},
        {{"--controller=vr6600", "--controller=za0241-4", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
         "only 8 ports"},
        {{"a.img", "./a.img"}, "given twice"},
        {{"x/../a.img", "a.img"}, "given twice"},
    };
    for (const auto& c : cases) {
        MachinePlan p;
        std::string error;
        // Parse has to accept these arguments, since the refusal under test is PlanMachine's.
        EXPECT_FALSE(PlanMachine(Parse(c.args), &p, &error)) << c.args.back();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(ZdsimReport, Capacities) {
    // The argument is in 512-byte sectors: 8 << 20 of them are 2^23 * 2^9 = 2^32 bytes, or 4 GiB,
    // and 3 are 1536 bytes, or 1.50 KiB. Units step by 1024.
    EXPECT_EQ(FormatCapacity(8ull << 20), "4.00 GiB");
    EXPECT_EQ(FormatCapacity(3), "1.50 KiB");
    EXPECT_EQ(FormatCapacity(2048 + 1024), "1.50 MiB");
    EXPECT_EQ(FormatCapacity(1ull << 41), "1.00 PiB");
}

TEST(ZdsimOptions, ServingIsTheDefaultAndTheTimedRunTakesSeconds) {
    const Options serve = Parse({});
    // The seconds field defaults to 5 even when serving, so code has to look at timed, not at
    // seconds, to tell the two modes apart.
    EXPECT_FALSE(serve.timed);
    EXPECT_FALSE(serve.daemon);
    // Only the first '=' separates an option from its value, so "--zdcfg=debug=1" yields
    // "debug=1".
    const Options d = Parse({"--daemon", "--root", "/r", "--zdraid", "max_xfer=64", "--zdcfg=debug=1"});
    EXPECT_TRUE(d.daemon);
    EXPECT_EQ(d.root, "/r");
    EXPECT_EQ(d.zdraid_params, "max_xfer=64");
    EXPECT_EQ(d.zdcfg_params, "debug=1");
    EXPECT_TRUE(Parse({"--seconds", "3"}).timed);
    EXPECT_FALSE(Parse({"--serve"}).timed);
    // zdraid's parameters also go to the timed run's load.
    const Options t = Parse({"--seconds", "3", "--zdraid", "debug=2"});
    EXPECT_TRUE(t.timed);
    EXPECT_EQ(t.zdraid_params, "debug=2");

    // The root: --root, else $ZD_ROOT, else "root" in the machine directory.
    MachinePlan p;
    std::string error;
    ASSERT_TRUE(PlanMachine(Parse({"--dir", "m"}), &p, &error, nullptr));
    EXPECT_EQ(p.root, "m/root");
    // A variable that is set but empty counts as unset, just like the null pointer above.
    ASSERT_TRUE(PlanMachine(Parse({"--dir", "m"}), &p, &error, ""));
    EXPECT_EQ(p.root, "m/root");
    ASSERT_TRUE(PlanMachine(Parse({"--dir", "m"}), &p, &error, "/env"));
    EXPECT_EQ(p.root, "/env");
    ASSERT_TRUE(PlanMachine(Parse({"--dir", "m", "--root", "/given"}), &p, &error, "/env"));
    EXPECT_EQ(p.root, "/given");
}

TEST(ZdsimOptions, ServingAndTheTimedRunDoNotMix) {
    // --zdraid is allowed in a timed run, as the test above shows, so in the row that combines it
    // with --root it is --root that causes the refusal.
    const struct {
        Args args;
        const char* says;
    } cases[] = {
        {{"--serve", "--seconds", "1"}, "--seconds is the timed run"},
        {{"--daemon", "--seconds=1"}, "--seconds is the timed run"},
        {{"--fast"}, "--fast goes with --seconds"},
        {{"--seconds", "1", "--root", "/r"}, "are for serving"},
        {{"--seconds", "1", "--zdcfg", "debug=1"}, "are for serving"},
        {{"--seconds", "1", "--root", "/r", "--zdraid", "debug=1"}, "are for serving"},
        {{"--root"}, "needs a value"},
        {{"--root="}, "--root needs a directory"},
        {{"--daemon=1"}, "--daemon takes no value"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(c.args, &o, &error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace zdsim
