// Seeded mutations of a configuration file: every lookup answers what a plain model of the
// format answers, and every rewrite changes one line at most.  More seeds with
// ZD_SERVICE_FUZZ_SEEDS.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "external_modules.h"
#include "service_text.h"
#include "zd/service_fixture.h"

namespace {

const char kValid[] =
    "[QMConfigFile]\nConsistencyCheck=[0x0000000100000002]Weekly,Sunday,Midnight;\n"
    "EventLogSignalFlags=28\nMailSignalFlags=31\nMailServerName=mail.x.test\n"
    "MailServerPassword=736563726574\nNote=a=b\nLastKnownGeneration=7\n\n# after\nLogFile=x\n";
const char* const kKeys[] = {"ConsistencyCheck", "EventLogSignalFlags", "MailSignalFlags",
                             "MailServerName", "MailServerPassword", "Note",
                             "LastKnownGeneration", "LogFile", "Missing"};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string NoCr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The format, stated plainly: header first, settings up to the first empty line, each split at
// its first "=", the first matching key wins.
std::string ModelLookup(const std::string& file, const std::string& key, const std::string& def) {
    const std::vector<std::string> lines = Lines(file);
    if (lines.empty() || !EqualsNoCase(NoCr(lines[0]), "[QMConfigFile]")) return def;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line = NoCr(lines[i]);
        if (line.empty()) break;
        const size_t eq = line.find('=');
        if (eq != std::string::npos && EqualsNoCase(line.substr(0, eq), key)) return line.substr(eq + 1);
    }
    return def;
}

constexpr std::string_view kSpecial("=\n\r\0[] ;,\xff", 10);

TEST(ConfigRobust, MutatedFilesReadAsTheModelSays) {
    zd::ServiceRoot root;
    for (unsigned seed = 1; seed <= zd::FuzzSeeds(); ++seed) {
        std::mt19937 rng(seed);
        for (int round = 0; round < 150; ++round) {
            const std::string file = zd::Mutate(kValid, rng, kSpecial);
            root.WriteConfig(file);
            testing::internal::CaptureStdout();
            for (const char* key : kKeys) {
                const std::string got = ReadKey(key, "DEF");
                // An empty file reads as the default, with its message.
                ASSERT_EQ(got, ModelLookup(file, key, "DEF")) << "seed " << seed << " round " << round << " key " << key;
            }
            const std::string key = kKeys[rng() % (sizeof kKeys / sizeof kKeys[0])];
            WriteKey(key, "v" + std::to_string(round));
            testing::internal::GetCapturedStdout();

            const std::string after = root.ReadConfig();
            const std::vector<std::string> before = Lines(file), now = Lines(after);
            ASSERT_EQ(root.ConfigMode(), 0600u);
            if (before.empty()) {
                ASSERT_EQ(after, "[QMConfigFile]\n" + key + "=v" + std::to_string(round) + "\n");
                continue;
            }
            // One line replaced, or one added; the others are untouched and in order.
            ASSERT_TRUE(now.size() == before.size() || now.size() == before.size() + 1)
                << "seed " << seed << " round " << round;
            size_t differing = 0;
            for (size_t i = 0, j = 0; i < before.size() && j < now.size(); ++i, ++j) {
                if (before[i] == now[j]) continue;
                ++differing;
                if (now.size() > before.size()) --i;  // the added line
            }
            ASSERT_LE(differing, 1u) << "seed " << seed << " round " << round;
            if (EqualsNoCase(NoCr(before[0]), "[QMConfigFile]")) {
                testing::internal::CaptureStdout();
                const std::string readBack = ReadKey(key, "DEF");
                testing::internal::GetCapturedStdout();
                ASSERT_EQ(readBack, "v" + std::to_string(round)) << "seed " << seed << " round " << round;
            }
        }
    }
}

}  // namespace
