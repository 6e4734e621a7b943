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

// The operations: 1 for success, 0 for failure.
int AssignSpare(Command& command);
int RemoveSpare(Command& command);
int RemoveAllSpares(Command& command);
int AddGlobalSpare(Command& command);
int RemoveGlobalSpare(Command& command);
int SetCache(Command& command);
int SetDiskCache(Command& command);
int SetDiskPowerMgt(Command& command);
int SetDiskAcousticMgt(Command& command);
int SetSmartPolling(Command& command);
int GetDiskPowerMgt(Command& command);
int GetDiskAcousticMgt(Command& command);
int CheckStart(Command& command);
int CheckEnd(Command& command);
int CheckBitmapStart(Command& command);
int CheckBitmapEnd(Command& command);
int SetPriority(Command& command);
int InitializeDisk(Command& command);
int PrepareToRemove(Command& command);
int RecoverArray(Command& command);
int Rescan(Command& command);
int HideArray(Command& command);
int UnhideArray(Command& command);
int LabelArray(Command& command);
// Blinks the LEDs of one disk or of one array's disks until SIGINT or SIGTERM, which turn
// them off and end the run with success.
int BlinkDisk(Command& command);
int TaskControl(Command& command);
int Unlink(Command& command);
int Flash(Command& command);
int SmartGet(Command& command);

// Prints SMART log `number` (0-5, 6 the attribute values) from the drive's 8192-byte answer.
void PrintSmartLog(uint32_t number, const uint8_t* answer);

// The name of the disk row whose id is `id`, or null.
const char* IdToPhysicalName(Command& command, uint64_t id);

// Image files are read whole into a buffer of this size; a longer file is cut there.
#define QM_FLASH_IMAGE_SIZE 2097152
// Reads up to `length` bytes from `offset` of the open file; the count read, 0 when the
// file cannot be positioned.
uint32_t QM_ReadDataFromFile(int file, void* buffer, uint32_t length, uint32_t offset);

#endif
