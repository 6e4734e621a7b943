// Manage mode's operations on spares, caches, disk settings, checks, tasks, arrays and LEDs.
// Each decides every item from the table read at the start of the run, prints its refusals
// and calls the management library once per item.  A refused item is reported and passed
// over unless the operation says otherwise; a management call that fails makes the
// operation fail (the run's status then says so).
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "zdadm_manage.h"
#include "zdadm_modes.h"

namespace {

// Attribute words: the hidden bit 0x200 under its mask.
constexpr uint32_t kHide = 0x2000200;
// Carries the mask bit without the value bit, so applying it clears the attribute. The mask is the
// value shifted left by 16: 0x200 becomes 0x2000000, and hide is the two together, 0x2000200.
constexpr uint32_t kUnhide = 0x2000000;
// Goes in the last argument of the management calls, except for the check and recover calls, which
// pass 0 there.
constexpr uint32_t kWait = 1;

// Any status other than QMTL_STS_SUCCESS counts as a failure; no operation here tells one failing
// status from another.
bool Ok(QMTL_Status status) { return status == QMTL_STS_SUCCESS; }

// Prints a refusal line; the operation's failure.
int Refuse(const char* message) {
    // The message goes through "%s", so a percent sign in it is printed as it stands. The fixed 0
    // lets a caller write `return Refuse(...)`, and DiskSettings subtracts 1 from it to get its
    // refusal value.
    std::printf("%s\n", message);
    return 0;
}

// Looked up again for each management call; no operation holds the pointer in a variable across
// calls.
QM_Core_Info* Core() { return CurrentCoreInfo(); }

// `k` must be below ArrayCount, as nothing is checked here. The result is the number the user
// typed, not an index: IsArrayValid turns it into a row of `qm.LA`, or a negative value when the
// table has no such array.
int ArrayNumber(const Command& c, uint32_t k) { return c.ArrayList[k]; }
// Also a user's number rather than a row. It has to go through IsDiskValid or
// IsDiskValidNoCheckInitialized, and the result must be tested for a negative value before it
// indexes `qm.PD`.
int DiskNumber(const Command& c, uint32_t k) { return static_cast<int>(c.DiskList[k]); }

// Every selected array is in the table; else names the first that is not.
bool AllArraysKnown(Command& c) {
    // Runs over the whole list before anything is changed, so with arrays 0, 1 and 9 selected and
    // 9 unknown, 0 and 1 are left alone too. An empty list passes, which is why callers test
    // ArrayCount themselves.
    for (uint32_t k = 0; k < c.ArrayCount; k++)
        if (IsArrayValid(*c.qm, ArrayNumber(c, k)) < 0) {
            std::printf("can't find array %d\n", ArrayNumber(c, k));
            return false;
        }
    return true;
}

// scmp is true when the strings are equal, the opposite sense of strcmp. An array therefore counts
// as active when drive 0's TransformType is anything but "NOT_ACTIVE"; a table without arrays
// gives false.
bool AnyTaskActive(const QM_Config& qm) {
    for (int i = 0; i < ArrayCountOf(qm); i++)
        if (!scmp(qm.LA[i].LD[0].TransformType, "NOT_ACTIVE")) return true;
    return false;
}

// Drive 0's name of a known array, in a slot of its own.
DeviceName ArrayName(Command& c, int array) { return DeviceName(DriveZero(*c.qm, IsArrayValid(*c.qm, array)).Name); }

// Sends one command that carries no data to a single disk. Reading a setting back uses the longer
// form of the same call, with a buffer, in GetDiskManagement.
QMTL_Status DiskCommand(const char* diskName, QM_ManagePhysicalDeviceCommand command) {
    DeviceName name(diskName);
    return QM_ApiManagePhysicalDevice(Core(), 1, name.text, false, command, kWait);
}

// `array` must already be known to the table: ArrayName uses the result of IsArrayValid as an
// index without testing it for a negative value.
QMTL_Status Attribute(Command& c, int array, uint32_t word) {
    DeviceName name = ArrayName(c, array);
    return QM_ApiManageAttributeLogicalDevice(Core(), name.text, word, kWait);
}

// Prints its own failure line, so callers only turn the answer into their result.
bool RescanCore() {
    if (Ok(QM_ApiRescan(Core(), false, kWait))) return true;
    std::printf("rescan failure\n");
    return false;
}

// What one array's step of an operation answers.
enum ArrayStep { STEP_DONE, STEP_FAILED, STEP_STOP };

// Runs `step` for each selected array the table holds, in order, after "can't find array
// %d" for one it does not hold; STEP_STOP ends the operation at once.  1 when no step
// failed.
template <typename F>
int EachArray(Command& c, F step) {
    // Failures are collected rather than acted on at once, so one bad array doesn't keep the later
    // ones from their turn. An unknown array gets its message but leaves `failed` alone; a list in
    // which no step failed gives 1, even if each array was passed over.
    bool failed = false;
    for (uint32_t a = 0; a < c.ArrayCount; a++) {
        const int array = ArrayNumber(c, a);
        const int index = IsArrayValid(*c.qm, array);
        if (index < 0) {
            std::printf("can't find array %d\n", array);
            continue;
        }
        switch (step(array, index)) {
        case STEP_DONE: break;
        case STEP_FAILED: failed = true; break;
        // Arrays handled before the stop keep their changes; nothing is rolled back.
        case STEP_STOP: return 0;
        }
    }
    return failed ? 0 : 1;
}

}  // namespace

