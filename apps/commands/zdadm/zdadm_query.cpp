// Query output: the version header and the controller, disk and array listings.
#include "zdadm_query.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "zdadm.h"

// Prints a core's configuration table as text: a version header, then the controller, disk and
// array listings. Query stores the table in the command, and the listing functions take both the
// request and the table from there, so command.qm must be set before they run. A listing checks
// the requested numbers one by one, prints a line for one that is not there, goes on with the rest
// and returns 0 at the end. Small helpers turn raw fields into column texts in buffers the caller
// owns. Arrays print as one row each or, with VerboseFlag, as a block with their drives.
void GenCapacityString(uint64_t sectors, char* text) {
    // Zero, and any count with the top bit set, prints as "0.0MB".
    if (sectors == 0 || (sectors >> 63) != 0) {
        std::strcpy(text, "0.0MB");
        return;
    }
    const float single = static_cast<float>(sectors);
    // Units are decimal. 2048 sectors of 512 bytes give 1.048576 and print as "1.0MB"; 1953525168
    // sectors give about 1000204.9, pass both limits below and print as "1.0TB". The step through
    // float keeps 24 significant bits of the count.
    const long double mb = static_cast<long double>(single) * 512.0L / 1000000.0L;
    if (mb < 1000.0L)
        std::snprintf(text, 64, "%0.1LfMB", mb);
    else if (mb < 1000000.0L)
        std::snprintf(text, 64, "%0.1LfGB", mb / 1000.0L);
    else
        std::snprintf(text, 64, "%0.1LfTB", mb / 1000000.0L);
}

// Cuts the text to 15 characters and a terminator, which fits both the 16-byte buffer in
// PrintDiskList and its %-15s column.
void GenModelString(const char* model, char* text) { std::snprintf(text, 16, "%s", model); }

void GenSerialNumberString(const char* serial, char* text) { std::snprintf(text, 16, "%s", serial); }

// Takes a table row, not a disk number, and does not check it: the caller must have looked the row
// up. Bit 0 of Features is the write cache and bit 1 the read cache, so 3 gives "RW" and 0 gives
// "NC". Each text is two characters wide to keep the column straight.
void GenDiskCacheString(const QM_Config& qm, int row, char* text) {
    const uint32_t f = qm.PD[row].Features;
    const bool write = (f & 1) != 0, read = (f & 2) != 0;
    std::strcpy(text, write && read ? "RW" : write ? "W " : read ? "R " : "NC");
}

void GetDiskString(const QM_Config& qm, int disk, char* text) {
    // Number 0 reads as "missing" without a lookup, so an element or spare whose route is 0 shows
    // no disk.
    if (disk != 0 && IsDiskValidNoCheckInitialized(qm, disk) >= 0)
        std::snprintf(text, 64, "%-2d", disk);
    else
        std::strcpy(text, "missing");
}

void GetDiskStateString(const QM_Config& qm, int disk, char* text) {
    const int row = IsDiskValidNoCheckInitialized(qm, disk);
    if (row >= 0)
        std::snprintf(text, 64, "%-8s", qm.PD[row].State);
    else
        std::snprintf(text, 64, "%-4s", "missing");
}

// The tests run from the top down and the first match wins, so a code with both 0x10000 and 0x100
// set is "SAS". A code with none of the three bits leaves the column blank.
const char* PortType(uint32_t code) {
    if (code & 0x10000) return "SAS";
    if (code & 0x100) return "SATA";
    if (code & 0x200) return "SATA-II";
    return "";
}

// Reads the low bits of the same word that PortType decodes: 0x102 gives "SATA" there and
// "3Gb/sec" here. Bit 0 is tested first and wins if both are set.
const char* PortSpeed(uint32_t code) {
    if (code & 1) return "1.5Gb/s";
    if (code & 2) return "3Gb/sec";
    return "";
}

const char* ConvertDiskType(const char* type) { return scmp(type, "Unknown") ? "New" : type; }

// Maps the core's priority scale to 10 down to 1, where a larger core value gives a smaller
// result. 0 to 9 give 10, 10 to 19 also give 10 (11 - 1), 20 gives 9, 90 gives 2, and anything
// above 90 gives 1.
int ConvertPriority(uint32_t corePriority) {
    if (corePriority <= 9) return 10;
    if (corePriority <= 90) return 11 - static_cast<int>(corePriority / 10);
    return 1;
}

