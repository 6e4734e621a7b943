// Manage mode: the parse of the words after "-M" into a Command, every list and value rule,
// and the dispatch of the operation.  Every refusal comes before anything is sent to a core.
#include "zdadm_manage.h"

#include <cstdio>
#include <cstring>

#include "zdadm.h"
#include "zdadm_modes.h"

// File name given with -f. It sits outside the Command and has external linkage, so one name is
// held per process; ManageParser::Flash fills it during the parse, before ManageRun starts the
// operation.
char FlashFile[QM_FLASH_FILE_SIZE];

namespace {

// Walks the words once from left to right. Run turns each option word into a token id, Apply picks
// the rule for it, and the rule consumes the words that belong to the option by moving i_. Results
// go straight into the Command, so after a refusal it may be partly filled and must not be run.
// Lists grow across options, and some rules look at what earlier words stored, so the order of the
// words can matter.
class ManageParser {
public:
    ManageParser(int count, char** words, Command& command) : count_(count), words_(words), c_(command) {}

    int Run() {
        // Word 0 is skipped here and appears again when BadArgument prints the line. A rule leaves
        // i_ on the last word it took, so the increment lands on the next option.
        for (i_ = 1; i_ < count_; i_++)
            if (!Apply(ManageTokenToId(words_[i_]))) return 0;
        return 1;
    }

private:
    // Returns false so that a rule can print its reason and stop the parse in one return
    // statement.
    static bool Refuse(const char* message) {
        std::printf("%s\n", message);
        return false;
    }

    // One operation per run.
    bool One(uint32_t id) {
        // Zero means that no operation is chosen yet, which ManageRun also relies on. Modifiers
        // such as -v and the selection lists do not pass through here, so they combine freely with
        // an operation.
        if (c_.CommandOption != 0) return Refuse("only one command at a time please");
        c_.CommandOption = id;
        return true;
    }

    // The word after the option, taken as its value; null when the words end.
    const char* Value() { return i_ + 1 < count_ ? words_[++i_] : nullptr; }
    // Looks without moving, so a list can stop in front of the next option and leave it to Run.
    const char* Peek() const { return i_ + 1 < count_ ? words_[i_ + 1] : nullptr; }

    // Appends to a selection list, refusing what the list cannot hold.
    template <typename T, size_t N>
    static bool Add(T (&list)[N], uint32_t& count, long value) {
        // N comes from the array's own type, so the limit follows its declaration. With room for N
        // entries, the entry at N - 1 is the last one stored.
        if (count >= N) return Refuse("too many arrays specified");
        list[count++] = static_cast<T>(value);
        return true;
    }

    // Reads the words that convert as numbers after the option, giving each to `take`;
    // the number read, or -1 after a refusal.
    template <typename F>
    int Numbers(F take) {
        int n = 0, value;
        // The test comes before the word is taken. For "-a 1 2 -v" the loop takes 1 and 2, returns
        // 2, and leaves -v unread. A return of 0 means that the first word was not a number, and
        // each caller decides whether that is acceptable.
        while (Peek() != nullptr && ConvertsAsDecimal(Peek(), &value)) {
            if (!take(words_[++i_], value)) return -1;
            n++;
        }
        return n;
    }