// The array settings: refused without arrays or with one the table does not hold; an array
// running a task is passed over with the `busy` message; `apply` (array, its name) does the
// rest.
template <typename F>
static int ArraySettings(Command& c, const char* busy, F apply) {
    // The count has to be tested first, because AllArraysKnown accepts an empty list and EachArray
    // would then report success.
    if (c.ArrayCount == 0) return Refuse("no array specified");
    if (!AllArraysKnown(c)) return 0;
    return EachArray(c, [&](int array, int) {
        if (IsTaskActive(*c.qm, array)) {
            // `busy` is used as a printf format and must hold exactly one %s, for the task's name.
            std::printf(busy, TaskTypeOf(*c.qm, array));
            return STEP_DONE;
        }
        // The name object lives in this frame until `apply` returns, so `apply` may use the
        // pointer during its calls but must not keep it.
        DeviceName name = ArrayName(c, array);
        return apply(array, name.text);
    });
}

int AssignSpare(Command& c) {
    QM_Config& qm = *c.qm;
    // ArraySettings makes this test as well; repeating it here lets a missing array be reported
    // ahead of missing disks.
    if (c.ArrayCount == 0) return Refuse("no array specified");
    if (c.DiskCount == 0) return Refuse("no disks specfied");
    return ArraySettings(c, "can't assign spare while %s task is active\n", [&](int array, char* arrayName) {
        // Remembers a failed call while the remaining disks are still tried. With disks 3, 4 and 5
        // and an error on 4, disk 5 is still assigned and the operation ends as a failure.
        ArrayStep step = STEP_DONE;
        for (uint32_t d = 0; d < c.DiskCount; d++) {
            const int disk = DiskNumber(c, d);
            const int row = IsDiskValid(qm, disk);
            // The row test has to lead the chain, since the last branch indexes `qm.PD` with it.
            // The refusals that follow leave `step` as it is, so a disk that is already a spare
            // doesn't make the run fail.
            if (row < 0) {
                std::printf("disk %d not present\n", disk);
            } else if (InArray(qm, array, disk)) {
                std::printf("disk %d is already part of array %d\n", disk, array);
            } else if (IsSpareFor(qm, array, disk)) {
                std::printf("disk %d is already a spare for array %d\n", disk, array);
            } else if (!IsRedundantType(qm, array)) {
                std::printf("can't assign spare, array %d is not a redundant type\n", array);
            } else {
                std::printf("assigning disk %d as spare for array %d\n", disk, array);
                DeviceName diskName(qm.PD[row].Name);
                // The two flags are assign and global: true, false here adds a spare tied to this
                // array. RemoveSpare passes false, false, and GlobalSpares sets the second to true
                // and gives no array name.
                if (!Ok(QM_ApiManageSpare(Core(), arrayName, 1, diskName.text, true, false, kWait))) {
                    std::printf("error assigning spare\n");
                    step = STEP_FAILED;
                }
            }
        }
        return step;
    });
}

int RemoveSpare(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    if (c.DiskCount == 0) return Refuse("no disks specfied");
    return ArraySettings(c, "can't remove spare while %s task is active\n", [&](int array, char* arrayName) {
        // Tested once per array, before its disks, and it passes over the whole array without
        // making the operation fail.
        if (IsArrayOffline(qm, array)) {
            std::printf("array %d is off-line, spares cannot be removed\n", array);
            return STEP_DONE;
        }
        for (uint32_t d = 0; d < c.DiskCount; d++) {
            const int disk = DiskNumber(c, d);
            const int row = IsDiskValid(qm, disk);
            if (row < 0) {
                std::printf("disk %d not present\n", disk);
            } else if (IsSpareFor(qm, array, disk)) {
                DeviceName diskName(qm.PD[row].Name);
                if (!Ok(QM_ApiManageSpare(Core(), arrayName, 1, diskName.text, false, false, kWait))) {
                    std::printf("error removing spare\n");
                    // Unlike a failed assignment, a failed removal ends the operation at once: the
                    // remaining disks and arrays aren't tried, and spares already removed stay
                    // removed.
                    return STEP_STOP;
                }
            } else {
                std::printf("disk %d is not a spare for array %d\n", disk, array);
            }
        }
        return STEP_DONE;
    });
}

int RemoveAllSpares(Command& c) {
    // One call clears the array's whole set of spares, so the disk list is not consulted. A
    // failure is recorded and the next array still gets its turn.
    return ArraySettings(c, "can't remove spares while %s task is active\n", [&](int array, char* name) {
        if (!Ok(QM_ApiRemoveAllSpareLogicalDevice(Core(), name, kWait))) {
            std::printf("error removing spares\n");
            return STEP_FAILED;
        }
        std::printf("all spares for array %d removed\n", array);
        return STEP_DONE;
    });
}

