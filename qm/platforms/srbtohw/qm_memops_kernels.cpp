// The processor kernels of the memory operations: the vector forms of the exclusive-or, the
// non-temporal copy and the compare (one body per unit), the MMX non-temporal blocks, the ordinary copy and the
// processor check that picks the unit.  Free of the core's entry and save: the host driver
// runs these copies inside its own FPU-use section.
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "qm_memops.h"
#include "qm_memops_kernels.h"

namespace {

constexpr uint32_t kMmxBlock = 64;  // eight 8-byte MMX registers
constexpr uint32_t kPrefetchAhead = 256;

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool Aligned(const void* p, uintptr_t to) { return (reinterpret_cast<uintptr_t>(p) & (to - 1)) == 0; }

// ---- the vector forms, one body per unit ---------------------------------------------------

#pragma GCC push_options
#pragma GCC target("sse2")
namespace sse2 {
using V = __m128i;
constexpr uint32_t kWidth = 16;
constexpr uint32_t kFewRegs = 4, kManyRegs = 8, kManySources = 4;
inline V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
inline void Stream(uint8_t* p, V v) { _mm_stream_si128(reinterpret_cast<V*>(p), v); }
inline V Xor(V a, V b) { return _mm_xor_si128(a, b); }
inline V Xor3(V a, V b, V c) { return Xor(Xor(a, b), c); }
inline V Or(V a, V b) { return _mm_or_si128(a, b); }
inline V Zero() { return _mm_setzero_si128(); }
inline bool NonZero(V v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, Zero())) != 0xFFFF; }
inline uint64_t Bits(V v) {
    uint64_t w[2];
    _mm_storeu_si128(reinterpret_cast<V*>(w), v);
    return w[0] | w[1];
}
#include "qm_memops_vector.inc"
}  // namespace sse2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = __m256i;
constexpr uint32_t kWidth = 32;
constexpr uint32_t kFewRegs = 4, kManyRegs = 8, kManySources = 4;
inline V Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
inline void Stream(uint8_t* p, V v) { _mm256_stream_si256(reinterpret_cast<V*>(p), v); }
inline V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
inline V Xor3(V a, V b, V c) { return Xor(Xor(a, b), c); }
inline V Or(V a, V b) { return _mm256_or_si256(a, b); }
inline V Zero() { return _mm256_setzero_si256(); }
inline bool NonZero(V v) { return !_mm256_testz_si256(v, v); }
inline uint64_t Bits(V v) {
    uint64_t w[4];
    _mm256_storeu_si256(reinterpret_cast<V*>(w), v);
    return w[0] | w[1] | w[2] | w[3];
}
#include "qm_memops_vector.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
using V = __m512i;
constexpr uint32_t kWidth = 64;
constexpr uint32_t kFewRegs = 4, kManyRegs = 16, kManySources = 4;
inline V Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
inline void Store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
inline void Stream(uint8_t* p, V v) { _mm512_stream_si512(reinterpret_cast<V*>(p), v); }
inline V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
inline V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }  // a ^ b ^ c
inline V Or(V a, V b) { return _mm512_or_si512(a, b); }
inline V Zero() { return _mm512_setzero_si512(); }
inline bool NonZero(V v) { return _mm512_test_epi64_mask(v, v) != 0; }
inline uint64_t Bits(V v) {
    uint64_t w[8];
    _mm512_storeu_si512(w, v);
    return w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
}
#include "qm_memops_vector.inc"
}  // namespace avx512
#pragma GCC pop_options

constexpr QM_VectorKernels kUnits[] = {
    {0, nullptr, nullptr, nullptr},
    {sse2::kWidth, sse2::XorSteps, sse2::StreamCopy, sse2::SameSteps},
    {avx2::kWidth, avx2::XorSteps, avx2::StreamCopy, avx2::SameSteps},
    {avx512::kWidth, avx512::XorSteps, avx512::StreamCopy, avx512::SameSteps},
};
static_assert(sizeof(kUnits) / sizeof(kUnits[0]) == QM_MEM_VECTOR_AVX512 + 1);

// Ordinary moves: 4-byte words when both addresses allow it, then bytes.
void CopyOrdinary(uint8_t* d, const uint8_t* s, uint32_t n) {
    if (Aligned(d, 4) && Aligned(s, 4)) {
        for (; n >= 4; n -= 4, d += 4, s += 4) {
            uint32_t w;
            std::memcpy(&w, s, 4);
            std::memcpy(d, &w, 4);
        }
    }
    for (; n > 0; n--) *d++ = *s++;
}

