// Seeded mutations of core configuration strings: whatever the text, the parser stays inside
// its table and the listings and predicates read only what the table holds.  Run under
// AddressSanitizer this catches any read or write out of bounds.
// ZDADM_MUTATION_SEEDS=N runs N seeds instead of the default 3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config_text.h"
#include "zdadm.h"
#include "zdadm_manage.h"
#include "zdadm_query.h"

namespace {

using namespace zdtest;

// Standard output goes nowhere while it lives.
class Silence {
public:
    Silence() {
        // Text already buffered must reach the real output before descriptor 1 is redirected.
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Silence() {
        // Flushed while descriptor 1 still points at /dev/null, or the text meant to be hidden
        // would appear after the restore.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

const char* const kKeywords[] = {"CO:", "CD:", "PD:", "LD:", "LE:", "SP:", "PA:", "Done:", "BufferSize:", "TY:",
                                 "ST:", "ID:", "NM:", "HD:", "RT:", "GS:", "ER:", "DP:", "MX:", "1ST:", "2ND:", "^", "{"};
const char* const kNumbers[] = {"-1", "0", "1", "15", "16", "31", "32", "33", "4294967295", "2147483648",
                                "99999999999999999999", "0x", "0xffffffffffffffff", "-0x5", "+7", "1e9", "Y"};

// Applies one to four random edits to the text. All choices come from rng, so the same seed gives
// the same sequence of mutants.
std::string Mutate(std::string text, std::mt19937& rng) {
    // Gives 0 to n - 1, so n must not be zero. That is why an empty text is handled apart wherever
    // its size is the argument.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    const int edits = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < edits; i++) {
        const size_t at = text.empty() ? 0 : pick(text.size());
        switch (pick(8)) {
        case 0:  // one byte changed
            // The set has 25 characters, the tab being the last, at index 24.
            if (!text.empty()) text[at] = "^{ \n\r-0123456789xX:abcYN\t"[pick(25)];
            break;
        case 1:  // a range removed
            text.erase(at, pick(200));
            break;
        case 2: {  // a range repeated: more lines of the same kind
            const std::string piece = text.substr(at, pick(600));
            // Inserts 1 to 40 copies, each at its own random place. A piece that holds whole lines
            // can so push the counts of disks, arrays or spares past the table's limits.
            for (size_t n = pick(40) + 1; n > 0; n--) text.insert(pick(text.size() + 1), piece);
            break;
        }
        case 3:  // a keyword where it does not belong
            text.insert(at, std::string(" ") + kKeywords[pick(std::size(kKeywords))] + " ");
            break;
        case 4: {  // a value replaced by one at or beyond a limit
            const size_t start = text.find_first_of("0123456789", at);
            if (start == std::string::npos) break;
            const size_t end = text.find_first_of(" \n", start);
            // Everything from the first digit to the next blank or line end goes, so in "HD: 12
            // ID:" the 12 may become 4294967295 while the keywords around it stay.
            text.replace(start, (end == std::string::npos ? text.size() : end) - start, kNumbers[pick(std::size(kNumbers))]);
            break;
        }
        case 5:  // cut short
            // The position may be 0, which leaves an empty text for the edits that follow.
            text.resize(at);
            break;
        case 6:  // an over-long token
            // The length runs from 100 to 299, so it falls on both sides of the 119 characters a
            // token may have.
            text.insert(at, " " + std::string(100 + pick(200), 'A' + static_cast<char>(pick(26))) + " ");
            break;
        case 7:  // a quote left open, or closed early
            text.insert(at, "^");
            break;
        }
    }
    return text;
}

template <size_t N>
void ExpectTerminated(const char (&field)[N]) {
    // strnlen gives N when no terminator lies within the field, so the check itself never reads
    // beyond it.
    EXPECT_LT(strnlen(field, N), N);
}

// Holds for refused strings too, since a refusal may leave a partly filled table. An ASSERT here
// ends only this function, so the caller has to look at HasFatalFailure.
void CheckTable(const QM_Config& qm) {
    ASSERT_GE(qm.CTRL_Count, 0);
    ASSERT_LE(qm.CTRL_Count, QM_CONFIG_MAX_CONTROLLERS);
    ASSERT_GE(qm.PD_Count, 0);
    ASSERT_LE(qm.PD_Count, QM_CONFIG_MAX_DISKS);
    ASSERT_GE(qm.LD_Count, 0);
    ASSERT_LE(qm.LD_Count, QM_CONFIG_MAX_ARRAYS);
    for (int i = 0; i < qm.CTRL_Count; i++) {
        ExpectTerminated(qm.Controller[i].Name);
        ExpectTerminated(qm.Controller[i].BiosVersion);
        ExpectTerminated(qm.Controller[i].BuildNumber);
    }
    // The whole row array is walked and not just PD_Count rows, because a disk is stored under its
    // own number: one disk line numbered 3 fills PD[3] with a count of 1.
    for (const PhysicalDevice& d : qm.PD) {
        ExpectTerminated(d.Type);
        ExpectTerminated(d.State);
        ExpectTerminated(d.Name);
        ExpectTerminated(d.Model);
        ExpectTerminated(d.Private);
        ExpectTerminated(d.FirmwareRevision);
    }
    for (int i = 0; i < qm.LD_Count; i++) {
        ASSERT_GE(qm.LA[i].LE_Count, 1);
        ASSERT_LE(qm.LA[i].LE_Count, 2);
        // Both drives are checked even when LE_Count is 1. The unused one is still zero from the
        // memset before the parse.
        for (const LogicalDrive& d : qm.LA[i].LD) {
            ASSERT_LE(d.SpareCount, uint32_t(QM_CONFIG_MAX_SPARES));
            ExpectTerminated(d.Label);
            ExpectTerminated(d.RaidType);
            ExpectTerminated(d.TransformType);
            ExpectTerminated(d.TF_State);
            ExpectTerminated(d.TF_St);
            ExpectTerminated(d.CacheAttributes);
            for (const LogicalElement& e : d.LE) ExpectTerminated(e.FailedState);
        }
    }
}

// Every listing and predicate over every number a command line could name.
void ReadEverything(QM_Config& qm) {
    for (int verbose = 0; verbose < 2; verbose++) {
        Command c{};
        for (int a = 0; a < QM_COMMAND_MAX_ARRAYS; a++) c.ArrayList[c.ArrayCount++] = a;
        for (int d = 0; d < QM_COMMAND_MAX_DISKS; d++) c.DiskList[c.DiskCount++] = static_cast<uint32_t>(d);
        for (int n = 0; n < QM_COMMAND_MAX_CONTROLLERS; n++) c.ControllerList[c.ControllerCount++] = static_cast<uint32_t>(n);
        c.VerboseFlag = static_cast<uint32_t>(verbose);
        Query(qm, c);
    }
    // The selections of every kind of star, read from the table.
    for (const char* line : {"-qa", "-q -a * -d * -ct *", "-v -q -a * -d *"}) {
        std::vector<std::string> words = {"-M"};
        for (const char* p = line; *p;) {
            const char* end = std::strchr(p, ' ');
            const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
            words.emplace_back(p, n);
            p += n + (end ? 1 : 0);
        }
        // The pointers are taken after the last word is added, since a growing vector may move its
        // strings and leave earlier pointers dangling.
        std::vector<char*> ptrs;
        for (std::string& w : words) ptrs.push_back(w.data());
        Command c{};
        c.qm = &qm;
        ClearTokensSeen();
        if (ManageParse(static_cast<int>(ptrs.size()), ptrs.data(), c)) ManageRun(c);
    }
    int sum = 0;
    // The ranges start at -1 and go on past the table, so numbers that match no array or disk are
    // asked about as well.
    for (int a = -1; a < 20; a++)
        for (int d = -1; d < 40; d += 3)
            sum += InArray(qm, a, d) + IsFailedDisk(qm, a, d) + IsSpareFor(qm, a, d) + IsGlobalSpare(qm, d) +
                   IsArrayOffline(qm, a) + IsTaskActive(qm, a) + IsRedundantType(qm, a);
    (void)sum;
}

// Unset, negative, zero or unreadable values all give 3.
int Seeds() {
    const char* env = std::getenv("ZDADM_MUTATION_SEEDS");
    const int n = env ? std::atoi(env) : 3;
    return n > 0 ? n : 3;
}

TEST(ZdadmConfigMutation, ParserAndListingsStayInsideTheTable) {
    const std::vector<std::string> bases = {Raid5Core(true).Text(), Raid5Core(false).Text(), LongFormCore(true).Text(),
                                            LongFormCore(false).Text()};
    auto qm = std::make_unique<QM_Config>();
    int accepted = 0, refused = 0;
    // No core is selected, so nothing here can reach a device.
    CurrentCore = -1;
    for (int seed = 1; seed <= Seeds(); seed++) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (int i = 0; i < 1500; i++) {
            const std::string text = Mutate(bases[static_cast<size_t>(i) % bases.size()], rng);
            // Cleared for each mutant, or rows left by the one before could hide or cause a
            // failure.
            std::memset(qm.get(), 0, sizeof(QM_Config));
            int result;
            {
                // The scope ends before the assertions, so that their messages are still printed.
                Silence quiet;
                result = QM_ParseCoreConfigString(*qm, text.c_str());
            }
            ASSERT_TRUE(result == 0 || result == 1);
            (result ? accepted : refused)++;
            SCOPED_TRACE("seed " + std::to_string(seed) + " mutant " + std::to_string(i));
            CheckTable(*qm);
            // A table that breaks its limits must not be handed to the listings, which index by
            // its counts.
            if (HasFatalFailure()) return;
            Silence quiet;
            ReadEverything(*qm);
        }
    }
    // The mutants reach both outcomes, so both paths were exercised.
    EXPECT_GT(accepted, 100);
    // The default run makes 3 x 1500 = 4500 mutants, of which each outcome needs more than 100.
    EXPECT_GT(refused, 100);
}

}  // namespace