// Adds (assign) or removes the selected disks as global spares.
static int GlobalSpares(Command& c, bool assign) {
    QM_Config& qm = *c.qm;
    // Global spares belong to no array, so only disks are required. Arrays given with an add are
    // mentioned and ignored; with a remove they are ignored silently.
    if (c.DiskCount == 0) return Refuse("no disks specfied");
    if (assign && c.ArrayCount > 0) std::printf("unnecessary array argument, ignoring\n");
    for (uint32_t d = 0; d < c.DiskCount; d++) {
        const int disk = DiskNumber(c, d);
        const int row = IsDiskValid(qm, disk);
        if (row < 0) {
            std::printf("disk %d not present\n", disk);
            // An unknown disk ends the operation here, whereas the array spares pass over it.
            // Disks earlier in the list keep their new state.
            return 0;
        }
        // Equality means the disk is already in the wanted state: adding (true) one that is global
        // (true), or removing (false) one that is not (false). The unequal cases go on to the
        // call.
        if (assign == (IsGlobalSpare(qm, disk) != 0)) {
            std::printf(assign ? "disk %d is already a global spare\n" : "disk %d is not assigned as a global spare\n",
                        disk);
            continue;
        }
        DeviceName name(qm.PD[row].Name);
        if (!Ok(QM_ApiManageSpare(Core(), nullptr, 1, name.text, assign, true, kWait)))
            return Refuse(assign ? "error adding global spare" : "error removing global spare");
        std::printf(assign ? "disk %d added as global spare\n" : "disk %d removed as global spare\n", disk);
    }
    // Reached also when each disk was already in the wanted state, so repeating the same command
    // still succeeds.
    return 1;
}

int AddGlobalSpare(Command& c) { return GlobalSpares(c, true); }
int RemoveGlobalSpare(Command& c) { return GlobalSpares(c, false); }

int SetCache(Command& c) {
    return ArraySettings(c, "can't set cache while %s task is active\n", [&](int, char* name) {
        // The array call receives CacheFlag whole, while SetDiskCache below picks two single bits
        // out of it.
        if (Ok(QM_ApiManageCacheLogicalDevice(Core(), name, c.CacheFlag, kWait))) return STEP_DONE;
        std::printf("error setting cache attributes\n");
        // The first error ends the operation, leaving later arrays with their old cache settings.
        return STEP_STOP;
    });
}

// The disk settings: one or two disk commands per selected disk, refused while any array
// of the table runs a task.  `apply` sends the commands of one disk and prints its line;
// false when a command failed.  -1 after a refusal, 0 when a command failed, else 1.
template <typename F>
static int DiskSettings(Command& c, const char* taskRefusal, F apply) {
    QM_Config& qm = *c.qm;
    // Refuse returns 0, so this gives -1. Keeping a refusal apart from a failed command (0)
    // matters to SetSmartPolling, which rescans after the second but not after the first.
    if (c.DiskCount == 0) return Refuse("no disks specfied") - 1;
    // Looks at every array in the table, not just those that use the selected disks, so a task on
    // an unrelated array also blocks the change.
    if (AnyTaskActive(qm)) return Refuse(taskRefusal) - 1;
    bool failed = false;
    for (uint32_t d = 0; d < c.DiskCount; d++) {
        const int disk = DiskNumber(c, d);
        const int row = IsDiskValidNoCheckInitialized(qm, disk);
        if (row < 0) {
            std::printf("disk %d not present\n", disk);
            // Disks before the missing one have already had their commands; those after it get
            // none.
            return -1;
        }
        // A failed disk doesn't stop the loop: the later disks still get their commands, and the
        // result becomes 0.
        if (!apply(disk, qm.PD[row].Name)) failed = true;
    }
    return failed ? 0 : 1;
}

// Shared by the cache, power and acoustic settings; SMART polling passes a text of its own.
static const char kCacheTaskRefusal[] = "can't change disk cache settings when tasks are active";

int SetDiskCache(Command& c) {
    const int set = DiskSettings(c, kCacheTaskRefusal, [&](int disk, const char* name) {
        bool ok = true;
        // Bit 0x80000000 stands for read look-ahead and 0x40000000 for the write cache. A clear
        // bit sends the disable command rather than leaving the setting alone: a flag of
        // 0x80000000 turns read look-ahead on and the write cache off.
        if (!Ok(DiskCommand(name, (c.CacheFlag & 0x80000000) ? QM_ENABLE_READ_LOOK_AHEAD : QM_DISABLE_READ_LOOK_AHEAD))) {
            std::printf("error setting read attributes disk %d\n", disk);
            ok = false;
        }
        // Sent even when the read command failed, so a disk can end with one setting changed and
        // the other not; either failure makes the disk count as failed.
        if (!Ok(DiskCommand(name, (c.CacheFlag & 0x40000000) ? QM_ENABLE_WRITE_CACHE : QM_DISABLE_WRITE_CACHE))) {
            std::printf("error setting write attributes disk %d\n", disk);
            ok = false;
        }
        return ok;
    });
    // Folds both -1 and 0 into the plain failure that the operations answer.
    return set > 0 ? 1 : 0;
}

