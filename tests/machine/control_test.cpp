// Requests to a serving zdsim (zdsim --control): the request lines' grammar, the option that
// sends one, and seeded mutants of well-formed lines read against a model of the grammar.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zd/mutator.h"
#include "zdsim_control.h"
#include "zdsim_options.h"

namespace zdsim {
namespace {

// Pins down which request lines and options zdsim takes, in three ways. A table puts hand-picked
// lines through ParseControl and compares the verb, controller and port it fills in. A second test
// feeds argument lists to ParseOptions, some to be taken and some refused. The last one damages
// well-formed lines at random and requires ParseControl to agree with ModelAccepts on each mutant,
// both on the verdict and on the parsed fields. Throughout, a refusal must also leave an error
// text.
TEST(ZdsimControl, RequestLines) {
    const struct {
        const char* line;
        bool ok;
        ControlVerb verb;
        size_t controller;
        int port;
    } cases[] = {
        {"pull 0:1", true, ControlVerb::kPull, 0, 1},
        {"plug 3:7\n", true, ControlVerb::kPlug, 3, 7},
        {"pull 255:255", true, ControlVerb::kPull, 255, 255},
        {"pull 256:0", false, {}, 0, 0},
        {"pull 0:256", false, {}, 0, 0},
        {"pull 0:-1", false, {}, 0, 0},
        {"pull +1:0", false, {}, 0, 0},
        {"pull 0001:0", false, {}, 0, 0},
        {"pull 0:1 ", false, {}, 0, 0},
        {"pull  0:1", false, {}, 0, 0},
        {"pull 0:", false, {}, 0, 0},
        {"pull :1", false, {}, 0, 0},
        {"pull 01", false, {}, 0, 0},
        {"pull", false, {}, 0, 0},
        {"Pull 0:1", false, {}, 0, 0},
        {"unplug 0:1", false, {}, 0, 0},
        {"", false, {}, 0, 0},
        {"pull 0:1\n\n", false, {}, 0, 0},
        {"room", true, ControlVerb::kRoom, 0, 0},
        {"room\n", true, ControlVerb::kRoom, 0, 0},
        {"room ", false, {}, 0, 0},
        {"room 0:1", false, {}, 0, 0},
        {"rooms", false, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ControlRequest r;
        std::string error;
        ASSERT_EQ(ParseControl(c.line, &r, &error), c.ok) << error;
        // A refused row ends here, so its verb, controller and port columns are not compared.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(r.verb, c.verb);
        EXPECT_EQ(r.controller, c.controller);
        EXPECT_EQ(r.port, c.port);
    }
    ControlRequest r;
    std::string error;
    // One blank after the port is already refused by the grammar, so the exact error text below is
    // what shows that the length limit gave the answer.
    EXPECT_FALSE(ParseControl("pull 0:1" + std::string(kControlLineMax, ' '), &r, &error));
    EXPECT_EQ(error, "request too long");
    EXPECT_EQ(ControlSocketPath("/r"), "/r/var/run/zdsim.ctl");
}

TEST(ZdsimControl, TheOptionGoesOnlyWithRootAndDir) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--control", "pull 0:1", "--root", "R", "--dir", "D"}, &o, &error)) << error;
    EXPECT_EQ(o.control, "pull 0:1");
    EXPECT_EQ(o.root, "R");
    // The same Options object is parsed into again, so the second value has to replace the first.
    ASSERT_TRUE(ParseOptions({"--control=plug 0:1"}, &o, &error)) << error;
    EXPECT_EQ(o.control, "plug 0:1");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--control", "pull 0:1", "--daemon"}, {"--control", "pull 0:1", "--seconds", "1"},
          {"--control", "pull 0:1", "a.img"}, {"--control", "pull 0:1", "--zdraid", "debug=1"},
          {"--control", "pull 0:1", "--controller", "vr6600"}, {"--control", ""}, {"--control"}}) {
        // Names the argument that makes the list wrong: the third where there is one, otherwise
        // the last.
        SCOPED_TRACE(args.size() > 2 ? args[2] : args.back());
        Options refused;
        error.clear();
        EXPECT_FALSE(ParseOptions(args, &refused, &error));
        EXPECT_FALSE(error.empty());
    }
}