int Query(QM_Config& qm, Command& command) {
    // The listing functions read the table through the command, so this must come before them.
    command.qm = &qm;
    if (command.ArrayCount == 0 && command.ControllerCount == 0 && command.DiskCount == 0 && !command.AllFlag) {
        std::printf("no controllers, arrays, or disks supplied try -qa instead\n");
        return 0;
    }
    std::printf("<VERSIONS>\n\n");
    std::printf("zdadm:  %s\n", ZDADM_BUILD_ID);
    // The build text of a controller the table does not hold is empty.
    const uint32_t c = command.ControllerCount > 0 ? command.ControllerList[0] : 0;
    // The index is compared with the clamped count before it is used, as it may come straight from
    // the request. With no controller requested, controller 0 supplies the build text.
    const bool known = c < static_cast<uint32_t>(std::clamp(qm.CTRL_Count, 0, QM_CONFIG_MAX_CONTROLLERS));
    // No newline is printed here: each listing that prints anything starts with its own.
    std::printf("driver: %s", known ? qm.Controller[c].BuildNumber : "");
    // Every listing runs, so the administrator sees all that was found; a missing one fails.
    const int controllers = PrintControllerList(command);
    const int disks = PrintDiskList(command);
    const int arrays = PrintArrayList(command);
    // The three results are already computed, so this && skips no listing; one failure makes the
    // whole query return 0.
    return controllers && disks && arrays;
}

// A header line with each word at its column.
static void PrintColumns(std::initializer_list<std::pair<size_t, const char*>> words) {
    std::string line;
    for (const auto& [column, word] : words) {
        // Pads only when the line is still short of the column. For {35, "PCI"}, {42, "PCI"} it
        // adds 35 spaces, the word ends at 38, and 4 more spaces bring the second word to 42.
        // Columns must therefore be given in rising order.
        if (line.size() < column) line.append(column - line.size(), ' ');
        line += word;
    }
    std::printf("%s\n", line.c_str());
}

int PrintControllerList(Command& command) {
    const QM_Config& qm = *command.qm;
    // A listing nobody asked for counts as success, so it does not spoil Query's result.
    if (command.ControllerCount == 0 && !command.AllFlag) return 1;
    std::printf("\n<CONTROLLER LIST>\n");
    const int count = std::clamp(qm.CTRL_Count, 0, QM_CONFIG_MAX_CONTROLLERS);
    if (count == 0) {
        std::printf("<no controllers found>\n");
        return command.ControllerCount == 0;  // controllers asked by number are not there
    }
    PrintColumns({{35, "PCI"}, {42, "PCI"}});
    PrintColumns({{19, "Serial"}, {29, "Port"}, {35, "Vendor"}, {42, "Device"}, {49, "BIOS"}});
    PrintColumns({{0, "Number"}, {9, "Type"}, {19, "Number"}, {29, "Count"}, {35, "Id"}, {42, "Id"}, {49, "Version"}});
    std::printf("------ -------- ------------ ----- ------ ------ ---------\n");
    int found = 1;
    // Rows come from ControllerList alone. AllFlag gets the header printed but adds no rows by
    // itself.
    for (uint32_t i = 0; i < command.ControllerCount && i < QM_COMMAND_MAX_CONTROLLERS; i++) {
        const uint32_t index = command.ControllerList[i];
        // A controller number is used directly as the table index, unlike disks and arrays, which
        // go through a lookup. The unsigned comparison also covers values that would be negative
        // as int.
        if (index >= static_cast<uint32_t>(count)) {
            std::printf("controller %d not found\n", static_cast<int>(index));
            found = 0;
            continue;
        }
        const QM_Controller& c = qm.Controller[index];
        // The mask keeps the low 48 bits of the serial number, which is exactly the 12 hexadecimal
        // digits of the column.
        std::printf("  %d    %-8s %012llx  %2d   0x%04x 0x%04x %s\n", static_cast<int>(c.Number), c.Name,
                    static_cast<unsigned long long>(c.SerialNumber & 0xFFFFFFFFFFFFull), static_cast<int>(c.PortCount),
                    c.VendorId, c.DeviceId, c.BiosVersion);
    }
    return found;
}

