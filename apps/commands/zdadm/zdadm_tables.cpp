// The token tables of every mode: the words the tool accepts and the ids they map to.
#include "zdadm.h"

// Holds constant tables that pair a short and a long spelling with an id and an optional help
// text. One table lists the modes and the others list the words accepted inside a mode, each
// followed by its row count so that code elsewhere can walk it. The same spelling can mean
// different things in different tables: "-p" is a priority when creating and a program when
// following. A word therefore has to be looked up in the table of the mode in force.
#define ROWS(table) static_cast<int>(sizeof(table) / sizeof(table[0]))

// The spellings need a whole-word, case-sensitive comparison: "-C" is a prefix of "-CP" and "-CC",
// and modes use capitals where options such as "-d" and "-s" are lower case.
const Token Tokens[] = {
    {"-?", "--help", QM_QUESTION, "Help for commands, option -? for specific command help"},
    {"-M", "--manage", QM_MANAGE, "Manage controllers, arrays and disks commands"},
    {"-C", "--create", QM_CREATE, "Create array command"},
    {"-D", "--delete", QM_DELETE, "Deletes an array"},
    {"-T", "--transform", QM_TRANSFORM, "Transform array command"},
    {"-S", "--split", QM_SPLIT, "Split mirror command"},
    {"-F", "--follow", QM_FOLLOW, "Follow or monitor arrays and disks"},
    {"-CP", "--copy", QM_COPY, "Copy array"},
    {"-CC", "--create-copy", QM_COPY_CREATE, "Create and Copy to newly Created array"},
};
// ROWS divides the size of the array by that of one row, here giving 9, so a new row is counted
// without further edits. It works only where the array itself is visible; on a pointer it would
// give a wrong number. A const at namespace scope is private to its file in C++ unless an extern
// declaration comes first, so the tables and counts depend on the header for use elsewhere.
const int TokensRows = ROWS(Tokens);

// Commands and the words that supply their operands, such as "-a", "-d" and "-ct", share this
// table. Some help texts hold a "%s" after a line feed, at the start of the continuation line.
// Printed as a printf format, such a text needs one string argument, while the texts without "%s"
// ignore an extra one. A literal percent sign in a new text would have to be doubled for that use.
const Token ManageTokens[] = {
    {"-q", "--query", QM_QUERY, "Lists information for specific controllers, disks, and\n%s arrays"},
    {"-qa", "--query-all", QM_QUERY_ALL, "List information about all controllers, disks, and arrays\n"},
    {"-as", "--add-spare", QM_ADD_SPARE, "Adds a spare drive to an array"},
    {"-rs", "--remove-spare", QM_REMOVE_SPARE, "Removes a spare drive from an array"},
    {"-ags", "--add-global-spare", QM_ADD_GLOBAL_SPARE, "Adds a drive as a global spare"},
    {"-rgs", "--remove-global-spare", QM_REMOVE_GLOBAL_SPARE, "Removes a drive as a global spare"},
    {"-ca", "--cache-array", QM_SET_ARRAY_CACHE, "Sets an arrays cache attributes, <r,rw,w,nc>"},
    {"-cd", "--cache-disk", QM_SET_DISK_CACHE, "Sets a disks cache attributes, <r,rw,w,nc>"},
    {"-cs", "--check-start", QM_CHECK_START, "Starts a consistency check, redundant types only"},
    {"-ce", "--check-end", QM_CHECK_END, "Terminates a running consistency check"},
    {"-cbs", "--check-bitmap-start", QM_CHECK_BITMAP_START, "Starts a consistency bitmap check"},
    {"-cbe", "--check-bitmap-end", QM_CHECK_BITMAP_END, "Terminates a consistency bitmap check"},
    {"-p", "--priority", QM_SET_PRIORITY, "Sets a running tasks priority, 1-10, 10 is the\n%s highest"},
    {"-id", "--initialize-disk", QM_INITIALIZE_DISK,
     "Initializes a disk drive, must be done before\n%s creating arrays"},
    {"-ptr", "--prepare-to-remove", QM_PREPARE_TO_REMOVE, "Prepares an array to be removed from the system"},
    {"-rcv", "--recover-array", QM_RECOVER_ARRAY, "Attempts to force on-line a failed array"},
    {"-rsc", "--rescan", QM_RESCAN, "Rescans the SATA channels for new or removed\n%s drives"},
    {"-h", "--hide", QM_HIDE_ARRAY, "Hides an array from the OS"},
    {"-uh", "--unhide", QM_UNHIDE_ARRAY, "Allows the OS to see an array"},
    {"-n", "--name", QM_LABEL_ARRAY, "Names an array with a user supplied name"},
    {"-a", "--array", QM_ARRAY, "Array list"},
    {"-ct", "--controller", QM_CONTROLLER, "Controller list"},
    {"-d", "--disk", QM_DISK, "Disk list"},
    {"-v", "--verbose", QM_VERBOSE, "Selects verbose option for --query"},
    {"-b", "--blink", QM_BLINK, "Blink the selected array disks or individual disk"},
    {"-ras", "--remove-all-spares", QM_REMOVE_ALL_SPARES, "Remove all spares from the specified array"},
    {"-t", "--task", QM_TASK, "Pauses, Resumes, or Removes tasks"},
    {"-ul", "--unlink", QM_UNLINK, "Unlink a copied array"},
    {"-sg", "--smart-get", QM_SMART_GET, "Get SMART data"},
    {"-l", "--log-number", QM_SMART_LOG, "SMART log number"},
    {"-at", "--attributes", QM_SMART_ATTRIBUTES, "SMART attributes"},
    {"-f", "--flash", QM_FLASH, "program FLASH"},
    {"-spm", "--set-power-management", QM_SET_DISK_POWER_MANAGEMENT, "set disk advanced power management"},
    {"-sam", "--set-acoustic-management", QM_SET_DISK_ACOUSTIC_MANAGEMENT, "set disk acoustic management"},
    {"-gpm", "--get-power-management", QM_GET_DISK_POWER_MANAGEMENT, "get disk advanced power management"},
    {"-gam", "--get-acoustic-management", QM_GET_DISK_ACOUSTIC_MANAGEMENT, "get disk acoustic management"},
    {"-sp", "--smart-poll", QM_SMART_POLL, "enable of disable smart polling"},
};
// A compile-time constant, so it is already set when constructors of static objects run.
const int ManageTokensRows = ROWS(ManageTokens);

