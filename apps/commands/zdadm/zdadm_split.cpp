// Split and delete: a mirrored array split in two, and arrays deleted after the
// administrator's confirmation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zdadm_modes.h"

namespace {

// Implements the split and delete commands of the tool. Both first walk their words and refuse bad
// input, then check the request against the table from ReadModeTable, and only after that call the
// core's QM_Api functions. Both return 1 for success and 0 for a refusal or failure; Refuse prints
// its message and yields false, which becomes that 0. Split handles one array and stops at the
// first problem, while Delete works through a list and carries on after an array that fails.
bool Refuse(const char* message) {
    std::printf("%s\n", message);
    return false;
}

// Bounds one number list after the disk option, whereas kMaxArrays bounds the total gathered over
// all array options of a delete.
constexpr size_t kMaxDisks = 64;
constexpr size_t kMaxArrays = 16;

// Reads the number list after an option: the words that convert as decimal numbers, each all
// digits (at most `digits`).  Calls `bad` with the first word that is not, `add` with each
// value; false after a refusal.
template <typename Bad, typename Add>
bool NumberList(int count, char** words, int* i, int digits, size_t most, Bad bad, Add add) {
    int value;
    // The word is tested before *i moves, so the first word that does not convert stays unread for
    // the caller. With "-d 3 4 -nh" and *i at 0, *i ends at 2 and the caller's own i++ lands on
    // "-nh". Reaching `most` also returns true and leaves further numbers unread.
    for (size_t n = 0; n < most && *i + 1 < count && ConvertsAsDecimal(words[*i + 1], &value); n++) {
        const char* w = words[++*i];
        if (!isAllNum(w, digits)) return bad(w);
        if (!add(value)) return false;
    }
    return true;
}

}  // namespace