// One on/off disk command per disk with its line; as DiskSettings answers.
static int OnOffSetting(Command& c, const char* taskRefusal, QM_ManagePhysicalDeviceCommand command,
                        const char* done, const char* failed) {
    return DiskSettings(c, taskRefusal, [&](int disk, const char* name) {
        const bool ok = Ok(DiskCommand(name, command));
        // `done` and `failed` are printf formats and each must take exactly one %d, the disk
        // number.
        std::printf(ok ? done : failed, disk);
        return ok;
    });
}

int SetDiskPowerMgt(Command& c) {
    // The comparison turns the three-way answer into 1 or 0; without it a refusal's -1 would count
    // as true for a caller that tests for nonzero.
    return OnOffSetting(c, kCacheTaskRefusal, c.AdvPwrMgt ? QM_ADV_PWR_MGT_ON : QM_ADV_PWR_MGT_OFF,
                        "power attributes set for disk %d\n", "error setting power attributes disk %d\n") > 0;
}

int SetDiskAcousticMgt(Command& c) {
    return OnOffSetting(c, kCacheTaskRefusal, c.AcousticMgt ? QM_ACOUSTIC_MGT_ON : QM_ACOUSTIC_MGT_OFF,
                        "acoustic attributes set for disk %d\n", "error setting acoustic attributes disk %d\n") > 0;
}

int SetSmartPolling(Command& c) {
    const int set = OnOffSetting(c, "can't change smart polling settings when tasks are active",
                                 c.SmartPoll ? QM_SMART_ON : QM_SMART_OFF, "SMART polling set for disk %d\n",
                                 "error setting SMART polling disk %d\n");
    // Only a refusal skips the rescan. When a command failed (0) the rescan still runs, because
    // other disks may have been changed and need it to become active.
    if (set < 0) return 0;
    std::printf("rescanning to activate changes\n");
    // Both parts must succeed: a good rescan doesn't hide an earlier disk failure, since `set` is
    // then 0, and a failed rescan overrides a `set` of 1.
    return RescanCore() ? set : 0;
}

// Reads a disk's acoustic or power management state: ENABLED or DISABLED per disk; 1 when
// every disk was read.
static int GetDiskManagement(Command& c, QM_ManagePhysicalDeviceCommand read, const char* title,
                             const char* diskFormat) {
    QM_Config& qm = *c.qm;
    // Allocated before the arguments are looked at, so each later path has to reach the single
    // QMTL_Free at the end. That is why the loop leaves with `break` and a stored result instead
    // of returning.
    uint8_t* buffer = static_cast<uint8_t*>(QMTL_Alloc(8192));
    if (buffer == nullptr) return 0;
    std::memset(buffer, 0, 8192);
    int result = 1;
    if (c.DiskCount == 0) {
        result = Refuse("no disk argument supplied");
    } else {
        std::printf("%s\n", title);
        for (uint32_t d = 0; d < c.DiskCount; d++) {
            const int disk = DiskNumber(c, d);
            // No test for active tasks comes before this, unlike in DiskSettings: these commands
            // only read the state.
            const int row = IsDiskValidNoCheckInitialized(qm, disk);
            if (row < 0) {
                std::printf("disk %d not present\n", disk);
                result = 0;
                break;
            }
            // Leaves the line open after the disk number. The state below completes it, and the
            // failure path prints a bare newline so that later output starts on a fresh line.
            std::printf(diskFormat, disk);
            DeviceName name(qm.PD[row].Name);
            if (!Ok(QM_ApiManagePhysicalDevice(Core(), 1, name.text, false, read, buffer, 8192, 0, kWait))) {
                std::printf("\n");
                result = 0;
                break;
            }
            // Only the first byte of the answer is used: zero means disabled, any other value
            // enabled.
            std::printf(" %s\n", buffer[0] ? "ENABLED" : "DISABLED");
        }
    }
    QMTL_Free(buffer);
    return result;
}

int GetDiskAcousticMgt(Command& c) {
    return GetDiskManagement(c, QM_READ_AAM_DATA, "\nAutomatic Acoustic Management", " Disk%3d ");
}

int GetDiskPowerMgt(Command& c) {
    return GetDiskManagement(c, QM_READ_APM_DATA, "\nAdvanced Power Management", "  Disk%3d ");
}

// Starts a consistency check (or a bitmap check) on each selected array.
static int StartCheck(Command& c, bool bitmap) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    // Decides what a refusal means. A lone array that can't be checked makes the operation fail;
    // among several it is only reported, and the rest go on.
    const bool single = c.ArrayCount == 1;
    bool failed = false;
    for (uint32_t a = 0; a < c.ArrayCount; a++) {
        const int array = ArrayNumber(c, a);
        // The order matters: the array must be known before its task, type and state can be asked
        // for, and the first obstacle found is the only one reported.
        if (IsArrayValid(qm, array) < 0) {
            std::printf("can't find array %d\n", array);
        } else if (IsTaskActive(qm, array)) {
            std::printf("can't start check on array %d, a %s task is already active\n", array, TaskTypeOf(qm, array));
        } else if (!IsRedundantType(qm, array)) {
            std::printf("can't start check on array %d, not a redundant type\n", array);
        } else if (!IsNormalState(qm, array)) {
            std::printf("can't start check on array %d, state is not NORMAL\n", array);
        } else {
            DeviceName name = ArrayName(c, array);
            // The second flag is false to start and true to stop, as EndCheck passes it. A
            // successful start uses `continue` to get past the `single` test at the foot of the
            // loop, which would otherwise turn it into a failure.
            if (Ok(QM_ApiCheckLogicalDevice(Core(), name.text, bitmap, false, 0))) continue;
            if (!bitmap) {
                std::printf("check start failure array %d\n", array);
                // A consistency check that fails to start ends the operation at once, while a
                // failed bitmap check is only recorded and the next array is tried.
                return 0;
            }
            std::printf("check bitmap start failure array %d\n", array);
            failed = true;
        }
        // Reached after a refusal or a failed bitmap start, never after a successful one.
        if (single) return 0;
    }
    return failed ? 0 : 1;
}