    // Returns true to go on with the next word. In the cases that combine One with a value rule,
    // One runs first, so a second operation is refused before its value is read.
    bool Apply(uint32_t id) {
        switch (id) {
        // Stops without a message of its own, unlike the other refusals.
        case QM_DUPLICATE_TOKEN: return false;
        case QM_NOT_FOUND: return BadArgument();
        // These operations take no value of their own; what they act on comes from the selection
        // lists, which may stand before or after them.
        case QM_QUERY: case QM_ADD_SPARE: case QM_REMOVE_SPARE: case QM_ADD_GLOBAL_SPARE:
        case QM_REMOVE_GLOBAL_SPARE: case QM_CHECK_START: case QM_CHECK_END: case QM_CHECK_BITMAP_START:
        case QM_CHECK_BITMAP_END: case QM_INITIALIZE_DISK: case QM_PREPARE_TO_REMOVE: case QM_RECOVER_ARRAY:
        case QM_RESCAN: case QM_HIDE_ARRAY: case QM_UNHIDE_ARRAY: case QM_BLINK: case QM_REMOVE_ALL_SPARES:
        case QM_UNLINK: case QM_SMART_GET: case QM_GET_DISK_ACOUSTIC_MANAGEMENT: case QM_GET_DISK_POWER_MANAGEMENT:
            return One(id);
        case QM_QUERY_ALL: return QueryAll();
        case QM_ARRAY: return ArrayList();
        case QM_CONTROLLER: return ControllerList();
        case QM_DISK: return DiskList();
        case QM_VERBOSE: c_.VerboseFlag = 1; return true;
        case QM_SET_ARRAY_CACHE:
            return One(id) && Cache("missing cache options <nc,r,w,rw>", "cache option not one of <nc,r,w,rw>");
        case QM_SET_DISK_CACHE:
            return One(id) &&
                   Cache("missing disk cache options <nc,r,w,rw>", "disk cache option not one of <nc,r,w,rw>");
        case QM_SET_PRIORITY: return One(id) && Priority();
        case QM_LABEL_ARRAY: return One(id) && Label();
        case QM_TASK: return One(id) && Task();
        case QM_SMART_LOG: return SmartLogs();
        case QM_SMART_ATTRIBUTES:
            // Attributes and log numbers share one list. Entry 6 lies outside the 0 to 5 that
            // SmartLogs accepts, so it cannot be mistaken for a typed log, and the nonzero count
            // makes a later -l fail.
            if (c_.SmartLogCount > 0) return Refuse("can't supply attributes and log number in single SMART command");
            c_.SmartLogNumber[0] = 6;
            c_.SmartLogCount = 1;
            return true;
        case QM_FLASH: return One(id) && Flash();
        case QM_SET_DISK_ACOUSTIC_MANAGEMENT:
            return One(id) && OnOff(&c_.AcousticMgt, "missing disk acoustic management options <on,off>",
                                    "disk acoustic managment option not one of <on,off>");
        case QM_SET_DISK_POWER_MANAGEMENT:
            return One(id) && OnOff(&c_.AdvPwrMgt, "missing disk power management options <on,off>",
                                    "disk power managment option not one of <on,off>");
        case QM_SMART_POLL:
            return One(id) && OnOff(&c_.SmartPoll, "missing SMART polling optoin <on,off>",
                                    "SMART polling argument must be either <on> or <off>");
        default: return BadArgument();
        }
    }

    bool BadArgument() {
        std::printf("bad argument\n");
        // i_ still points at the word that was not accepted, so that one is printed between > and
        // <.
        for (int j = 0; j < count_; j++) std::printf(j == i_ ? ">%s< " : "%s ", words_[j]);
        std::printf("\n");
        return false;
    }

    // Becomes an ordinary query with full lists. Verbose is cleared first, so -v counts when it
    // follows -qa. Arrays or disks already selected end the parse, while controllers only cause a
    // message and are replaced by the full list.
    bool QueryAll() {
        c_.VerboseFlag = 0;
        if (c_.ArrayCount > 0) return Refuse("don't supply array numbers with -qa option");
        if (c_.DiskCount > 0) return Refuse("don't supply disk numbers with -qa option");
        if (c_.ControllerCount > 0) std::printf("don't supply controller numbers with -qa option\n");
        c_.ControllerCount = 0;
        if (!AllArrays() || !AllDisks(false) || !AllControllers()) return false;
        c_.CommandOption = QM_QUERY;  // replaces any operation chosen before
        c_.AllFlag = 1;
        return true;
    }

