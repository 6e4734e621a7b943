// Parser of the core configuration string into the tool's table, and the table's predicates.
// The text comes from outside the tool: every count and index it names is checked against
// the table before it is used.
#include "zdadm_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zdadm.h"

// Turns a core's configuration text into the QM_Config table and answers questions about that
// table. QM_GetCoreConfigString fetches the text for the current core, and ConfigParser reads it
// token by token through NextToken, choosing a line reader by the keyword that opens each line.
// Lines depend on their order: an array line selects the drive that the element and spare lines
// after it fill. The predicates take array and disk numbers, not rows, and look up the row through
// IsArrayValid or IsDiskValidNoCheckInitialized. Parsing can also raise max_cap, which is shared
// by all parses.
uint32_t max_cap = QM_DEFAULT_MAX_CAP;

static bool IsDelimiter(char c) { return c == '\n' || c == '\r' || c == ' '; }

// Reads one token and moves *position past it; `token` must hold QM_CONFIG_TOKEN_SIZE bytes. A
// value between two '^' marks may contain blanks or be empty: "NM: ^My Array^ CD:" yields "NM:",
// "My Array" and "CD:". Without a closing mark the token runs to the end of the text. A token that
// is too long is still consumed whole, so the position stays on a token boundary.
NextTokenResult NextToken(const char* text, uint32_t* position, char* token) {
    uint32_t p = *position;
    while (text[p] != 0 && IsDelimiter(text[p])) p++;
    if (text[p] == 0) {
        *position = p;
        token[0] = 0;
        return QM_TOKEN_NONE;
    }
    const bool quoted = text[p] == '^';
    if (quoted) p++;
    uint32_t len = 0;
    bool tooLong = false;
    while (text[p] != 0) {
        const char c = text[p];
        if (quoted ? c == '^' : IsDelimiter(c)) {
            p++;  // the closing mark or delimiter is consumed
            break;
        }
        if (len < QM_CONFIG_TOKEN_SIZE - 1)
            token[len++] = c;
        else
            tooLong = true;
        p++;
    }
    token[len] = 0;
    // Drops an opening brace. Moving len bytes takes the terminator along: for "{abc" len is 4,
    // and the four bytes moved are "abc" and its zero.
    if (token[0] == '{') std::memmove(token, token + 1, len);
    *position = p;
    return tooLong ? QM_TOKEN_TOO_LONG : QM_TOKEN_OK;
}

// Copies a value into a fixed field, cutting what does not fit.
template <size_t N>
static void CopyField(char (&field)[N], const char* value) {
    // Stops looking at N - 1 characters, which leaves room for the terminator whatever the length
    // of the value.
    const size_t n = strnlen(value, N - 1);
    std::memcpy(field, value, n);
    field[n] = 0;
}

// Multiplies in 64 bits because both factors come from the text: 100000 * 100000 would overflow an
// int. Negative factors count as 0 and the product is capped at the size of the LE table, so loops
// may use the result as their bound.
int ElementCount(const LogicalDrive& drive) {
    const int64_t f = std::max(drive.FirstCount, 0), s = std::max(drive.SecondCount, 0);
    return static_cast<int>(std::min<int64_t>(f * s, QM_CONFIG_MAX_ELEMENTS));
}

// Despite its name LE_Count holds the number of drives in the array, 1 or 2, as ArrayLine stores
// it. These three helpers clamp the table's counts so that the predicates stay inside the arrays.
static int DriveCount(const LogicalDevice& array) { return std::clamp(array.LE_Count, 0, 2); }
static int DiskRows(const QM_Config& qm) { return std::clamp(qm.PD_Count, 0, QM_CONFIG_MAX_DISKS); }
static int ArrayRows(const QM_Config& qm) { return std::clamp(qm.LD_Count, 0, QM_CONFIG_MAX_ARRAYS); }

