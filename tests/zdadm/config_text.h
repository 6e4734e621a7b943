// Core configuration strings written field by field in the library's own formats, with or
// without line breaks, for the tool's parser and listings.
#ifndef TESTS_ZDADM_CONFIG_TEXT_H
#define TESTS_ZDADM_CONFIG_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace zdtest {

// Builds configuration strings as plain text: each row method formats its values, appends them to
// one shared string and returns the builder, so calls chain and their order is the order of the
// rows. The values of the larger rows come in structs whose defaults let a test name just the
// fields it cares about. A flag fixed at construction decides whether the breaks and extra blanks
// inside a row are written. The header with the total length is added when the finished string is
// asked for. Two functions at the end use the builder to make complete sample cores.
template <typename... A>
std::string Fmt(const char* format, A... args) {
    // Holds 511 characters and the closing zero; snprintf cuts a longer result without an error,
    // so long rows are put together from several short pieces.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

inline std::string Blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Values of one disk row. Callers use designated initialisers, which must follow the order of
// declaration, so moving a field breaks them. Fields without a default, such as the id, become
// zero or empty when left out.
struct DiskText {
    int index;
    const char* type = "Disk";  // "Disk", "Core", "Legacy" or any other (printed as Unknown)
    const char* state = "Online";
    uint64_t id;
    std::string name;
    int controller = 0, channel = 0, route = 0, handle = 0;
    uint32_t features = 3;
    bool globalSpare = false;
    uint64_t size = 0, largest = 0, total = 0;
    const char* model = "";
    const char* serial = "";
    const char* firmware = "";
    uint32_t portType = 0x101;
};

// Values of one array row. The text fields are bare pointers that have to stay valid only during
// the call to Array(), which copies their characters into the row.
struct ArrayText {
    int index;
    const char* state = "NORMAL";
    uint64_t id;
    std::string name;
    const char* osName = "NONE";
    int route = 0, handle;
    uint64_t size;
    int first = 1, second = 1;
    const char* cache = "RW";
    const char* type = "RAID5";
    uint64_t generation = 1;
    uint64_t protectStart = 0;
    int protectSize = 0;
    float percent = 0;
    int priority = 0;
    const char* taskType = "NOT_ACTIVE";
    const char* taskState = "NOT_ACTIVE";
    int distributedSpare = 0, preferRead = 0;
    uint32_t attributes = 0;
    int references = 0;
    uint64_t copyFrom = 0, copyTo = 0;
    const char* label = "";
};

struct ElementText {
    int index, route = 0, handle;
    uint64_t id, allocatedOffset = 0xa000, allocatedSize = 0x100000, dataOffset = 0xf000, dataSize = 0xfb000;
    const char* error = "NoError";  // nullptr leaves the field out
};

class ConfigText {
public:
    explicit ConfigText(bool noLineBreak = true) : nlb_(noLineBreak) {}

    ConfigText& Core(int core, int generation, const char* build) {
        text_ += Fmt("\nCO: %-2d  GE: %-7d NM: %s  BN: %s  \n", core, generation,
                     Fmt("//./Core%d/Route0/Device0", core).c_str(), build);
        return *this;
    }

    ConfigText& Controller(int index, const char* name, uint64_t serial, const char* bios, uint64_t maxMb,
                           int ports, unsigned vendor, unsigned device) {
        text_ += Fmt("CD: %-3d ", index) + Fmt("CN: %s  ", name) + Fmt("CSN: 0x%-12llx  ", (unsigned long long)serial) +
                 Fmt("  BB: %s ", bios) + Fmt("  MX: 0x%-12llx  ", (unsigned long long)maxMb) +
                 Fmt("  NP: %-3d ", ports) + Fmt("  VI: 0x%04x ", vendor) + Fmt("  DI: 0x%04x ", device) + "\n";
        return *this;
    }

    ConfigText& Disk(const DiskText& d) {
        // Copied to std::string so that the comparisons below compare characters and not
        // addresses.
        const std::string type = std::string(d.type);
        std::string line = Fmt("PD: %-3d ", d.index);
        // The padding 6 - size is computed only for these three names, the longest of which has
        // six letters; a longer one would wrap the unsigned subtraction. "Disk" gets two blanks,
        // which makes the field 12 characters, as long as "TY: Unknown ".
        if (type == "Disk" || type == "Core" || type == "Legacy")
            line += Fmt("TY: %s  ", (type + std::string(6 - type.size(), ' ')).c_str());
        else
            line += "TY: Unknown ";
        // Online gets one blank more, to seven characters; other states are written as given.
        const std::string state = std::string(d.state) == "Online" ? "Online " : d.state;
        line += Fmt("ST: %s   ", state.c_str()) + Fmt("ID: 0x%016llx  ", (unsigned long long)d.id) +
                Fmt("NM: %s   ", d.name.c_str());
        // A core's row ends after its name, so the controller, sizes, model and port type in the
        // struct are ignored for it.
        if (type == "Core") {
            text_ += line + "\n";
            return *this;
        }
        line += Brk("\n        ");
        // The blanks passed through Brk only line up columns in the form with line breaks; the two
        // blanks inside each format remain in both forms and keep the fields apart.
        line += Fmt("CD: %-5d  ", d.controller) + Brk(Blanks(1)) + Fmt("CH: %-5d  ", d.channel) + Brk(Blanks(3)) +
                Fmt("RT: %-4d  ", d.route) + Fmt("HD: %-4d  ", d.handle) + Brk(Blanks(4)) +
                Fmt("FE: 0x%08x  ", d.features) + Brk(Blanks(10)) + (d.globalSpare ? "GS: Y  " : "GS: N  ") +
                Brk(" \n        ");
        line += Fmt("SI: 0x%-12llx  ", (unsigned long long)d.size) + Brk(Blanks(6)) +
                Fmt("LS: 0x%-12llx  ", (unsigned long long)d.largest) + Brk(Blanks(4)) +
                Fmt("TS: 0x%-12llx  ", (unsigned long long)d.total) + Brk(" \n        ");
        // A model is enclosed in ^ marks because it may contain blanks, as "SIM DISK 250GB" does.
        // Without one the bare word NONE is written.
        line += d.model[0] ? Fmt("MO: ^%s^  ", d.model) + Brk(Blanks(2)) : "MO: NONE  " + Brk(Blanks(6));
        line += d.serial[0] ? Fmt("SN: %s  ", d.serial) : "SN: NONE  ";
        line += (d.firmware[0] ? Fmt("FW: %s  ", d.firmware) : "FW: NONE  ") + Brk(Blanks(4));
        line += Fmt("PT: 0x%08x \n", d.portType);
        text_ += line;
        return *this;
    }

    ConfigText& Array(const ArrayText& a) {
        std::string line = Fmt("LD: %-3d ", a.index);
        const std::string st = a.state;
        // Each choice is padded to 13 characters, so the fields after it start in the same column
        // whatever the state; a state not listed here becomes UNKNOWN.
        line += st == "NORMAL" ? "ST: NORMAL   " : st == "CRITICAL" ? "ST: CRITICAL " : st == "OFFLINE" ? "ST: OFFLINE  "
                : st == "OUTDATE" ? "ST: OUTDATE  " : "ST: UNKNOWN  ";
        line += Fmt("             ID: 0x%016llx  ", (unsigned long long)a.id) + Fmt("NM: %s     ", a.name.c_str()) +
                Fmt("OSN: %s  ", a.osName) + Brk("\n        ");
        line += Fmt("RT: %-5d  ", a.route) + Brk(Blanks(1)) + Fmt("HD: %-5d  ", a.handle) + Brk(Blanks(3)) +
                Fmt("SI: 0x%-12llx  ", (unsigned long long)a.size) + Brk(Blanks(4)) + Fmt("1ST: %-2d  ", a.first) +
                Fmt("2ND: %-2d  ", a.second);
        const std::string ca = a.cache;
        // Anything other than RW, R or W is written as NC, in the same eight characters.
        line += (ca == "RW" ? "CA: RW  " : ca == "R" ? "CA: R   " : ca == "W" ? "CA: W   " : "CA: NC  ") + Brk(Blanks(1));
        line += Fmt("TY: %s ", a.type) + Fmt("GE: 0x%-12llx  ", (unsigned long long)a.generation) + Brk("\n        ");
        // The percentage has four decimals: 12.5 is written as 12.5000.
        line += Fmt("TPST: 0x%-12llx  ", (unsigned long long)a.protectStart) + Brk(Blanks(4)) +
                Fmt("TPSI: %-6d  ", a.protectSize) + Brk(Blanks(3)) + Fmt("TPC: %-3.4f  ", (double)a.percent) +
                Brk(Blanks(3)) + Fmt("TP: %-2d  ", a.priority) + Brk(Blanks(1));
        // With breaks off, only the padding to 14 separates the task type from the next key:
        // NOT_ACTIVE has 10 letters and leaves four blanks.
        line += Fmt("TTY: %-14s", a.taskType) + Brk(Blanks(2)) + Fmt("TST: %-14s", a.taskState) + Brk("\n        ");
        // The mask keeps the attributes to the four hex digits of the field: 0x200 is written as
        // 0x0200, and bits above the low 16 are dropped.
        line += Fmt("DS: %-3d  ", a.distributedSpare) + Brk(Blanks(1)) + Fmt("PRE: %-3d  ", a.preferRead) +
                Fmt("AT: 0x%04x  ", a.attributes & 0xffff) + Brk(Blanks(1)) + Fmt("RC: %-3d  ", a.references) +
                Brk(Blanks(1)) + Fmt("CF: 0x%016llx  ", (unsigned long long)a.copyFrom) + Brk(Blanks(1)) +
                Fmt("CT: 0x%016llx  ", (unsigned long long)a.copyTo) + Brk(Blanks(2));
        // The marks tell a label that reads NONE, written ^NONE^, from an array without a label,
        // written as bare NONE.
        line += (a.label[0] ? Fmt("DP: ^%s^  ", a.label) : std::string("DP: NONE  ")) + Brk(Blanks(1)) + "\n";
        text_ += line;
        return *this;
    }

    ConfigText& Element(const ElementText& e) {
        std::string line = Fmt("    LE: %-3d  ", e.index) + Fmt("RT: %-3d  ", e.route) + Fmt("HD: %-4d    ", e.handle) +
                           Fmt("ID: 0x%016llx  ", (unsigned long long)e.id) +
                           Fmt("SO: 0x%-11llx  ", (unsigned long long)e.allocatedOffset) +
                           Fmt("SS: 0x%-11llx ", (unsigned long long)e.allocatedSize) +
                           Fmt("DO: 0x%-11llx  ", (unsigned long long)e.dataOffset) +
                           Fmt("DS: 0x%-11llx", (unsigned long long)e.dataSize) + Brk("\n        ");
        // The test also keeps a null pointer away from %s, where it would be undefined behaviour.
        if (e.error != nullptr) line += Fmt("ER: %-18s", e.error);
        text_ += line + "\n";
        return *this;
    }

    // A spare row has no optional breaks, so it is the same in both forms. Like an element, it is
    // added after the row of its array.
    ConfigText& Spare(int index, int route, int handle, uint64_t id) {
        text_ += Fmt("    SP: %-3d  RT: %-4d ", index, route) + Fmt("HD: %-5d   ", handle) +
                 Fmt("ID: 0x%016llx \n", (unsigned long long)id);
        return *this;
    }

    ConfigText& Parent(int index, int route, int handle, uint64_t id) {
        text_ += Fmt("    PA: %-3d  RT: %-4d ", index, route) + Fmt("HD: %-5d   ", handle) +
                 Fmt("ID: 0x%016llx \n", (unsigned long long)id);
        return *this;
    }

    // Appends the text unchanged; a caller that wants a separate row supplies the line end itself.
    ConfigText& Raw(const std::string& s) {
        text_ += s;
        return *this;
    }

    // The whole string: header with its length patched in, the items, the final line end.
    std::string Text() const {
        std::string s = "BufferSize:         " + text_ + "\n";
        // The size is taken after the header and the final line end are in place, so the number
        // counts the whole string. It stays right because six characters are replaced by six: 1234
        // becomes "1234" and two blanks.
        const std::string length = Fmt("%-6d", static_cast<int>(s.size()));
        s.replace(12, 6, length);
        s[18] = ' ';
        return s;
    }

private:
    // Returns the given break or padding only in the form with line breaks, so one row method
    // serves both forms.
    std::string Brk(const std::string& s) const { return nlb_ ? std::string() : s; }
    bool nlb_;
    // The rows so far, without header; Text() works on a copy, so rows can still be added after it
    // was called.
    std::string text_;
};

// One core, one controller, the core's row, three disks and a RAID5 array of the three.
inline ConfigText Raid5Core(bool noLineBreak = true) {
    ConfigText t(noLineBreak);
    t.Core(1, 5, "QM-200-2005348.3").Controller(0, "ZA0241", 0x1a2b3c4d5e6full, "1.0.0.12", 0x1fffdf, 8, 0x1166, 0x0241);
    t.Disk({.index = 0, .type = "Core", .id = 0x100, .name = "//./Core1/Route0/Device0"});
    // Disks 1 to 3 get ids 0x1001 to 0x1003 and channels 0 to 2. The temporary strings behind name
    // and serial live until the end of the Disk() statement, by which time their characters are in
    // the row.
    for (int i = 1; i <= 3; i++)
        t.Disk({.index = i, .id = 0x1000u + i, .name = Fmt("//./Core1/Route0/Device%d ", i), .channel = i - 1,
                .handle = i, .size = 488397168, .largest = 400000000, .total = 400000000,
                .model = "SIM DISK 250GB", .serial = Fmt("SN%08d", i).c_str(), .firmware = "1.00"});
    t.Array({.index = 0, .id = 0xabcdef0011223344ull, .name = "//./Core1/Route0/Device256", .handle = 1,
             .size = 204800, .first = 1, .second = 3, .label = "data"});
    // Element i names disk i + 1 by handle and id, so element 0 refers to id 0x1001; these must
    // match the disk rows above.
    for (int i = 0; i < 3; i++) t.Element({.index = i, .handle = i + 1, .id = 0x1000u + i + 1});
    return t;
}

// Arrays for the long form: a RAID10 of two mirrors (disk 2 failed, spare 5), a hidden
// RAID1 under a check with two drives, a RAID5 being transformed into a RAID50 (two drives),
// a copy from array 4 to array 5 and one from array 6 to an id not in the table.
inline ConfigText LongFormCore(bool noLineBreak = true) {
    ConfigText t(noLineBreak);
    t.Disk({.index = 0, .type = "Core", .id = 0x100, .name = "core"});
    for (int i = 1; i <= 5; i++) t.Disk({.index = i, .id = 0x1000u + i, .name = Fmt("d%d", i), .handle = i});
    // The label is the word NONE itself, which the ^ marks keep apart from a missing label.
    t.Array({.index = 0, .id = 0xa1, .name = "a1", .handle = 1, .size = 2048, .first = 2, .second = 2, .type = "RAID10",
             .label = "NONE"});
    // Element 1 is the failed one and has id 0x1002, which is disk 2.
    for (int e = 0; e < 4; e++)
        t.Element({.index = e, .handle = e + 1, .id = 0x1001u + e, .error = e == 1 ? "Fail" : "NoError"});
    t.Spare(0, 0, 5, 0x1005);
    // Both rows carry id 0xa2 and handle 2 and differ only in their index, 1 and 2: one array seen
    // as two drives.
    for (int drive = 0; drive < 2; drive++) {
        t.Array({.index = 1 + drive, .id = 0xa2, .name = "a2", .handle = 2, .size = 2048, .first = 1, .second = 2,
                 .type = "RAID1", .percent = 12.5f, .priority = 60, .taskType = "CHECK", .taskState = "STARTED",
                 .attributes = 0x200, .label = "none"});
        t.Element({.index = 0, .handle = 3, .id = 0x1003}).Element({.index = 1, .handle = 4, .id = 0x1004});
    }
    // Rows 3 and 4 share id 0xa3: this one holds the old or new layout's three sets of one with
    // the running task, the next a RAID5 of three.
    t.Array({.index = 3, .id = 0xa3, .name = "a3", .handle = 3, .size = 4096, .first = 3, .second = 1, .type = "RAID0",
             .taskType = "TRANSFORM", .taskState = "STARTED"});
    for (int e = 0; e < 3; e++) t.Element({.index = e, .handle = e + 1, .id = 0x1001u + e});
    t.Array({.index = 4, .id = 0xa3, .name = "a3", .handle = 3, .size = 4096, .first = 1, .second = 3, .type = "RAID5",
             .distributedSpare = 1});
    // Handles 3 to 5, so disk 3 belongs to both rows of this array.
    for (int e = 0; e < 3; e++) t.Element({.index = e, .handle = e + 3, .id = 0x1003u + e});
    // The arrays in the comment above are counted by handle: array 4 is this row with index 5, and
    // its copy goes to id 0xa5, the row after it.
    t.Array({.index = 5, .id = 0xa4, .name = "a4", .handle = 4, .size = 2048, .type = "VOLUME", .priority = 99,
             .taskType = "COPY", .taskState = "STARTED", .copyFrom = 0xa4, .copyTo = 0xa5, .label = "src"});
    t.Element({.index = 0, .handle = 1, .id = 0x1001});
    t.Array({.index = 6, .id = 0xa5, .name = "a5", .handle = 5, .size = 2048, .type = "VOLUME"});
    // Handle 9 and id 0x9999 match no disk row, which gives an element whose disk is not present.
    t.Element({.index = 0, .handle = 9, .id = 0x9999, .error = "Fail(NP)"});
    // No array row has id 0xdead, so the destination of this paused copy cannot be looked up. The
    // row has no elements either.
    t.Array({.index = 7, .id = 0xa6, .name = "a6", .handle = 6, .size = 2048, .type = "VOLUME", .taskType = "COPY",
             .taskState = "PAUSED", .copyFrom = 0xa6, .copyTo = 0xdead});
    return t;
}

}  // namespace zdtest

#endif