int PrintDiskList(Command& command) {
    const QM_Config& qm = *command.qm;
    if (command.DiskCount == 0 && !command.AllFlag) return 1;
    std::printf("\n<DISK LIST>                                          Largest\n");
    std::printf("              Disk    Port    Port            Free   Free    G    SMART Ctrl     Model       Firmware      Serial\n");
    std::printf("Disk  State   Type    Type    Speed   Size    Space  Space   S Ca Poll  Chan     Number      Version       Number\n");
    std::printf("---- ------- ------- ------- ------- ------- ------- ------- - -- ----- ---- --------------- -------- ---------------\n");
    int found = 1;
    for (uint32_t i = 0; i < command.DiskCount && i < QM_COMMAND_MAX_DISKS; i++) {
        const int disk = static_cast<int>(command.DiskList[i]);
        // The disk number is turned into a table row here; from this point on the row indexes the
        // table, while the number is what gets printed.
        const int row = IsDiskValidNoCheckInitialized(qm, disk);
        if (row < 0) {
            std::printf("disk %d invalid\n", disk);
            found = 0;
            continue;
        }
        const PhysicalDevice& d = qm.PD[row];
        // The sizes follow the helpers' own limits: 64 for capacities, 16 for model and serial.
        // The cache text needs three bytes with its terminator.
        char size[64], total[64], largest[64], cache[8], model[16], serial[16];
        GenCapacityString(d.Size, size);
        GenCapacityString(d.TotalSize, total);
        GenCapacityString(d.LargestSize, largest);
        GenDiskCacheString(qm, row, cache);
        GenModelString(d.Model, model);
        GenSerialNumberString(d.Private, serial);
        std::printf("%-4d %-7s %-7s %-7s %-7s %7s %7s %7s %s %s %s %1d:%1d %-15s %-8s %-s\n", disk, d.State,
                    ConvertDiskType(d.Type), PortType(d.PortType), PortSpeed(d.PortType), size, total, largest,
                    IsGlobalSpare(qm, disk) ? "Y" : "-", cache, (d.Features & 4) ? " on  " : " off ",
                    static_cast<int>(d.Controller), static_cast<int>(d.Channel), model, d.FirmwareRevision, serial);
    }
    return found;
}

// The operating-system node of an array, or "none".
static void OsName(const QM_Config& qm, int array, char* text, size_t size) {
    QM_Core_Info* core = CurrentCoreInfo();
    char node[256] = "";
    // The order of the tests matters: a hidden array is never looked up, and the library is not
    // called without a core.
    if (!IsArrayHidden(qm, array) && core != nullptr &&
        QM_ApiArrayToOsDevice(core, static_cast<uint32_t>(array), node) == QMTL_STS_SUCCESS) {
        // Ensures a terminator before the name is read as a string, even if the call filled the
        // whole buffer.
        node[sizeof node - 1] = 0;
        std::snprintf(text, size, "%s", node);
    } else {
        std::snprintf(text, size, "none");
    }
}

// With lowerNone set, a label of "none" also counts as empty. The short row asks for that; the
// long listing does not, so it shows such a label in quotes.
static bool LabelIsEmpty(const char* label, bool lowerNone) {
    return label[0] == 0 || scmp(label, "NONE") || (lowerNone && scmp(label, "none"));
}

// `array` is the number the user knows and `index` its place in qm.LA. The task and hidden lookups
// take the number, the direct table access takes the index.
static void PrintShortRow(const QM_Config& qm, int array, int index) {
    const LogicalDrive& d = qm.LA[index].LD[0];
    const bool active = IsTaskActive(qm, array);
    char os[256], size[64], progress[32], name[64];
    OsName(qm, array, os, sizeof os);
    GenCapacityString(d.Size, size);
    if (active)
        std::snprintf(progress, sizeof progress, "%05.2f", static_cast<double>(d.TransformPercent));
    else
        std::strcpy(progress, " ... ");
    if (LabelIsEmpty(d.Label, true)) {
        std::snprintf(name, sizeof name, "%14s...", "");
    } else {
        // Centres the label in 32 columns: 10 characters get (32 - 10) / 2 = 11 spaces. The lower
        // bound of 0 matters because printf reads a negative * width as left-justify and would
        // still pad.
        const int pad = std::max(0, (32 - static_cast<int>(std::strlen(d.Label))) / 2);
        std::snprintf(name, sizeof name, "%*s%s", pad, "", d.Label);
    }
    std::printf("%1d %7s", array, d.RaidType);
    std::printf(" %10s ", os);
    std::printf("%-9s %7s %-4s 0x%016llx %-12s %-13s %2s %2s %-12s\n", d.State, size,
                IsArrayHidden(qm, array) ? "YES" : "NO ", static_cast<unsigned long long>(d.Id), d.TransformType,
                active ? d.TF_State : "     ...", progress, d.CacheAttributes, name);
}

