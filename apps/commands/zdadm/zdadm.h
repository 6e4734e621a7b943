// zdadm: command line, token tables, controller groups and the tool's shared helpers.
#ifndef ZDADM_H
#define ZDADM_H

#include <cstdint>

#include "zdadm_api.h"

// One row of a token table.
struct Token {
    const char* pTokenS;
    const char* pTokenL;
    uint32_t Id;
    const char* HelpMessage;
};

enum TOKENS {
    QM_MANAGE = 1,
    QM_CREATE = 2,
    QM_DELETE = 3,
    QM_TRANSFORM = 4,
    QM_SPLIT = 5,
    QM_FOLLOW = 6,
    QM_COPY = 8,
    QM_COPY_CREATE = 9,
    QM_QUESTION = 10,
    QM_TOP_NOT_FOUND = 40,
};

enum MANAGE_TOKENS {
    QM_ARRAY = 1,
    QM_CONTROLLER = 2,
    QM_QUERY = 3,
    QM_QUERY_ALL = 4,
    QM_ADD_SPARE = 5,
    QM_REMOVE_SPARE = 6,
    QM_ADD_GLOBAL_SPARE = 7,
    QM_REMOVE_GLOBAL_SPARE = 8,
    QM_SET_ARRAY_CACHE = 9,
    QM_SET_DISK_CACHE = 10,
    QM_CHECK_START = 11,
    QM_CHECK_END = 12,
    QM_CHECK_BITMAP_START = 13,
    QM_CHECK_BITMAP_END = 14,
    QM_SET_PRIORITY = 15,
    QM_INITIALIZE_DISK = 16,
    QM_PREPARE_TO_REMOVE = 17,
    QM_RECOVER_ARRAY = 18,
    QM_RESCAN = 19,
    QM_HIDE_ARRAY = 20,
    QM_UNHIDE_ARRAY = 21,
    QM_LABEL_ARRAY = 22,
    QM_DISK = 23,
    QM_VERBOSE = 24,
    QM_BLINK = 26,
    QM_REMOVE_ALL_SPARES = 27,
    QM_TASK = 28,
    QM_UNLINK = 29,
    QM_SMART_GET = 30,
    QM_SMART_LOG = 32,
    QM_SMART_ATTRIBUTES = 33,
    QM_FLASH = 34,
    QM_SET_DISK_ACOUSTIC_MANAGEMENT = 35,
    QM_SET_DISK_POWER_MANAGEMENT = 36,
    QM_GET_DISK_ACOUSTIC_MANAGEMENT = 37,
    QM_GET_DISK_POWER_MANAGEMENT = 38,
    QM_SMART_POLL = 39,
    QM_NOT_FOUND = 40,
};

enum CREATE_TOKENS {
    QM_LINEAR_C = 1, QM_VOLUME_C, QM_R0_C, QM_R1_C, QM_R1N_C, QM_R10_C, QM_R10N_C, QM_R5_C,
    QM_R50_C, QM_SUB_MEMBER_C, QM_SPARE_DISK_C, QM_DISK_C, QM_SIZE_C, QM_NO_SYNC_C,
    QM_DISTRIBUTED_SPARE_C, QM_CACHE_C, QM_MAX_SIZE_C, QM_LABEL_C, QM_TASK_PRIORITY_C,
    QM_PREFERRED_ID_C, QM_LEAVE_OLD_DATA_C, QM_ZERO_C, QM_NOT_FOUND_C,
};
static_assert(QM_NOT_FOUND_C == 23);

enum COPY_CREATE_TOKENS {
    QM_LINEAR_CC = 1, QM_VOLUME_CC, QM_R0_CC, QM_R1_CC, QM_R1N_CC, QM_R10_CC, QM_R10N_CC,
    QM_R5_CC, QM_R50_CC, QM_SUB_MEMBER_CC, QM_SPARE_DISK_CC, QM_DISK_CC, QM_SIZE_CC,
    QM_DISTRIBUTED_SPARE_CC, QM_CACHE_CC, QM_MAX_SIZE_CC, QM_LABEL_CC, QM_TASK_PRIORITY_CC,
    QM_PREFERRED_ID_CC, QM_UNLINK_CC, QM_ARRAY_CC, QM_NOT_FOUND_CC,
};
static_assert(QM_NOT_FOUND_CC == 22);

enum TRANSFORM_TOKENS {
    QM_ARRAY_T = 1, QM_DISK_T, QM_LINEAR_T, QM_VOLUME_T, QM_R0_T, QM_R1_T, QM_R1N_T, QM_R10_T,
    QM_R10N_T, QM_R5_T, QM_R50_T, QM_SUB_MEMBER_T, QM_SIZE_T, QM_DISTRIBUTED_SPARE_T,
    QM_MAX_SIZE_T, QM_TASK_PRIORITY_T, QM_SAME_SIZE_T, QM_NOT_FOUND_T,
};
static_assert(QM_NOT_FOUND_T == 18);

enum SPLIT_TOKENS { QM_ARRAY_S = 1, QM_DISK_S, QM_NO_HIDE_S, QM_DEFAULT_S, QM_NOT_FOUND_S };

