// The built zd_service run as a program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zd/service_fixture.h"

namespace {

struct Outcome {
    std::string out;
    int status = -1;     // exit status, or -1 when ended by a signal
};

// Runs zd_service with the arguments.  pendingSignal is sent to the program before it starts
// and stays pending (blocked) until the program takes it.
Outcome RunService(const std::vector<std::string>& arguments, int pendingSignal = 0) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (pendingSignal != 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, pendingSignal);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            kill(getpid(), pendingSignal);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZD_SERVICE_PATH));
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZD_SERVICE_PATH, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(Process, Version) {
    const Outcome o = RunService({"VERSION"});
    EXPECT_EQ(o.out, "Version=QM-200-2005348.3\n");
    EXPECT_EQ(o.status, 0);
}

TEST(Process, InstallAndUninstallAreRefused) {
    Outcome o = RunService({"INSTALL"});
    EXPECT_EQ(o.out, "Installing Service...\nService install failed, with error -1\n");
    EXPECT_EQ(o.status, 1);
    o = RunService({"-uninstall"});
    EXPECT_EQ(o.out, "Uninstalling Service...\nService Uninstall failed, with error -1\n");
    EXPECT_EQ(o.status, 1);
}

TEST(Process, IgnoredArgumentBeforeVersion) {
    const Outcome o = RunService({"-x=1", "version"});
    EXPECT_EQ(o.out, "Version=QM-200-2005348.3\n");
    EXPECT_EQ(o.status, 0);
}

TEST(Process, StopRequestEndsTheForegroundServiceWithStatusZero) {
    zd::ServiceRoot root;
    const Outcome o = RunService({"-debug"}, SIGTERM);
    EXPECT_EQ(o.status, 0);
    // Without its library bound the service reads nothing from the cores.
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Unable to obtain information from the core (error 0), cannot determine if "
                      "configuration has changed");
}

}  // namespace