// Names one set inside a nested array for the headings in PrintDrive: a RAID50 is listed as
// several RAID5 sets. Other types keep their own name.
static const char* SetTypeName(const char* type) {
    if (scmp(type, "RAID10N")) return "RAID1n";
    if (scmp(type, "RAID10")) return "RAID1";
    if (scmp(type, "RAID50")) return "RAID5";
    return type;
}

static void PrintDrive(const QM_Config& qm, const LogicalDrive& d) {
    char text[64];
    const char* p = "        ";
    std::printf("%s%-7s\n\n", "    ", d.RaidType);
    std::printf("%sState: .......... %-7s\n", p, d.State);
    GenCapacityString(d.Size, text);
    std::printf("%sCapacity: ....... %-7s\n", p, text);
    if (DistributedSpareType(d.RaidType)) {
        if (d.DistributedSpareCount == 0)
            std::printf("%sDistributed Spare:<none>\n", p);
        else
            std::printf("%sDistributed Spare:%d\n", p, static_cast<int>(d.DistributedSpareCount));
    }
    if (DedicatedSpareType(d.RaidType)) {
        std::printf("%sDedicated Spare:  ", p);
        // SpareCount comes from the table, so it is limited to the size of SP before it bounds the
        // loop.
        const uint32_t spares = std::min<uint32_t>(d.SpareCount, QM_CONFIG_MAX_SPARES);
        if (spares == 0) std::printf("<none>");
        for (uint32_t s = 0; s < spares; s++) {
            GetDiskString(qm, static_cast<int>(d.SP[s].SpRoute), text);
            std::printf("%s ", text);
        }
        std::printf("\n");
    }
    const char* p12 = "            ";
    int sets = d.FirstCount, perSet = d.SecondCount;
    // Many sets of one element each are shown as a single set: FirstCount 4 with SecondCount 1
    // becomes one table of four rows rather than four tables of one.
    if (sets > 1 && perSet == 1) {
        perSet = sets;
        sets = 1;
    }
    const bool several = sets > 1;
    if (several)
        std::printf("%s       \n", p);
    else
        std::printf("\n");
    // The table holds at most 32 elements, so no more sets than that can hold one.
    const int setsShown = std::clamp(sets, 1, QM_CONFIG_MAX_ELEMENTS);
    const int elements = ElementCount(d);
    // e counts through the drive's elements across all sets and is not reset per set. With two
    // sets of three, the first table shows elements 0 to 2 and the second 3 to 5; the element
    // count ends the rows early if the table holds fewer.
    int e = 0;
    for (int set = 0; set < setsShown; set++) {
        if (several)
            std::printf("%s%-7s Disk  Used     Offset  State\n", p12, SetTypeName(d.RaidType));
        else
            std::printf("%s        Disk  Used     Offset  State\n", p12);
        std::printf("%s        ----  -------  ------- ---------------\n", p12);
        for (int k = 0; k < perSet && e < elements; k++, e++) {
            const LogicalElement& le = d.LE[e];
            char disk[64], used[64], offset[64], state[64];
            GetDiskString(qm, static_cast<int>(le.LeRoute), disk);
            GenCapacityString(le.ASize, used);
            GenCapacityString(le.AOffset, offset);
            GetDiskStateString(qm, static_cast<int>(le.LeRoute), state);
            std::printf("%s        %-4s %7s   %7s %7s %7s\n", p12, disk, used, offset, state, le.FailedState);
        }
        std::printf("\n");
    }
}