int CheckStart(Command& c) { return StartCheck(c, false); }
int CheckBitmapStart(Command& c) { return StartCheck(c, true); }

// Stops the check (or bitmap check) running on each selected array.
static int EndCheck(Command& c, bool bitmap) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    // The running task's type must match this text exactly, so ending a check leaves a bitmap
    // check running, and the other way round.
    const char* task = bitmap ? "CHECK_BITMAP" : "CHECK";
    return EachArray(c, [&](int array, int) {
        if (IsTaskActive(qm, array) && !IsRedundantType(qm, array)) {
            std::printf("can't start check on array %d, not a redundant type\n", array);
        } else if (!scmp(TaskTypeOf(qm, array), task)) {
            std::printf("can't stop check on array %d, a %s task is not active\n", array, task);
        } else {
            DeviceName name = ArrayName(c, array);
            if (Ok(QM_ApiCheckLogicalDevice(Core(), name.text, bitmap, true, 0))) return STEP_DONE;
            std::printf(bitmap ? "check bitmap stop failure array %d\n" : "check stop failure array %d\n", array);
            return STEP_FAILED;
        }
        // Refusals land here and count as done. Even a lone array on which no such check is
        // running gives success, unlike in StartCheck.
        return STEP_DONE;
    });
}

int CheckEnd(Command& c) { return EndCheck(c, false); }
int CheckBitmapEnd(Command& c) { return EndCheck(c, true); }

int SetPriority(Command& c) {
    QM_Config& qm = *c.qm;
    return EachArray(c, [&](int array, int) {
        // The priority belongs to the running task, so the test is the reverse of the one in
        // ArraySettings: an array without a task is passed over.
        if (!IsTaskActive(qm, array)) {
            std::printf("can't set priority on array %d, a task is not active\n", array);
            return STEP_DONE;
        }
        DeviceName name = ArrayName(c, array);
        if (Ok(QM_ApiManagePriorityLogicalDevice(Core(), name.text, c.PriorityFlag, kWait))) return STEP_DONE;
        std::printf("set priority failure array %d\n", array);
        return STEP_FAILED;
    });
}

int InitializeDisk(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.DiskCount == 0) return Refuse("no disks specified");
    // Becomes true on the first disk that is really initialized, and that alone decides the
    // result. If disk 1 is passed over and disk 2 succeeds, the answer is 1; if both are passed
    // over, it is 0.
    bool initialized = false;
    for (uint32_t d = 0; d < c.DiskCount; d++) {
        const int disk = DiskNumber(c, d);
        const int row = IsDiskValidNoCheckInitialized(qm, disk);
        if (row < 0) {
            std::printf("disk %d not present\n", disk);
            // A missing disk ends the operation as a failure, even when earlier disks in the list
            // were initialized.
            return 0;
        }
        int member = -1;
        // Searches the whole table, not the user's selection, and stops at the first array that
        // holds the disk. LdRoute supplies the array number that InArray expects, as `i` is only a
        // row.
        for (int i = 0; i < ArrayCountOf(qm) && member < 0; i++) {
            const int array = static_cast<int>(qm.LA[i].LD[0].LdRoute);
            if (InArray(qm, array, disk)) member = array;
        }
        // A disk that is still a working member is protected. One that has failed in its array
        // goes on and may be initialized, as may a disk in no array, where `member` is still -1.
        if (member >= 0 && !IsFailedDisk(qm, member, disk)) {
            std::printf("Disk %d is part of array %d, any mounted files systems must be unmounted and\nthe array "
                        "deleted before this disk can be initialized.\n\n",
                        disk, member);
            continue;
        }
        // Disks of type "Core" are passed over without a message.
        if (scmp(qm.PD[row].Type, "Core")) continue;
        std::printf("initializing disk %d\n", disk);
        DeviceName name(qm.PD[row].Name);
        if (Ok(QM_ApiInitializePhysicalDevice(Core(), 1, name.text, false, false, kWait))) initialized = true;
    }
    return initialized ? 1 : 0;
}