namespace {

// Holds the state of a single pass over the text. An error is sticky: Fail sets failed_, from then
// on Get gives no new token, and Run returns 0, which is why the line readers can simply return.
// Whatever was stored before the error stays in the table.
class ConfigParser {
public:
    ConfigParser(QM_Config& qm, const char* text) : qm_(qm), text_(text) {}

    // Returns 1 at "Done:" and also when the text ends between two lines. A token that opens no
    // known line is passed over, so unknown keywords and their values do no harm to the lines
    // after them.
    int Run() {
        while (!failed_) {
            if (!Get()) return failed_ ? 0 : 1;
            if (scmp(tok_, "Done:")) return 1;
            if (scmp(tok_, "BufferSize:")) {
                Get();
            } else if (scmp(tok_, "CO:")) {
                CoreLine();
            } else if (scmp(tok_, "CD:")) {
                ControllerLine();
            } else if (scmp(tok_, "PD:")) {
                DiskLine();
            } else if (scmp(tok_, "LD:")) {
                ArrayLine();
            } else if (scmp(tok_, "LE:")) {
                ElementLine();
            } else if (scmp(tok_, "PA:")) {
                ParentLine();
            } else if (scmp(tok_, "SP:")) {
                SpareLine();
            }
        }
        return 0;
    }

private:
    // The next token into tok_; false at the end of the text or after a refused token.
    bool Get() {
        // tok_ still holds the token that was handed back, so nothing is read again. There is room
        // for one such token, and the next Get must come before another PushBack.
        if (pushedBack_) {
            pushedBack_ = false;
            return true;
        }
        if (failed_) return false;
        switch (NextToken(text_, &pos_, tok_)) {
        case QM_TOKEN_NONE: return false;
        case QM_TOKEN_OK: return true;
        case QM_TOKEN_TOO_LONG: break;
        }
        return Fail();
    }
    void PushBack() { pushedBack_ = true; }

    // Reports the token at hand and always answers false, so callers can return its result
    // directly. Callers test failed_ first where Get may already have reported, which keeps the
    // message from appearing twice.
    bool Fail() {
        std::printf("parse_error: %s\n", tok_);
        failed_ = true;
        return false;
    }

    bool Expect(const char* keyword) {
        // Running out of text is normal between lines but an error inside one, so the quiet end
        // that Get reports becomes a failure here.
        if (!Get()) {
            if (!failed_) Fail();
            return false;
        }
        return scmp(tok_, keyword) ? true : Fail();
    }

    // A required value token.
    bool Value() {
        if (Get()) return true;
        if (!failed_) Fail();
        return false;
    }
    // A text field; `next` is the keyword that must follow it.  The library prints an empty
    // text as nothing at all (a blank BIOS build text, an unnamed array), so meeting `next`
    // where the value belongs means the value is empty, not that the line is broken.
    template <size_t N>
    bool Text(const char* keyword, char (&field)[N], const char* next = nullptr) {
        if (!Expect(keyword) || !Value()) return false;
        // In "BB: MX: 400000" the token after "BB:" is already "MX:". The field becomes empty and
        // "MX:" is handed back, so that the next Expect finds it.
        if (next != nullptr && scmp(tok_, next)) {
            field[0] = 0;
            PushBack();
            return true;
        }
        CopyField(field, tok_);
        return true;
    }

