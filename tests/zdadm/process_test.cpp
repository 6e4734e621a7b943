// zdadm run as a program, as an administrator runs it: the frame of every run (help, root
// check, discovery, controller groups, dispatch) on a root whose /dev holds configuration
// nodes of one or two cores.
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
    const std::string outPath = root + "/stdout", errPath = root + "/stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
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
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ZdadmRun r;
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
    const ZdadmRun r = Zdadm(root.path(), {"-M", "-qa"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\nYou must be root to run zdadm.\n");
}

TEST(ZdadmProcess, RefusalsBeforeAnyMode) {
    Root none(0), one(1), two(2);
    std::vector<std::string> many(38, "-v");
    many[0] = "-M";
    const struct {
        const Root& root;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {none, {"-M", "-qa"}, "\n\nno controllers found\n"},
        {one, {"-CP"}, "\n\nunknown top level command, use  -? for help\n"},
        {one, {"--copy", "-a", "1"}, "\n\nunknown top level command, use  -? for help\n"},
        {one, {"-X"}, "\n\nunknown top level command, use  -? for help\n"},
        {one, {"-cg", "1"}, "\n\nunknown top level command, use  -? for help\n"},
        {one, many, "\n\ntoo many arguments\n"},
        {one, {"-M", "-a", "-?"}, "\n\nno controller group selected\n"},
        {one, {"-cg", "2", "-M", "-qa"}, "\n\ncontroller group 2 is not present\n"},
        {two, {"-M", "-q", "-a", "1"},
         "\n\nmultiple controller groups and no controller group specified\n--controller-group or -cg option required\n"},
        {two, {"-cg", "1", "1", "-M"}, "\n\nduplicate controller group 1\n"},
        {two, {"-M", "-cg"}, "\n\nno valid controller groups specified\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " ...");
        const ZdadmRun r = Zdadm(c.root.path(), c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
    }
    // 37 words are still accepted.
    many.pop_back();
    EXPECT_FALSE(Has(Zdadm(one.path(), many).out, "too many arguments"));
}

TEST(ZdadmProcess, TopLevelListingAfterAGroupClause) {
    Root root(1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-cg", "1", "--help"}, {"-cg", "1", "-?"},
                                                 {"--help", "-cg", "1"}}) {
        const ZdadmRun r = Zdadm(root.path(), args);
        if (args[0] == "--help") {
            EXPECT_EQ(r.status, 1) << "a leading --help is the main help";
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(Has(r.out, "\n-?  --help        - Help for commands, option -? for specific command help\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "\n-CP --copy        - Copy array\n"));
        EXPECT_FALSE(Has(r.out, "Controller Group"));
    }
}

TEST(ZdadmProcess, ModeHelpAndItsExitStatus) {
    Root root(1);
    const struct {
        std::vector<std::string> args;
        const char* first;
        int status;
    } cases[] = {
        {{"-M"}, "zdadm -M", 0},          {{"-M", "--help"}, "zdadm -M", 0}, {{"-C"}, "zdadm -C", 0},
        {{"-CC", "-?"}, "zdadm -CC", 0},  {{"-D", "-?"}, "zdadm -D", 1},     {{"-D"}, "zdadm -D", 1},
        {{"-T", "--help"}, "zdadm -T", 1}, {{"-S"}, "zdadm -S", 1},           {{"-F", "-?"}, "zdadm -F", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const ZdadmRun r = Zdadm(root.path(), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.rfind(std::string("\n\n\n") + c.first + "\n", 0), 0u) << r.out;
        if (c.args[0] == "-M" || c.args[0] == "-C") {
            EXPECT_TRUE(Has(r.out, " -d \"*\"")) << "list wildcards are quoted";
        }
    }
}

TEST(ZdadmProcess, GroupsRunInTheirOrderUnderBanners) {
    Root root(2);
    const ZdadmRun r = Zdadm(root.path(), {"-cg", "2", "1", "-C"});
    EXPECT_EQ(r.status, 0);
    const std::string banner2 = "\n\n++++++++++++++++++++++++\n+ Controller Group: 2  +\n++++++++++++++++++++++++\n\n\nzdadm -C\n";
    const std::string banner1 = "\n\n++++++++++++++++++++++++\n+ Controller Group: 1  +\n++++++++++++++++++++++++\n\n\nzdadm -C\n";
    ASSERT_TRUE(Has(r.out, banner2)) << r.out;
    ASSERT_TRUE(Has(r.out, banner1));
    EXPECT_LT(r.out.find(banner2), r.out.find(banner1));

    // A query of everything on several cores covers every core without a clause.
    const ZdadmRun all = Zdadm(root.path(), {"-M", "-qa"});
    EXPECT_TRUE(Has(all.out, "+ Controller Group: 1  +")) << all.out;
    EXPECT_TRUE(Has(all.out, "+ Controller Group: 2  +"));
    EXPECT_FALSE(Has(all.out, "multiple controller groups"));
}

TEST(ZdadmProcess, ManageWordsBeforeAnyCommand) {
    Root root(1);
    const ZdadmRun listing = Zdadm(root.path(), {"-M", "-a", "1"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_TRUE(Has(listing.out, "\n-q   --query                   - Lists information for specific controllers, disks, and\n" +
                                     std::string(33, ' ') + "arrays\n"))
        << listing.out;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"-M", "-a", "1", "-a", "2"}, "duplicate argument <-a>\n"},
        {{"-M", "-cs", "-ce", "-a", "1"}, "only one command at a time please\n"},
        {{"-M", "-cs", "-a", "9"}, "invalid array number 9\n"},
        {{"-M", "-q"}, "no controllers, arrays, or disks supplied try -qa instead\n"},
    };
    for (const auto& r : refusals) {
        const ZdadmRun run = Zdadm(root.path(), r.args);
        EXPECT_EQ(run.status, 1) << r.message;
        EXPECT_TRUE(Has(run.out, r.message)) << run.out;
    }
}

}  // namespace
