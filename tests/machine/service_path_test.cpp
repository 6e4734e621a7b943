// The monitoring service against zdsim serving blank images: its code on an injected clock
// with the built libzdvbapi.so bound as the program binds it, and the built program itself.
// The configuration it records, the events it logs and mails and the checks it schedules
// are the live core's.  The process runs in a network namespace of its own (the mail goes
// to a test server on the loopback and nowhere else).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "core_text.h"
#include "external_modules.h"
#include "served_machine.h"
#include "zd/scratch_dir.h"
#include "zd/service_fixture.h"
#include "zd/smtp_peer.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

// Every line of a text ending in a line feed, and the empty piece after it.
std::vector<std::string> AllLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!text.empty() && text.back() == '\n') lines.push_back("");
    return lines;
}

std::string HostName() {
    char name[256] = "";
    ::gethostname(name, sizeof name - 1);
    return name;
}

class ServicePath : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(d.Start().status, 0);
        std::string message;
        ASSERT_TRUE(BindServiceLibrary(ZDVBAPI_PATH, message)) << message;
    }
    void TearDown() override { ZdvbApi = ZdvbApiTable(); }

    void RunUntil(time_t start, int64_t atMs) {
        FakeServiceClock clock(start);
        clock.Request(atMs, SIGTERM);
        App app(clock);
        EXPECT_EQ(app.Run({"-debug"}), 0);
    }
    // Disks 1-3 initialised and a RAID5 made on them at once; its id as the string prints it.
    std::string MakeRaid5() {
        QM_Core_Info core = CoreOne();
        std::vector<std::string> names = DiskNames(core);
        names.resize(3);
        char created[QM_DEVICE_LIST_SLOT_SIZE] = "";
        EXPECT_EQ(InstantRaid5(core, names, created), QMTL_STS_SUCCESS);
        const std::vector<std::string> arrays = Lines(ConfigString(core), "LD: ");
        return arrays.size() == 1 ? Field(arrays[0], "ID: ") : "";
    }

    ServiceRoot root;  // ZD_ROOT for the daemon, the service and the library alike
    ScratchDir dir{"zd_service_path"};
    Daemon d{dir.path(), "", "128M", root.Path()};
};

TEST_F(ServicePath, TheStartUpRecordIsTheLiveConfiguration) {
    QM_Core_Info core = CoreOne();
    std::vector<char> first = Slots({DiskNames(core).at(0)});
    ASSERT_EQ(QM_ApiInitializePhysicalDevice(&core, 1, first.data(), false, false, 1), QMTL_STS_SUCCESS);
    const long long generation = Generation();
    ASSERT_GT(generation, 0);

    const std::string configuration = EveryCoreString();
    ASSERT_NE(configuration.find("GE: " + std::to_string(generation)), std::string::npos) << configuration;
    RunUntil(UtcTime(2024, 3, 12, 9, 30), 1);
    std::vector<std::string> expected = {"Dumping current configuration to log file"};
    for (const std::string& line : AllLines(configuration)) expected.push_back(line);
    EXPECT_EQ(root.LogTexts(), expected);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=" + std::to_string(generation) + "\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);

    RunUntil(UtcTime(2024, 3, 12, 9, 40), 1);
    std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), expected.size() + 1);
    EXPECT_EQ(log.back(), "Current generation of array data has been stored in the log file");

    // An array made meanwhile: a new generation, recorded with its array.
    ASSERT_FALSE(MakeRaid5().empty());
    RunUntil(UtcTime(2024, 3, 12, 9, 50), 1);
    log = root.LogTexts();
    ASSERT_GT(log.size(), expected.size() + 2);
    EXPECT_EQ(log[expected.size() + 1], "Dumping current configuration to log file");
    EXPECT_EQ(Count(root.ReadLog(), "LD: 0   ST: NORMAL"), 1u) << root.ReadLog();
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=" + std::to_string(Generation()) + "\n");
}

TEST_F(ServicePath, AnEventOfTheCoreIsLoggedAndMailed) {
    root.WriteConfig("[QMConfigFile]\nLastKnownGeneration=" + std::to_string(Generation()) +
                     "\nMailSignalFlags=31\nMailUserName=admin@x.test\nMailFromUserName=zd@x.test\n"
                     "MailServerNeedsAuthentication=True\nMailServerUsername=zduser\n"
                     "MailServerPassword=736563726574\nMailServerName=127.0.0.1\n");
    SmtpPeer peer(SMTP_PEER, "normal", root.Path());
    ASSERT_TRUE(peer.Ready());
    FakeServiceClock clock(UtcTime(2024, 3, 10, 10, 30));
    App app(clock);
    // The first pass takes the newest message as its starting place: what came before is
    // not reported.
    app.Pass();
    QM_Core_Info core = CoreOne();
    ASSERT_EQ(QM_ApiSendMessage(&core, 1015, 2, 0, 0, 0, 0, 0, 0, 0, 1), QMTL_STS_SUCCESS);
    app.Pass();
    const std::string event = "[Controller Group 1] Array 2 has gone critical.";
    std::vector<std::string> log = root.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], event);
    EXPECT_EQ(root.ReadLog().substr(0, 22), "2024-03-10 10:30:00 - ");
    app.Pass();
    EXPECT_EQ(Count(root.ReadLog(), event), 1u) << "read once";

    const std::vector<std::string> events = peer.Events();
    // The first dialogue finds no STARTTLS offered; the login goes on a second one.
    EXPECT_EQ(events, (std::vector<std::string>{"ehlo tls=0", "ehlo tls=0",
                                                "auth mechanism=LOGIN login=zduser accepted=1 tls=0",
                                                "mail sender=zd@x.test recipients=admin@x.test tls=0 authenticated=1"}));
    const std::string mail = peer.Message(1);
    EXPECT_TRUE(Count(mail, "Subject: " + HostName() + " - ZD_CORE Event Message\r\n") == 1) << mail;
    EXPECT_TRUE(Count(mail, "\r\n\r\n[" + HostName() + "][1015] [CRITICAL][2024-03-10] [10:30:00] " + event + "\r\n") ==
                1)
        << mail;
}

