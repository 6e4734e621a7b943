// The kernels of each vector unit, shared by the memory operations of the platform and the
// copies of the host driver (qm_memops_kernels.cpp).
#ifndef QM_MEMOPS_KERNELS_H
#define QM_MEMOPS_KERNELS_H

#include <cstdint>

struct QM_VectorKernels {
    uint32_t width;  // register bytes; 0 for MMX, which has no entries here
    // dst = first ^ rest[0..count) over whole steps in [at, bytes); returns where it stopped;
    // `any` non-null: the OR of every result word is added to it.
    uint32_t (*xorSteps)(uint8_t* dst, const uint8_t* first, uint8_t* const* rest, uint32_t count, uint32_t at,
                         uint32_t bytes, uint64_t* any);
    // `vectors` registers' worth with non-temporal stores to a register-aligned destination.
    void (*streamCopy)(uint8_t* dst, const uint8_t* src, uint32_t vectors);
    // The length of the run of whole steps from the start over which a and b are equal (a
    // multiple of the step, at most `bytes`): a difference lies at or after it, if any.
    uint32_t (*sameSteps)(const uint8_t* a, const uint8_t* b, uint32_t bytes);
};
// By QM_MEM_VECTOR_*; a value past the widest gives MMX's empty entry.
const QM_VectorKernels& qm_vector_kernels(uint32_t unit);

#endif
