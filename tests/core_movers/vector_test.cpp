// The vector forms of the exclusive-or and the non-temporal copy: byte-identical to the MMX
// forms across sizes, alignments and source counts; the vector compare against a byte-wise one; the processor check that picks the unit
// and falls back to MMX; the floating-point save that covers the unit's registers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qm_memops.h"
#include "qm_sth_mailbox.h"

namespace {

// The unit registration picks on this processor.
uint32_t NativeUnit() { return qm_widest_vector(qm_cpuid_native, qm_xgetbv_native); }

const char* UnitName(uint32_t unit) {
    static const char* const names[] = {"Mmx", "Sse2", "Avx2", "Avx512"};
    return names[unit];
}

// Runs with one unit's kernels; the entry's save starts afresh.
class UnitTest : public ::testing::Test {
protected:
    void Use(uint32_t unit) {
        if (unit > NativeUnit()) GTEST_SKIP() << UnitName(unit) << " is not usable on this processor";
        qm_mem_vector = unit;
        qm_fsave_saved = 0;
    }
    void TearDown() override {
        qm_mem_vector = QM_MEM_VECTOR_MMX;
        qm_fsave_saved = 0;
    }
};

// Seeded bytes from a 64-byte boundary on, so that every run sees the same bytes at the
// same offsets from it.
class Bytes {
public:
    Bytes(size_t n, uint32_t seed) : storage_(n + 64), n_(n) {
        base_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage_.data()) + 63) & ~uintptr_t{63});
        std::mt19937 rng(seed);
        for (size_t i = 0; i < n; i++) base_[i] = static_cast<uint8_t>(rng());
    }
    uint8_t* base() { return base_; }
    std::vector<uint8_t> contents() const { return std::vector<uint8_t>(base_, base_ + n_); }

private:
    std::vector<uint8_t> storage_;
    uint8_t* base_;
    size_t n_;
};

// ---- exclusive-or ------------------------------------------------------------------------------

struct XorCase {
    uint32_t sources;
    uint32_t bytes;
    uint32_t dstOffset;  // from a 64-byte boundary
    uint32_t srcOffset;
    uint32_t combine;
};

struct XorParam {
    uint32_t unit;
    XorCase c;
};

class XorUnitTest : public UnitTest, public ::testing::WithParamInterface<XorParam> {};

// One exclusive-or (and its zero check) with the current unit: the destination buffer as a
// whole (so bytes around the range show), and the check's answer.
struct XorResult {
    std::vector<uint8_t> dst;
    uint32_t nonZero;
};

XorResult RunXor(const XorCase& c, bool check, uint32_t seed) {
    constexpr uint32_t kPad = 128;
    std::vector<Bytes> src;
    std::vector<void*> ptrs;
    for (uint32_t i = 0; i < c.sources; i++) {
        // Sources cancelling out in pairs: the zero check must then say zero.
        const bool twin = check && !c.combine && c.sources % 2 == 0 && i % 2 == 1;
        src.emplace_back(c.bytes + kPad, twin ? seed + i - 1 : seed + i);
    }
    for (auto& s : src) ptrs.push_back(s.base() + c.srcOffset);
    Bytes dst(c.bytes + kPad, seed + 100);
    XorResult r{};
    if (check)
        r.nonZero = memxor_many_zchk(dst.base() + c.dstOffset, ptrs.data(), c.bytes, c.sources, c.combine);
    else
        memxor_many(dst.base() + c.dstOffset, ptrs.data(), c.bytes, c.sources, c.combine);
    r.dst = dst.contents();
    return r;
}

TEST_P(XorUnitTest, GivesTheSameBytesAsTheMmxForm) {
    const XorParam p = GetParam();
    Use(p.unit);
    if (IsSkipped()) return;
    for (const bool check : {false, true}) {
        qm_mem_vector = QM_MEM_VECTOR_MMX;
        const XorResult mmx = RunXor(p.c, check, 7);
        qm_mem_vector = p.unit;
        const XorResult wide = RunXor(p.c, check, 7);
        ASSERT_EQ(wide.dst.size(), mmx.dst.size());
        for (size_t i = 0; i < mmx.dst.size(); i++) ASSERT_EQ(wide.dst[i], mmx.dst[i]) << "byte " << i << " check " << check;
        EXPECT_EQ(wide.nonZero != 0, mmx.nonZero != 0) << "check " << check;
    }
}