int Split(int count, char** words) {
    QM_Config& qm = ReadModeTable();
    ClearTokensSeen();
    bool visible = false, byDefault = false;
    int array = -1;
    std::vector<uint32_t> listed;
    for (int i = 0; i < count; i++) {
        int value;
        switch (SplitTokenToId(words[i])) {
        // Ends the command without a message of its own.
        case QM_DUPLICATE_TOKEN: return 0;
        case QM_NO_HIDE_S: visible = true; break;
        case QM_DEFAULT_S: byDefault = true; break;
        case QM_ARRAY_S: {
            if (i + 1 >= count) return Refuse("missing array argument");
            const char* w = words[++i];
            if (!ConvertsAsDecimal(w, &value)) return Refuse("array number missing");
            if (value < 1 || value > 8) return Refuse("invalid array number");
            if (IsArrayValid(qm, value) < 0) {
                std::printf("array %d not found\n", value);
                return 0;
            }
            // Comes after the lookup, so "03" is reported as not found when array 3 is missing,
            // and refused here for its second digit when it exists.
            if (!isAllNum(w, 1)) return Refuse("invalid array number");
            array = value;
            break;
        }
        case QM_DISK_S: {
            // Only a following word that is not a number is a parse error. With no word left,
            // NumberList reads nothing and the empty list is refused below.
            if (i + 1 < count && !ConvertsAsDecimal(words[i + 1], &value)) {
                std::printf("parse error <%s>\n", words[i + 1]);
                return 0;
            }
            const bool read = NumberList(
                count, words, &i, 2, kMaxDisks,
                [](const char* w) {
                    std::printf("disk number, bad argument <%s>\n", w);
                    return false;
                },
                [&](int disk) {
                    if (std::find(listed.begin(), listed.end(), static_cast<uint32_t>(disk)) != listed.end()) {
                        std::printf("duplicate disk %d\n", disk);
                        return false;
                    }
                    listed.push_back(static_cast<uint32_t>(disk));
                    return true;
                });
            if (!read) return 0;
            if (listed.empty()) return Refuse("missing disk list");
            break;
        }
        default:
            std::printf("unknown option <%s>\n", words[i]);
            return 0;
        }
    }
    // Without an array the first array of the table is the one whose type is tested.
    const int tested = array >= 0 ? IsArrayValid(qm, array) : (ArrayCountOf(qm) > 0 ? 0 : -1);
    // DriveZero is called only with a valid index; with no array named and an empty table, tested
    // is -1 and the type test refuses.
    const char* type = tested >= 0 ? DriveZero(qm, tested).RaidType : "";
    // scmp is true on a match, the reverse of strcmp. Because this test precedes the one for a
    // missing array, a call without an array gets the type message unless the first array is a
    // mirror.
    if (!scmp(type, "RAID10N") && !scmp(type, "RAID10") && !scmp(type, "RAID1") && !scmp(type, "RAID1N"))
        return Refuse("split requires RAID1, RAID1n, RAID10, or RAID10N array type");
    if (array < 0) return Refuse("no array specified");

    const int index = IsArrayValid(qm, array);
    DeviceNames arranged;
    uint32_t inSet[QM_CONFIG_MAX_ELEMENTS] = {};
    if (!byDefault) {
        if (listed.empty()) return Refuse("no disks selected and default option not selected, check arguments");
        // The listed disks in the order of the array's elements, counted per mirror set.
        const LogicalDrive& drive = DriveZero(qm, index);
        const int elements = ElementCount(drive);
        // Walking the elements instead of the typed list fixes the order. With two sets of two on
        // disks 1, 2, 3, 4, the input "4 1" yields the names of disk 1, then disk 4, and elements
        // 0 and 3 count for sets 0 and 1.
        for (int e = 0; e < elements; e++) {
            const uint32_t disk = drive.LE[e].LeRoute;
            if (std::find(listed.begin(), listed.end(), disk) == listed.end()) continue;
            const int row = IsDiskValidNoCheckInitialized(qm, static_cast<int>(disk));
            // A disk without a row is left out of both the names and the set counts, so the two
            // still agree.
            if (row < 0) continue;
            arranged.Add(qm.PD[row].Name);
            // Guards the division. With SecondCount at 0 the counts stay 0, and the checks before
            // the core call refuse the split.
            if (drive.SecondCount > 0) inSet[e / drive.SecondCount]++;
        }
        // A disk that is no element of the array cannot be split off it.
        for (uint32_t disk : listed)
            if (!InArray(qm, array, static_cast<int>(disk))) {
                std::printf("disk %u is not part of array %d\n", disk, array);
                return 0;
            }
    }
    if (IsTaskActive(qm, array)) {
        std::printf("can't split while %s task is active\n", TaskTypeOf(qm, array));
        return 0;
    }
    if (index < 0) {
        std::printf("array %d is not a valid array\n", array);
        return 0;
    }
    if (ArrayCountOf(qm) >= 8) return Refuse("the maximum of 8 arrays already exist, split not allowed");

    LogicalDrive& drive = DriveZero(qm, index);
    DeviceName name(drive.Name);
    // The new array is hidden unless the no-hide option was given.
    const uint32_t hide = visible ? 0 : 1;
    QMTL_Status status;
    if (byDefault) {
        // The default form passes zero counts and no disk list; disks typed along with it were
        // parsed but are not used.
        status = QM_ApiSplitLogicalDevice(CurrentCoreInfo(), name.text, QM_RAID10N, 0, 0, 0, nullptr, hide, 1);
    } else {
        const uint32_t n = arranged.Count();
        const uint32_t sets = drive.FirstCount > 0 ? static_cast<uint32_t>(drive.FirstCount) : 0;
        // The zero test must come before the modulo, and the upper bound keeps the loop below
        // inside inSet. Three disks over two sets are refused here.
        if (sets == 0 || sets > QM_CONFIG_MAX_ELEMENTS || n % sets != 0)
            return Refuse("impossible to split using selected drives");
        // Divisibility alone is not enough: four disks over two sets could be three and one. The
        // zero test also catches an empty selection, since 0 % sets is 0.
        for (uint32_t s = 0; s < sets; s++)
            if (inSet[s] == 0 || inSet[s] != inSet[0])
                return Refuse("an equal number of disks must be selected from each mirror");
        status = QM_ApiSplitLogicalDevice(CurrentCoreInfo(), name.text, QM_RAID10N, n, sets, n / sets, arranged.Data(),
                                          hide, 1);
    }
    if (status != QMTL_STS_SUCCESS) return Refuse("error splitting array, check arguments");
    QM_ApiRescan(CurrentCoreInfo(), false, 1);
    std::printf(byDefault ? "default split completed successfully\n" : "advanced split completed successfully\n");
    return 1;
}

// One line of standard input; false at its end.  A line longer than the answer's room is
// read whole, so its rest is not taken as the next answer.
static bool ReadAnswer(std::string* line) {
    line->clear();
    // An int, because EOF must stay distinct from every byte value.
    int c;
    while ((c = std::getchar()) != EOF) {
        if (c == '\n') return true;
        *line += static_cast<char>(c);
    }
    return false;  // no line feed: the input ended
}