// Works on all the selected arrays or on none. The loop checks each array and hides it where
// needed, then a single call takes them all off-line together; if anything goes wrong, the arrays
// hidden here are shown again.
int PrepareToRemove(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified, use --array switch");
    DeviceNames names;
    // Holds only the arrays this run hides, at most one entry per selected array, so the selection
    // must not exceed QM_COMMAND_MAX_ARRAYS.
    int hidden[QM_COMMAND_MAX_ARRAYS];
    uint32_t hiddenCount = 0;
    bool refused = false;
    for (uint32_t a = 0; a < c.ArrayCount && !refused; a++) {
        const int array = ArrayNumber(c, a);
        const int index = IsArrayValid(qm, array);
        if (index < 0) {
            std::printf("array %d does not exist\n", array);
            // Ends the loop through its condition, so no further array is hidden once one has been
            // refused.
            refused = true;
        } else if (IsTaskActive(qm, array)) {
            std::printf("Prepare to remove not possible while a task is active on array %d,\n", array);
            std::printf("wait until the task finishes.\n");
            refused = true;
        } else if (DriveZero(qm, index).AccessCount != 0) {
            std::printf("array %d is locked by an application and cannot be removed\ntry unmounting any file "
                        "systems that may be using it\n",
                        array);
            refused = true;
        } else if (!IsArrayHidden(qm, array) && !Ok(Attribute(c, array, kHide))) {
            // An array the system still sees cannot be taken away.
            std::printf("could not hide array %d for prepare to remove\n", array);
            refused = true;
        } else {
            // Depends on the table still being as it was read at the start: an array hidden a
            // moment ago still shows as visible, and is recorded for the undo. Reading the table
            // again in between would lose that record.
            if (!IsArrayHidden(qm, array)) hidden[hiddenCount++] = array;
            names.Add(DriveZero(qm, index).Name);
        }
    }
    if (!refused) {
        if (Ok(QM_ApiOfflineLogicalDevice(Core(), names.Count(), names.Data(), false, kWait))) {
            std::printf(names.Count() == 1 ? "array has been removed from the configuration and can by physically "
                                             "removed from the system\n"
                                           : "arrays have been removed from the configuration and can by physically "
                                             "removed from the system\n");
            std::printf("arrays can be brought back into the configuration on this or another system with a -M "
                        "--rescan\n");
            return 1;
        }
    }
    // Undoes only what this run did. With arrays 1, 2 and 3 selected, 2 hidden beforehand and 3
    // busy, only 1 is shown again and 2 stays hidden. The results are ignored, since the operation
    // has already failed.
    for (uint32_t h = 0; h < hiddenCount; h++) Attribute(c, hidden[h], kUnhide);
    // A refusal has already printed its reason, so this line is for a failed off-line call alone.
    if (!refused) std::printf("prepare to remove failure, check for disks used in more than one array\n");
    return 0;
}

int RecoverArray(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    return EachArray(c, [&](int array, int) {
        // Recovery applies only to off-line arrays; one that is on-line is reported and passed
        // over without making the operation fail.
        if (!IsArrayOffline(qm, array)) {
            std::printf("array %d is not off-line, can't attempt recover\n", array);
            return STEP_DONE;
        }
        DeviceName name = ArrayName(c, array);
        if (Ok(QM_ApiManageRecoverLogicalDevice(Core(), name.text, 0))) return STEP_DONE;
        std::printf("recover failure array %d\n", array);
        return STEP_FAILED;
    });
}

// Takes nothing from the command, so any arrays or disks given with it have no effect.
int Rescan(Command&) { return RescanCore() ? 1 : 0; }

int HideArray(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.DiskCount > 0) return Refuse("disk switch invalid, disks can not be hidden");
    if (c.ArrayCount == 0) return Refuse("no array specified");
    // `attempted` records that a hide was tried, whether or not it worked, and `failed` that a
    // call went wrong. Refusals set neither, so a run of refusals alone returns 1 without a
    // rescan.
    bool attempted = false, failed = false;
    for (uint32_t a = 0; a < c.ArrayCount; a++) {
        const int array = ArrayNumber(c, a);
        const int index = IsArrayValid(qm, array);
        if (index < 0) {
            std::printf("can't find array %d\n", array);
        } else if (scmp(DriveZero(qm, index).RaidType, "LEGACY")) {
            std::printf("Array %d is a LEGACY type array, the hide option is not valid.\n", array);
        } else if (IsArrayHidden(qm, array)) {
            std::printf("array %d is already hidden\n", array);
        } else if (IsTaskActive(qm, array)) {
            std::printf("Hide not possible while a task is active on array %d,\n", array);
            std::printf("use BIOS or wait until the task finishes.\n");
        } else if (DriveZero(qm, index).AccessCount != 0) {
            std::printf("array %d is locked by an application and cannot be hidden\ntry unmounting any file systems "
                        "that may be using it\n",
                        array);
        } else {
            attempted = true;
            if (Ok(Attribute(c, array, kHide))) {
                std::printf("array %d hidden\n", array);
            } else {
                std::printf("could not hide array %d\n", array);
                failed = true;
            }
        }
    }
    // One rescan serves all the arrays, after the last of them. It runs even if some hides failed,
    // because others may have worked.
    if (attempted && !RescanCore()) failed = true;
    return failed ? 0 : 1;
}