enum FOLLOW_TOKENS {
    QM_MAIL_ADDRESS_F = 1, QM_MAIL_SERVER_F, QM_PROGRAM_F, QM_DELAY_F, QM_SCAN_F,
    QM_MAIL_TEST_F, QM_MAIL_FROM_USER_F, QM_NOT_FOUND_F,
};
// The follow lookup answers this for an unknown word (the enumeration's own not-found is 8).
#define QM_FOLLOW_LOOKUP_NOT_FOUND 23

// What every lookup answers for a word whose id was already seen in this parse.
#define QM_DUPLICATE_TOKEN 100

extern const Token Tokens[];
extern const int TokensRows;
extern const Token ManageTokens[];
extern const int ManageTokensRows;
extern const Token CreateTokens[];
extern const int CreateTokensRows;
extern const Token CreateCopyTokens[];
extern const int CreateCopyTokensRows;
extern const Token DeleteTokens[];
extern const int DeleteTokensRows;
extern const Token TransformTokens[];
extern const int TransformTokensRows;
extern const Token SplitTokens[];
extern const int SplitTokensRows;
extern const Token FollowTokens[];
extern const int FollowTokensRows;

extern const char zdadmHelpString[];
extern const char ManageHelpString[];
extern const char CreateHelpString[];
extern const char CreateCopyHelpString[];
extern const char DeleteHelpString[];
extern const char TransformHelpString[];
extern const char SplitHelpString[];
extern const char FollowHelpString[];

// The command line: program name, at most 37 words, room for two appended words.
#define ZDADM_ARGV_SLOTS 40
#define ZDADM_MAX_WORDS 37
extern char* ArgV[ZDADM_ARGV_SLOTS];

// Cores of one machine, as a signed count for the loops over groups.
constexpr int ZDADM_MAX_CORES = static_cast<int>(QM_MAX_CORE);

extern bool TokensSeen[64];
extern QM_Core_Info CoreList[QM_MAX_CORE];
extern uint32_t CoreCount;
extern int32_t CoreCommandList[QM_MAX_CORE];
extern int32_t CoreCommandCount;
extern int32_t CurrentCore;

// Build id of this tool, as the version listing shows it.
#define ZDADM_BUILD_ID "QM-200-2005348.3"

int ExtractControllerGroup(int count, char** words);
void ClearTokensSeen();
uint32_t TokenToId(const char* word);
uint32_t ManageTokenToId(const char* word);
uint32_t CreateTokenToId(const char* word);
uint32_t CreateCopyTokenToId(const char* word);
uint32_t TransformTokenToId(const char* word);
uint32_t SplitTokenToId(const char* word);
uint32_t FollowTokenToId(const char* word);
int PrintHelp(const Token* table, int rows);
int UCoreToICore(int coreNumber);
int ICoreToUCore(int index);
int EnoughPrivs();
char* ConvertString(const char* text);
int scmp(const char* a, const char* b);
int isAllNum(const char* text, int most);
// True when a name holds a control character (a line break or tab would break every listing).
bool HasControlCharacter(const char* text);
// 1 when the word converts as a decimal number ("%d"), with its value.
int ConvertsAsDecimal(const char* word, int* value);
// The administrator's task priority 1..10 in the core's scale (10 is the core's 1).
uint32_t CorePriority(int priority);
// Cache bits of a cache word "nc", "r", "w", "rw" or "wr"; false for any other word.
bool CacheWordBits(const char* word, uint32_t* bits);

// Set when an operation has ended the run on the administrator's interrupt: no further
// group runs, and the run ends with status 0.
extern bool RunInterrupted;

// The core of the group being served, or null when no core is selected.
QM_Core_Info* CurrentCoreInfo();

// One run of the program (everything `main` does); returns the exit status.
int ZdadmMain(int argc, char** argv);

// When the words that follow a mode word ask for that mode's help, prints it and gives the
// mode's result in *result (create, create-copy, manage: success; the others: failure).
bool ModeHelp(uint32_t mode, int count, char** words, int* result);

// The modes.  Each gets the words that follow its mode word, except Manage, which gets the
// words from "-M" on.  Nonzero is success.
int Manage(int count, char** words);
int Create(int count, char** words);
int CreateCopy(int count, char** words);
int Delete(int count, char** words);
int Transform(int count, char** words);
int Split(int count, char** words);
int Follow(int count, char** words);

// The tool's operating-system layer.
int ExecProc(const char* command);
int ReapChildren();
void SleepTime(uint32_t seconds);
void SleepTimeMSec(uint32_t milliseconds);
int SystemName(char* buffer, int size);
void QM_BlinkMessage();
int IsKeyHit();
int QM_IsSystemArray(int array);
int WriteEventString(const char* text, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                     uint32_t v5, uint32_t v6, uint32_t v7, uint32_t v8);
int WriteErrorLog(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, uint32_t v5, uint32_t v6,
                  uint32_t v7, uint32_t v8, uint32_t v9);

#endif