// Sizes around the steps of every unit (64, 128, 256, 512 and 1024 bytes), with tails; few
// and many sources (the two step shapes), odd source counts (a single source left over).
const XorCase kXorCases[] = {
    {1, 64, 0, 0, 0},        {1, 1024, 0, 0, 1},       {2, 255, 0, 0, 0},        {2, 256, 8, 8, 1},
    {3, 257, 1, 3, 0},       {3, 65536, 0, 0, 0},      {3, 65536 + 1000, 40, 0, 1}, {4, 1024 + 72, 0, 24, 0},
    {5, 4096, 63, 1, 0},     {7, 65536, 0, 0, 0},      {7, 2048 + 8 + 3, 8, 16, 1}, {16, 4096 + 64, 0, 0, 0},
    {16, 16384 + 5, 3, 5, 1}, {2, 63, 0, 0, 0},
};

std::vector<XorParam> XorParams() {
    std::vector<XorParam> out;
    for (uint32_t unit = QM_MEM_VECTOR_SSE2; unit <= QM_MEM_VECTOR_AVX512; unit++)
        for (const XorCase& c : kXorCases) out.push_back({unit, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, XorUnitTest, ::testing::ValuesIn(XorParams()), [](const auto& info) {
    const XorParam& p = info.param;
    return std::string(UnitName(p.unit)) + "_" + std::to_string(p.c.sources) + "Sources_" +
           std::to_string(p.c.bytes) + "Bytes_Dst" + std::to_string(p.c.dstOffset) + "_Src" +
           std::to_string(p.c.srcOffset) + "_Combine" + std::to_string(p.c.combine);
});

class XorZeroCheckTest : public UnitTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(XorZeroCheckTest, SeesASingleNonZeroByteAnywhere) {
    Use(GetParam());
    if (IsSkipped()) return;
    constexpr uint32_t kBytes = 4096 + 40;
    for (const uint32_t sources : {2u, 6u}) {  // both step shapes
        for (const uint32_t at : {0u, 63u, 64u, 255u, 511u, 1023u, 4095u, 4096u + 39u}) {
            std::vector<std::vector<uint8_t>> src(sources, std::vector<uint8_t>(kBytes, 0x5a));
            std::vector<void*> ptrs;
            for (auto& s : src) ptrs.push_back(s.data());
            std::vector<uint8_t> dst(kBytes, 0xff);
            src[sources - 1][at] ^= 0x10;
            EXPECT_EQ(memxor_many_zchk(dst.data(), ptrs.data(), kBytes, sources, 0), 1u) << sources << "@" << at;
            EXPECT_EQ(dst[at], 0x10) << sources << "@" << at;
            src[sources - 1][at] ^= 0x10;
            EXPECT_EQ(memxor_many_zchk(dst.data(), ptrs.data(), kBytes, sources, 0), 0u) << sources << "@" << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, XorZeroCheckTest,
                         ::testing::Values(QM_MEM_VECTOR_SSE2, QM_MEM_VECTOR_AVX2, QM_MEM_VECTOR_AVX512),
                         [](const auto& info) { return std::string(UnitName(info.param)); });

// ---- copy ------------------------------------------------------------------------------------

struct CopyCase {
    uint32_t bytes;
    uint32_t dstOffset;  // from a 64-byte boundary
    uint32_t srcOffset;
};

struct CopyParam {
    uint32_t unit;
    CopyCase c;
};

class CopyUnitTest : public UnitTest, public ::testing::WithParamInterface<CopyParam> {};

// The destination buffer after a copy with the current unit.
std::vector<uint8_t> RunCopy(const CopyCase& c) {
    constexpr uint32_t kPad = 128;
    Bytes src(c.bytes + kPad, 11);
    Bytes dst(c.bytes + kPad, 12);
    qm_memcpy(dst.base() + c.dstOffset, src.base() + c.srcOffset, c.bytes);
    EXPECT_EQ(std::memcmp(dst.base() + c.dstOffset, src.base() + c.srcOffset, c.bytes), 0);
    return dst.contents();
}

TEST_P(CopyUnitTest, GivesTheSameBytesAsTheMmxForm) {
    const CopyParam p = GetParam();
    Use(p.unit);
    if (IsSkipped()) return;
    qm_mem_movntq = 1;
    qm_mem_vector = QM_MEM_VECTOR_MMX;
    const std::vector<uint8_t> mmx = RunCopy(p.c);
    qm_mem_vector = p.unit;
    qm_fsave_saved = 0;
    const std::vector<uint8_t> wide = RunCopy(p.c);
    ASSERT_EQ(wide.size(), mmx.size());
    for (size_t i = 0; i < mmx.size(); i++) ASSERT_EQ(wide[i], mmx[i]) << "byte " << i;
    // The non-temporal path (8-byte aligned, 320 bytes and more) saves the state first.
    const bool stream = p.c.bytes >= 320 && p.c.dstOffset % 8 == 0 && p.c.srcOffset % 8 == 0;
    EXPECT_EQ(qm_fsave_saved, stream ? 1u : 0u);
}

// The 320-byte threshold, every 8-byte misalignment of the destination against the widest
// register (a head before the first boundary), tails after the last register, 4-aligned only.
const CopyCase kCopyCases[] = {
    {320, 0, 0},          {320, 56, 8},        {327, 8, 0},       {384, 24, 40},   {1000, 48, 16},
    {4096 + 8, 32, 32},   {65536 + 56, 16, 0}, {(1 << 20) + 24, 8, 56}, {4096, 4, 4}, {319, 0, 0},
    {2048 + 7, 0, 8},
};

std::vector<CopyParam> CopyParams() {
    std::vector<CopyParam> out;
    for (uint32_t unit = QM_MEM_VECTOR_SSE2; unit <= QM_MEM_VECTOR_AVX512; unit++)
        for (const CopyCase& c : kCopyCases) out.push_back({unit, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, CopyUnitTest, ::testing::ValuesIn(CopyParams()), [](const auto& info) {
    const CopyParam& p = info.param;
    return std::string(UnitName(p.unit)) + "_" + std::to_string(p.c.bytes) + "Bytes_Dst" +
           std::to_string(p.c.dstOffset) + "_Src" + std::to_string(p.c.srcOffset);
});

// ---- compare -----------------------------------------------------------------------------------

// The answer of a byte-wise compare: the sign of the first differing byte, 0 when equal.
int ByteWise(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

int Sign(int v) { return (v > 0) - (v < 0); }

class CompareUnitTest : public UnitTest, public ::testing::WithParamInterface<uint32_t> {};

// For every unit: lengths around the vector threshold and around each unit's step (four
// registers: 64, 128 or 256 bytes) and its register width, unaligned starts of either side,
// and a difference at the first byte, the last byte, on both sides of every register and step
// boundary, in the tail after the last whole step, in the middle and at seeded positions, in
// either direction; every answer against the byte-wise one.
TEST_P(CompareUnitTest, AnswersAsTheByteWiseCompare) {
    Use(GetParam());
    if (IsSkipped()) return;
    const uint32_t seed = 20261217;
    std::mt19937 rng(seed);
    const uint32_t lengths[] = {0, 1, 63, 255, 256, 257, 319, 511, 512, 513, 1000, 1024 + 17, 4096, 65536 + 37};
    const uint32_t offsets[][2] = {{0, 0}, {1, 0}, {0, 3}, {7, 7}, {17, 40}, {63, 1}, {32, 16}};
    constexpr uint32_t kPad = 128;
    uint32_t cases = 0;
    for (const uint32_t n : lengths) {
        Bytes a(n + kPad, seed), b(n + kPad, seed);  // the same bytes
        for (const auto& off : offsets) {
            uint8_t* x = a.base() + off[0];
            uint8_t* y = b.base() + off[1];
            // The two sides hold the same bytes from their starts on.
            std::memcpy(y, x, n);
            std::vector<uint32_t> at = {0, n - 1, n / 2};
            for (uint32_t edge = 16; edge <= 256; edge *= 2)
                for (uint32_t k = edge; k <= n && k <= 4 * 256 + edge; k += edge) {
                    at.push_back(k - 1);
                    at.push_back(k);
                }
            for (uint32_t tail = 1; tail <= 8 && tail <= n; tail++) at.push_back(n - tail);
            for (int r = 0; r < 8; r++) at.push_back(n > 0 ? rng() % n : 0);
            ASSERT_EQ(qm_memcmp(x, y, n), 0) << n << " bytes, offsets " << off[0] << "/" << off[1];
            for (const uint32_t i : at) {
                if (i >= n) continue;
                const uint8_t keep = y[i];
                for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
                    y[i] = static_cast<uint8_t>(keep ^ flip);
                    // A second difference further on must not change the answer.
                    const uint32_t later = i + 1 + (i + 1 < n ? rng() % (n - i - 1) : 0);
                    const uint8_t keepLater = later < n ? y[later] : 0;
                    if (later < n && (rng() & 1)) y[later] = static_cast<uint8_t>(keepLater ^ 0x40);
                    const int want = ByteWise(x, y, n);
                    ASSERT_NE(want, 0);
                    EXPECT_EQ(Sign(qm_memcmp(x, y, n)), want)
                        << n << " bytes, offsets " << off[0] << "/" << off[1] << ", difference at " << i;
                    EXPECT_EQ(Sign(qm_memcmp(y, x, n)), -want) << "swapped, difference at " << i;
                    // The bytes before the difference alone compare equal.
                    EXPECT_EQ(qm_memcmp(x, y, i), 0) << "the first " << i << " bytes";
                    if (later < n) y[later] = keepLater;
                    cases++;
                }
                y[i] = keep;
            }
            ASSERT_EQ(qm_memcmp(x, y, n), 0) << "restored";
        }
    }
    EXPECT_GT(cases, 1000u);
    // Long compares use a vector unit (MMX has no compare form): the entry's save came first.
    EXPECT_EQ(qm_fsave_saved, GetParam() != QM_MEM_VECTOR_MMX ? 1u : 0u);
}

TEST_P(CompareUnitTest, ShortComparesLeaveTheFloatingPointStateAlone) {
    Use(GetParam());
    if (IsSkipped()) return;
    Bytes a(255, 3), b(255, 3);
    EXPECT_EQ(qm_memcmp(a.base(), b.base(), 255), 0);
    b.base()[254] ^= 1;
    EXPECT_NE(qm_memcmp(a.base(), b.base(), 255), 0);
    EXPECT_EQ(qm_fsave_saved, 0u);
}

INSTANTIATE_TEST_SUITE_P(All, CompareUnitTest,
                         ::testing::Values(QM_MEM_VECTOR_MMX, QM_MEM_VECTOR_SSE2, QM_MEM_VECTOR_AVX2,
                                           QM_MEM_VECTOR_AVX512),
                         [](const auto& info) { return std::string(UnitName(info.param)); });

// ---- the processor check -----------------------------------------------------------------------

struct CpuCase {
    const char* name;
    uint32_t maxLeaf;
    uint32_t leaf1Ecx, leaf1Edx;
    uint32_t leaf7Ebx;
    uint64_t xcr0;
    uint32_t unit;
};

constexpr uint32_t kSse2 = 1u << 26, kSse = 1u << 25;
constexpr uint32_t kOsXsave = 1u << 27, kAvx = 1u << 28;
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;

class VectorChoiceTest : public ::testing::TestWithParam<CpuCase> {
protected:
    static const CpuCase*& Current() {
        static const CpuCase* c;
        return c;
    }
    static uint32_t& XgetbvCalls() {
        static uint32_t n;
        return n;
    }
    static void Fake(uint32_t leaf, uint32_t regs[4]) {
        const CpuCase& c = *Current();
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (leaf == 0) {
            regs[0] = c.maxLeaf;
        } else if (leaf == 1) {
            regs[2] = c.leaf1Ecx;
            regs[3] = c.leaf1Edx;
        } else if (leaf == 7) {
            // A processor whose highest leaf is below 7 answers leaf 7 with that leaf's data.
            regs[1] = c.maxLeaf >= 7 ? c.leaf7Ebx : ~0u;
        }
    }
    static uint64_t FakeXgetbv(uint32_t index) {
        XgetbvCalls()++;
        return index == 0 ? Current()->xcr0 : 0;
    }
    void TearDown() override {
        qm_cpuid = qm_cpuid_native;
        qm_xgetbv = qm_xgetbv_native;
        qm_mem_vector = QM_MEM_VECTOR_MMX;
    }
};

TEST_P(VectorChoiceTest, PicksTheWidestUnitTheSystemSaves) {
    const CpuCase& c = GetParam();
    Current() = &c;
    XgetbvCalls() = 0;
    qm_cpuid = Fake;
    qm_xgetbv = FakeXgetbv;
    qm_mem_vector = 7;
    qm_chk_vector();
    EXPECT_EQ(qm_mem_vector, c.unit);
    // XGETBV faults unless the system has switched XSAVE on.
    if (!(c.leaf1Ecx & kOsXsave)) {
        EXPECT_EQ(XgetbvCalls(), 0u);
    }
    EXPECT_EQ(qm_vector_state(qm_mem_vector) & ~c.xcr0, 0u) << "every component saved is enabled";
}

INSTANTIATE_TEST_SUITE_P(
    All, VectorChoiceTest,
    ::testing::Values(
        CpuCase{"Avx512", 13, kOsXsave | kAvx, kSse | kSse2, kAvx2 | kAvx512f, 0xE7, QM_MEM_VECTOR_AVX512},
        CpuCase{"Avx512WithoutOsZmm", 13, kOsXsave | kAvx, kSse | kSse2, kAvx2 | kAvx512f, 0x07, QM_MEM_VECTOR_AVX2},
        CpuCase{"Avx512WithoutOpmask", 13, kOsXsave | kAvx, kSse | kSse2, kAvx2 | kAvx512f, 0xC7, QM_MEM_VECTOR_AVX2},
        CpuCase{"Avx2", 13, kOsXsave | kAvx, kSse | kSse2, kAvx2, 0x07, QM_MEM_VECTOR_AVX2},
        CpuCase{"Avx2WithoutOsYmm", 13, kOsXsave | kAvx, kSse | kSse2, kAvx2, 0x03, QM_MEM_VECTOR_SSE2},
        CpuCase{"Avx2WithoutAvx", 13, kOsXsave, kSse | kSse2, kAvx2, 0x07, QM_MEM_VECTOR_SSE2},
        CpuCase{"NoLeaf7", 6, kOsXsave | kAvx, kSse | kSse2, 0, 0x07, QM_MEM_VECTOR_SSE2},
        CpuCase{"XsaveOff", 13, kAvx, kSse | kSse2, kAvx2 | kAvx512f, 0xE7, QM_MEM_VECTOR_MMX},
        CpuCase{"NoSse2", 13, kOsXsave, kSse, 0, 0x03, QM_MEM_VECTOR_MMX},
        CpuCase{"SseStateOff", 13, kOsXsave, kSse | kSse2, 0, 0x01, QM_MEM_VECTOR_MMX}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VectorChoice, EachUnitSavesItsOwnComponents) {
    EXPECT_EQ(qm_vector_state(QM_MEM_VECTOR_MMX), 0u);
    EXPECT_EQ(qm_vector_state(QM_MEM_VECTOR_SSE2), 0x2u);
    EXPECT_EQ(qm_vector_state(QM_MEM_VECTOR_AVX2), 0x6u);
    EXPECT_EQ(qm_vector_state(QM_MEM_VECTOR_AVX512), 0xE6u);
}

// ---- the floating-point save -------------------------------------------------------------------

class VectorSaveTest : public UnitTest {};

// A value in a wide register survives the MMX and vector work of an entry: the save at the
// first use and the restore at the end bring it back after the kernels overwrote it.
TEST_F(VectorSaveTest, TheEntryRestoresTheWideRegisters) {
    Use(QM_MEM_VECTOR_AVX2);
    if (IsSkipped()) return;
    const uint32_t unit = NativeUnit();
    qm_mem_vector = unit;
    alignas(64) uint8_t pattern[64], back[64];
    for (int i = 0; i < 64; i++) pattern[i] = static_cast<uint8_t>(0xa5 ^ i);
    std::memset(back, 0, sizeof(back));
    asm volatile("vmovdqu %0, %%ymm15" : : "m"(*reinterpret_cast<uint8_t(*)[32]>(pattern)) : "xmm15");
    QM_STH_FirstMmxUse();
    EXPECT_EQ(qm_fsave_vector_state, qm_vector_state(unit));
    // What a kernel leaves in the register.
    asm volatile("vpxor %%ymm15, %%ymm15, %%ymm15" : : : "xmm15");
    QM_STH_RestoreFloatingPoint();
    asm volatile("vmovdqu %%ymm15, %0" : "=m"(*reinterpret_cast<uint8_t(*)[32]>(back)) : : "xmm15");
    asm volatile("vzeroupper");
    EXPECT_EQ(std::memcmp(back, pattern, 32), 0) << "the upper half too: an FSAVE image alone does not hold it";
}

TEST_F(VectorSaveTest, TheMmxFormSavesNothingWide) {
    Use(QM_MEM_VECTOR_MMX);
    qm_fsave_vector_state = 0xff;
    QM_STH_FirstMmxUse();
    EXPECT_EQ(qm_fsave_saved, 1u);
    EXPECT_EQ(qm_fsave_vector_state, 0u);
    QM_STH_RestoreFloatingPoint();
}

}  // namespace