TEST_F(ServicePath, AScheduledCheckReachesTheCore) {
    const std::string id = MakeRaid5();
    ASSERT_EQ(id.size(), 18u) << id;
    root.WriteConfig("[QMConfigFile]\nLastKnownGeneration=" + std::to_string(Generation()) + "\nConsistencyCheck=[" +
                     id + "]One Time Only,x,11AM;\n");
    // From 10:58 for five minutes: the hour changes at 11:00.
    RunUntil(UtcTime(2024, 3, 12, 10, 58), 5 * 60 * 1000);
    EXPECT_TRUE(d.WaitForLog("A Check Consistency has Started on Array 1.")) << d.Log();
    EXPECT_EQ(ReadKey("ConsistencyCheck", "missing"), "False");
    EXPECT_TRUE(d.WaitForLog("A Check Consistency has Completed on Array 1."));
}

// The program itself: started in the foreground on the live machine, it records the
// configuration and ends at the first request to stop, within one wait.
TEST_F(ServicePath, TheProgramRecordsTheMachineAndStopsOnRequest) {
    const long long generation = Generation();
    ASSERT_GT(generation, 0);
    ::setenv("LD_LIBRARY_PATH", ZDVBAPI_DIR, 1);
    Background service({ZD_SERVICE_PATH, "-debug"}, dir.path() + "/service.out", dir.path() + "/service.err");
    ::unsetenv("LD_LIBRARY_PATH");
    const std::string file = "[QMConfigFile]\nLastKnownGeneration=" + std::to_string(generation) + "\n";
    ASSERT_TRUE(WaitUntil(root.Path() + "/etc", [&] { return root.ConfigExists() && root.ReadConfig() == file; }))
        << Slurp(dir.path() + "/service.err");
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Dumping current configuration to log file");
    EXPECT_EQ(Count(root.ReadLog(), "CO: 1   GE: " + std::to_string(generation)), 1u) << root.ReadLog();
    EXPECT_EQ(root.ConfigMode(), 0600u);

    ::kill(service.Pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(PollUntil([&] { return service.Ended(&status); }, App::kLoopWaitMs + 2000))
        << "the stop is taken in the wait";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The README's zd_service lines, run as written in one shell in a fresh directory whose
// "out" is this build ("./run.sh" is zdsim with the same options, minus the build): the
// pulled drive's event reaches the service's log and, by mail, the local SMTP server.
TEST(ServiceReadme, TheReadmeSectionLogsAndMailsAPulledDrive) {
    ScratchDir dir("zd_service_readme");
    const std::vector<std::string> lines = ReadmeCommands("## The monitoring service");
    ASSERT_GE(lines.size(), 10u) << "the README's zd_service section has its commands";
    ASSERT_EQ(lines.front(), "./run.sh --daemon");
    std::string script = "set -e\ncd '" + dir.path() + "'\n";
    for (std::string line : lines) {
        if (line.rfind("./run.sh", 0) == 0) line = "zdsim" + line.substr(8);
        script += line + "\n";
    }
    fs::create_directory_symlink(ZD_BINARY_DIR, dir.path() + "/out");
    const std::string root = dir.path() + "/zd-machine/root";
    const char* path = std::getenv("PATH");
    // zdsim on the path as after the set-up, and first a python3 without aiosmtpd, as a pyenv
    // one would be: the README's mail server must not depend on which python3 comes first.
    const std::string shadow = dir.path() + "/shadow";
    fs::create_directory(shadow);
    std::ofstream(shadow + "/python3") << "#!/bin/sh\necho 'No module named aiosmtpd' >&2\nexit 1\n";
    fs::permissions(shadow + "/python3", fs::perms::owner_all);
    ::setenv("PATH", (fs::path(ZDSIM_PATH).parent_path().string() + ":" + shadow + ":" + (path ? path : "")).c_str(), 1);
    const ProgramRun run = RunProgram({"timeout", "120", "/bin/sh", "-c", script});
    ::setenv("PATH", path != nullptr ? path : "/usr/bin:/bin", 1);
    const pid_t left = static_cast<pid_t>(std::atoi(Slurp(root + "/var/run/zdsim.pid").c_str()));
    if (left > 0) {
        ::kill(left, SIGTERM);
        WaitGone(left);
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err << Slurp(dir.path() + "/service.txt");
    const std::string log = Slurp(root + "/var/log/zd_service.log");
    EXPECT_NE(log.find(" - Dumping current configuration to log file\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" - [Controller Group 1] Device disconnected on controller 0 channel 3.\n"), std::string::npos)
        << log;
    const std::string mail = Slurp(dir.path() + "/mail.txt");
    EXPECT_NE(mail.find("To: root@localhost"), std::string::npos) << mail;
    EXPECT_NE(mail.find("[Controller Group 1] Device disconnected on controller 0 channel 3."), std::string::npos)
        << mail;
}

}  // namespace
}  // namespace zd::test

int main(int argc, char** argv) {
    if (!zd::InOwnNetwork(argc, argv, "ZD_SERVICE_PATH_NETNS")) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
