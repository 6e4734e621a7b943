// Manage mode's SMART listing: the drive's logs and attribute values fetched through the
// management library and printed field by field as the ATA SMART structures lay them out.
// Every offset read lies inside the 8192-byte answer.
#include <cstdio>
#include <cstring>

#include "zdadm_manage.h"
#include "zdadm_modes.h"

namespace {

// Fetches SMART logs from disks and prints them field by field. SmartGet is the way in: for each
// requested disk and log number it clears one shared buffer, has the management library fill it,
// and hands it to PrintSmartLog, which picks the printer for that number. The printers first test
// the revision, and where there is one the log index, and print a single line if the log is
// absent. Otherwise they step through fixed-size records, marking all-zero ones as EMPTY. They
// work from raw byte offsets and keep no state between calls.
constexpr uint32_t kAnswerSize = 8192;
// Logs that span sectors are walked in steps of this size; kAnswerSize is 16 of them, which is why
// the sector loops stop at 16.
constexpr uint32_t kSector = 512;

// Reads the low byte first, so the bytes 0x34 0x12 give 0x1234. Going byte by byte makes the
// result independent of the host's byte order and of alignment.
uint32_t U16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }

// The test for an unused record. It relies on SmartGet clearing the buffer, since bytes the
// library does not write must read as zero.
bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// The `count` bytes from p[high] down to p[high - count + 1], as hexadecimal digits.
void BytesDown(const uint8_t* p, int high, int count) {
    // Prints a low-byte-first number with its highest byte in front. With high 11 and count 4 it
    // prints p[11], p[10], p[9], p[8], so the stored bytes 10 20 00 00 come out as 00002010.
    // `high` must be at least count - 1.
    for (int i = 0; i < count; i++) std::printf("%02x", p[high - i]);
}

void Line(const char* text) { std::printf("%s\n", text); }

const char* DeviceState(uint8_t state) {
    switch (state) {
    case 1: return "SLEEP";
    case 2: return "STANDBY";
    case 3: return "ACTIVE/IDLE, BSY 0";
    case 4: return "EXECUTING SMART TEST";
    default: return "UNKNOWN";
    }
}

const char* SelfTestStatus(uint8_t status) {
    static const char* const kStatus[] = {
        "NO ERROR OR NOT RUN",
        "ABORTED BY HOST",
        "INTERRUPTED BY HOST RESET",
        "TEST NOT COMPLETED, FATAL ERROR",
        "TEST COMPLETED, FAILURE, ELEMENT UNKNOWN",
        "TEST COMPLETED, FAILURE, ELECTRICAL ELEMENT",
        "TEST COMPLETED, FAILURE, SERVO ELEMENT",
        "TEST COMPLETED, FAILURE, READ ELEMENT",
        "TEST COMPLETED, FAILURE, HANDLING DAMAGE",
    };
    if (status < sizeof kStatus / sizeof kStatus[0]) return kStatus[status];
    return status == 15 ? "TEST IN PROGRESS" : "UNKNOWN";
}

// The 19 extended-error bytes, three to a line, and the device state after them.
void ExtendedErrorInfo(const uint8_t* p, uint8_t state) {
    std::printf("     > Extended Err Info:  0x");
    for (int i = 0; i < 19; i++) {
        std::printf("%02x", p[i]);
        // Breaks the line after the 8th and the 16th byte, so the 19 bytes appear as rows of 8, 8
        // and 3.
        if (i == 7 || i == 15) std::printf("\n     >                     0x");
    }
    std::printf("\n     > Device State:       %s\n", DeviceState(state));
}

void Banner(const char* rule, const char* title, int version) {
    std::printf("\n%s\n", rule);
    // The title itself is the format string, so it must hold exactly one int conversion and end
    // with its own newline. Pass only fixed texts here.
    std::printf(title, version);
    std::printf("%s\n", rule);
}

const char kShortRule[] = "==============================";
const char kLongRule[] = "=====================================";

