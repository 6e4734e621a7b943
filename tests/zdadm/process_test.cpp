// zdadm run as a program, as an administrator runs it: what a run does before any core is
// asked (help, root check, discovery on a root without cores).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory to serve as ZD_ROOT for runs. The constructor makes it with dev/zdcfg0 up
// to zdcfg(cores - 1), and the destructor removes it with whatever a run left inside. mkdtemp
// gives mode 0700, so it is widened to 0755 to let a run under another user id look inside.
class Root {
public:
    explicit Root(int cores) {
        char tmpl[] = "/tmp/zdadm_root.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
        fs::create_directories(path_ + "/dev");
        for (int i = 0; i < cores; i++) std::ofstream(path_ + "/dev/zdcfg" + std::to_string(i)).put('\0');
        ::chmod(path_.c_str(), 0755);
    }
    ~Root() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ZdadmRun {
    int status = -1;
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `prefix` + zdadm + `args` with ZD_ROOT set to `root`.
ZdadmRun Zdadm(const std::string& root, const std::vector<std::string>& args, std::vector<std::string> prefix = {}) {
    // The output files live inside the root, so they vanish with it; each run truncates what the
    // one before wrote.
    const std::string outPath = root + "/stdout", errPath = root + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before execvp, while the child still has the test's own user id: a prefix that
        // drops privileges could not create files in a 0755 directory it does not own.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(in, 0);
        ::setenv("ZD_ROOT", root.c_str(), 1);
        std::vector<std::string> all = prefix;
        all.push_back(ZDADM_PATH);
        all.insert(all.end(), args.begin(), args.end());
        // The pointers refer to the strings in `all`, which must not change from here on.
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ZdadmRun r;
    // A run ended by a signal gives -1, a program that could not be started 127.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(ZdadmProcess, NoWordsOrHelpWordPrintTheMainHelp) {
    Root root(0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-?"}, {"--help"}, {"-?", "-M"}}) {
        const ZdadmRun r = Zdadm(root.path(), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("\n\n\nzdadm -?\n", 0), 0u) << r.out;
        EXPECT_TRUE(Has(r.out, "       -CC  --create-copy\n"));
    }
}

TEST(ZdadmProcess, OnlyRootRunsIt) {
    Root root(1);
    // The root has a core node, yet the answer is not "no controllers found": the user id is
    // checked first.
    const ZdadmRun r = Zdadm(root.path(), {"-M", "-qa"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nYou must be root to run zdadm.\n");
}

TEST(ZdadmProcess, RefusalsBeforeAnyCoreIsAsked) {
    // A node that is no configuration device (a plain file) is no core.
    Root none(0), plain(1);
    // "-M" and 37 times "-v". The root has no cores, so the word count is refused before discovery
    // could complain.
    std::vector<std::string> many(38, "-v");
    many[0] = "-M";
    const struct {
        const Root& root;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {none, {"-M", "-qa"}, "\n\nno controllers found\n"},
        {plain, {"-M", "-qa"}, "\n\nno controllers found\n"},
        {none, many, "\n\ntoo many arguments\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ZdadmRun r = Zdadm(c.root.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
