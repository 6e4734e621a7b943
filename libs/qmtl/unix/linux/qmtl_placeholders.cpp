// Least bodies of the array-to-disk map, the plain-file path and the waits.  Each keeps its
// final name and signature; today no array is mapped and no plain file is opened.
#include "qmtl.h"

QMTL_Status QMTL_ArrayToOsDevice(uint32_t, uint32_t, char* scsiDevice) {
    if (scsiDevice) scsiDevice[0] = 0;
    return QMTL_STS_FAILURE;
}

int LXD_Open(const char*, QMTL_FileOpenMode, QM_CacheMode) { return -1; }

// Nothing was opened as a plain file, so there is nothing of ours to close.
int LXD_Close(int) { return -1; }

QMTL_Status QMTL_FileReadWrite(bool, QMTL_HANDLE, void* buffer, uint64_t, uint32_t byteCount, uintptr_t,
                               QMTL_COMPLETION_ROUTINE) {
    return QMTL_BufferInAllocation(buffer, byteCount) ? QMTL_STS_FAILURE : QMTL_STATUS(QMTL_STS_INVALID_BUFFER);
}

void LXD_CleanupAllPendingIO() {}

bool SleepEx(uint32_t, bool) { return false; }

bool QMTL_WaitForCallback(uint32_t milliseconds) { return SleepEx(milliseconds, true); }