// 64-byte blocks through the MMX registers with non-temporal stores, prefetching the source
// while more than four blocks remain.
void CopyNonTemporal(uint8_t* d, const uint8_t* s, uint32_t blocks) {
    for (; blocks > 0; blocks--, d += kMmxBlock, s += kMmxBlock) {
        if (blocks > 4) asm volatile("prefetchnta %c1(%0)" : : "r"(s), "i"(kPrefetchAhead));
        asm volatile(
            "movq   0(%1), %%mm0\n\t"
            "movq   8(%1), %%mm1\n\t"
            "movq  16(%1), %%mm2\n\t"
            "movq  24(%1), %%mm3\n\t"
            "movq  32(%1), %%mm4\n\t"
            "movq  40(%1), %%mm5\n\t"
            "movq  48(%1), %%mm6\n\t"
            "movq  56(%1), %%mm7\n\t"
            "movntq %%mm0,  0(%0)\n\t"
            "movntq %%mm1,  8(%0)\n\t"
            "movntq %%mm2, 16(%0)\n\t"
            "movntq %%mm3, 24(%0)\n\t"
            "movntq %%mm4, 32(%0)\n\t"
            "movntq %%mm5, 40(%0)\n\t"
            "movntq %%mm6, 48(%0)\n\t"
            "movntq %%mm7, 56(%0)\n\t"
            :
            : "r"(d), "r"(s)
            : "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "memory");
    }
    // The caller's save brings the floating-point state back later (the core's entry, the
    // driver's FPU section); leaving the registers in x87 mode keeps the rest free to use them.
    asm volatile("emms" ::: "memory");
}

}  // namespace

const QM_VectorKernels& qm_vector_kernels(uint32_t unit) { return kUnits[unit <= QM_MEM_VECTOR_AVX512 ? unit : 0]; }

void qm_cpuid_native(uint32_t leaf, uint32_t regs[4]) {
    // Sub-leaf 0: leaf 7's feature words live there; the other leaves ignore it.
    __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
}

uint64_t qm_xgetbv_native(uint32_t index) {
    uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return low | static_cast<uint64_t>(high) << 32;
}

uint32_t qm_widest_vector(QM_CpuidFunc cpuid, QM_XgetbvFunc xgetbv) {
    constexpr uint32_t kSse2 = 1u << 26;     // leaf 1, EDX
    constexpr uint32_t kOsXsave = 1u << 27;  // leaf 1, ECX: XSAVE on and XGETBV allowed
    constexpr uint32_t kAvx = 1u << 28;      // leaf 1, ECX
    constexpr uint32_t kAvx2 = 1u << 5;      // leaf 7, EBX
    constexpr uint32_t kAvx512f = 1u << 16;  // leaf 7, EBX
    uint32_t r[4];
    cpuid(0, r);
    const uint32_t maxLeaf = r[0];
    cpuid(1, r);
    const uint32_t ecx1 = r[2], edx1 = r[3];
    // The entry's save must cover the registers a kernel uses: without XSAVE enabled by the
    // system nothing wider than MMX is saved, so nothing wider runs.
    if (!(ecx1 & kOsXsave) || !(edx1 & kSse2)) return QM_MEM_VECTOR_MMX;
    const uint64_t enabled = xgetbv(0);
    uint32_t ebx7 = 0;
    if (maxLeaf >= 7) {
        cpuid(7, r);
        ebx7 = r[1];
    }
    if ((ebx7 & kAvx512f) && (enabled & QM_XSTATE_AVX512) == QM_XSTATE_AVX512) return QM_MEM_VECTOR_AVX512;
    if ((ebx7 & kAvx2) && (ecx1 & kAvx) && (enabled & QM_XSTATE_AVX) == QM_XSTATE_AVX) return QM_MEM_VECTOR_AVX2;
    if ((enabled & QM_XSTATE_SSE) == QM_XSTATE_SSE) return QM_MEM_VECTOR_SSE2;
    return QM_MEM_VECTOR_MMX;
}

void qm_memcpy_nontemporal(void* dst, const void* src, uint32_t n, uint32_t unit) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    const QM_VectorKernels& u = qm_vector_kernels(unit);
    if (u.streamCopy != nullptr) {
        // Wide non-temporal stores need an aligned destination: the few bytes before the
        // first boundary go the ordinary way.
        const uint32_t head = Min(static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(d) & (u.width - 1)), n);
        CopyOrdinary(d, s, head);
        d += head;
        s += head;
        n -= head;
        const uint32_t vectors = n / u.width;
        u.streamCopy(d, s, vectors);
        d += vectors * u.width;
        s += vectors * u.width;
        n %= u.width;
    } else {
        const uint32_t blocks = n / kMmxBlock;
        CopyNonTemporal(d, s, blocks);
        d += blocks * kMmxBlock;
        s += blocks * kMmxBlock;
        n %= kMmxBlock;
    }
    CopyOrdinary(d, s, n);
}

void qm_store_fence() { asm volatile("sfence" ::: "memory"); }

void qm_memcpy_ordinary(void* dst, const void* src, uint32_t n) {
    CopyOrdinary(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), n);
}
