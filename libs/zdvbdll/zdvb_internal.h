// Helpers shared by the exports of libzdvbapi; not exported.
#ifndef ZDVB_INTERNAL_H
#define ZDVB_INTERNAL_H

#include <cstdint>

// The management library's name array: 80-byte entries, at most 256 of them.
constexpr uint32_t ZDVB_NAME_SIZE = 80;
constexpr uint32_t ZDVB_MAX_NAMES = 256;
using ZdvbNameArray = char[ZDVB_MAX_NAMES][ZDVB_NAME_SIZE];

// Turns DeviceCount blank-separated names into the name array.  1 on success; 63
// (QM_STS_INVALID_DEVICE_LIST) for more than 256 names, a name of 80 characters or more, or a
// text that ends before DeviceCount names; the array is then left cleared.
uint32_t BuildNameArray(const char* pDeviceList, uint32_t DeviceCount, ZdvbNameArray& names);

// One name taken whole (blanks included) into a zero-filled entry: 1, or 63 for no text or a
// name of 80 characters or more.
uint32_t BuildOneName(const char* pName, char (&entry)[ZDVB_NAME_SIZE]);

// Cache code of the create and cache exports to the management library's cache flag word.
uint32_t MapCacheCode(uint32_t CacheFlags);

// A controller serial number written as "0x" and 1 to 16 hexadecimal digits.
bool ParseSerialNumber(const char* text, uint64_t* serial);

// Disk data reads that are not SMART logs.
uint32_t FormatAcousticData(const char* Buffer, char* BufPtr, uint32_t BufferSize);
uint32_t FormatPowerData(const char* Buffer, char* BufPtr, uint32_t BufferSize);

// Formats the 8 KB answer of a disk data read by its command (the seven SMART logs, AAM and
// APM data).  1 when the command has a formatter, 0 (nothing written) when it has none.
uint32_t FormatManageAnswer(uint32_t Command, const char* Answer, char* BufPtr, uint32_t BufferSize);

#endif
