// Create, create-copy and transform: the words of each mode checked against the table and
// the rules of the array type, the largest possible size asked of the core, and one command.
// Every refusal comes before any command is sent.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zdadm_modes.h"

namespace {

// Array kinds in the order of the type words of the create, create-copy and transform
// tables (their ids there are 1..9, or 3..11 in transform).
enum ArrayKind {
    // The numeric order carries meaning. OptionOf turns a table id into a kind by value,
    // IsRedundantKind compares against KIND_RAID1, and kLayouts is indexed by kind, so a new kind
    // has to be placed with all three in mind.
    KIND_NONE, KIND_LINEAR, KIND_VOLUME, KIND_RAID0, KIND_RAID1, KIND_RAID1N, KIND_RAID10, KIND_RAID10N, KIND_RAID5,
    KIND_RAID50, KIND_COUNT,
};

// Name of each kind in the messages, and the library's type.
const struct {
    // Several kinds share one library type and differ only in the counts LayoutCounts gives them:
    // RAID0, RAID1, RAID1n, RAID10 and RAID10n all go to the core as QM_RAID10N, RAID5 and RAID50
    // as QM_RAID50. The KIND_NONE row only keeps the index aligned, since both type rule functions
    // refuse that kind.
    const char* name;
    QM_LogicalDeviceTypes type;
} kLayouts[KIND_COUNT] = {
    {"", QM_RAID10N},          {"LINEAR", QM_VOLUME},    {"VOLUME", QM_VOLUME},    {"RAID0", QM_RAID10N},
    {"RAID1", QM_RAID10N},     {"RAID1n", QM_RAID10N},   {"RAID10", QM_RAID10N},   {"RAID10n", QM_RAID10N},
    {"RAID5", QM_RAID50},      {"RAID50", QM_RAID50},
};

// Sets and disks per set of `n` listed disks with sub-member count `s` (validated before).
void LayoutCounts(ArrayKind kind, uint32_t n, uint32_t s, uint32_t* first, uint32_t* second) {
    // The product of the two counts is the number of disks sent to the core. Six disks as RAID10
    // give 3 sets of 2, nine as RAID10n with sub 3 give 3 sets of 3, five as RAID5 give 1 set of
    // 5, and four as RAID0 give 4 sets of 1.
    switch (kind) {
    case KIND_RAID1: *first = 1, *second = 2; break;
    case KIND_RAID1N: case KIND_RAID5: *first = 1, *second = n; break;
    case KIND_RAID10: *first = n / 2, *second = 2; break;
    // The zero test avoids a division by zero on its own, although the type rules have by now
    // refused a sub count below 2 for RAID10n and below 3 for RAID50.
    case KIND_RAID10N: case KIND_RAID50: *first = s ? n / s : 0, *second = s; break;
    default: *first = n, *second = 1; break;  // linear, volume, RAID0
    }
}

// Depends on the enum order: linear, volume and RAID0 come before KIND_RAID1, and the kinds from
// there on hold mirrors or parity.
bool IsRedundantKind(ArrayKind kind) { return kind >= KIND_RAID1; }

// Prints the reason and gives false, so a caller can refuse in one return statement. In the
// functions that return int the false becomes 0, the failure result, which PrepareCreate's callers
// tell apart from -1 for going on.
bool Refuse(const char* message) {
    std::printf("%s\n", message);
    return false;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Smallest array that create and create-copy will ask for; transform does not apply it.
constexpr uint64_t kMinimumSizeMB = 50;
// Ends the number loop in Spares. A fifth number is not consumed there, so Read looks it up next
// as an option word.
constexpr size_t kMaxSpares = 4;
constexpr size_t kMaxDisks = 64;

// What create, create-copy and transform ask for.
struct ArrayRequest {
    // KIND_NONE means no type word has been seen yet. Apply uses it to refuse a second type, and
    // the type rules use it to refuse a request without one.
    ArrayKind kind = KIND_NONE;
    bool subGiven = false;
    // Holds a meaningful value only when subGiven is set. The type rules test subGiven where the
    // option is forbidden and the value itself where it is required, so an omitted option fails
    // there as 0.
    int sub = 0;
    std::vector<uint32_t> disks, spares;
    bool sizeGiven = false;
    // In MB. It stays 0 until the mode fills in its default: the largest possible size for create,
    // the source's size for create-copy, the array's present size for transform.
    uint64_t size = 0;
    bool noSync = false, distributedSpare = false, maxSize = false, leaveData = false, zero = false;
    bool sameSize = false, unlink = false;
    uint32_t cache = 0xC0000000;
    char label[32] = "";
    bool priorityGiven = false;
    // Stays 0 when no priority was given, and that 0 is what goes to the core.
    uint32_t priority = 0;  // the core's scale
    bool idGiven = false;
    uint64_t id = 0;
    // The value -1 means that no array was named; PrepareCreate (for a copy) and Transform both
    // test for a negative number.
    int array = -1;  // create-copy's source, transform's array
};

// The options of the three modes, whatever their ids in each table.
enum Option {
    OPT_TYPE, OPT_SUB, OPT_SPARE, OPT_DISK, OPT_SIZE, OPT_NO_SYNC, OPT_DSPARE, OPT_CACHE, OPT_MAX, OPT_LABEL,
    OPT_PRIORITY, OPT_ID, OPT_LEAVE, OPT_ZERO, OPT_UNLINK, OPT_ARRAY, OPT_SAME, OPT_DUPLICATE, OPT_UNKNOWN,
};

// Selects the word table in OptionOf, and also the wording of some messages and the order of a few
// checks in RequestWords.
enum Mode { MODE_CREATE, MODE_COPY, MODE_TRANSFORM };

// A word of the mode's table as an option; the type words give their kind in *kind.
Option OptionOf(Mode mode, const char* word, ArrayKind* kind) {
    // The three tables number their words differently, so the id is looked up in the mode's own
    // table and then mapped to the shared Option. *kind is written only for a type word, and a
    // word with no mapping becomes OPT_UNKNOWN, which Apply reports as a parse error.
    uint32_t id = 0;
    switch (mode) {
    case MODE_CREATE: id = CreateTokenToId(word); break;
    case MODE_COPY: id = CreateCopyTokenToId(word); break;
    case MODE_TRANSFORM: id = TransformTokenToId(word); break;
    }
    // Tested before the mode's own ids, because the duplicate marker is common to the three
    // tables.
    if (id == QM_DUPLICATE_TOKEN) return OPT_DUPLICATE;
    if (mode == MODE_TRANSFORM) {
        // The type ids form one unbroken run in the same order as ArrayKind, which lets a
        // subtraction do the conversion. With the run starting at 3, RAID0 has id 5 and becomes 5
        // - 3 + 1 = 3, which is KIND_RAID0.
        if (id >= QM_LINEAR_T && id <= QM_R50_T) {
            *kind = static_cast<ArrayKind>(id - QM_LINEAR_T + KIND_LINEAR);
            return OPT_TYPE;
        }
        switch (id) {
        case QM_ARRAY_T: return OPT_ARRAY;
        case QM_DISK_T: return OPT_DISK;
        case QM_SUB_MEMBER_T: return OPT_SUB;
        case QM_SIZE_T: return OPT_SIZE;
        case QM_DISTRIBUTED_SPARE_T: return OPT_DSPARE;
        case QM_MAX_SIZE_T: return OPT_MAX;
        case QM_TASK_PRIORITY_T: return OPT_PRIORITY;
        case QM_SAME_SIZE_T: return OPT_SAME;
        default: return OPT_UNKNOWN;
        }
    }
    // Here the ids start at 1 like the enum, so the id is the kind without any offset.
    if (id >= QM_LINEAR_C && id <= QM_R50_C) {  // the same ids in both tables
        *kind = static_cast<ArrayKind>(id);
        return OPT_TYPE;
    }
    if (mode == MODE_COPY) {
        switch (id) {
        case QM_SUB_MEMBER_CC: return OPT_SUB;
        case QM_SPARE_DISK_CC: return OPT_SPARE;
        case QM_DISK_CC: return OPT_DISK;
        case QM_SIZE_CC: return OPT_SIZE;
        case QM_DISTRIBUTED_SPARE_CC: return OPT_DSPARE;
        case QM_CACHE_CC: return OPT_CACHE;
        case QM_MAX_SIZE_CC: return OPT_MAX;
        case QM_LABEL_CC: return OPT_LABEL;
        case QM_TASK_PRIORITY_CC: return OPT_PRIORITY;
        case QM_PREFERRED_ID_CC: return OPT_ID;
        case QM_UNLINK_CC: return OPT_UNLINK;
        case QM_ARRAY_CC: return OPT_ARRAY;
        default: return OPT_UNKNOWN;
        }
    }
    switch (id) {
    case QM_SUB_MEMBER_C: return OPT_SUB;
    case QM_SPARE_DISK_C: return OPT_SPARE;
    case QM_DISK_C: return OPT_DISK;
    case QM_SIZE_C: return OPT_SIZE;
    case QM_NO_SYNC_C: return OPT_NO_SYNC;
    case QM_DISTRIBUTED_SPARE_C: return OPT_DSPARE;
    case QM_CACHE_C: return OPT_CACHE;
    case QM_MAX_SIZE_C: return OPT_MAX;
    case QM_LABEL_C: return OPT_LABEL;
    case QM_TASK_PRIORITY_C: return OPT_PRIORITY;
    case QM_PREFERRED_ID_C: return OPT_ID;
    case QM_LEAVE_OLD_DATA_C: return OPT_LEAVE;
    case QM_ZERO_C: return OPT_ZERO;
    default: return OPT_UNKNOWN;
    }
}

// Reads the words of one of the three modes into an ArrayRequest.
class RequestWords {
public:
    // Keeps references to the table and the request, so both must outlive this object. Results go
    // straight into the request, which may be partly filled when Read fails; the modes then return
    // without using it.
    RequestWords(Mode mode, QM_Config& qm, int count, char** words, ArrayRequest& r)
        : mode_(mode), qm_(qm), count_(count), words_(words), r_(r) {}

    // Each pass handles one option word. Options that take values move i_ forward through Next, so
    // the loop's own increment lands on the next option word rather than on a value. The first
    // refusal ends the reading.
    bool Read() {
        for (i_ = 0; i_ < count_; i_++) {
            ArrayKind kind = KIND_NONE;
            const Option option = OptionOf(mode_, words_[i_], &kind);
            if (!Apply(option, kind)) return false;
        }
        return true;
    }

private:
    // Next consumes a word and Peek only looks at it. The list options need Peek, because the word
    // that ends a list of numbers is usually the next option and must stay unread for Read.
    const char* Next() { return i_ + 1 < count_ ? words_[++i_] : nullptr; }
    const char* Peek() const { return i_ + 1 < count_ ? words_[i_ + 1] : nullptr; }
    bool Copy() const { return mode_ == MODE_COPY; }
    bool Transform() const { return mode_ == MODE_TRANSFORM; }

    bool Apply(Option option, ArrayKind kind) {
        switch (option) {
        // Fails without a message of its own, unlike the other refusals here.
        case OPT_DUPLICATE: return false;
        case OPT_TYPE:
            if (r_.kind != KIND_NONE) return Refuse("multiple raid levels specified");
            r_.kind = kind;
            return true;
        case OPT_SUB: return Sub();
        case OPT_SPARE: return Spares();
        case OPT_DISK: return Disks();
        case OPT_SIZE: return Size();
        case OPT_NO_SYNC: r_.noSync = true; return true;
        case OPT_DSPARE: r_.distributedSpare = true; return true;
        case OPT_MAX: r_.maxSize = true; return true;
        case OPT_LEAVE: r_.leaveData = true; return true;
        case OPT_ZERO: r_.zero = true; return true;
        case OPT_UNLINK: r_.unlink = true; return true;
        case OPT_SAME: r_.sameSize = true; return true;
        case OPT_CACHE: return Cache();
        case OPT_LABEL: return Label();
        case OPT_PRIORITY: return Priority();
        case OPT_ID: return PreferredId();
        case OPT_ARRAY: return Array();
        case OPT_UNKNOWN: break;
        }
        // Reached only through OPT_UNKNOWN. No value has been consumed at this point, so
        // words_[i_] is still the word that was not recognised.
        std::printf("parse error <%s>\n", words_[i_]);
        return false;
    }

    bool Sub() {
        const char* w = Next();
        if (w == nullptr || w[0] == 0) return Refuse("missing submember");
        // Only the form of the number is checked here. Whether the value suits the array type has
        // to wait for the type rules, since the type word and the disk list may come later on the
        // command line.
        if (!ConvertsAsDecimal(w, &r_.sub) || !isAllNum(w, 10)) {
            std::printf("sub memeber, bad argument <%s>\n", w);
            return false;
        }
        r_.subGiven = true;
        return true;
    }

    bool Spares() {
        if (Peek() == nullptr) return Refuse("no spare disk argument");
        int value;
        // Takes words for as long as they convert to numbers and the list has room, so an option
        // word after the list ends it without being consumed.
        while (r_.spares.size() < kMaxSpares && ConvertsAsDecimal(Peek(), &value)) {
            const char* w = Next();
            if (!isAllNum(w, 2)) {
                std::printf("spare disk, bad argument <%s>\n", w);
                return false;
            }
            // The disk list is compared here and the spare list in Disks, so an overlap is found
            // whichever of the two options comes first.
            if (Contains(r_.spares, value) || Contains(r_.disks, value)) {
                std::printf("error, duplicate disk %d\n", value);
                return false;
            }
            r_.spares.push_back(value);
        }
        // Peek found a word, but the loop took none of them when the first was not a number; that
        // case is refused here.
        return r_.spares.empty() ? Refuse("missing spare drives") : true;
    }

    // Every disk row but the core's, in row order.
    void AllDisks() {
        // The row count comes from the parsed table, so the loop is also held to the size of PD.
        for (int row = 0; row < qm_.PD_Count && row < QM_CONFIG_MAX_DISKS; row++)
            if (!scmp(qm_.PD[row].Type, "Core") && r_.disks.size() < kMaxDisks) r_.disks.push_back(qm_.PD[row].DiskRoute);
    }

    // The disk list of "-d": "*" for every disk row, or numbers.
    bool Disks() {
        if (Peek() == nullptr) return Refuse(Transform() ? "missing disk list" : "no disk argument");
        int value;
        // The star fills the list from the table, and the number loop below still runs afterwards.
        // A number that follows the star is therefore refused as a duplicate when that disk is
        // already in the list.
        if (scmp(Peek(), "*")) {
            i_++;
            AllDisks();
            for (uint32_t d : r_.disks)
                if (Contains(r_.spares, d)) {
                    std::printf("error, duplicate disk %u\n", d);
                    return false;
                }
        } else if (!ConvertsAsDecimal(Peek(), &value)) {
            std::printf("parse error <%s>\n", Next());
            return false;
        }
        while (r_.disks.size() < kMaxDisks && ConvertsAsDecimal(Peek(), &value)) {
            const char* w = Next();
            if (!isAllNum(w, 2)) {
                std::printf(Transform() ? "disk number, bad argument <%s>\n" : "disk, bad argument <%s>\n", w);
                return false;
            }
            if (Contains(r_.disks, value)) {
                std::printf("duplicate disk %d\n", value);
                return false;
            }
            if (Contains(r_.spares, value)) {
                std::printf("error, duplicate disk %d\n", value);
                return false;
            }
            r_.disks.push_back(value);
        }
        // Still reachable after a star, when the table has no disk row other than the core's.
        if (r_.disks.empty()) return Refuse("missing disk list");
        // Spares given before this option are checked together with the disks. Spares given after
        // it are not known yet; PrepareCreate covers them through SparesInitialized.
        std::vector<uint32_t> all = r_.disks;
        all.insert(all.end(), r_.spares.begin(), r_.spares.end());
        return AreDisksValid(qm_, all.data(), static_cast<int>(all.size())) != 0;
    }

    bool Size() {
        const char* w = Next();
        if (w == nullptr) return Refuse(Transform() ? "missing size argument" : "no size argument");
        if (!isAllNum(w, 1 << 30)) return Refuse("invalid size argument");
        uint64_t size = 0;
        if (!ConvertsAsSize(w, &size)) return Refuse(Transform() ? "missing spare disk count" : "missing array size");
        // Transform checks the length first; create and create-copy check for 0 first.
        if (Transform() && std::strlen(w) > 10) {
            std::printf("array size, bad argument <%s>\n", w);
            return false;
        }
        if (size == 0) return Refuse("size cannot be 0 or negative");
        if (std::strlen(w) > 10) {
            std::printf("array size, bad argument <%s>\n", w);
            return false;
        }
        // A size above the limit is lowered with a message and not refused. With the default
        // limit, a request for 3000000 MB becomes 2097119 MB.
        if (size > max_cap) {
            std::printf("size too large, setting to OS limit %dMB\n", static_cast<int>(max_cap));
            size = max_cap;
        }
        r_.size = size;
        r_.sizeGiven = true;
        return true;
    }

    bool Cache() {
        const char* w = Next();
        if (w == nullptr) return Refuse("missing cache options <nc,r,w,rw>");
        return CacheWordBits(w, &r_.cache) ? true : Refuse("cache option not one of <nc,r,w,rw>");
    }

    bool Label() {
        const char* w = Next();
        if (w == nullptr) return Refuse("missing array name");
        if (HasControlCharacter(w)) return Refuse("control characters not allowed in name string");
        // The label buffer has 32 bytes, so 31 characters and the terminator just fit. Refusing
        // longer names here means the snprintf below does not cut one short.
        if (std::strlen(w) > 31) {
            std::printf(Copy() ? "arry name limited to 31 characters <%s>\n" : "array name limited to 31 characters <%s>\n",
                        w);
            return false;
        }
        if (std::strchr(w, '^') != nullptr) return Refuse("character ^ not allowed in name string");
        std::snprintf(r_.label, sizeof r_.label, "%s", w);
        return true;
    }

    bool Priority() {
        const char* w = Next();
        if (w == nullptr)
            return Refuse(Transform() ? "no priority specified" : Copy() ? "no priority argument" : "missing task priority");
        int p;
        if (!ConvertsAsDecimal(w, &p)) return Refuse("priority missing");
        if (!isAllNum(w, 3)) {
            std::printf(Transform() ? "task priority, bad argument <%s>\n" : "priority, bad argument <%s>\n", w);
            return false;
        }
        // The range is checked on the user's scale of 1 to 10, before CorePriority converts the
        // value to the one kept in the request.
        if (p < 1 || p > 10) return Refuse("Priority must be between 1 and 10, with 10 being the highest");
        r_.priority = CorePriority(p);
        r_.priorityGiven = true;
        return true;
    }

    bool PreferredId() {
        const char* w = Next();
        if (w == nullptr) return Refuse(Copy() ? "no preferred id argument" : "missing preferred id");
        unsigned long long id = 0;
        // The %llx conversion accepts a leading 0x by itself, so both spellings are read by the
        // first scan.
        if (std::sscanf(w, "%llx", &id) != 1 && (std::sscanf(w, "0x%llx", &id) != 1 || id == 0))
            return Refuse("id missing, id is a 64bit hex number, exp (0xabcdef9871234748)");
        // The scan stops quietly at the first character that is not a hex digit, so the rest of
        // the word needs its own check. For 0x12zz the scan yields 0x12 and this loop refuses the
        // z. It starts at index 2 to step over the 0x prefix, whose x is not a hex digit.
        for (size_t k = 2; k < std::strlen(w); k++)
            if (!std::isxdigit(static_cast<unsigned char>(w[k]))) {
                std::printf("invalid hex number %s\n", w);
                return false;
            }
        if (IdToOffset(qm_, id) >= 0) {
            std::printf("Id 0x%0llx is already in use\n", id);
            return false;
        }
        // At least eight bits must be set: 0x7f has seven and is refused, 0xff has eight and
        // passes. An id of 0 is refused here too.
        if (std::popcount(id) < 8) {
            std::printf("--preferred-id 0x%0llx not unique enough\n", id);
            return false;
        }
        // With all 64 bits set this value passes the bit count above, so it needs a test of its
        // own.
        if (id == ~0ull) {
            std::printf("--preferred-id 0x%0llx can not be -1\n", id);
            return false;
        }
        r_.id = id;
        r_.idGiven = true;
        return true;
    }

    bool Array() {
        const char* w = Next();
        int value;
        if (w == nullptr || !ConvertsAsDecimal(w, &value)) return Refuse("array number missing");
        // For a copy only the form and the range 1 to 8 are checked here; PrepareCreate looks the
        // array up in the table later. Transform does both at once in the block below.
        if (Copy() && (!isAllNum(w, 1) || value < 1 || value > 8)) return Refuse("invalid array number");
        if (Transform()) {
            if (!isAllNum(w, 1)) return Refuse("invalid array number");
            if (value < 1 || value > 8 || IsArrayValid(qm_, value) < 0) {
                std::printf("array %d not found\n", value);
                return false;
            }
        }
        r_.array = value;
        return true;
    }

    Mode mode_;
    QM_Config& qm_;
    int count_;
    char** words_;
    ArrayRequest& r_;
    int i_ = 0;
};

// The type rules of create and create-copy (step by step, the first that applies refuses).
bool CreateTypeAllowed(const ArrayRequest& r, bool copy) {
    if (r.kind == KIND_NONE) return Refuse("error, no RAID type specified");
    if (r.disks.empty()) return Refuse("no disks were selected, zdadm -C -? for help");
    const size_t n = r.disks.size();
    const int s = r.sub;
    const char* name = kLayouts[r.kind].name;
    char message[96];
    // Refuse prints the text before the lambda returns, so sharing one local buffer between the
    // messages is enough.
    auto NotFor = [&](const char* option) {
        std::snprintf(message, sizeof message, "--%s option not available for %s", option, name);
        return Refuse(message);
    };
    switch (r.kind) {
    case KIND_LINEAR: case KIND_VOLUME: case KIND_RAID0:
        if (!r.spares.empty()) return NotFor("spare-disk");
        if (r.priorityGiven) return NotFor("priority");
        if (r.distributedSpare) return NotFor("d-spare");
        if (r.subGiven) return NotFor("sub-member");
        // Only create has a word for this option, so for a copy noSync keeps its default of false.
        if (!copy && r.noSync) return NotFor("no-sync");
        if (r.kind == KIND_RAID0 && n < 2) return Refuse("RAID0 requires at least two drives");
        return true;
    case KIND_RAID1:
        if (r.subGiven) return NotFor("sub-member");
        if (r.distributedSpare) return NotFor("d-spare");
        if (n != 2) return Refuse("RAID1 requires 2 drives");
        return true;
    case KIND_RAID1N:
        if (r.subGiven) return NotFor("sub-member");
        if (r.distributedSpare) return NotFor("d-spare");
        if (n < 3) return Refuse("RAID1n requires 3 or more drives");
        if (n > 16) return Refuse("RAID1n is limited to 16 drives");
        return true;
    case KIND_RAID10:
        // A distributed spare raises the minimum number of disks, and this is tested first so that
        // the message names the option responsible. The same pattern appears under RAID10n, RAID5
        // and RAID50.
        if (r.distributedSpare && n < 6) return Refuse("--d-spare option requires at least 6 disks for RAID10");
        if (r.subGiven) return NotFor("sub-member");
        if (n % 2) return Refuse("an even number of disks must be supplied");
        return true;
    case KIND_RAID10N:
        if (r.distributedSpare && n < 9) return Refuse("--d-spare option requires at least 9 disks for RAID10n");
        // Must come before the remainder below: an omitted sub-member is 0 and would divide by
        // zero, and a negative one would turn into a huge unsigned value in n % s.
        if (s < 2) return Refuse("sub-member must be 2 or greater for RAID10n");
        if (n % s) return Refuse("number of disks not evenly divisible by sub count");
        return true;
    case KIND_RAID5:
        if (r.distributedSpare && n < 4) return Refuse("--d-spare option requires at least 4 disks for RAID5");
        if (n < 3) return Refuse("must select at least 3 drives for a RAID5, zdadm -C -? for help");
        if (n > 16) return Refuse("RAID5 is limited to 16 drives, use RAID50, zdadm -C -? for help");
        if (r.subGiven) return NotFor("sub-member");
        return true;
    case KIND_RAID50:
        if (r.distributedSpare && n < 8) return Refuse("--d-spare option requires at least 8 disks for RAID50");
        if (n < 6) return Refuse("must select at least 6 drives for a RAID50, zdadm -C -? for help");
        // Keeps a zero or negative sub count away from the remainder on the next line, as for
        // RAID10n.
        if (s < 3) return Refuse("--sub-member must be 3 or greater for RAID50");
        if (n % s) return Refuse("number of disks not evenly divisible by sub count");
        return true;
    default: return true;
    }
}

// The type rules of transform.
bool TransformTypeAllowed(const ArrayRequest& r) {
    // These rules are separate from create's because the minimum counts, the order of the checks
    // and the messages differ. Transform has no word for spares, and none of the rules looks at
    // them.
    if (r.kind == KIND_NONE) return Refuse("error, no RAID type specified");
    if (r.disks.empty()) return Refuse("no disks were selected, zdadm -T -? for help");
    const size_t n = r.disks.size();
    const int s = r.sub;
    switch (r.kind) {
    case KIND_LINEAR: case KIND_VOLUME:
        if (r.distributedSpare) return Refuse("--d-spare option not available for LINEAR");
        if (r.subGiven) return Refuse("--sub-member option not available for LINEAR");
        return true;
    case KIND_RAID0:
        if (r.distributedSpare) return Refuse("--d-spare option not available for RAID0");
        if (r.subGiven) return Refuse("--sub-member option not available for RAID0");
        if (n < 2) return Refuse("RAID0 requires at least two drives");
        return true;
    case KIND_RAID1:
        if (r.subGiven) return Refuse("--sub-member option not available for RAID1");
        if (n != 2) return Refuse("RAID1 requires 2 drives");
        if (r.distributedSpare) return Refuse("--d-spare option not available for RAID1");
        return true;
    case KIND_RAID1N:
        if (r.subGiven) return Refuse("--sub-member option not available for RAID1n");
        if (r.distributedSpare) return Refuse("--d-spare option not available for RAID1n");
        if (n < 3) return Refuse("RAID1n requires 3 or more drives");
        return true;
    case KIND_RAID10:
        if (r.distributedSpare && n < 6) return Refuse("--d-spare option requires at least 6 disks for RAID10");
        // Without a distributed spare four disks are enough, giving two sets of two; with one the
        // line above asks for six.
        if (!r.distributedSpare && n < 4) return Refuse("RAID10 requires a minimum of 4 disks");
        if (r.subGiven) return Refuse("--sub-member option not available for RAID10");
        if (n % 2) return Refuse("an even number of disks must be supplied");
        return true;
    case KIND_RAID10N:
        if (r.distributedSpare && n < 9) return Refuse("--d-spare option requires at least 9 disks for RAID10n");
        if (!r.distributedSpare && n < 6) return Refuse("RAID10n requires a minimum of 6 disks");
        // Guards the remainder below against a sub count of 0 or less.
        if (s < 2) return Refuse("sub-member must be 2 or greater for RAID10n");
        if (n % s) return Refuse("number of disks not evenly divisible by sub count");
        return true;
    case KIND_RAID5:
        if (r.distributedSpare && n < 4) return Refuse("--d-spare option requires at least 4 disks for RAID5");
        if (!r.distributedSpare && n < 3) return Refuse("RAID5 requires at least 3 disks");
        if (r.subGiven) return Refuse("--sub-member option not available for RAID5");
        if (n > 16) return Refuse("RAID5 allows a maximum of 16 drives, use RAID50");
        return true;
    case KIND_RAID50:
        if (r.distributedSpare && n < 8) return Refuse("--d-spare option requires at least 8 disks for RAID50");
        if (!r.distributedSpare && n < 6) return Refuse("RAID50 requires at least 6 disks");
        if (s < 3) return Refuse("--sub-member must be 3 or greater for RAID50");
        return true;
    default: return true;
    }
}

// The names of the disks the layout uses (the first first x second listed) and of the
// spares; false when one is not an initialised disk.
bool CollectNames(QM_Config& qm, const ArrayRequest& r, uint32_t used, DeviceNames& disks, DeviceNames& spares) {
    // The second condition keeps the index inside the list should the layout's product exceed the
    // number of disks listed. The names are added in the order the user gave, which is the order
    // the core receives.
    for (uint32_t k = 0; k < used && k < r.disks.size(); k++) {
        const int row = IsDiskValid(qm, static_cast<int>(r.disks[k]));
        if (row < 0) return false;
        disks.Add(qm.PD[row].Name);
    }
    for (uint32_t spare : r.spares) {
        // Uses the looser check because PrepareCreate has already run SparesInitialized on the
        // same list. For transform the spare list is empty, so this loop does nothing.
        const int row = IsDiskValidNoCheckInitialized(qm, static_cast<int>(spare));
        if (row < 0) return false;
        spares.Add(qm.PD[row].Name);
    }
    return true;
}

// Runs before the type rules in PrepareCreate, so a spare that is not there is reported ahead of
// any complaint about the array type.
bool SparesInitialized(QM_Config& qm, const ArrayRequest& r) {
    for (uint32_t spare : r.spares)
        if (IsDiskValid(qm, static_cast<int>(spare)) < 0) {
            std::printf("spare disk %u not present\n", spare);
            return false;
        }
    return true;
}

bool SpareNotListed(const ArrayRequest& r) {
    for (uint32_t spare : r.spares)
        if (Contains(r.disks, spare)) {
            std::printf("spare disk %u is in array disk list\n", spare);
            return false;
        }
    return true;
}

// The largest size the core can give the layout (create and create-copy); false after
// the library refused.
bool LargestCreateSize(QM_Core_Info* core, const ArrayRequest& r, uint32_t first, uint32_t second,
                       DeviceNames& disks, DeviceNames& spares, uint64_t* largest) {
    QM_WpGetCreateInfo answer{};
    // The counts, device names and distributed spare setting are the same ones CreateArray sends
    // later, so the answer applies to the layout that will really be requested.
    if (QM_ApiGetCreateInfo(core, kLayouts[r.kind].type, first * second, spares.Count(), 0, 0, 0, first, second,
                            disks.Data(), spares.Data(), 0, 0, r.distributedSpare, 0, 1, &answer) != QMTL_STS_SUCCESS)
        return Refuse("error determining maximum possible size, check arguments");
    const uint64_t size = answer.SizeInMegabytes;
    *largest = size;
    return true;
}

// Draws a destination id as the standard generator gives it, different from every array's.
uint64_t DrawDestinationId(const QM_Config& qm) {
    // The seed is the low 32 bits of the first array's id, or 0 when there are no arrays, so the
    // same first array leads to the same sequence of draws. What keeps the id distinct is the loop
    // below, which draws again while the id is 0 or found in the table.
    std::srand(ArrayCountOf(qm) > 0 ? static_cast<unsigned>(qm.LA[0].LD[0].Id & 0xFFFFFFFF) : 0u);
    uint64_t id;
    do {
        id = 0;
        for (int k = 0; k < 4; k++) id = (id << 16) | static_cast<uint64_t>(std::rand());
    } while (id == 0 || IdToOffset(qm, id) >= 0);
    return id;
}

// The steps create and create-copy share after their words: spares, type, names and the
// largest possible size.  *size is the requested size (0: none), adjusted.  Returns -1 to go
// on, else the mode's result (a refusal, or "-ms" answered).
int PrepareCreate(QM_Config& qm, ArrayRequest& r, bool copy, uint32_t* first, uint32_t* second, DeviceNames& disks,
                  DeviceNames& spares, uint64_t* largest) {
    if (!SparesInitialized(qm, r) || !CreateTypeAllowed(r, copy)) return 0;
    // Only a copy needs a source array, and without this test the initial -1 would reach the
    // lookup below.
    if (copy && r.array < 0) return Refuse("no array specified for create copy operation");
    if (copy && IsArrayValid(qm, r.array) < 0) {
        std::printf("array %d not found\n", r.array);
        return 0;
    }
    if (!SpareNotListed(r)) return 0;
    LayoutCounts(r.kind, static_cast<uint32_t>(r.disks.size()), static_cast<uint32_t>(std::max(r.sub, 0)), first,
                 second);
    // For every kind the create rules accept, first times second equals the number of disks
    // listed, so no listed disk is left out. RAID10 refuses odd counts, and RAID10n and RAID50
    // refuse counts that the sub count does not divide.
    if (!CollectNames(qm, r, *first * *second, disks, spares)) return 0;
    if (!LargestCreateSize(CurrentCoreInfo(), r, *first, *second, disks, spares, largest)) return 0;
    // Has no further effect on a size read by RequestWords, which has already been lowered to
    // max_cap.
    if (r.sizeGiven) AdjustSize(&r.size);
    // Answered before the requested size is compared, so asking for the maximum succeeds with 1
    // even when a size that is too large was given as well. No array is created.
    if (r.maxSize) {
        std::printf("Max Possible Size: %lld\n", static_cast<long long>(*largest));
        return 1;
    }
    if (r.sizeGiven && r.size > *largest) {
        std::printf("size of %lld is larger than maximum possible size of %lld\n", static_cast<long long>(r.size),
                    static_cast<long long>(*largest));
        return 0;
    }
    return -1;
}

// Asks the core for the new array (the label travels as its private data); false when it
// refused.
bool CreateArray(ArrayRequest& r, uint32_t first, uint32_t second, DeviceNames& disks, DeviceNames& spares,
                 uint32_t flags, uint64_t id) {
    char created[QM_DEVICE_LIST_SLOT_SIZE] = "";
    // The label goes over with its length and without the terminator, so an array without a name
    // sends a length of 0. The size is in MB and must have been settled by the caller.
    return QM_ApiCreateLogicalDevice(CurrentCoreInfo(), kLayouts[r.kind].type, first * second, spares.Count(), r.cache,
                                     flags, r.size, first, second, disks.Data(), spares.Data(),
                                     reinterpret_cast<uint8_t*>(r.label), static_cast<uint32_t>(std::strlen(r.label)),
                                     r.priority, 0, r.distributedSpare, id, 0, created) == QMTL_STS_SUCCESS;
}

}  // namespace

// Shared limit for the modes. A size equal to max_cap passes unchanged and without a message; a
// larger one is overwritten through the pointer, and the user is told.
void AdjustSize(uint64_t* size) {
    if (*size <= max_cap) return;
    *size = max_cap;
    std::printf("OS limitation, adjusting size down to %uMB\n", max_cap);
}

int Create(int count, char** words) {
    QM_Config& qm = ReadModeTable();
    // The limit of 8 is tested before any word is read, so on a full core even a request for the
    // maximum size is refused.
    if (ArrayCountOf(qm) >= 8) return Refuse("error, maximum of 8 arrays allowed");
    // Must come before the words are read, so that words seen earlier do not count as duplicates
    // in this command.
    ClearTokensSeen();
    ArrayRequest r;
    if (!RequestWords(MODE_CREATE, qm, count, words, r).Read()) return 0;
    uint32_t first = 0, second = 0;
    DeviceNames disks, spares;
    uint64_t largest = 0;
    const int prepared = PrepareCreate(qm, r, false, &first, &second, disks, spares, &largest);
    if (prepared >= 0) return prepared;
    // Without a size the array takes all the core can give, limited to max_cap.
    if (!r.sizeGiven) {
        r.size = largest;
        AdjustSize(&r.size);
    }
    // Applies to a given size and to the default alike. If the core can give only 40 MB, the
    // default of 40 is below 50 and the command stops here.
    if (r.size < kMinimumSizeMB) {
        std::printf("there is insufficient free space (%lldMB) to create the requested array\n",
                    static_cast<long long>(r.size));
        return 0;
    }
    if (r.noSync && r.zero) return Refuse("--no-sync and --zero options can't both be specified");
    if (r.leaveData && r.zero) return Refuse("--leave-existing-data and --zero options can not be specified at the same time");
    uint32_t flags = 0;
    // The type rules have already refused --no-sync for linear, volume and RAID0, so the kind test
    // does not change the result for a request that gets this far.
    if (r.noSync && IsRedundantKind(r.kind)) flags |= QM_CREATE_INSTANTLY;
    if (r.leaveData) flags |= QM_CREATE_SKIP_CLEAR_OLD_PARTITION;
    if (r.zero) flags |= QM_CREATE_ZERO;
    // The id is 0 unless the user chose one; PreferredId does not let a chosen id be 0.
    if (!CreateArray(r, first, second, disks, spares, flags, r.idGiven ? r.id : 0))
        return Refuse("error creating array, check arguments");
    std::printf("created successfully\n");
    return 1;
}

int CreateCopy(int count, char** words) {
    QM_Config& qm = ReadModeTable();
    const uint64_t drawn = DrawDestinationId(qm);
    if (ArrayCountOf(qm) >= 8) return Refuse("error, maximum of 8 arrays allowed");
    ClearTokensSeen();
    ArrayRequest r;
    if (!RequestWords(MODE_COPY, qm, count, words, r).Read()) return 0;
    // The id is settled before the array is created because it is the key by which the new array
    // is found in the configuration afterwards.
    const uint64_t destination = r.idGiven ? r.id : drawn;
    uint32_t first = 0, second = 0;
    DeviceNames disks, spares;
    uint64_t largest = 0;
    const int prepared = PrepareCreate(qm, r, true, &first, &second, disks, spares, &largest);
    if (prepared >= 0) return prepared;
    const LogicalDrive& source = DriveZero(qm, IsArrayValid(qm, r.array));
    // Table sizes count 2048 units to the MB. Rounding up keeps the destination from being smaller
    // than the source: 204801 units become 101 MB, where plain division would give 100.
    const uint64_t sourceMB = (source.Size + 2047) / 2048;
    if (!r.sizeGiven) {
        r.size = sourceMB;
        AdjustSize(&r.size);
    }
    if (r.size < kMinimumSizeMB) {
        std::printf("there is insufficient free space (%lliMB) to create the requested array\n",
                    static_cast<long long>(r.size));
        return 0;
    }
    if (IsTaskActive(qm, r.array)) return Refuse("can't copy while a task is active");
    // Also catches a default size that AdjustSize has just lowered: a source larger than max_cap
    // cannot be copied, even when no size was given.
    if (r.size < sourceMB) {
        std::printf("size specified %dMB is smaller than current size of %dMB, create copy not possible\n",
                    static_cast<int>(r.size), static_cast<int>(source.Size / 2048));
        return 0;
    }
    DeviceName sourceName(source.Name);
    // The destination is created hidden and without waiting for a synchronisation, whatever the
    // type; the copy started below fills it.
    if (!CreateArray(r, first, second, disks, spares, QM_CREATE_INSTANTLY | QM_CREATE_HIDDEN, destination))
        return Refuse("error creating array for copy, check arguments");
    std::printf("destination array created successfully\n");

    // The new array shows in the configuration within a few seconds.
    static QM_Config fresh;
    int found = -1;
    // Tries at most ten times, sleeping before each read, and prints a dot for each read that does
    // not show the id yet.
    for (int attempt = 0; attempt < 10 && found < 0; attempt++) {
        SleepTime(1);
        // The table is static and keeps the previous attempt's contents, while
        // QM_GetCoreConfigString expects a zeroed one.
        std::memset(&fresh, 0, sizeof fresh);
        QM_GetCoreConfigString(fresh);
        found = IdToOffset(fresh, destination);
        if (found < 0) std::printf(".");
    }
    if (found < 0) {
        std::printf("can't find id (0x%012llx) of newly created array\n", static_cast<unsigned long long>(destination));
        return 0;
    }
    DeviceName destinationName(DriveZero(fresh, IsArrayValid(fresh, found)).Name);
    // The copy is a second command, sent only once the new array is in the configuration, because
    // it needs the name the core gave that array.
    if (QM_ApiCopyLogicalDevice(CurrentCoreInfo(), sourceName.text, destinationName.text, 0, 0, r.unlink ? 1 : 0,
                                r.priority, 0) != QMTL_STS_SUCCESS)
        return Refuse("error starting copy operation");
    std::printf("copy started\n");
    return 1;
}

int Transform(int count, char** words) {
    QM_Config& qm = ReadModeTable();
    ClearTokensSeen();
    ArrayRequest r;
    if (!RequestWords(MODE_TRANSFORM, qm, count, words, r).Read()) return 0;
    if (!TransformTypeAllowed(r)) return 0;
    uint32_t first = 0, second = 0;
    // Runs after the type rules, which make sure that RAID10n and RAID50 come with a usable sub
    // count.
    LayoutCounts(r.kind, static_cast<uint32_t>(r.disks.size()), static_cast<uint32_t>(std::max(r.sub, 0)), &first,
                 &second);
    DeviceNames disks, none;
    if (!CollectNames(qm, r, first * second, disks, none)) return 0;
    // The array number is tested for being set first, since -1 must not be looked up. The missing
    // array itself is refused just below.
    if (r.array >= 0 && IsTaskActive(qm, r.array)) {
        std::printf("can't transform while %s task is active\n", TaskTypeOf(qm, r.array));
        return 0;
    }
    if (r.array < 0) return Refuse("no valid array selected");
    // The lookup cannot fail here, because RequestWords accepted the number only after finding the
    // array in this same table.
    LogicalDrive& drive = DriveZero(qm, IsArrayValid(qm, r.array));
    if (scmp(drive.RaidType, "LEGACY")) return Refuse("can't transform LEGACY type array, use create-copy command");
    DeviceName name(drive.Name);
    const QM_LogicalDeviceTypes type = kLayouts[r.kind].type;
    QM_WpGetTransformInfo answer{};
    // The core is asked about this particular array by name, since the possible size depends on
    // the target layout and on the array being transformed.
    if (QM_ApiGetTransformInfo(CurrentCoreInfo(), name.text, type, first * second, 0, 0, 1, first, second, disks.Data(),
                               nullptr, 0, 0, r.distributedSpare, 1, &answer) != QMTL_STS_SUCCESS)
        return Refuse("error determining maximum possible size, check arguments");
    const uint64_t largest = answer.SizeInMegabytes;
    if (r.sizeGiven) AdjustSize(&r.size);
    // The maximum is only reported and nothing is started. Giving --same-size as well adds a
    // message but does not change the result.
    if (r.maxSize) {
        if (r.sameSize) std::printf("--same-size and --max-size not allowed at the same time\n");
        std::printf("Max Possible Size: %lld\n", static_cast<long long>(largest));
        return 1;
    }
    // --same-size wins over a given size. The division rounds down, so an array of 204801 units
    // asks for 100 MB.
    if (r.sameSize || !r.sizeGiven) r.size = drive.Size / 2048;
    if (r.size > largest) {
        std::printf("size of %lld is larger than maximum possible size of %lld\n", static_cast<long long>(r.size),
                    static_cast<long long>(largest));
        return 0;
    }
    // A given size was already limited above, so only a size taken from the array itself can still
    // exceed max_cap here.
    if (r.size > max_cap) {
        std::printf("size too large, setting to OS limit %dMB\n", static_cast<int>(max_cap));
        r.size = max_cap;
    }
    if (QM_ApiTransformLogicalDevice(CurrentCoreInfo(), name.text, type, first * second, 0, 0, r.size, first, second,
                                     disks.Data(), nullptr, r.priority, 0, r.distributedSpare, 0) != QMTL_STS_SUCCESS)
        return Refuse("error transforming array, check arguments");
    std::printf("transform started successfully\n");
    return 1;
}