// Asks before deleting an array: only a line that is exactly "yes" or "YES" agrees; the end
// of the input is a "no".
static bool Confirmed(int array) {
    std::printf("\nDelete Array %d, are you sure?(YES,NO):  ", array);
    // The prompt has no line feed, so without the flush it could stay in the buffer while the
    // program waits.
    std::fflush(stdout);
    std::string line;
    // A "yes" cut off by the end of input, without a line feed, counts as a no.
    if (!ReadAnswer(&line) || line.size() > 78) return false;
    return line == "yes" || line == "YES";
}

int Delete(int count, char** words) {
    QM_Config& qm = ReadModeTable();
    bool ask = true;
    std::vector<int> arrays;
    for (int i = 0; i < count; i++) {
        if (scmp(words[i], "-na") || scmp(words[i], "--no-ask")) {
            ask = false;
        } else if (scmp(words[i], "-a") || scmp(words[i], "--array")) {
            if (i + 1 >= count) return Refuse("-a or --array missing array list");
            // The star must be quoted in a shell to arrive unexpanded. It adds every array of the
            // table, so combining it with the number of an existing array is refused as a
            // duplicate below.
            if (scmp(words[i + 1], "*")) {
                i++;
                for (int k = 0; k < ArrayCountOf(qm); k++) {
                    if (arrays.size() >= kMaxArrays) return Refuse("too many arrays specified");
                    arrays.push_back(static_cast<int>(qm.LA[k].LD[0].LdRoute));
                }
                continue;
            }
            // Earlier array options may already have filled the vector, so an empty list shows
            // only as an unchanged size.
            const size_t before = arrays.size();
            const bool read = NumberList(
                count, words, &i, 2, kMaxArrays + 1,
                [](const char* w) {
                    std::printf("invalid array number %s\n", w);
                    return false;
                },
                [&](int value) {
                    if (arrays.size() >= kMaxArrays) return Refuse("too many arrays specified");
                    arrays.push_back(value);
                    return true;
                });
            if (!read) return 0;
            if (arrays.size() == before)
                return Refuse(i + 1 >= count ? "-a, --array not arrays suplied" : "no arrays specified");
        } else {
            std::printf("No array argument specified.\n");
            std::printf("%s", ConvertString(DeleteHelpString));
            return 0;
        }
    }
    if (arrays.empty()) return Refuse("missing array argument");
    // A second delete of the same array could only fail after the first succeeded.
    for (size_t k = 0; k < arrays.size(); k++)
        for (size_t j = k + 1; j < arrays.size(); j++)
            if (arrays[k] == arrays[j]) {
                std::printf("duplicate array %d\n", arrays[k]);
                return 0;
            }
    if (ask) std::printf("\n");
    bool failed = false, legacyInitialized = false;
    for (int array : arrays) {
        // Numbers were not checked for existence while parsing. A missing one marks the run as
        // failed, but the remaining arrays are still handled.
        const int index = IsArrayValid(qm, array);
        if (index < 0) {
            std::printf("can't find array %d\n", array);
            failed = true;
            continue;
        }
        LogicalDrive& drive = DriveZero(qm, index);
        // Tested before the question, so nobody is asked about an array in use.
        if (drive.AccessCount != 0) {
            std::printf("array %d is locked by an application and cannot be deleted\ntry unmounting any file systems "
                        "that may be using it\n",
                        array);
            failed = true;
            continue;
        }
        if (ask && !Confirmed(array)) {
            // Only "yes" or "YES" agrees; anything else must not look like a delete done.
            std::printf("array %d not deleted\n", array);
            failed = true;
            continue;
        }
        if (scmp(drive.RaidType, "LEGACY")) {
            // The disk comes from the array's first element; if it has no row, the initialize step
            // is skipped and the delete is still tried.
            const int row = DiskRowById(qm, drive.LE[0].Id);
            if (row >= 0) {
                DeviceName disk(qm.PD[row].Name);
                if (QM_ApiInitializePhysicalDevice(CurrentCoreInfo(), 1, disk.text, false, false, 1) == QMTL_STS_SUCCESS)
                    legacyInitialized = true;
            }
        }
        std::printf("deleting array %d\n", array);
        DeviceName name(drive.Name);
        if (QM_ApiDeleteLogicalDevice(CurrentCoreInfo(), 1, name.text, false, 1) != QMTL_STS_SUCCESS &&
            !legacyInitialized) {
            std::printf("delete array failure array %d\n", array);
            failed = true;
        }
    }
    // A 0 does not mean nothing happened: arrays deleted before or after the failed one stay
    // deleted.
    return failed ? 0 : 1;
}