    // Numbers: a negative number or one beyond 32 bits is refused; a value that does not
    // convert leaves the field as it was.
    bool NumberToken(int base, uint64_t limit, uint64_t* value, bool* converted) {
        // Returns true even when the token is no number; *converted tells the two cases apart.
        // Digits followed by other characters convert up to the first of them.
        if (!Value()) return false;
        const char* first = tok_;
        while (*first == ' ' || *first == '\t') first++;
        // strtoull accepts a minus sign and wraps the value, so "-1" would arrive as the largest
        // 64-bit number instead of an error.
        if (*first == '-') return Fail();
        // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(tok_, &end, base);
        *converted = end != tok_;
        if (*converted && (errno == ERANGE || v > limit)) return Fail();
        *value = v;
        return true;
    }
    // The limit is the largest signed 32-bit value, so the result fits an int32_t field and cannot
    // turn negative in the cast.
    template <typename T>
    bool Decimal(T* field) {
        uint64_t v = 0;
        bool converted = false;
        if (!NumberToken(10, 0x7fffffff, &v, &converted)) return false;
        if (converted) *field = static_cast<T>(v);
        return true;
    }
    // Takes the full 64 bits, as ids and sizes need; only a value beyond them is refused. A
    // narrower field keeps the low bits.
    template <typename T>
    bool Hex(T* field) {
        uint64_t v = 0;
        bool converted = false;
        if (!NumberToken(16, ~0ull, &v, &converted)) return false;
        if (converted) *field = static_cast<T>(v);
        return true;
    }
    template <typename T>
    bool Decimal(const char* keyword, T* field) { return Expect(keyword) && Decimal(field); }
    template <typename T>
    bool Hex(const char* keyword, T* field) { return Expect(keyword) && Hex(field); }

    // The number that opens a disk, array or element line: at most `most`, else refused
    // with the line's own message.
    bool Index(int32_t* number, int32_t most, const char* message) {
        // Decimal has already refused negative numbers, so what passes lies in 0..most and can be
        // used as an array index. `message` is a printf format and must contain exactly one %d.
        if (!Decimal(number)) return false;
        if (*number <= most) return true;
        std::printf(message, *number);
        return Fail();
    }

    // Only the build text is kept. It goes into the row at CTRL_Count without counting it, because
    // the controller line that follows fills the same row and raises the count.
    void CoreLine() {
        char build[32] = "";
        if (!Value() || !Expect("GE:") || !Value() || !Expect("NM:") || !Value() ||
            !Text("BN:", build))
            return;
        if (qm_.CTRL_Count < QM_CONFIG_MAX_CONTROLLERS) CopyField(qm_.Controller[qm_.CTRL_Count].BuildNumber, build);
    }

    void ControllerLine() {
        uint32_t number = 0;
        if (!Decimal(&number)) return;
        if (qm_.CTRL_Count >= QM_CONFIG_MAX_CONTROLLERS) {
            Fail();
            return;
        }
        QM_Controller& c = qm_.Controller[qm_.CTRL_Count];
        c.Number = number;
        uint64_t mx = 0;
        if (!Text("CN:", c.Name, "CSN:") || !Hex("CSN:", &c.SerialNumber) || !Text("BB:", c.BiosVersion, "MX:") ||
            !Hex("MX:", &mx) || !Decimal("NP:", &c.PortCount) || !Hex("VI:", &c.VendorId) ||
            !Hex("DI:", &c.DeviceId))
            return;
        const uint32_t low = static_cast<uint32_t>(mx);
        // Only the low 32 bits take part. A value of 0x400000 raises max_cap if that is smaller,
        // while 0x200000 itself does not pass the first test. Nothing here lowers max_cap, so it
        // keeps the largest value met over several parses.
        if (low > 0x200000 && low > max_cap) max_cap = low;
        // Counted last, so a line that breaks off in the middle does not add a controller.
        qm_.CTRL_Count++;
    }

    // An abandoned disk line: its remaining tokens are passed over up to the next line that
    // cannot be part of it.
    void SkipRestOfDiskLine() {
        // "CD:" is missing from the stop words on purpose: it opens a controller line but is also
        // a field of the disk line being skipped, and stopping there would read a disk's field as
        // a controller.
        while (Get()) {
            if (scmp(tok_, "PD:") || scmp(tok_, "LD:") || scmp(tok_, "Done:") || scmp(tok_, "CO:") ||
                scmp(tok_, "BufferSize:")) {
                PushBack();
                return;
            }
        }
    }