// What the grammar accepts, written independently of the parser: "room", or a verb, one
// blank, two decimal numbers of 1 to 3 digits up to 255 around a colon; an optional line feed.
bool ModelAccepts(const std::string& line, ControlRequest* r) {
    std::string t = line;
    // Takes off one line feed at most: of two, the second stays in the port text and fails the
    // digit test. The length limit below is measured without it.
    if (!t.empty() && t.back() == '\n') t.pop_back();
    if (t.size() > kControlLineMax) return false;
    if (t == "room") {
        *r = ControlRequest{ControlVerb::kRoom, 0, 0};
        return true;
    }
    std::string verb;
    if (t.rfind("pull ", 0) == 0) verb = "pull";
    else if (t.rfind("plug ", 0) == 0) verb = "plug";
    else return false;
    // Both verbs with their blank are five characters long. A second blank stays at the front of
    // the controller text and is refused there as a non-digit.
    const std::string rest = t.substr(5);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    const auto number = [](const std::string& s, uint64_t* v) {
        // Three digits keep the sum at 999 or less, so it cannot overflow. 0001 is refused here
        // for its length, although its value would fit; 256 passes here and fails the last
        // comparison.
        if (s.empty() || s.size() > 3) return false;
        *v = 0;
        for (const char c : s) {
            if (c < '0' || c > '9') return false;
            *v = *v * 10 + uint64_t(c - '0');
        }
        return *v <= 255;
    };
    uint64_t c = 0, p = 0;
    // With the colon last, substr starts at the end of the text and gives an empty string, which
    // number refuses. A second colon lands in the port text and is refused too.
    if (!number(rest.substr(0, colon), &c) || !number(rest.substr(colon + 1), &p)) return false;
    r->verb = verb == "pull" ? ControlVerb::kPull : ControlVerb::kPlug;
    r->controller = c;
    r->port = static_cast<int>(p);
    return true;
}

TEST(ZdsimControl, SeededMutantsFollowTheModel) {
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    const std::vector<std::string> seedsLines = {"pull 0:1\n", "plug 12:7", "pull 255:0\n", "plug 3:45", "room\n"};
    for (uint32_t s = 0; s < seeds; s++) {
        // The trace below prints this seed and the mutant's number, so a failing line can be found
        // again.
        const uint32_t seed = 0xC7010000u + s;
        std::mt19937 rng(seed);
        zd::test::robust::Mutator m(seed);
        uint32_t accepted = 0;
        for (int n = 0; n < 2000; n++) {
            const std::string base = seedsLines[rng() % seedsLines.size()];
            std::vector<uint8_t> bytes(base.begin(), base.end());
            switch (rng() % 4) {
                case 0: m.Mutate(bytes, {}, 3); break;
                // The literal holds 16 characters with its written zero byte, so the index reaches
                // that byte as well; the colon is in it twice and is drawn twice as often. The
                // modulo by the size needs a non-empty base line.
                case 1: bytes[rng() % bytes.size()] = static_cast<uint8_t>("0123456789: \n:x\0"[rng() % 16]); break;
                case 2: bytes.resize(rng() % (bytes.size() + 1)); break;
                default: bytes.insert(bytes.begin() + long(rng() % (bytes.size() + 1)), static_cast<uint8_t>(rng())); break;
            }
            // Built from the iterator range, so a zero byte inside a mutant does not cut the line
            // short.
            const std::string line(bytes.begin(), bytes.end());
            SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " mutant " << n);
            ControlRequest got, want;
            std::string error;
            const bool ok = ParseControl(line, &got, &error);
            ASSERT_EQ(ok, ModelAccepts(line, &want)) << "[" << line << "] " << error;
            if (!ok) {
                EXPECT_FALSE(error.empty());
                continue;
            }
            accepted++;
            EXPECT_EQ(got.verb, want.verb);
            EXPECT_EQ(got.controller, want.controller);
            EXPECT_EQ(got.port, want.port);
        }
        // Without this floor, a parser and a model that both refused every mutant would pass.
        EXPECT_GT(accepted, 50u) << "the mutants reach both outcomes";
    }
}

}  // namespace
}  // namespace zdsim
