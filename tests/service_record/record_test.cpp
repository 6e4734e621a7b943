/*
 * Feeds configuration strings to the service through a fake library and checks what it logs and
 * which generation it stores. DumpConfigDataToLog fetches the string, scans it token by token for
 * the generation, compares that with LastKnownGeneration in the configuration file and then logs
 * either the whole text or a single line. The configuration file under the test's root is the only
 * memory between two dumps, while the log is removed after each. NextToken is also tested alone,
 * and seeded mutations of a good string show that damaged input still ends in a known outcome.
 */
#include <gtest/gtest.h>

#include <random>

#include "app.h"
#include "external_modules.h"
#include "zd/service_fixture.h"

namespace {

using zd::FakeServiceClock;
using zd::FakeServiceLibrary;
using zd::ServiceRoot;

// A sample with generation 5. Carets enclose names that may contain blanks, and the declared size
// of 180 reaches well past the generation.
const char kString[] =
    "BufferSize: 180     \n"
    "CO: 1   GE: 5       NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  \n"
    "    LD: 1  NM: ^Array 01^  ST: Normal  \n"
    "    LE: 0    RT: 0    HD: 1  \n"
    "Done: \n";

// Logged when the fetch succeeds but no generation is found in the text. A failed fetch has its
// own message with the error number.
const char kUnable[] = "Unable to obtain information from the core, call returned no information cannot "
                       "determine if configuration has changed";

class Record : public testing::Test {
protected:
    // Each call makes a new App, so a generation seen earlier is known only through the
    // configuration file. The log is removed after it is read, so the result holds the lines of
    // this call alone.
    std::vector<std::string> Dump(const std::string& configString) {
        library.configString = configString;
        App app(clock);
        app.DumpConfigDataToLog();
        std::vector<std::string> log = root.LogTexts();
        std::remove(root.LogPath().c_str());
        return log;
    }
    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 12, 9)};
};

TEST_F(Record, FirstStartWritesTheWholeConfigurationAndItsGeneration) {
    const std::vector<std::string> log = Dump(kString);
    // The service offers a buffer of 128 KiB and asks for plain line feeds. The text is logged as
    // it came, carets and trailing blanks included, and its final line feed gives the empty last
    // entry.
    EXPECT_EQ(library.configSize, 131072u);
    EXPECT_EQ(library.configUseCRLF, 0u);
    const std::vector<std::string> expected = {
        "Dumping current configuration to log file",
        "BufferSize: 180     ",
        "CO: 1   GE: 5       NM: //./Core1/Route0/Device0  BN: QM-200-2005348.3  ",
        "    LD: 1  NM: ^Array 01^  ST: Normal  ",
        "    LE: 0    RT: 0    HD: 1  ",
        "Done: ",
        ""};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=5\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);
}

TEST_F(Record, SameGenerationIsNotWrittenAgain) {
    Dump(kString);
    EXPECT_EQ(Dump(kString), std::vector<std::string>{"Current generation of array data has been stored in the log file"});
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=5\n");
}

TEST_F(Record, NewGenerationKeepsTheOtherSettings) {
    // The stored 4 differs from the 5 in the string, so the record is written in full. Only the
    // generation's own line changes; the other setting keeps its place and value.
    root.WriteConfig("[QMConfigFile]\nMailSignalFlags=31\nLastKnownGeneration=4\n");
    EXPECT_EQ(Dump(kString).front(), "Dumping current configuration to log file");
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nMailSignalFlags=31\nLastKnownGeneration=5\n");
}

TEST_F(Record, FailedFetch) {
    // The string is still a good one, so this shows that the result code is checked before the
    // text is used.
    library.configResult = 8;
    EXPECT_EQ(Dump(kString), std::vector<std::string>{"Unable to obtain information from the core (error 8), "
                                                      "cannot determine if configuration has changed"});
    EXPECT_FALSE(root.ConfigExists());
}

struct GenerationCase {
    const char* name;
    const char* text;
    int64_t generation;  // -1: no generation found
};

class RecordScan : public Record, public testing::WithParamInterface<GenerationCase> {};

// Without a generation the one line logged is kUnable and no file is created. Otherwise the stored
// number must be the one in the table.
TEST_P(RecordScan, Generation) {
    const GenerationCase& c = GetParam();
    const std::vector<std::string> log = Dump(c.text);
    ASSERT_FALSE(log.empty());
    if (c.generation < 0) {
        EXPECT_EQ(log, std::vector<std::string>{kUnable});
        EXPECT_FALSE(root.ConfigExists());
    } else {
        EXPECT_EQ(log.front(), "Dumping current configuration to log file");
        EXPECT_EQ(ReadKey("LastKnownGeneration", -1), c.generation);
    }
}