// From this table on the help text is null, so code that prints it must test it first. "-r1" is a
// prefix of "-r1n", "-r10" and "-r10n", another reason to compare whole words.
const Token CreateTokens[] = {
    {"-l", "--linear", QM_LINEAR_C, nullptr},
    {"-v", "--volume", QM_VOLUME_C, nullptr},
    {"-r0", "--raid0", QM_R0_C, nullptr},
    {"-r1", "--raid1", QM_R1_C, nullptr},
    {"-r1n", "--raid1n", QM_R1N_C, nullptr},
    {"-r10", "--raid10", QM_R10_C, nullptr},
    {"-r10n", "--raid10n", QM_R10N_C, nullptr},
    {"-r5", "--raid5", QM_R5_C, nullptr},
    {"-r50", "--raid50", QM_R50_C, nullptr},
    {"-sub", "--sub-member", QM_SUB_MEMBER_C, nullptr},
    {"-sp", "--spare-disk", QM_SPARE_DISK_C, nullptr},
    {"-d", "--disk", QM_DISK_C, nullptr},
    {"-s", "--size", QM_SIZE_C, nullptr},
    {"-ns", "--no-sync", QM_NO_SYNC_C, nullptr},
    {"-ds", "--d-spare", QM_DISTRIBUTED_SPARE_C, nullptr},
    {"-ca", "--cache", QM_CACHE_C, nullptr},
    {"-ms", "--max-size", QM_MAX_SIZE_C, nullptr},
    {"-n", "--name", QM_LABEL_C, nullptr},
    {"-p", "--priority", QM_TASK_PRIORITY_C, nullptr},
    {"-pid", "--preferred-id", QM_PREFERRED_ID_C, nullptr},
    {"-led", "--leave-existing-data", QM_LEAVE_OLD_DATA_C, nullptr},
    {"-z", "--zero", QM_ZERO_C, nullptr},
};
const int CreateTokensRows = ROWS(CreateTokens);