void Directory(const uint8_t* log) {
    const uint32_t revision = U16(log);
    // A revision of 0, or one whose low byte is 0xFF, is taken to mean there is no directory.
    if (revision == 0 || (revision & 0xFF) == 0xFF) {
        Line("Device reports no SMART Log Directory, or not supported.");
        return;
    }
    Banner(kShortRule, "SMART LOG DIRECTORY:  Version %d\n", static_cast<int>(revision));
    static const struct {
        int address;
        const char* format;
    } kEntries[] = {
        {0x01, "   - (Log 1) Summary Error Log Size:                %02d (sectors)\n"},
        {0x06, "   - (Log 2) Self-Test Log Size:                    %02d (sectors)\n"},
        {0x02, "   - (Log 3) Comprehensive Error Log Size:          %02d (sectors)\n"},
        {0x03, "   - (Log 4) Extended Comprehensive Error Log Size: %02d (sectors)\n"},
        {0x07, "   - (Log 5) Extended Self-Test Log Size:           %02d (sectors)\n"},
    };
    // The directory is an array of 16-bit sizes indexed by log address: address 0x06 is read from
    // bytes 12 and 13. The "Log n" numbers in the texts are the ones PrintSmartLog accepts, not
    // these addresses.
    for (const auto& e : kEntries) std::printf(e.format, static_cast<int>(U16(log + 2 * e.address)));
}

// One error log entry (90 bytes): five command data structures, then the error data.
void ErrorEntry(const uint8_t* entry, int number, bool summary) {
    for (int k = 0; k < 5; k++) {
        // The five structures take 12 bytes each and fill bytes 0 to 59. The error data starts at
        // 60 and takes the other 30.
        const uint8_t* cds = entry + 12 * k;
        if (AllZero(cds, 12)) {
            std::printf("   . Command Data Structure %d - EMPTY\n", k + 1);
            continue;
        }
        std::printf("   . Command Data Structure %d\n", k + 1);
        static const char* const kRegisters[] = {
            "     > Device Control Reg: 0x%02x\n", "     > Features Reg:       0x%02x\n",
            "     > Sector Count Reg:   0x%02x\n", "     > LBA_Low Reg:        0x%02x\n",
            "     > LBA_Mid Reg:        0x%02x\n", "     > LBA_High Reg:       0x%02x\n",
            "     > Device Reg:         0x%02x\n", "     > Command Reg:        0x%02x\n",
        };
        for (int r = 0; r < 8; r++) std::printf(kRegisters[r], cds[r]);
        std::printf("     > Life Timestamp:     0x");
        // The timestamp occupies bytes 8 to 11, right after the eight register bytes.
        BytesDown(cds, 11, 4);
        std::printf(" (msec)\n");
    }
    const uint8_t* eds = entry + 60;
    if (AllZero(eds, 30)) {
        Line("   . Error Data Structure - EMPTY !!!");
        return;
    }
    const char* frame = summary ? "   =========================" : "   ==========================";
    Line(frame);
    std::printf("   . Error Data Structure %d\n", number);
    Line(frame);
    static const char* const kRegisters[] = {
        "     > Error Reg:          0x%02x\n", "     > Sector Count Reg:   0x%02x\n",
        "     > LBA_Low Reg:        0x%02x\n", "     > LBA_Mid Reg:        0x%02x\n",
        "     > LBA_High Reg:       0x%02x\n", "     > Device Reg:         0x%02x\n",
        "     > Status Reg:         0x%02x\n",
    };
    // Byte 0 of the error data is not printed; the registers are bytes 1 to 7. Bytes 8 to 26 hold
    // the extended information, 27 the device state, and 28 and 29 the hours.
    for (int r = 0; r < 7; r++) std::printf(kRegisters[r], eds[1 + r]);
    ExtendedErrorInfo(eds + 8, eds[27]);
    // The summary log ends its entries with an extra blank line. Both formats take the same two
    // arguments, high byte first.
    std::printf(summary ? "     > Life Timestamp:     0x%02x%02x (hours)\n\n"
                        : "     > Life Timestamp:     0x%02x%02x (hours)\n",
                eds[29], eds[28]);
}

void SummaryErrorLog(const uint8_t* log) {
    // An index of 0 is treated like a missing log, as there is no entry to show.
    if (log[0] == 0 || log[0] == 0xFF || log[1] == 0) {
        Line("Device reports no Summary SMART Error log, or not supported.");
        return;
    }
    Banner(kShortRule, "SUMMARY ERROR LOG:  Version %d\n", log[0]);
    std::printf(" - Error Log Index:         %d\n", log[1]);
    // The device error count follows the five entries: 2 + 5 * 90 = 452.
    std::printf(" - Device Error Count:      %d\n", static_cast<int>(U16(log + 452)));
    // All five slots are printed in stored order, whatever the index says; unused ones appear as
    // EMPTY.
    for (int e = 1; e <= 5; e++) {
        std::printf(" - Error Log Entry Structure %d\n", e);
        ErrorEntry(log + 2 + 90 * (e - 1), e, true);
    }
}