int UnhideArray(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.DiskCount > 0) return Refuse("disk switch invalid, disks can not be unhidden");
    if (c.ArrayCount == 0) return Refuse("no array specified");
    for (uint32_t a = 0; a < c.ArrayCount; a++) {
        const int array = ArrayNumber(c, a);
        if (IsArrayValid(qm, array) < 0) {
            std::printf("can't find array %d\n", array);
        } else if (!IsArrayHidden(qm, array)) {
            std::printf("array %d is not currently hidden\n", array);
        } else if (IsTaskActive(qm, array)) {
            std::printf("Un-hide not possible while a task is active on array %d,\n", array);
            std::printf("use BIOS or wait until the task finishes.\n");
        } else if (!Ok(Attribute(c, array, kUnhide))) {
            std::printf("could not un-hide array %d\n", array);
            // Ends at the first failed call, where HideArray would go on to the next array.
            return 0;
        } else {
            std::printf("array %d un-hidden\n", array);
        }
    }
    // Runs even when each array was passed over, and its outcome is then the operation's result.
    return RescanCore() ? 1 : 0;
}

int LabelArray(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    return EachArray(c, [&](int array, int) {
        if (IsTaskActive(qm, array)) {
            std::printf("can't change array name while %s task is active\n", TaskTypeOf(qm, array));
            return STEP_DONE;
        }
        DeviceName name = ArrayName(c, array);
        // The label is sent as bytes with an explicit length that leaves out the terminating null.
        // It must be null-terminated for strlen, and an empty label is sent with length 0.
        if (Ok(QM_ApiManageDevicePrivateLogicalDevice(Core(), name.text, reinterpret_cast<uint8_t*>(c.Label),
                                                      static_cast<uint32_t>(std::strlen(c.Label)), kWait)))
            return STEP_DONE;
        std::printf("could not set array %d name\n", array);
        return STEP_FAILED;
    });
}

const char* IdToPhysicalName(Command& c, uint64_t id) {
    // The pointer returned leads into the disk table itself, so it is good only as long as that
    // table is and must not be freed by the caller.
    const int row = DiskRowById(*c.qm, id);
    return row < 0 ? nullptr : c.qm->PD[row].Name;
}

namespace {

// sig_atomic_t can be written whole from a signal handler, and volatile makes the blink loop read
// it again on each pass.
volatile sig_atomic_t BlinkInterrupted;

// Only sets the flag. The LED command and the printing are left to normal code, since a handler
// may call very few functions.
void OnBlinkInterrupt(int) { BlinkInterrupted = 1; }

// Catches SIGINT and SIGTERM for the life of a blink, without restarting the sleeps they
// interrupt.
class BlinkSignals {
public:
    BlinkSignals() {
        // Cleared before the handlers are installed; clearing it afterwards could wipe out a
        // signal that had just arrived.
        BlinkInterrupted = 0;
        // Zeroed, so sa_flags lacks SA_RESTART and a signal can cut a sleep short.
        struct sigaction action {};
        action.sa_handler = OnBlinkInterrupt;
        sigemptyset(&action.sa_mask);
        // The earlier handling of each signal is saved here, and the destructor puts it back on
        // every way out of BlinkDisk.
        sigaction(SIGINT, &action, &int_);
        sigaction(SIGTERM, &action, &term_);
    }
    ~BlinkSignals() {
        sigaction(SIGINT, &int_, nullptr);
        sigaction(SIGTERM, &term_, nullptr);
    }

private:
    struct sigaction int_ {}, term_ {};
};

}  // namespace

int BlinkDisk(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount > 0 && c.DiskCount > 0) return Refuse("specify array or disks, not both");
    if (c.ArrayCount == 0 && c.DiskCount == 0) return Refuse("no array or disks specified");
    if (c.ArrayCount > 1 || c.DiskCount > 1)
        return Refuse("only allowed to specify one array or one disk at a time");
    DeviceNames names;
    if (c.ArrayCount == 1) {
        const int array = ArrayNumber(c, 0);
        const int index = IsArrayValid(qm, array);
        if (index < 0) {
            std::printf("can't find array %d\n", array);
            return 0;
        }
        std::printf("blinking array %d\n", array);
        QM_BlinkMessage();
        const LogicalDevice& device = qm.LA[index];
        // At most the first two entries of LD are visited, however large LE_Count is, and the
        // elements of each are gathered into one list so that the disks blink together.
        for (int d = 0; d < device.LE_Count && d < 2; d++)
            for (int e = 0; e < ElementCount(device.LD[d]); e++) {
                const char* name = IdToPhysicalName(c, device.LD[d].LE[e].Id);
                // An element whose id matches no row of the disk table has no name and is left
                // out.
                if (name != nullptr) names.Add(name);
            }
    } else {
        const int disk = DiskNumber(c, 0);
        const int row = IsDiskValidNoCheckInitialized(qm, disk);
        if (row < 0) {
            std::printf("disk %d not present\n", disk);
            return 0;
        }
        // Disks of type "Core" can't be blinked; here they are refused with a message, while
        // InitializeDisk passes over them silently.
        if (scmp(qm.PD[row].Type, "Core")) return Refuse("bad disk number entered");
        std::printf("blinking disk %d\n", disk);
        QM_BlinkMessage();
        names.Add(qm.PD[row].Name);
    }
    // Until the administrator interrupts: the LED goes off and the run ends with success.
    BlinkSignals signals;
    // The first command sent is off, then on, and so on. With 330 ms between commands, one full
    // blink takes about 660 ms plus the time of the calls.
    QM_ManagePhysicalDeviceCommand led = QM_LED_OFF;
    while (!BlinkInterrupted) {
        // The status is ignored, so a failed LED command doesn't end the blinking. A signal that
        // arrives during this call is noticed only after the sleep that follows, when the loop
        // condition is tested again.
        QM_ApiManagePhysicalDevice(Core(), names.Count(), names.Data(), false, led, kWait);
        SleepTimeMSec(330);
        if (IsKeyHit()) return 1;
        led = led == QM_LED_OFF ? QM_LED_ON : QM_LED_OFF;
    }
    // The signal may come while the LED is lit, so off is sent whichever state was last.
    QM_ApiManagePhysicalDevice(Core(), names.Count(), names.Data(), false, QM_LED_OFF, kWait);
    RunInterrupted = true;
    return 1;
}

