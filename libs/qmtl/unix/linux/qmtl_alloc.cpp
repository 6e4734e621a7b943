// Tracked allocation, the fatal stop and the number-to-text helper of the layer.
#include <cstdio>
#include <cstdlib>

#include "qmtl.h"

// Keeps every live block in a packed table, with slots 0 to next_malloc_index - 1 in use, so that
// file transfers can check a buffer against it. Allocation appends a slot, and freeing fills the
// hole with the last one. The fatal stop drains pending file transfers before it ends the process.
QMTL_MallocList malloc_test_array[QMTL_MALLOC_HOLDER_SIZE];
uint32_t next_malloc_index = 0;

void* QMTL_Alloc(uintptr_t size) {
    if (next_malloc_index >= QMTL_MALLOC_HOLDER_SIZE) QMTL_BREAK();
    void* pointer = malloc(size);
    if (!pointer) return nullptr;
    malloc_test_array[next_malloc_index++] = {pointer, size};
    return pointer;
}

// Null, an untracked pointer or a second free of the same block matches no slot and ends in the
// break.
uint32_t QMTL_Free(void* pointer) {
    for (uint32_t i = 0; i < next_malloc_index; ++i) {
        if (malloc_test_array[i].Pointer != pointer || !pointer) continue;
        // With three blocks, freeing slot 0 moves slot 2 there and leaves a count of 2; the last
        // slot just copies onto itself.
        malloc_test_array[i] = malloc_test_array[--next_malloc_index];
        malloc_test_array[next_malloc_index] = {nullptr, 0};
        free(pointer);
        return QMTL_STS_SUCCESS;
    }
    QMTL_BREAK();
}

bool QMTL_BufferInAllocation(const void* buffer, uint32_t byteCount) {
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    for (uint32_t i = 0; i < next_malloc_index; ++i) {
        const auto block = reinterpret_cast<uintptr_t>(malloc_test_array[i].Pointer);
        const uintptr_t size = malloc_test_array[i].Size;
        // Subtracting instead of adding avoids overflow. In a 100-byte block, a start at 90 leaves
        // 10 bytes: a count of 10 passes, 11 fails.
        if (start < block || start - block >= size) continue;
        // The last byte must lie in the same block (an empty transfer only needs its start).
        return byteCount == 0 || byteCount - 1 < size - (start - block);
    }
    return false;
}

void QMTL_Exit() { LXD_CleanupAllPendingIO(); }

void TakeABreak(const char* file, int line) {
    fprintf(stderr, "%s - %d:ERROR\n", file, line);
    fprintf(stderr, "Breakpoint! -- possible assertion failure");
    fprintf(stderr, " -- exiting.\n");
    QMTL_Exit();
    exit(-7);
}

// The buffer needs 12 bytes for "-2147483648" and its terminator, or 9 in radix 16, where -1 reads
// "ffffffff".
char* itoa(int value, char* buffer, int radix) {
    if (radix == 10) {
        snprintf(buffer, 12, "%d", value);
    } else if (radix == 16) {
        snprintf(buffer, 9, "%x", static_cast<unsigned>(value));
    } else {
        return nullptr;
    }
    return buffer;
}
