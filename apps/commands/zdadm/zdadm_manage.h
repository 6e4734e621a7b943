// Manage mode: the words after "-M" turned into a Command, and the operation it names.
#ifndef ZDADM_MANAGE_H
#define ZDADM_MANAGE_H

#include "zdadm_query.h"

// Image file named by "-f".
#define QM_FLASH_FILE_SIZE 512
extern char FlashFile[QM_FLASH_FILE_SIZE];

// Reads the words of a manage run (words[0] is "-M") into `command`, whose `qm` holds the
// table; 1, or 0 after printing why the words are refused.
int ManageParse(int count, char** words, Command& command);

// Runs the operation `command` names: 1 for success.
int ManageRun(Command& command);

// Operations that are not built yet.
int ManageOperationNotBuilt(Command& command);

#endif
