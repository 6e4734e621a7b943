// The built zd_service run as a program, finding its service library through the library
// search path as an installed one does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zd/service_fixture.h"

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;     // exit status, or -1 when ended by a signal
};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs zd_service with the arguments, the service library searched for in libraryDir.
// pendingSignal is sent to the program before it starts and stays pending (blocked) until the
// program takes it.
Outcome RunService(const std::vector<std::string>& arguments, int pendingSignal = 0,
                   const std::string& libraryDir = ZDVBAPI_DIR) {
    int outFds[2], errFds[2];
    if (pipe(outFds) != 0 || pipe(errFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFds[1], 1);
        dup2(errFds[1], 2);
        for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) close(fd);
        setenv("LD_LIBRARY_PATH", libraryDir.c_str(), 1);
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
    close(outFds[1]);
    close(errFds[1]);
    Outcome outcome;
    // Small outputs: the error pipe cannot fill while the output pipe is read.
    outcome.out = ReadAll(outFds[0]);
    outcome.err = ReadAll(errFds[0]);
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
    // The library finds no core under the root: every core's string is empty.
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Unable to obtain information from the core, call returned no information cannot "
                      "determine if configuration has changed");
    EXPECT_FALSE(root.ConfigExists());
}

// A directory holding one file named libzdvbapi.so (a link to `target`), or none.
class LibraryDir {
public:
    explicit LibraryDir(const std::string& target = std::string()) {
        char pattern[] = "/tmp/zd-servicelib-XXXXXX";
        if (mkdtemp(pattern) != nullptr) mPath = pattern;
        if (!target.empty()) std::filesystem::create_symlink(target, mPath + "/libzdvbapi.so");
    }
    ~LibraryDir() { std::filesystem::remove_all(mPath); }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

TEST(Process, WithoutItsLibraryOrOneOfItsSixExportsTheServiceDoesNotStart) {
    zd::ServiceRoot root;
    struct Case {
        const char* what;
        std::string target;
        std::string line;
    } cases[] = {
        {"missing export", PARTIAL_LIBRARY,
         "Could not resolve function 'QM_DLL_ApiGetUserMessage' in libzdvbapi.so\n"},
        {"no library", "", "Missing shared library libzdvbapi.so\n"},
    };
    for (const Case& c : cases) {
        LibraryDir dir(c.target);
        for (const char* argument : {"VERSION", "-debug"}) {
            const Outcome o = RunService({argument}, SIGTERM, dir.Path());
            EXPECT_EQ(o.status, 1) << c.what << " " << argument;
            EXPECT_EQ(o.err, c.line) << c.what << " " << argument;
            EXPECT_EQ(o.out, "") << c.what << " " << argument;
        }
        EXPECT_EQ(root.ReadLog(), "") << c.what;
        EXPECT_FALSE(root.ConfigExists()) << c.what;
    }
    // The stand-in with all six starts.
    LibraryDir full(FULL_LIBRARY);
    const Outcome o = RunService({"VERSION"}, 0, full.Path());
    EXPECT_EQ(o.out, "Version=QM-200-2005348.3\n");
    EXPECT_EQ(o.status, 0);
}

}  // namespace
