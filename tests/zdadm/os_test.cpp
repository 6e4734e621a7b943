// The tool's operating-system layer: programs started without input and reaped, the host
// name, and system paths under ZD_ROOT.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "zdadm.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Blocks until some child has ended, leaving it for the tool to reap.
void AwaitChildExit() {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
}

TEST(ZdadmExecProc, RunsThroughTheShellWithNoInputAndIsReaped) {
    char dir[] = "/tmp/zdadm_exec.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/out";
    // `cat` ends at once: its input is /dev/null, not a pipe the tool never closes.
    const std::string command = "echo started > " + file + "; cat >> " + file + "; echo done >> " + file;
    EXPECT_EQ(ExecProc(command.c_str()), 1);
    AwaitChildExit();
    EXPECT_EQ(ReapChildren(), 1);
    EXPECT_EQ(ReadFile(file), "started\ndone\n");
    // Nothing is left behind, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(ReapChildren(), 0);

    // One start per event, each reaped, whatever the program's own status.
    for (int i = 0; i < 5; i++) ASSERT_EQ(ExecProc("exit 3"), 1);
    int reaped = 0;
    while (reaped < 5) {
        AwaitChildExit();
        reaped += ReapChildren();
    }
    EXPECT_EQ(reaped, 5);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    std::remove(file.c_str());
    ::rmdir(dir);
}

TEST(ZdadmSystemName, IsTheHostName) {
    struct utsname u;
    ASSERT_EQ(::uname(&u), 0);
    char name[256];
    EXPECT_EQ(SystemName(name, sizeof name), 1);
    EXPECT_STREQ(name, u.nodename);
    EXPECT_EQ(SystemName(nullptr, 10), 0);
    EXPECT_EQ(SystemName(name, 0), 0);
}

TEST(ZdadmBlink, TellsHowToStop) { EXPECT_EQ(zdtest::Printed(QM_BlinkMessage), "type ^C to exit\n"); }

TEST(ZdadmRootPath, SystemDirectoriesMoveUnderTheRootOnly) {
    const char* old = std::getenv("ZD_ROOT");
    const std::string saved = old ? old : "";
    ::setenv("ZD_ROOT", "/tmp/R", 1);
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/dev/zdcfg0", "/tmp/R/dev/zdcfg0"}, {"/etc/zdadm.cfg", "/tmp/R/etc/zdadm.cfg"},
        {"/proc/scsi/scsi", "/tmp/R/proc/scsi/scsi"}, {"/sys/bus", "/tmp/R/sys/bus"},
        {"/var/log/messages", "/tmp/R/var/log/messages"}, {"/var/lib/x", "/var/lib/x"},
        {"/device", "/device"}, {"/usr/lib/sendmail", "/usr/lib/sendmail"}, {"etc/zdadm.cfg", "etc/zdadm.cfg"},
        {"/etc", "/tmp/R/etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZD_RootPath(c.path), c.expected) << c.path;
    ::setenv("ZD_ROOT", "", 1);
    EXPECT_EQ(ZD_RootPath("/etc/zdadm.cfg"), "/etc/zdadm.cfg");
    if (old)
        ::setenv("ZD_ROOT", saved.c_str(), 1);
    else
        ::unsetenv("ZD_ROOT");
}

}  // namespace