static void PrintLongArray(const QM_Config& qm, int array, int index) {
    const LogicalDevice& a = qm.LA[index];
    const LogicalDrive& d0 = a.LD[0];
    const bool hidden = IsArrayHidden(qm, array);
    char os[256];
    OsName(qm, array, os, sizeof os);
    std::printf("<ARRAY:%d>\n\n", array);
    std::printf("      OS Name: .......... %s\n", os);
    std::printf("      System Device: ... %-3s\n", "No");
    if (LabelIsEmpty(d0.Label, false))
        std::printf("   Array name: .......... <none>\n");
    else
        std::printf("   Array name: .......... \"%-s\"\n", d0.Label);
    std::printf("           Id: .......... 0x%016llx\n", static_cast<unsigned long long>(d0.Id));
    std::printf("        Cache: .......... %-s\n", d0.CacheAttributes);
    std::printf("       Hidden: .......... %-s\n", hidden ? "YES" : "NO ");
    if (IsTaskActive(qm, array)) {
        // A copy joins two arrays, so its line also gives source and destination, translated from
        // ids by IdToOffset.
        if (!scmp(d0.TransformType, "COPY")) {
            std::printf("        Task: ........... %-s\n", d0.TransformType);
        } else {
            std::printf("        Task: ........... %-s ", d0.TransformType);
            std::printf("%d->%d\n", IdToOffset(qm, d0.SourceArrayId), IdToOffset(qm, d0.DestinationArrayId));
        }
        std::printf("        Priority: ....... %-d\n", ConvertPriority(d0.TaskPriority));
        std::printf("        Completed: ...... %-5.2f%%\n", static_cast<double>(d0.TransformPercent));
    }
    std::printf("    LockCount: .......... %d\n", static_cast<int>(d0.AccessCount));

    // The headings below depend on the task name alone, not on whether the task is active.
    const bool transform = scmp(d0.TransformType, "TRANSFORM") || scmp(d0.TransformType, "RESTORE");
    const bool singleDriveTask = scmp(d0.TransformType, "CREATE") || scmp(d0.TransformType, "CHECK") ||
                                 scmp(d0.TransformType, "CHECK_BITMAP");
    const char* p = "    ";
    // At most two drives are printed, whatever LE_Count says; a negative count prints none.
    for (int drive = 0; drive < std::clamp(a.LE_Count, 0, 2); drive++) {
        if (transform) {
            if (drive == 0) {
                std::printf("\n%sSource Type\n", p);
                std::printf("%s-----------\n", p);
            } else {
                std::printf("%sDestination Type\n", p);
                std::printf("%s----------------\n", p);
            }
        } else {
            // These tasks work on one drive, so a second one in the table is not shown. Other
            // tasks, such as a copy, list both under the same heading.
            if (drive == 1 && singleDriveTask) continue;
            std::printf("\n%sArray Type\n", p);
            std::printf("%s----------\n", p);
        }
        PrintDrive(qm, a.LD[drive]);
    }
}

int PrintArrayList(Command& command) {
    const QM_Config& qm = *command.qm;
    if (command.ArrayCount == 0 && !command.AllFlag) return 1;
    if (std::clamp(qm.LD_Count, 0, QM_CONFIG_MAX_ARRAYS) == 0) {
        std::printf("\n<no arrays present>\n");
        // With no arrays in the table, "-qa" alone still succeeds.
        return command.ArrayCount == 0;  // arrays asked by number are not there
    }
    std::printf("\n<ARRAY LIST>\n");
    const uint32_t count = std::min<uint32_t>(command.ArrayCount, QM_COMMAND_MAX_ARRAYS);
    if (!command.VerboseFlag) {
        std::printf("\n");
        std::printf("A  Type    OS Name   State     Size   Hide        Id             Task       Task State     %%   CA               Name\n");
        std::printf("- ------- ---------- --------- ------- ---- ------------------ ------------ ------------- ----- -- -------------------------------\n");
    } else {
        std::printf("\n");
    }
    int found = 1;
    for (uint32_t i = 0; i < count; i++) {
        const int array = command.ArrayList[i];
        // Turns the array number into a table index; a negative result means there is no such
        // array, and the loop goes on to the next one.
        const int index = IsArrayValid(qm, array);
        if (index < 0) {
            std::printf("array %d is not a valid array\n", array);
            found = 0;
            continue;
        }
        if (command.VerboseFlag)
            PrintLongArray(qm, array, index);
        else
            PrintShortRow(qm, array, index);
    }
    return found;
}