    // The number on the line chooses the row, and PD_Count rises once the line is accepted. A line
    // without "TY:" or with an unknown type is passed over without an error; a fault further along
    // ends the whole parse.
    void DiskLine() {
        int32_t number = 0;
        if (!Index(&number, QM_CONFIG_MAX_DISKS - 1, "invalid Physical Disk Number: %d\n")) return;
        if (qm_.PD_Count >= QM_CONFIG_MAX_DISKS) {
            Fail();
            return;
        }
        if (!Get()) return;
        if (!scmp(tok_, "TY:")) {
            // The token may itself open the next line, such as "PD:". Handing it back lets the
            // skip see it and stop there.
            PushBack();
            SkipRestOfDiskLine();
            return;
        }
        if (!Value()) return;
        if (!scmp(tok_, "Disk") && !scmp(tok_, "Unknown") && !scmp(tok_, "Legacy") && !scmp(tok_, "Core")) {
            SkipRestOfDiskLine();
            return;
        }
        PhysicalDevice& d = qm_.PD[number];
        CopyField(d.Type, tok_);
        if (!Text("ST:", d.State, "ID:") || !Hex("ID:", &d.Id) || !Text("NM:", d.Name, "CD:")) return;
        // The short form of a disk line ends after the name. Such a disk still counts, with its
        // type, state, id and name read but none of the fields from "CD:" on.
        if (!Get() || !scmp(tok_, "CD:")) {
            if (!failed_) {
                // At the end of the text tok_ is empty and there is nothing to hand back;
                // otherwise the token opens the next line and Run has to see it.
                if (tok_[0] != 0) PushBack();
                qm_.PD_Count++;
            }
            return;
        }
        char spare[8] = "";
        if (!Decimal(&d.Controller) || !Decimal("CH:", &d.Channel) || !Decimal("RT:", &d.CoreRoute) ||
            !Decimal("HD:", &d.DiskRoute) || !Hex("FE:", &d.Features) || !Expect("GS:") || !Value())
            return;
        CopyField(spare, tok_);
        if (scmp(spare, "Y"))
            d.Spare = 1;
        else if (scmp(spare, "N"))
            d.Spare = 0;
        else {
            Fail();
            return;
        }
        if (!Hex("SI:", &d.Size) || !Hex("LS:", &d.LargestSize) || !Hex("TS:", &d.TotalSize) ||
            !Text("MO:", d.Model, "SN:") || !Text("SN:", d.Private, "FW:") || !Text("FW:", d.FirmwareRevision, "PT:") ||
            !Hex("PT:", &d.PortType))
            return;
        qm_.PD_Count++;
    }

    // Reads the leading fields into locals, because the row they belong to is not known until the
    // handle after "HD:" has been read. The line's own number is checked but does not choose the
    // row.
    void ArrayLine() {
        int32_t number = 0;
        if (!Index(&number, 15, "Invalid Logical Device Number: %d\n")) return;
        char state[12] = "", name[32] = "";
        uint64_t id = 0;
        uint32_t route = 0, handle = 0;
        if (!Text("ST:", state, "ID:") || !Hex("ID:", &id) || !Text("NM:", name, "OSN:") || !Expect("OSN:") ||
            !Value() || !Decimal("RT:", &route) || !Decimal("HD:", &handle))
            return;
        int driveIndex = 0;
        // Two successive array lines with the same handle describe the two drives of one array.
        // Handles 3, 3, 4 give two arrays: the first with LD[0] and LD[1] filled, the second with
        // LD[0] alone.
        if (havePrevious_ && handle == previousHandle_ && qm_.LD_Count > 0) {
            driveIndex = 1;
        } else {
            if (qm_.LD_Count >= QM_CONFIG_MAX_ARRAYS) {
                Fail();
                return;
            }
            qm_.LD_Count++;
        }
        havePrevious_ = true;
        previousHandle_ = handle;
        LogicalDevice& array = qm_.LA[qm_.LD_Count - 1];
        LogicalDrive& d = array.LD[driveIndex];
        // Element and spare lines carry no reference to their array; they go to whichever drive
        // was set here last.
        current_ = &d;
        CopyField(d.State, state);
        d.Id = id;
        d.CoreRoute = route;
        CopyField(d.Name, name);
        d.LdRoute = handle;
        // Spare lines append at SpareCount, and the row may hold values from an earlier parse, so
        // the count has to start again from zero.
        d.SpareCount = 0;
        array.LE_Count = driveIndex + 1;
        if (!Hex("SI:", &d.Size) || !Decimal("1ST:", &d.FirstCount) || !Decimal("2ND:", &d.SecondCount) ||
            !Text("CA:", d.CacheAttributes, "TY:") || !Text("TY:", d.RaidType, "GE:") || !Hex("GE:", &d.GenerationNumber) ||
            !Text("TPST:", d.TF_St, "TPSI:") || !Text("TPSI:", d.TF_Si, "TPC:") || !Expect("TPC:") || !Value())
            return;
        float percent;
        if (std::sscanf(tok_, "%f", &percent) == 1) d.TransformPercent = percent;
        if (!Decimal("TP:", &d.TaskPriority) || !Text("TTY:", d.TransformType, "TST:") || !Text("TST:", d.TF_State, "DS:") ||
            !Decimal("DS:", &d.DistributedSpareCount) || !Decimal("PRE:", &d.PreferredDrive) ||
            !Hex("AT:", &d.Attributes))
            return;
        // Decimal leaves the field alone when the token is no number, so this zero is what such a
        // line ends up with.
        d.AccessCount = 0;
        if (!Decimal("RC:", &d.AccessCount) || !Hex("CF:", &d.SourceArrayId) ||
            !Hex("CT:", &d.DestinationArrayId) || !Text("DP:", d.Label))
            return;
    }