// The token after CO: is skipped whatever it is, so in "CO: GE: 3 GE: 9" the first GE: is lost and
// 9 is found. The declared size limits the scan: 18 characters of "BufferSize: 18  CO: 1 GE: 4"
// end just after "CO". A size beyond the buffer is cut to the real length. A quoted "GE: 1" is one
// token and does not match GE:, the token Done: ends the search, and 0042 is read as decimal 42.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordScan,
    testing::Values(GenerationCase{"plain", "CO: 1 GE: 7\n", 7},
                    GenerationCase{"tokens_ignore_case", "co: 1 ge: 8\n", 8},
                    GenerationCase{"core_number_skipped", "CO: GE: 3 GE: 9\n", 9},
                    GenerationCase{"first_core_counts", "CO: 1 GE: 5\nCO: 2 GE: 6\n", 5},
                    GenerationCase{"no_generation", "CO: 1 NM: x\nDone: GE: 4\n", -1},
                    GenerationCase{"empty_string", "", -1},
                    GenerationCase{"declared_size_zero", "BufferSize: 0 GE: 4\n", -1},
                    GenerationCase{"declared_size_short", "BufferSize: 18  CO: 1 GE: 4\n", -1},
                    GenerationCase{"declared_size_past_buffer", "BufferSize: 999999999 GE: 4\n", 4},
                    GenerationCase{"quoted_tokens_passed_over", "NM: ^GE: 1^ GE: 2\n", 2},
                    GenerationCase{"generation_with_zeros", "GE: 0042\n", 42}),
    [](const testing::TestParamInfo<GenerationCase>& info) { return std::string(info.param.name); });

// A caret ends the word before it and opens a quoted token, so "abc^def^ g" gives three tokens. An
// empty pair of carets gives an empty token, and a quote left open runs to the end.
TEST(NextToken, Scan) {
    FakeServiceClock clock(0);
    App app(clock);
    struct Case {
        std::string text;
        uint32_t limit;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a b\t\tc\r\n", 0, {"a", "b", "c"}},
        {"NM: ^My Array^ x", 0, {"NM:", "My Array", "x"}},
        {"abc^def^ g", 0, {"abc", "def", "g"}},
        {"^^ x", 0, {"", "x"}},
        {"^abc def", 0, {"abc def"}},
        {"abcdef", 3, {"abc"}},
        {"  ", 0, {}},
    };
    for (const Case& c : cases) {
        // The buffer gets no terminating zero, so BufferSize alone has to stop the scan. The index
        // is reset because all cases share one App.
        app.ConfigBuffer.assign(c.text.begin(), c.text.end());
        app.TokenIndex = 0;
        app.BufferSize = c.limit != 0 ? c.limit : static_cast<uint32_t>(c.text.size());
        std::vector<std::string> tokens;
        // "Done:" is also what NextToken returns at the end of the data, and it goes on returning
        // it. The limit of ten keeps a scan that never ends from hanging the test.
        for (int i = 0; i < 10; ++i) {
            const std::string token = app.NextToken();
            if (token == "Done:") break;
            tokens.push_back(token);
        }
        EXPECT_EQ(tokens, c.tokens) << c.text;
        EXPECT_EQ(app.NextToken(), "Done:") << c.text;
    }
}

// Seeded mutations of a configuration string: the record ends with one of its four outcomes and
// stores the generation it logged.
TEST_F(Record, MutatedStringsEndInAKnownOutcome) {
    // The length is given because the text contains a zero byte, at which a plain literal would be
    // cut off.
    constexpr std::string_view kSpecial("^ \n\0:9-", 7);
    for (unsigned seed = 1; seed <= zd::FuzzSeeds(); ++seed) {
        std::mt19937 rng(seed);
        // The rounds of a seed share one generator, so repeating a failed round means running
        // those before it too.
        for (int round = 0; round < 60; ++round) {
            const std::string text = zd::Mutate(kString, rng, kSpecial);
            // Removed so that a generation stored by an earlier round cannot decide the outcome of
            // this one.
            std::remove(root.ConfigPath().c_str());
            const std::vector<std::string> log = Dump(text);
            ASSERT_FALSE(log.empty());
            if (log.front() == "Dumping current configuration to log file") {
                ASSERT_TRUE(root.ConfigExists());
                ASSERT_NE(ReadKey("LastKnownGeneration", -1), 0);
            } else {
                ASSERT_TRUE(log.front() == kUnable ||
                            log.front() == "Current generation of array data has been stored in the log file")
                    << "seed " << seed << " round " << round << ": " << log.front();
                ASSERT_EQ(log.size(), 1u);
            }
        }
    }
}

}  // namespace