    // Stores the LdRoute of each array rather than its row index, and stops at the table's
    // capacity even if LD_Count is larger.
    bool AllArrays() {
        const QM_Config& qm = *c_.qm;
        for (int i = 0; i < qm.LD_Count && i < QM_CONFIG_MAX_ARRAYS; i++)
            if (!Add(c_.ArrayList, c_.ArrayCount, qm.LA[i].LD[0].LdRoute)) return false;
        return true;
    }

    // Every disk row but the core's, in row order or from the last row to the first.
    bool AllDisks(bool lastFirst) {
        const QM_Config& qm = *c_.qm;
        const int rows = qm.PD_Count < QM_CONFIG_MAX_DISKS ? qm.PD_Count : QM_CONFIG_MAX_DISKS;
        for (int k = 0; k < rows; k++) {
            const int row = lastFirst ? rows - 1 - k : k;
            // Rows of type "Core" are passed over, so the list can be shorter than the number of
            // rows.
            if (!scmp(qm.PD[row].Type, "Core") && !Add(c_.DiskList, c_.DiskCount, qm.PD[row].DiskRoute)) return false;
        }
        return true;
    }

    // Controllers are identified by their index, from 0, unlike arrays and disks, which use route
    // values from the table.
    bool AllControllers() {
        for (int i = 0; i < c_.qm->CTRL_Count && i < QM_CONFIG_MAX_CONTROLLERS; i++)
            if (!Add(c_.ControllerList, c_.ControllerCount, i)) return false;
        return true;
    }

    // Callers first check that a word follows, because Peek may return null. The star is consumed
    // only on a match.
    bool Star() {
        if (!scmp(Peek(), "*")) return false;
        i_++;
        return true;
    }

    // A star selects the arrays found in the table; typed numbers must lie in 1 to 8 but are not
    // looked up in the table here.
    bool ArrayList() {
        if (Peek() == nullptr) return Refuse("-a or --array missing array list");
        if (Star()) return AllArrays();
        const int n = Numbers([&](const char* word, int value) {
            if (!isAllNum(word, 1) || value < 1 || value > 8) {
                std::printf("invalid array number %s\n", word);
                return false;
            }
            return Add(c_.ArrayList, c_.ArrayCount, value);
        });
        if (n < 0) return false;
        if (n == 0) return Refuse(Peek() == nullptr ? "-a, --array not arrays suplied" : "no arrays specified");
        return true;
    }

    bool ControllerList() {
        if (Peek() == nullptr) return Refuse("-ct or --controller missing controller list");
        if (Star()) return AllControllers();
        const int n = Numbers([&](const char* word, int value) {
            if (!isAllNum(word, 1)) {
                std::printf("controller number, bad argument <%s>\n", word);
                return false;
            }
            return Add(c_.ControllerList, c_.ControllerCount, value);
        });
        if (n < 0) return false;
        // An empty list before another word is accepted.
        if (n == 0 && Peek() == nullptr) return Refuse("-ct, --controller no controllers suplied");
        return true;
    }

    // A star lists the disks from the last row to the first, whereas -qa uses row order. Typed
    // numbers keep the order in which they were given.
    bool DiskList() {
        if (Peek() == nullptr) return Refuse("-d or --disk missing disk list");
        if (Star()) return AllDisks(true);
        const int n = Numbers([&](const char* word, int value) {
            if (!isAllNum(word, 2)) {
                std::printf("disk number, bad argument <%s>\n", word);
                return false;
            }
            return Add(c_.DiskList, c_.DiskCount, value);
        });
        if (n < 0) return false;
        if (n == 0) return Refuse(Peek() == nullptr ? "-d, --disk no disk numbers supplied" : "no disks specified");
        // Checks the whole list collected so far, including disks from before this option. The
        // star path skips this because its entries come from the table itself.
        return AreDisksValid(*c_.qm, c_.DiskList, static_cast<int>(c_.DiskCount)) != 0;
    }