    // The line's number is the slot in the current drive's LE table, unlike spares, which are
    // appended in the order they arrive.
    void ElementLine() {
        int32_t number = 0;
        if (!Index(&number, QM_CONFIG_MAX_ELEMENTS - 1, "Invalid Logical Element Number: %d\n")) return;
        if (current_ == nullptr) {  // no array line yet: nowhere to put it
            Fail();
            return;
        }
        LogicalElement& e = current_->LE[number];
        if (!Decimal("RT:", &e.CoreRoute) || !Decimal("HD:", &e.LeRoute) || !Hex("ID:", &e.Id) ||
            !Hex("SO:", &e.AOffset) || !Hex("SS:", &e.ASize) || !Hex("DO:", &e.DOffset) ||
            !Hex("DS:", &e.DSize))
            return;
        // The "ER:" part is optional. Clearing first means an element without it has an empty
        // state, not the one left by an earlier parse.
        e.FailedState[0] = 0;
        if (!Get()) return;
        if (!scmp(tok_, "ER:")) {
            // The token belongs to the next line; if it were swallowed, Run would miss that line's
            // keyword.
            PushBack();
            return;
        }
        if (Value()) CopyField(e.FailedState, tok_);
    }

    // Nothing is stored, but the line's shape is still checked and its tokens consumed, so a
    // broken parent line ends the parse like any other.
    void ParentLine() {
        if (!Value()) return;
        if (!Expect("RT:") || !Value() || !Expect("HD:") || !Value() || !Expect("ID:")) return;
        Value();
    }

    void SpareLine() {
        if (!Value()) return;
        if (current_ == nullptr || current_->SpareCount >= QM_CONFIG_MAX_SPARES) {
            Fail();
            return;
        }
        SpareDrive& s = current_->SP[current_->SpareCount];
        if (!Decimal("RT:", &s.CoreRoute) || !Decimal("HD:", &s.SpRoute) || !Hex("ID:", &s.Id)) return;
        // Raised after the last field has been read, so SpareCount covers complete entries only.
        current_->SpareCount++;
    }

    QM_Config& qm_;
    const char* text_;
    uint32_t pos_ = 0;
    char tok_[QM_CONFIG_TOKEN_SIZE] = "";
    bool pushedBack_ = false;
    bool failed_ = false;
    bool havePrevious_ = false;
    uint32_t previousHandle_ = 0;
    LogicalDrive* current_ = nullptr;
};

}  // namespace