void ComprehensiveErrorLog(const uint8_t* log) {
    if (log[0] == 0 || log[0] == 0xFF || log[1] == 0) {
        Line("Device reports no Comprehensive SMART Error log, or not supported.");
        return;
    }
    Banner(kLongRule, "COMPREHENSIVE ERROR LOG:  Version %d\n", log[0]);
    const int index = log[1];
    std::printf(" - Error Log Index:              %d\n", index);
    std::printf(" - Device Error Count:           %d\n", static_cast<int>(U16(log + 452)));
    // Each sector repeats the layout of the summary log, with five 90-byte entries after a 2-byte
    // head. Sector 2, entry 2 is number 5 * 1 + 2 = 7 and starts at 512 + 2 + 90 = 604.
    for (int s = 1; s <= 16; s++)
        for (int e = 1; e <= 5; e++) {
            std::printf(" - SECTOR %d: Error Log Entry Structure %d\n", s, e);
            const int number = 5 * (s - 1) + e;
            ErrorEntry(log + kSector * (s - 1) + 2 + 90 * (e - 1), number, false);
            // The index is the number of the last entry to print. The test comes after the
            // printing, which is right because an index of 0 was turned away above. An index
            // beyond 80 ends with the loops instead.
            if (number >= index) return;
        }
}

// One extended error log entry (124 bytes).
void ExtendedErrorEntry(const uint8_t* entry, int number) {
    // Five command structures of 18 bytes fill bytes 0 to 89, and the error data takes bytes 90 to
    // 123. The registers are wider than in ErrorEntry, so the two layouts cannot share code.
    for (int k = 0; k < 5; k++) {
        const uint8_t* cds = entry + 18 * k;
        if (AllZero(cds, 18)) {
            std::printf("   . Extended Command Data Structure %d - EMPTY\n", k + 1);
            continue;
        }
        std::printf("   . Extended Command Data Structure %d\n", k + 1);
        std::printf("     > Device Control Reg: 0x%02x\n", cds[0]);
        std::printf("     > Features Reg:       0x%02x%02x\n", cds[2], cds[1]);
        std::printf("     > Sector Count Reg:   0x%02x%02x\n", cds[3], cds[4]);
        std::printf("     > LBA:                0x");
        BytesDown(cds, 10, 6);
        std::printf("\n     > Device Reg:         0x%02x\n", cds[11]);
        std::printf("     > Command Reg:        0x%02x\n", cds[12]);
        std::printf("     > Life Timestamp:     0x");
        BytesDown(cds, 17, 4);
        std::printf(" (msec)\n");
    }
    const uint8_t* eds = entry + 90;
    if (AllZero(eds, 34)) {
        Line("   . Extended Error Data Structure - EMPTY !!!");
        return;
    }
    Line("   ===================================");
    std::printf("   . Extended Error Data Structure %d\n", number);
    Line("   ===================================");
    std::printf("     > Error Reg:          0x%02x\n", eds[1]);
    std::printf("     > Sector Count Reg:   0x%02x%02x\n", eds[2], eds[3]);
    std::printf("     > LBA:                0x");
    BytesDown(eds, 9, 6);
    std::printf("\n     > Device Reg:         0x%02x\n", eds[10]);
    std::printf("     > Status Reg:         0x%02x\n", eds[11]);
    // The same tail as in ErrorEntry, moved by four bytes: extended information in 12 to 30, state
    // in 31, hours in 32 and 33.
    ExtendedErrorInfo(eds + 12, eds[31]);
    std::printf("     > Life Timestamp:     0x%02x%02x (hours)\n", eds[33], eds[32]);
}

void ExtendedErrorLog(const uint8_t* log) {
    // The index is a 16-bit value here, at bytes 2 and 3, where the other error logs keep a single
    // byte at offset 1.
    const int index = static_cast<int>(U16(log + 2));
    if (log[0] == 0 || log[0] == 0xFF || index == 0) {
        Line("Device reports no Extended Comprehensive SMART Error log, or not supported.");
        return;
    }
    Banner("==============================================", "EXTENDED COMPREHENSIVE ERROR LOG:  Version %d\n",
           log[0]);
    std::printf(" - Error Log Index:         %d\n", index);
    // The count follows the four entries of the first sector: 4 + 4 * 124 = 500.
    std::printf(" - Device Error Count:      %d\n", static_cast<int>(U16(log + 500)));
    for (int s = 1; s <= 16; s++)
        for (int e = 1; e <= 4; e++) {
            std::printf(" - SECTOR %d: Extended Error Log Entry Structure %d\n", s, e);
            const int number = 5 * (s - 1) + e;
            ExtendedErrorEntry(log + kSector * (s - 1) + 4 + 124 * (e - 1), number);
            if (number >= index) return;
        }
}