    bool SmartLogs() {
        // A nonzero count means that logs or attributes were already chosen, so the list is empty
        // from here on and the six entries of a star start at index 0.
        if (c_.SmartLogCount > 0) return Refuse("can't supply attributes and log number in single SMART command");
        if (Peek() == nullptr) return Refuse("-l or --log-number missing log number");
        if (Star()) {
            for (int log = 0; log <= 5; log++) Add(c_.SmartLogNumber, c_.SmartLogCount, log);
            return true;
        }
        const int n = Numbers([&](const char* word, int value) {
            if (!isAllNum(word, 2)) {
                std::printf("log number, bad argument <%s>\n", word);
                return false;
            }
            if (value > 5) {
                std::printf("SMART logs go from 0-5, <%d> is not valid.\n", value);
                return false;
            }
            return Add(c_.SmartLogNumber, c_.SmartLogCount, value);
        });
        if (n < 0) return false;
        if (n == 0) return Refuse(Peek() == nullptr ? "-l, --log-number no log numbers supplied" : "no log specified");
        return true;
    }

    // The caller supplies both messages, so arrays and disks share this rule and the same
    // CacheFlag; CacheWordBits decides which words are accepted.
    bool Cache(const char* missing, const char* wrong) {
        const char* v = Value();
        if (v == nullptr) return Refuse(missing);
        return CacheWordBits(v, &c_.CacheFlag) ? true : Refuse(wrong);
    }

    bool Priority() {
        const char* v = Value();
        int p;
        if (v == nullptr || !ConvertsAsDecimal(v, &p)) return Refuse("missing priority");
        if (p < 1 || p > 10) return Refuse("Priority must be between 1 and 10, with 10 being the highest");
        if (!isAllNum(v, 3)) {
            std::printf("priority, bad argument <%s>\n", v);
            return false;
        }
        // The user's scale of 1 to 10 is converted here, so PriorityFlag holds the core's value
        // and not the typed number.
        c_.PriorityFlag = CorePriority(p);
        return true;
    }

    bool Label() {
        const char* v = Value();
        if (v == nullptr) return Refuse("missing array name");
        if (HasControlCharacter(v)) return Refuse("control characters not allowed in name string");
        // At most 31 characters plus the terminating null reach strcpy, so Label must have room
        // for 32 bytes.
        if (std::strlen(v) > 31) {
            std::printf("array name limited to 31 characters <%s>\n", v);
            return false;
        }
        if (std::strchr(v, '^') != nullptr) return Refuse("character ^ not allowed in name string");
        std::strcpy(c_.Label, v);
        return true;
    }

    bool Task() {
        const char* v = Value();
        if (v == nullptr) return Refuse("missing task options <pause,resume,remove>");
        if (scmp(v, "pause"))
            c_.TaskFlag = QM_TASK_CMD_PAUSE;
        else if (scmp(v, "resume"))
            c_.TaskFlag = QM_TASK_CMD_RESUME;
        else if (scmp(v, "remove"))
            c_.TaskFlag = QM_TASK_CMD_DELETE;
        else
            return Refuse("task option not one of <pause,resume,remove>");
        return true;
    }

    bool Flash() {
        // With a single controller and none selected so far, controller 0 is chosen, so -ct can be
        // left out. With several controllers nothing is assumed.
        if (c_.qm->CTRL_Count == 1 && c_.ControllerCount == 0) Add(c_.ControllerList, c_.ControllerCount, 0);
        const char* v = Value();
        if (v == nullptr) return Refuse("missing flash filename");
        // A length equal to the buffer size is refused too, because the terminating null needs the
        // last byte.
        if (std::strlen(v) >= sizeof FlashFile) {
            std::printf("flash filename limited to %d characters <%s>\n", static_cast<int>(sizeof FlashFile - 1), v);
            return false;
        }
        std::strcpy(FlashFile, v);
        return true;
    }