// Differs from CreateTokens in a few rows: it adds "-a" and "-ul" and has no "-ns", "-led" or
// "-z". The ids are separate names ending in _CC, so an option shared by both modes needs a row in
// each table and handling for each id.
const Token CreateCopyTokens[] = {
    {"-a", "--array", QM_ARRAY_CC, nullptr},
    {"-l", "--linear", QM_LINEAR_CC, nullptr},
    {"-v", "--volume", QM_VOLUME_CC, nullptr},
    {"-r0", "--raid0", QM_R0_CC, nullptr},
    {"-r1", "--raid1", QM_R1_CC, nullptr},
    {"-r1n", "--raid1n", QM_R1N_CC, nullptr},
    {"-r10", "--raid10", QM_R10_CC, nullptr},
    {"-r10n", "--raid10n", QM_R10N_CC, nullptr},
    {"-r5", "--raid5", QM_R5_CC, nullptr},
    {"-r50", "--raid50", QM_R50_CC, nullptr},
    {"-sub", "--sub-member", QM_SUB_MEMBER_CC, nullptr},
    {"-sp", "--spare-disk", QM_SPARE_DISK_CC, nullptr},
    {"-d", "--disk", QM_DISK_CC, nullptr},
    {"-s", "--size", QM_SIZE_CC, nullptr},
    {"-ds", "--d-spare", QM_DISTRIBUTED_SPARE_CC, nullptr},
    {"-ca", "--cache", QM_CACHE_CC, nullptr},
    {"-ms", "--max-size", QM_MAX_SIZE_CC, nullptr},
    {"-n", "--name", QM_LABEL_CC, nullptr},
    {"-p", "--priority", QM_TASK_PRIORITY_CC, nullptr},
    {"-pid", "--preferred-id", QM_PREFERRED_ID_CC, nullptr},
    {"-ul", "--unlink", QM_UNLINK_CC, nullptr},
};
const int CreateCopyTokensRows = ROWS(CreateCopyTokens);

// The id is a plain 1 instead of a named constant, so it has meaning only within this table.
// Delete in zdadm_split.cpp compares its words directly, including "-na", so a row added here does
// not change what it accepts.
const Token DeleteTokens[] = {
    {"-a", "--array", 1, nullptr},
};
const int DeleteTokensRows = ROWS(DeleteTokens);

// Compared with CreateTokens, this adds "-a" and "-ss", and leaves out the spare disk, no-sync,
// cache, name, preferred id, existing data and zero options.
const Token TransformTokens[] = {
    {"-a", "--array", QM_ARRAY_T, nullptr},
    {"-d", "--disk", QM_DISK_T, nullptr},
    {"-l", "--linear", QM_LINEAR_T, nullptr},
    {"-v", "--volume", QM_VOLUME_T, nullptr},
    {"-r0", "--raid0", QM_R0_T, nullptr},
    {"-r1", "--raid1", QM_R1_T, nullptr},
    {"-r1n", "--raid1n", QM_R1N_T, nullptr},
    {"-r10", "--raid10", QM_R10_T, nullptr},
    {"-r10n", "--raid10n", QM_R10N_T, nullptr},
    {"-r5", "--raid5", QM_R5_T, nullptr},
    {"-r50", "--raid50", QM_R50_T, nullptr},
    {"-sub", "--sub-member", QM_SUB_MEMBER_T, nullptr},
    {"-s", "--size", QM_SIZE_T, nullptr},
    {"-ds", "--d-spare", QM_DISTRIBUTED_SPARE_T, nullptr},
    {"-ms", "--max-size", QM_MAX_SIZE_T, nullptr},
    {"-p", "--priority", QM_TASK_PRIORITY_T, nullptr},
    {"-ss", "--same-size", QM_SAME_SIZE_T, nullptr},
};
const int TransformTokensRows = ROWS(TransformTokens);

// These ids are the case labels of the switch in Split. A new row needs a case there too, or its
// id falls into the default branch and the word is reported as an unknown option.
const Token SplitTokens[] = {
    {"-a", "--array", QM_ARRAY_S, nullptr},
    {"-d", "--disk", QM_DISK_S, nullptr},
    {"-nh", "--no-hide", QM_NO_HIDE_S, nullptr},
    {"-def", "--default", QM_DEFAULT_S, nullptr},
};
const int SplitTokensRows = ROWS(SplitTokens);

// Several short words differ in meaning from the other tables: "-ms" is the mail server here but
// the maximum size when creating, "-d" is a delay and not a disk, and "-s" is a scan and not a
// size.
const Token FollowTokens[] = {
    {"-ma", "--mail-address", QM_MAIL_ADDRESS_F, nullptr},
    {"-ms", "--mail-server", QM_MAIL_SERVER_F, nullptr},
    {"-fu", "--from-user", QM_MAIL_FROM_USER_F, nullptr},
    {"-p", "--program", QM_PROGRAM_F, nullptr},
    {"-d", "--delay", QM_DELAY_F, nullptr},
    {"-s", "--scan", QM_SCAN_F, nullptr},
    {"-tm", "--test-mail", QM_MAIL_TEST_F, nullptr},
};
const int FollowTokensRows = ROWS(FollowTokens);
