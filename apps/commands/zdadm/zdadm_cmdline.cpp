// The program's entry: command line, root check, cores and controller groups, dispatch of
// the mode once per group; word lookup in the token tables and the help listings.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zd_devlayer.h"
#include "zdadm.h"

// Runs the mode named on the command line once for each selected controller group. ZdadmMain
// copies the words into ArgV, has the library fill CoreList, and lets ExtractControllerGroup cut
// the group clause out of ArgV and fill CoreCommandList. It then sets CurrentCore for one group at
// a time and calls RunMode, which looks up the mode word and hands over the remaining words.
// CoreCommandList holds controller numbers while CurrentCore is a row of CoreList, so UCoreToICore
// must stand between them. The token lookups share TokensSeen, which has to be cleared before a
// new parse starts.
char* ArgV[ZDADM_ARGV_SLOTS];
bool TokensSeen[64];
QM_Core_Info CoreList[QM_MAX_CORE];
uint32_t CoreCount;
int32_t CoreCommandList[QM_MAX_CORE];
int32_t CoreCommandCount;
int32_t CurrentCore = -1;
bool RunInterrupted;

static char AppendedCg[] = "-cg";
static char AppendedStar[] = "*";

// A null on either side compares as unequal, even null with null, so callers may test empty ArgV
// slots without a check of their own.
int scmp(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Accepts up to `most` digits and nothing else, neither sign nor space. An empty text has no
// offending character and gives 1; a null text must not be passed.
int isAllNum(const char* text, int most) {
    int digits = 0;
    for (const char* p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9') return 0;
        if (++digits > most) return 0;
    }
    return 1;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative, fall below 0x20
// and make every accented UTF-8 name look like a control character.
bool HasControlCharacter(const char* text) {
    for (const char* p = text; *p != 0; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return true;
    return false;
}

static bool IsHelpWord(const char* word) { return scmp(word, "-?") || scmp(word, "--help"); }

static bool IsGroupWord(const char* word) {
    return scmp(word, "-cg") || scmp(word, "--controller-group");
}

// Looser than isAllNum: "%d" skips leading blanks, takes a sign and stops at the first character
// that is no digit, so "12abc" converts to 12. On failure *value is left alone.
int ConvertsAsDecimal(const char* word, int* value) {
    return word != nullptr && std::sscanf(word, "%d", value) == 1;
}

// Values outside 1..10 are clamped to the nearer end. Between the ends the formula runs downwards:
// 2 gives 90, 5 gives 60, 9 gives 20. Both ends are set apart from it, since it would give 100 for
// 1 and 10 for 10.
uint32_t CorePriority(int priority) {
    if (priority <= 1) return 99;
    if (priority >= 10) return 1;
    return static_cast<uint32_t>(110 - 10 * priority);
}

// "rw" and "wr" are the read and write bits joined: 0x80000000 | 0x40000000 = 0xC0000000. For an
// unknown word *bits keeps its old value, so the caller must look at the result first.
bool CacheWordBits(const char* word, uint32_t* bits) {
    if (scmp(word, "nc"))
        *bits = 0;
    else if (scmp(word, "r"))
        *bits = 0x80000000;
    else if (scmp(word, "w"))
        *bits = 0x40000000;
    else if (scmp(word, "rw") || scmp(word, "wr"))
        *bits = 0xC0000000;
    else
        return false;
    return true;
}

// Gives the row in CoreList whose CoreNumber matches, or -1. Row 0 is a valid answer, so callers
// compare with 0 rather than test for nonzero.
int UCoreToICore(int coreNumber) {
    for (uint32_t i = 0; i < CoreCount && i < QM_MAX_CORE; i++)
        if (static_cast<int>(CoreList[i].CoreNumber) == coreNumber) return static_cast<int>(i);
    return -1;
}

int ICoreToUCore(int index) {
    if (index < 0 || index >= static_cast<int>(CoreCount) || index >= ZDADM_MAX_CORES) return -1;
    return static_cast<int>(CoreList[index].CoreNumber);
}

// Null is a normal answer: CurrentCore is -1 before the first group, and again whenever the
// requested number is not in CoreList.
QM_Core_Info* CurrentCoreInfo() {
    if (CurrentCore < 0 || CurrentCore >= static_cast<int>(CoreCount) || CurrentCore >= ZDADM_MAX_CORES)
        return nullptr;
    return &CoreList[CurrentCore];
}

// Tests the real user id, so an effective id of root alone does not pass.
int EnoughPrivs() {
    if (::getuid() == 0) return 1;
    std::printf("You must be root to run zdadm.\n");
    return 0;
}

// Puts double quotes around each asterisk, so "-cg *" becomes "-cg "*"" as it must be typed in a
// shell. The result lives in one static buffer that the next call overwrites; use it before
// converting another text.
char* ConvertString(const char* text) {
    static char TempSpace[16384];
    size_t out = 0;
    for (const char* p = text; *p != 0; p++) {
        const char* piece = (*p == '*') ? "\"*\"" : nullptr;
        const size_t len = piece ? 3 : 1;
        if (out + len >= sizeof TempSpace) break;  // keep what fits, never past the buffer
        if (piece)
            std::memcpy(TempSpace + out, piece, len);
        else
            TempSpace[out] = *p;
        out += len;
    }
    TempSpace[out] = 0;
    return TempSpace;
}

// Removes words[at .. at+n-1], moving the later words down; returns the new count.
static int RemoveWords(int count, char** words, int at, int n) {
    // With the words A, -cg, 1, B and at = 1, n = 2, B moves to slot 1 and the new count is 2.
    for (int i = at; i + n < count; i++) words[i] = words[i + n];
    // The freed slots become null, so a scan of ArgV by the old length finds no stale word, and a
    // line that held nothing but a group clause leaves a null mode word, which the lookup answers
    // as not found.
    for (int i = count - n; i < count; i++) words[i] = nullptr;
    return count - n;
}

// How many words after the "-cg" at `at` belong to its clause (numbers, or a lone "*").
static int GroupClauseLength(int count, char** words, int at) {
    // Counts words without asking whether those groups exist, because the help path must drop the
    // clause even when its numbers are wrong.
    int n = 0, value;
    while (at + 1 + n < count && ConvertsAsDecimal(words[at + 1 + n], &value)) n++;
    if (n == 0 && at + 1 < count && scmp(words[at + 1], "*")) n = 1;
    return n;
}

// Takes the words without the program name and returns the new count with it, so success is at
// least 1 and 0 can mean failure, with the message already printed. For "-cg 1 2 -M -qa" the count
// is 5, three words go, and the result is 2 + 1 = 3. The first group word is the one that counts.
int ExtractControllerGroup(int count, char** words) {
    int cg = -1;
    for (int i = 0; i < count; i++)
        if (IsGroupWord(words[i])) {
            cg = i;
            break;
        }

    for (int i = 0; i < count; i++)
        if (scmp(words[i], "-?")) {
            // Help needs no core: group 0, and a "-cg" clause still leaves the words.
            CoreCommandList[0] = 0;
            CoreCommandCount = 1;
            if (cg >= 0) count = RemoveWords(count, words, cg, 1 + GroupClauseLength(count, words, cg));
            return count + 1;
        }

    // Without a clause the choice is clear only on a machine with at most one core; with more, the
    // administrator has to name the groups.
    if (cg < 0) {
        if (CoreCount > 1) {
            std::printf("multiple controller groups and no controller group specified\n");
            std::printf("--controller-group or -cg option required\n");
            return 0;
        }
        CoreCommandList[0] = 1;
        CoreCommandCount = 1;
        return count + 1;
    }

    int read = 0, value;
    while (cg + 1 + read < count && ConvertsAsDecimal(words[cg + 1 + read], &value)) {
        if (UCoreToICore(value) < 0) {
            std::printf("controller group %d is not present\n", value);
            return 0;
        }
        // Numbers beyond the list's capacity are counted but not stored. The check against
        // CoreCount that follows then refuses them, and it must stay ahead of the duplicate
        // search, which reads CoreCommandList up to `read`.
        if (read < ZDADM_MAX_CORES) CoreCommandList[read] = value;
        read++;
    }
    if (read > static_cast<int>(CoreCount)) {
        std::printf("there were %d controller groups specified and only %d exist\n", read,
                    static_cast<int>(CoreCount));
        return 0;
    }
    for (int i = 0; i < read; i++)
        for (int j = i + 1; j < read; j++)
            if (CoreCommandList[i] == CoreCommandList[j]) {
                std::printf("duplicate controller group %d\n", CoreCommandList[i]);
                return 0;
            }
    // Groups and words are counted apart: on three cores "*" selects three groups but takes up one
    // word, so read becomes 3 and consumed 1.
    int consumed = read;
    if (read == 0) {
        if (!(cg + 1 < count && scmp(words[cg + 1], "*"))) {
            std::printf("no valid controller groups specified\n");
            return 0;
        }
        for (uint32_t i = 0; i < CoreCount && i < QM_MAX_CORE; i++)
            CoreCommandList[i] = static_cast<int32_t>(CoreList[i].CoreNumber);
        read = static_cast<int>(CoreCount);
        consumed = 1;
    }
    CoreCommandCount = read;
    return RemoveWords(count, words, cg, 1 + consumed) + 1;
}

void ClearTokensSeen() { std::memset(TokensSeen, 0, sizeof TokensSeen); }

// Finds the first row whose short or long form equals the word and marks its id as seen. Since the
// mark belongs to the id, giving the short form and then the long form of one option is a
// duplicate too.
static uint32_t Lookup(const Token* table, int rows, const char* word, uint32_t notFound) {
    for (int i = 0; i < rows; i++) {
        if (!scmp(word, table[i].pTokenS) && !scmp(word, table[i].pTokenL)) continue;
        const uint32_t id = table[i].Id;
        // An id beyond the array is returned without duplicate tracking instead of being written
        // past its end.
        if (id < sizeof TokensSeen / sizeof TokensSeen[0]) {
            if (TokensSeen[id]) {
                std::printf("duplicate argument <%s>\n", word);
                return QM_DUPLICATE_TOKEN;
            }
            TokensSeen[id] = true;
        }
        return id;
    }
    return notFound;
}

uint32_t TokenToId(const char* w) { return Lookup(Tokens, TokensRows, w, QM_TOP_NOT_FOUND); }
uint32_t ManageTokenToId(const char* w) { return Lookup(ManageTokens, ManageTokensRows, w, QM_NOT_FOUND); }
uint32_t CreateTokenToId(const char* w) { return Lookup(CreateTokens, CreateTokensRows, w, QM_NOT_FOUND_C); }
uint32_t CreateCopyTokenToId(const char* w) {
    return Lookup(CreateCopyTokens, CreateCopyTokensRows, w, QM_NOT_FOUND_CC);
}
uint32_t TransformTokenToId(const char* w) {
    return Lookup(TransformTokens, TransformTokensRows, w, QM_NOT_FOUND_T);
}
uint32_t SplitTokenToId(const char* w) { return Lookup(SplitTokens, SplitTokensRows, w, QM_NOT_FOUND_S); }
uint32_t FollowTokenToId(const char* w) {
    return Lookup(FollowTokens, FollowTokensRows, w, QM_FOLLOW_LOOKUP_NOT_FOUND);
}

// Measures the longest short and long forms first, so that all rows share the same columns. The
// result is 1, which RunMode passes on as success.
int PrintHelp(const Token* table, int rows) {
    int s = 0, l = 0;
    for (int i = 0; i < rows; i++) {
        s = std::max(s, static_cast<int>(std::strlen(table[i].pTokenS)));
        l = std::max(l, static_cast<int>(std::strlen(table[i].pTokenL)));
    }
    char indent[128];
    // Long token names cannot push the indent past its buffer: the width stops at 127, leaving one
    // byte for the terminator.
    const int width = std::min(s + l + 3, static_cast<int>(sizeof indent) - 1);
    std::memset(indent, ' ', width);
    indent[width] = 0;
    // Each "\n%s" of a help text continues it on a line aligned under the help column; the
    // help text is data, so only that one conversion is ever given to printf.
    for (int i = 0; i < rows; i++) {
        std::printf("%-*s %-*s - ", s, table[i].pTokenS, l, table[i].pTokenL);
        const char* help = table[i].HelpMessage ? table[i].HelpMessage : "";
        for (const char* p = help; *p != 0; p++) {
            if (p[0] == '%' && p[1] == 's') {
                std::fputs(indent, stdout);
                p++;
            } else {
                std::putchar(*p);
            }
        }
        std::putchar('\n');
    }
    return 1;
}

// Looks just at the first word after the mode word. An empty list also counts as a request, except
// in follow mode. *result is written only when the answer is true.
bool ModeHelp(uint32_t mode, int count, char** words, int* result) {
    const char* text = nullptr;
    int ok = 0;  // manage, create and create-copy help succeed; the others end the run with 1
    switch (mode) {
    case QM_MANAGE: text = ManageHelpString; ok = 1; break;
    case QM_CREATE: text = CreateHelpString; ok = 1; break;
    case QM_COPY_CREATE: text = CreateCopyHelpString; ok = 1; break;
    case QM_DELETE: text = DeleteHelpString; break;
    case QM_TRANSFORM: text = TransformHelpString; break;
    case QM_SPLIT: text = SplitHelpString; break;
    case QM_FOLLOW: text = FollowHelpString; break;
    default: return false;
    }
    // Follow mode alone has no help for an empty word list: it then monitors.
    const bool asked = count > 0 ? IsHelpWord(words[0]) : mode != QM_FOLLOW;
    if (!asked) return false;
    std::printf("%s", ConvertString(text));
    *result = ok;
    return true;
}

static bool AnyWordIs(int argc, char** argv, const char* a, const char* b) {
    for (int i = 0; i < argc; i++)
        if (scmp(argv[i], a) || scmp(argv[i], b)) return true;
    return false;
}

// Runs the mode named by words[0] for the group now selected; returns the mode's result,
// or -1 when the run must end at once with status 1.
static int RunMode(int count, char** words) {
    // Marks left by the previous group would otherwise turn the same mode word into a duplicate on
    // the second pass.
    ClearTokensSeen();
    const uint32_t id = TokenToId(words[0]);
    if (id == QM_QUESTION) return PrintHelp(Tokens, TokensRows);
    if (id == QM_DUPLICATE_TOKEN) return -1;
    int (*mode)(int, char**) = nullptr;
    switch (id) {
    case QM_MANAGE: mode = Manage; break;
    case QM_CREATE: mode = Create; break;
    case QM_DELETE: mode = Delete; break;
    case QM_TRANSFORM: mode = Transform; break;
    case QM_SPLIT: mode = Split; break;
    case QM_FOLLOW: mode = Follow; break;
    case QM_COPY_CREATE: mode = CreateCopy; break;
    default:
        std::printf("unknown top level command, use  -? for help\n");
        return -1;
    }
    int result;
    // Help comes before the core check because a "-?" run selects group 0, which need not exist in
    // CoreList.
    if (ModeHelp(id, count - 1, words + 1, &result)) return result;
    if (CurrentCoreInfo() == nullptr) {
        std::printf("no controller group selected\n");
        return -1;
    }
    // Mode ids and option ids share the same small numbers: QM_MANAGE and QM_ARRAY are both 1.
    // Without this clearing, the mode word's mark would make the array option a duplicate at its
    // first use.
    ClearTokensSeen();
    if (id == QM_MANAGE) return Manage(count, words);
    return mode(count - 1, words + 1);
}

int ZdadmMain(int argc, char** argv) {
    // Has to come before the first output on the stream. Line buffering sends each finished line
    // on at once even when the output is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("\n\n");
    RunInterrupted = false;

    // The limit fits ArgV exactly: the program name, 37 words and the two words that may be
    // appended below make 40 slots.
    if (argc - 1 > ZDADM_MAX_WORDS) {
        std::printf("too many arguments\n");
        return 1;
    }
    std::memset(ArgV, 0, sizeof ArgV);
    for (int i = 0; i < argc; i++) ArgV[i] = argv[i];

    // Checked ahead of the root test, so an ordinary user can read the help; the exit status is
    // still 1.
    if (argc < 2 || IsHelpWord(ArgV[1])) {
        std::printf("%s", ConvertString(zdadmHelpString));
        return 1;
    }
    if (!EnoughPrivs()) return 1;

    std::memset(CoreList, 0, sizeof CoreList);
    for (int i = 0; i < ZDADM_MAX_CORES; i++) {
        CoreList[i].CoreNumber = 1;
        std::strcpy(CoreList[i].NodeName, ".");
        std::strcpy(CoreList[i].CoreName, "Core1");
    }
    CoreCount = 0;
    const QMTL_Status status = QM_APIGetCoreInstances(CoreList, sizeof CoreList, &CoreCount);
    // Every later loop and index over CoreList relies on the count staying within the array.
    if (CoreCount > QM_MAX_CORE) CoreCount = QM_MAX_CORE;

    // Querying everything on a machine with several cores means all groups unless one is named.
    // The appended clause reads like a typed one, so "-M -qa" becomes "-M -qa -cg *" and
    // ExtractControllerGroup needs no special case.
    if (CoreCount > 1 && AnyWordIs(argc, ArgV, "-M", "--manage") &&
        AnyWordIs(argc, ArgV, "-qa", "--query-all") &&
        !AnyWordIs(argc, ArgV, "-cg", "--controller-group")) {
        ArgV[argc++] = AppendedCg;
        ArgV[argc++] = AppendedStar;
    }
    // A machine that took no more connections is not a machine without controllers.
    if ((status != QMTL_STS_SUCCESS || CoreCount == 0) && ZD_ConnectionRefused()) {
        std::fprintf(stderr, "zdadm: the machine refused the connection (too many connections)\n");
        return 1;
    }
    if (status != QMTL_STS_SUCCESS) {
        std::printf("error reading from controller(s)\n");
        return 1;
    }
    if (CoreCount == 0) {
        std::printf("no controllers found\n");
        return 1;
    }
    const bool follow = AnyWordIs(argc, ArgV, "-F", "--follow");

    argc = ExtractControllerGroup(argc - 1, ArgV + 1);
    if (argc == 0) return 1;

    int succeeded = 0, failed = 0;
    for (int g = 0; g < CoreCommandCount && g < ZDADM_MAX_CORES; g++) {
        // A number without a row gives -1, which suppresses the banner here and makes RunMode stop
        // at its core check unless help was asked for.
        CurrentCore = UCoreToICore(CoreCommandList[g]);
        if (CoreCount > 1 && !follow && CurrentCore >= 0) {
            std::printf("\n\n++++++++++++++++++++++++\n");
            std::printf("+ Controller Group: %-2d +\n", CoreCommandList[g]);
            std::printf("++++++++++++++++++++++++\n\n");
        }
        const int result = RunMode(argc - 1, ArgV + 1);
        if (result < 0) return 1;
        // The interrupt outranks the tallies: the run ends with 0 even when an earlier group
        // failed.
        if (RunInterrupted) return 0;
        if (result != 0)
            succeeded++;
        else
            failed++;
        // Follow mode serves every selected group in its one run.
        if (scmp(ArgV[1], "-F") || scmp(ArgV[1], "--follow")) break;
    }
    // One successful group is enough for status 0. With three groups and one failure the message
    // appears and the status is 0; with three failures it is 1.
    if (succeeded == 0) return 1;
    if (failed > 0) std::printf("the command was successful on some controller groups\n");
    return 0;
}
