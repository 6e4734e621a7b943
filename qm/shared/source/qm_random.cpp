#include "qms_shared.h"

uint32_t QM_RandomSeed = 20;

uint32_t QM_Rand() {
    QM_RandomSeed = QM_RandomSeed * 214013u + 2531011u;
    return (QM_RandomSeed >> 16) & 0x7FFF;
}

uint32_t QM_RandomNumber(uint32_t n) {
    if (n == 0) return 0;  // no value is below 0; avoid dividing by zero
    // Above 32767 every generator value is already in range.
    const uint32_t d = n > 32767 ? 1 : 32767 / n;
    uint32_t r;
    do {
        r = QM_Rand() / d;
    } while (r >= n);
    return r;
}
