// Runs a program to its end with standard input from /dev/null and its output caught.
// Header-only user-space test helper.
#ifndef ZD_TESTS_PROGRAM_RUN_H
#define ZD_TESTS_PROGRAM_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zd/scratch_dir.h"

extern "C" char** environ;

namespace zd::test {

struct ProgramRun {
    int status = -1;  // exit status, -1 when it did not exit (or could not start)
    std::string out, err;
};

// Starts a program with standard input from /dev/null and its output going to files; the
// process id, or -1 when it could not start.  `args[0]` is looked up on PATH unless it holds
// a "/".
inline pid_t SpawnProgram(std::vector<std::string> args, const std::string& outPath, const std::string& errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int started = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return started == 0 ? pid : -1;
}

inline ProgramRun RunProgram(std::vector<std::string> args) {
    ScratchDir d("zd_run");
    const std::string outPath = d.path() + "/out", errPath = d.path() + "/err";
    ProgramRun r;
    const pid_t pid = SpawnProgram(std::move(args), outPath, errPath);
    if (pid < 0) return r;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

}  // namespace zd::test

#endif