    // The field is written only for a valid word, so a refusal leaves it as it was.
    bool OnOff(uint32_t* field, const char* missing, const char* wrong) {
        const char* v = Value();
        if (v == nullptr) return Refuse(missing);
        if (scmp(v, "on"))
            *field = 1;
        else if (scmp(v, "off"))
            *field = 0;
        else
            return Refuse(wrong);
        return true;
    }

    int count_;
    char** words_;
    // A reference to the caller's Command, whose qm pointer must be set before Run, since the star
    // lists and the disk check read the table.
    Command& c_;
    int i_ = 1;
};

}  // namespace

// Returns 1 when every word was accepted and 0 after a refusal; the parser lives for this one
// call.
int ManageParse(int count, char** words, Command& command) { return ManageParser(count, words, command).Run(); }

// Query takes the table as a separate argument, so this wrapper gives it the signature that
// kOperations needs.
static int QueryOperation(Command& command) { return Query(*command.qm, command); }

// Expects a Command that ManageParse accepted. A new operation needs a row here as well as a case
// in ManageParser::Apply; without the row, the run ends with 0 and no message.
int ManageRun(Command& command) {
    static const struct {
        uint32_t option;
        int (*run)(Command&);
    } kOperations[] = {
        {QM_QUERY, QueryOperation},
        {QM_ADD_SPARE, AssignSpare},
        {QM_REMOVE_SPARE, RemoveSpare},
        {QM_REMOVE_ALL_SPARES, RemoveAllSpares},
        {QM_ADD_GLOBAL_SPARE, AddGlobalSpare},
        {QM_REMOVE_GLOBAL_SPARE, RemoveGlobalSpare},
        {QM_SET_ARRAY_CACHE, SetCache},
        {QM_SET_DISK_CACHE, SetDiskCache},
        {QM_SET_DISK_POWER_MANAGEMENT, SetDiskPowerMgt},
        {QM_SET_DISK_ACOUSTIC_MANAGEMENT, SetDiskAcousticMgt},
        {QM_SMART_POLL, SetSmartPolling},
        {QM_GET_DISK_POWER_MANAGEMENT, GetDiskPowerMgt},
        {QM_GET_DISK_ACOUSTIC_MANAGEMENT, GetDiskAcousticMgt},
        {QM_CHECK_START, CheckStart},
        {QM_CHECK_END, CheckEnd},
        {QM_CHECK_BITMAP_START, CheckBitmapStart},
        {QM_CHECK_BITMAP_END, CheckBitmapEnd},
        {QM_SET_PRIORITY, SetPriority},
        {QM_INITIALIZE_DISK, InitializeDisk},
        {QM_PREPARE_TO_REMOVE, PrepareToRemove},
        {QM_RECOVER_ARRAY, RecoverArray},
        {QM_RESCAN, Rescan},
        {QM_HIDE_ARRAY, HideArray},
        {QM_UNHIDE_ARRAY, UnhideArray},
        {QM_LABEL_ARRAY, LabelArray},
        {QM_BLINK, BlinkDisk},
        {QM_TASK, TaskControl},
        {QM_UNLINK, Unlink},
        {QM_FLASH, Flash},
        {QM_SMART_GET, SmartGet},
    };
    // Reached when the words held only modifiers or lists, or when there were none, so -M alone
    // prints the options.
    if (command.CommandOption == 0) return PrintHelp(ManageTokens, ManageTokensRows);
    for (const auto& operation : kOperations)
        if (operation.option == command.CommandOption) return operation.run(command);
    return 0;
}

// The table is read before the parse because lists and disk checks depend on it. The Command keeps
// a pointer to it, so parse and operation work from the same table.
int Manage(int count, char** words) {
    QM_Config& table = ReadModeTable();
    Command command{};
    command.qm = &table;
    // Set after the zero fill and before the parse, so that these values hold unless a cache or
    // priority option replaces them.
    command.CacheFlag = 0xC0000000;
    command.PriorityFlag = 1;
    if (!ManageParse(count, words, command)) return 0;
    return ManageRun(command);
}