int TaskControl(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified");
    // With one array selected, a refusal is the operation's failure.
    const ArrayStep refused = c.ArrayCount == 1 ? STEP_STOP : STEP_DONE;
    // EachArray would report this array and still answer 1, so the lone unknown array is caught
    // here to make the operation fail.
    if (c.ArrayCount == 1 && IsArrayValid(qm, ArrayNumber(c, 0)) < 0) {
        std::printf("can't find array %d\n", ArrayNumber(c, 0));
        return 0;
    }
    return EachArray(c, [&](int array, int index) {
        const LogicalDevice& device = qm.LA[index];
        // Taken from drive 0, like the task type below. Resume needs it true and pause needs it
        // false; delete doesn't look at it.
        const bool paused = scmp(device.LD[0].TF_State, "PAUSED");
        if (!IsTaskActive(qm, array)) {
            std::printf("no task is active on array %d\n", array);
            return refused;
        }
        if (c.TaskFlag == QM_TASK_CMD_RESUME && !paused) {
            std::printf("can't resume, task not paused array %d\n", array);
            return refused;
        }
        if (c.TaskFlag == QM_TASK_CMD_PAUSE && paused) {
            std::printf("task already paused array %d\n", array);
            return refused;
        }
        if (c.TaskFlag == QM_TASK_CMD_DELETE && scmp(device.LD[0].TransformType, "TRANSFORM")) {
            std::printf("the transform task on array %d cannot be removed, try pause instead\n", array);
            // Returns STEP_DONE rather than `refused`, so this refusal leaves the result a success
            // even for a lone array.
            return STEP_DONE;
        }
        // Two drives whose counts differ mark the distributed spare case. For instance, FirstCount
        // values of 4 and 3 are refused, while 4 and 4 with equal SecondCount values go on to the
        // call.
        if (c.TaskFlag == QM_TASK_CMD_DELETE && device.LE_Count == 2 &&
            (device.LD[0].FirstCount != device.LD[1].FirstCount || device.LD[0].SecondCount != device.LD[1].SecondCount)) {
            std::printf("the failover task on array %d using the distributed spare option cannot be removed, try "
                        "pause instead\n",
                        array);
            return STEP_DONE;
        }
        DeviceName name = ArrayName(c, array);
        const auto command = static_cast<QM_TaskControlDeviceCommand>(c.TaskFlag);
        if (!Ok(QM_ApiTaskControlLogicalDevice(Core(), command, 1, name.text, false, kWait))) {
            std::printf("task operation failed on array %d\n", array);
            return STEP_FAILED;
        }
        // Anything other than resume or delete is worded as a pause.
        std::printf(command == QM_TASK_CMD_RESUME   ? "resume command sent to task on array %d\n"
                    : command == QM_TASK_CMD_DELETE ? "remove command sent to task on array %d\n"
                                                    : "pause command sent to task on array %d\n",
                    array);
        return STEP_DONE;
    });
}

int Unlink(Command& c) {
    QM_Config& qm = *c.qm;
    if (c.ArrayCount == 0) return Refuse("no array specified for unlink");
    return EachArray(c, [&](int array, int index) {
        const LogicalDrive& drive = DriveZero(qm, index);
        // Only an array whose drive 0 shows a COPY task can be unlinked; others are reported and
        // passed over.
        if (!scmp(drive.TransformType, "COPY")) {
            std::printf("COPY task not active array %d\n", array);
        } else if (drive.SourceArrayId != drive.Id) {
            std::printf("skipping destination array %d, must unlink source array\n", array);
        } else {
            // The progress is only shown, not tested: a copy at 42.5% is unlinked just like a
            // finished one.
            std::printf("the copy task on array %d has reached %5.1f%%\n", array, drive.TransformPercent);
            DeviceName name(drive.Name);
            // Unlinking is done by deleting the copy task, with the same call TaskControl uses for
            // its delete command.
            if (!Ok(QM_ApiTaskControlLogicalDevice(Core(), QM_TASK_CMD_DELETE, 1, name.text, false, kWait))) {
                std::printf("unlink failed array %d\n", array);
                // Either value makes the result 0; with several arrays selected, STEP_FAILED lets
                // the remaining ones be tried first.
                return c.ArrayCount == 1 ? STEP_STOP : STEP_FAILED;
            }
            std::printf("unlink successful array %d\n", array);
        }
        return STEP_DONE;
    });
}