// Prints both self-test logs, which differ in their offsets, sizes and widths but share the order
// of the fields. The extended form has a one-byte revision and a 16-bit index near the front; the
// plain one has a 16-bit revision and a one-byte index at 508.
void SelfTestLog(const uint8_t* log, bool extended) {
    const uint32_t revision = extended ? log[0] : U16(log);
    const int index = static_cast<int>(extended ? U16(log + 2) : log[508]);
    const bool absent = extended ? (revision == 0 || revision == 0xFF || index == 0)
                                 : (revision == 0 || (revision & 0xFF) == 0xFF || index == 0);
    if (absent) {
        Line(extended ? "Device reports no SMART Extended Self-Test log, or not supported."
                      : "Device reports no SMART Self-Test log, or not supported.");
        return;
    }
    Banner(extended ? kLongRule : kShortRule, extended ? "EXTENDED SELF-TEST LOG:  Version %d\n" : "SELF-TEST LOG:  Version %d\n",
           static_cast<int>(revision));
    std::printf(extended ? " - Current Log Index:           %d\n" : " - Current Log Index:        %d\n", index);
    // The plain log has 21 descriptors of 24 bytes from offset 2 and ends at 506; the extended one
    // has 19 of 26 bytes from offset 4 and ends at 498. Both fit in one sector, and only the first
    // sector is read. The plain log's second descriptor starts at 2 + 24 = 26.
    const int count = extended ? 19 : 21, size = extended ? 26 : 24, start = extended ? 4 : 2;
    const char* name = extended ? "Extended Self-Test Log Descriptor" : "Self-Test Log Descriptor";
    for (int k = 1; k <= count; k++) {
        const uint8_t* d = log + start + size * (k - 1);
        if (AllZero(d, static_cast<size_t>(size))) {
            std::printf(" - %s %d - EMPTY\n", name, k);
            continue;
        }
        std::printf(" - %s %d\n", name, k);
        std::printf("   > LBA Low Reg:        0x%02x\n", d[0]);
        std::printf("   > Self-Test Status:   %s\n", SelfTestStatus(d[1]));
        std::printf("   > Life Timestamp:     0x%02x%02x (hours)\n", d[3], d[2]);
        std::printf("   > Checkpoint Byte:    0x%02x\n", d[4]);
        std::printf("   > Failing LBA:        0x");
        // The failing address starts at byte 5 in both forms: four bytes, 5 to 8, in the plain log
        // and six, 5 to 10, in the extended one.
        BytesDown(d, extended ? 10 : 8, extended ? 6 : 4);
        std::printf("\n");
    }
}

// Returns null for an id the table does not list, and Attributes then skips the entry. The names
// are padded to 22 characters so that the text after them lines up; keep that width when adding
// one.
const char* AttributeName(uint8_t id) {
    static const struct {
        uint8_t id;
        const char* name;
    } kNames[] = {
        {0x01, "Raw Read Error Rate   "}, {0x02, "Throughput Performance"}, {0x03, "Spinup Time           "},
        {0x04, "Spinup Count          "}, {0x05, "Reallocation Count    "}, {0x06, "Read Margin           "},
        {0x07, "Seek Error Rate       "}, {0x08, "Seek Time Performance "}, {0x09, "Poweron Time (Hours)  "},
        {0x0A, "Spin Retry Count      "}, {0x0B, "Calibration Retries   "}, {0x0C, "Power Cycle Count     "},
        {0xC0, "Emergency Retracts    "}, {0xC1, "Load/Unload Cycles    "}, {0xC2, "Temperature Celsius   "},
        {0xC3, "Recovered ECC Errors  "}, {0xC4, "Reallocation Events   "}, {0xC5, "Pending Sectors       "},
        {0xC6, "Uncorrectable Reads   "}, {0xC7, "CRC Errors            "}, {0xC8, "Write Error Rate      "},
        {0xC9, "Off Track Errors      "}, {0xCA, "DAM Error Rate        "}, {0xCB, "ECC Error Rate        "},
        {0xCC, "Soft ECC Corrections  "}, {0xCD, "Thermal Asperity Rate "}, {0xCF, "Spin High Current     "},
    };
    for (const auto& n : kNames)
        if (n.id == id) return n.name;
    return nullptr;
}