// Resets the counts but not the rows, so entries at or beyond a count may be left from an earlier
// parse and must not be read. Returns 1 on success and 0 after a parse error.
int QM_ParseCoreConfigString(QM_Config& qm, const char* text) {
    qm.CTRL_Count = 0;
    qm.PD_Count = 0;
    qm.LD_Count = 0;
    return ConfigParser(qm, text).Run();
}

// Needs a selected core; without one it prints the same message as for a failed read and returns
// 0. The text sits in a static buffer, so two calls must not overlap.
int QM_GetCoreConfigString(QM_Config& qm) {
    static char ConfigString[QM_CONFIG_STRING_SIZE];
    QM_Core_Info* core = CurrentCoreInfo();
    ConfigString[0] = 0;
    if (core == nullptr ||
        QM_ApiGetCoreConfigString(core, ConfigString, sizeof ConfigString, false, false, true) != QMTL_STS_SUCCESS) {
        std::printf("Could not open device\n");
        return 0;
    }
    // Makes sure the parser meets a terminator inside the buffer even if the text filled it
    // completely.
    ConfigString[sizeof ConfigString - 1] = 0;
    return QM_ParseCoreConfigString(qm, ConfigString);
}

int IsArrayValid(const QM_Config& qm, int array) {
    // Has to precede the cast below, where -1 would become 0xFFFFFFFF and could match a stored
    // handle.
    if (array < 0) return -1;
    for (int i = 0; i < ArrayRows(qm); i++)
        if (qm.LA[i].LD[0].LdRoute == static_cast<uint32_t>(array)) return i;
    return -1;
}

// Returns the array's number (LdRoute), which can be passed to the predicates here; it is not a
// row of qm.LA. An unknown id gives -1.
int IdToOffset(const QM_Config& qm, uint64_t id) {
    for (int i = 0; i < ArrayRows(qm); i++)
        if (qm.LA[i].LD[0].Id == id) return static_cast<int>(qm.LA[i].LD[0].LdRoute);
    return -1;
}

// Gives the row in qm.PD, or -1. Entries of type "Core" are passed over even when their route
// matches, while "Unknown" and "Legacy" disks are found.
int IsDiskValidNoCheckInitialized(const QM_Config& qm, int disk) {
    if (disk < 0) return -1;
    for (int i = 0; i < DiskRows(qm); i++)
        if (!scmp(qm.PD[i].Type, "Core") && qm.PD[i].DiskRoute == static_cast<uint32_t>(disk)) return i;
    return -1;
}

// Stricter than the lookup it builds on: the type must be exactly "Disk", so a "Legacy" disk is
// present but still gives -1. Both refusals print their own message.
int IsDiskValid(const QM_Config& qm, int disk) {
    const int row = IsDiskValidNoCheckInitialized(qm, disk);
    if (row < 0) {
        std::printf("disk %d not present\n", disk);
        return -1;
    }
    if (!scmp(qm.PD[row].Type, "Disk")) {
        std::printf("Uninitialized disk or disk with Unknown status found, Disk %d\n", disk);
        return -1;
    }
    return row;
}

// Goes through the whole list even after a miss, so one run names every missing disk. An empty
// list gives 1.
int AreDisksValid(const QM_Config& qm, const uint32_t* list, int count) {
    int ok = 1;
    for (int i = 0; i < count; i++)
        if (IsDiskValidNoCheckInitialized(qm, static_cast<int>(list[i])) < 0) {
            std::printf("disk %d not found\n", static_cast<int>(list[i]));
            ok = 0;
        }
    return ok;
}

// Calls `match` for every element of every drive of the array until it answers true.
template <typename F>
static int AnyElement(const QM_Config& qm, int array, F match) {
    // An unknown array ends as 0, the same answer as no match, so callers that must tell the two
    // apart have to check the array first.
    const int i = IsArrayValid(qm, array);
    if (i < 0) return 0;
    for (int d = 0; d < DriveCount(qm.LA[i]); d++) {
        const LogicalDrive& drive = qm.LA[i].LD[d];
        for (int e = 0; e < ElementCount(drive); e++)
            if (match(drive.LE[e])) return 1;
    }
    return 0;
}