void Attributes(const uint8_t* data) {
    const uint32_t revision = U16(data);
    if (revision == 0 || (revision & 0xFF) == 0xFF) {
        Line("Device reports no SMART Attribute values, or not supported.");
        return;
    }
    Banner("===============================", "SMART ATTRIBUTES:  Version %d\n", static_cast<int>(revision));
    for (int k = 0; k < 30; k++) {
        // Thirty entries of 12 bytes follow the 2-byte revision. Byte 0 is the id, 3 the current
        // value and 11 the threshold. An id of 0 marks an unused entry.
        const uint8_t* entry = data + 2 + 12 * k;
        const char* name = entry[0] != 0 ? AttributeName(entry[0]) : nullptr;
        if (name == nullptr) continue;
        const int threshold = entry[11];
        int current = entry[3];
        // For most attributes a higher value is better, so a value equal to the threshold already
        // counts as crossed.
        bool normal = current > threshold;
        // For the temperature the comparison turns round, as lower is better: 38 against a
        // threshold of 55 is normal, 55 is not.
        if (entry[0] == 0xC2) {
            current = static_cast<int8_t>(entry[3]);
            if (current < 0) current = -current;
            normal = current < threshold;
        }
        // A threshold of 0 is tested first and overrides the comparison, for the temperature too.
        const char* state = threshold == 0 ? "Always Passing" : normal ? "Value is Normal" : "WARNING - THRESHOLD CROSSED!";
        std::printf(" - Attribute ID:      0x%02x (%s), ", entry[0], name);
        std::printf("     Threshold Value: %03d, ", threshold);
        std::printf("     Current Value: %03d (%s)\n", current, state);
    }
}

}  // namespace

// The answer must be a full kAnswerSize buffer, as logs 3 and 4 may be read up to the 16th sector.
// Every number above 5 prints the attributes; SmartGet lets only 6 through.
void PrintSmartLog(uint32_t number, const uint8_t* answer) {
    switch (number) {
    case 0: Directory(answer); break;
    case 1: SummaryErrorLog(answer); break;
    case 2: SelfTestLog(answer, false); break;
    case 3: ComprehensiveErrorLog(answer); break;
    case 4: ExtendedErrorLog(answer); break;
    case 5: SelfTestLog(answer, true); break;
    default: Attributes(answer); break;
    }
}

int SmartGet(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.SmartLogCount == 0) {
        Line("missing log number or attributes argument");
        return 0;
    }
    // One buffer serves all disks and logs. From here on errors set result and break rather than
    // return, so that the single QMTL_Free at the end is reached.
    uint8_t* answer = static_cast<uint8_t*>(QMTL_Alloc(kAnswerSize));
    if (answer == nullptr) return 0;
    int result = 1;
    if (c.DiskCount == 0) {
        Line("no disk argument supplied");
        result = 0;
    }
    // A result of 0 also ends this loop, so an unknown disk or a bad log number stops the disks
    // after it as well.
    for (uint32_t d = 0; d < c.DiskCount && result; d++) {
        const int disk = static_cast<int>(c.DiskList[d]);
        const int row = IsDiskValidNoCheckInitialized(qm, disk);
        if (row < 0) {
            std::printf("disk %d not present\n", disk);
            result = 0;
            break;
        }
        Line("\n+++++++++++");
        std::printf("+ Disk%3d +\n", disk);
        Line("+++++++++++");
        DeviceName name(qm.PD[row].Name);
        for (uint32_t k = 0; k < c.SmartLogCount && k < QM_COMMAND_MAX_SMART_LOGS; k++) {
            const uint32_t log = c.SmartLogNumber[k];
            // Checked before the number is added to the command code below, which has a log
            // command only for 0 to 6.
            if (log > 6) {
                std::printf("invalid smart log number %u\n", log);
                result = 0;
                break;
            }
            // Clears what the previous log left behind; otherwise a shorter answer would be
            // printed with old bytes after it, and unused records would not test as EMPTY.
            std::memset(answer, 0, kAnswerSize);
            // Relies on the read commands having consecutive values in the order of the log
            // numbers, starting at QM_READ_SMARTLOG_0.
            const auto command = static_cast<QM_ManagePhysicalDeviceCommand>(QM_READ_SMARTLOG_0 + log);
            // A log the drive does not give ends this disk's listing; the next disk is listed.
            if (QM_ApiManagePhysicalDevice(CurrentCoreInfo(), 1, name.text, false, command, answer, kAnswerSize, 0, 1) !=
                QMTL_STS_SUCCESS)
                break;
            PrintSmartLog(log, answer);
        }
    }
    QMTL_Free(answer);
    return result;
}