int InArray(const QM_Config& qm, int array, int disk) {
    return AnyElement(qm, array, [disk](const LogicalElement& e) { return e.LeRoute == static_cast<uint32_t>(disk); });
}

// Needs both conditions on the same element: the disk's route and a state of exactly "Fail". An
// element read without "ER:" has an empty state and does not count.
int IsFailedDisk(const QM_Config& qm, int array, int disk) {
    return AnyElement(qm, array, [disk](const LogicalElement& e) {
        return e.LeRoute == static_cast<uint32_t>(disk) && scmp(e.FailedState, "Fail");
    });
}

// Looks at the spares listed under the array's own drives. A global spare is not found here; that
// is a flag on the disk, which IsGlobalSpare reads.
int IsSpareFor(const QM_Config& qm, int array, int disk) {
    const int i = IsArrayValid(qm, array);
    if (i < 0) return 0;
    for (int d = 0; d < DriveCount(qm.LA[i]); d++) {
        const LogicalDrive& drive = qm.LA[i].LD[d];
        for (uint32_t s = 0; s < drive.SpareCount && s < QM_CONFIG_MAX_SPARES; s++)
            if (drive.SP[s].SpRoute == static_cast<uint32_t>(disk)) return 1;
    }
    return 0;
}

int IsGlobalSpare(const QM_Config& qm, int disk) {
    const int row = IsDiskValidNoCheckInitialized(qm, disk);
    return row < 0 ? 0 : static_cast<int>(qm.PD[row].Spare);
}

// The predicates built on this judge an array by its first drive and do not see the second. The
// pointer leads into qm, so the next parse into the same table changes what it shows.
static const LogicalDrive* DriveZero(const QM_Config& qm, int array) {
    const int i = IsArrayValid(qm, array);
    return i < 0 ? nullptr : &qm.LA[i].LD[0];
}

// Everything except exactly "NOT_ACTIVE" counts as a task, so an array in "CHECK" is active here
// as well as in IsCheckActive. An unknown array gives 0.
int IsTaskActive(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && !scmp(d->TransformType, "NOT_ACTIVE");
}

int IsCheckActive(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && scmp(d->TransformType, "CHECK");
}

int IsBitmapCheckActive(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && scmp(d->TransformType, "CHECK_BITMAP");
}

// Tests one bit of Attributes: 0x201 is hidden, 0x1FF is not.
int IsArrayHidden(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && (d->Attributes & 0x200) != 0;
}

int DedicatedSpareType(const char* type) {
    return scmp(type, "RAID5") || scmp(type, "RAID50") || scmp(type, "RAID10") || scmp(type, "RAID10N") ||
           scmp(type, "RAID1N") || scmp(type, "RAID1");
}

// Narrower than DedicatedSpareType: RAID1 and RAID1N can take a dedicated spare but not a
// distributed one.
int DistributedSpareType(const char* type) {
    return scmp(type, "RAID5") || scmp(type, "RAID50") || scmp(type, "RAID10") || scmp(type, "RAID10N");
}

// Reuses the dedicated-spare list as the definition of redundancy, so adding a type there changes
// this answer too.
int IsRedundantType(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && DedicatedSpareType(d->RaidType);
}

// One offline drive is enough, and both are examined. IsNormalState reads the first drive alone,
// so an array whose second drive is offline can satisfy both; test for offline first where that
// matters.
int IsArrayOffline(const QM_Config& qm, int array) {
    const int i = IsArrayValid(qm, array);
    if (i < 0) return 0;
    for (int d = 0; d < DriveCount(qm.LA[i]); d++)
        if (scmp(qm.LA[i].LD[d].State, "OFFLINE")) return 1;
    return 0;
}

int IsNormalState(const QM_Config& qm, int array) {
    const LogicalDrive* d = DriveZero(qm, array);
    return d != nullptr && scmp(d->State, "NORMAL");
}
