// Copy and clear services, the non-temporal copy and MMX exclusive-or kernels, the
// processor check and the freestanding helpers.
#include "mem_host.h"

namespace zd::test::mem {
namespace {

// Counts CR0 accesses: the floating-point save is the only user.
struct Cr0Watch {
    // The count lives in a function-local static handed out by reference, so the hooks, which are
    // plain functions without a context, and the fixture's reset share one variable.
    static uint32_t& Reads() {
        static uint32_t n;
        return n;
    }
    static uint32_t& Writes() {
        static uint32_t n;
        return n;
    }
    static uint32_t Read() {
        Reads()++;
        return 0x8005003b;  // TS and EM set among others
    }
    // The written value is dropped, so a later Read gives the same constant whatever was written;
    // tests can check how often the register is touched, not what goes into it.
    static void Write(uint32_t) { Writes()++; }
};

class CopyTest : public MemTest {
protected:
    void SetUp() override {
        // The base fixture is set up before the hooks are replaced, and the counters are zeroed
        // last, so each test starts counting from 0. TearDown undoes this in reverse: hooks first,
        // then the base.
        MemTest::SetUp();
        saved_ = QM_STH_Cr0;
        QM_STH_Cr0 = {Cr0Watch::Read, Cr0Watch::Write};
        Cr0Watch::Reads() = Cr0Watch::Writes() = 0;
    }
    void TearDown() override {
        QM_STH_Cr0 = saved_;
        MemTest::TearDown();
    }

    // A buffer of random bytes with room around it.
    uint8_t* Random(size_t bytes, uint32_t seed) {
        // All 64 spare bytes lie behind the returned pointer and are random too. A test that wants
        // a guard in front has to step into the buffer itself. The same seed and size give the
        // same bytes again.
        auto* p = static_cast<uint8_t*>(Alloc(bytes + 64));
        std::mt19937 rng(seed);
        for (size_t i = 0; i < bytes + 64; i++) p[i] = static_cast<uint8_t>(rng());
        return p;
    }

    QM_STH_Cr0Hooks saved_{};
};

struct CopyCase {
    uint32_t bytes;
    // Both misalignments are added to a start 8 bytes into the buffer, so 0 keeps the alignment of
    // the allocation to 8 bytes.
    uint32_t dstMisalign;
    uint32_t srcMisalign;
    // Goes straight into qm_mem_movntq; 0 keeps even a large aligned copy off the non-temporal
    // path.
    uint32_t movntq;
    bool mmx;  // the non-temporal path runs (and saves the floating-point state)
};

class CopyCaseTest : public CopyTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyCaseTest, CopiesExactlyTheBytesAndUsesMmxOnlyForLargeAlignedCopies) {
    const CopyCase c = GetParam();
    qm_mem_movntq = c.movntq;
    // Random adds 64 bytes to the size asked for, so the bytes + 32 snapshot taken below stays
    // inside the allocation. For 4096 bytes with misalignment 4 the copy covers offsets 12 to
    // 4107, leaving 12 guard bytes in front and 20 behind within the snapshot.
    uint8_t* dstBuf = Random(c.bytes + 16, 1);
    uint8_t* srcBuf = Random(c.bytes + 16, 2);
    uint8_t* dst = dstBuf + 8 + c.dstMisalign;
    const uint8_t* src = srcBuf + 8 + c.srcMisalign;
    std::vector<uint8_t> before(dstBuf, dstBuf + c.bytes + 32);

    // Two different memory ids are passed on purpose: neither routes to the host, which the empty
    // hostOps_ at the end confirms.
    EXPECT_EQ(QM_STH_CoreGenMidMemCopy(Addr(dst), Addr(src), kVirtual, QM_MEMID_CORE_GLOBAL, c.bytes),
              QM_STS_SUCCESS);
    EXPECT_EQ(std::memcmp(dst, src, c.bytes), 0);
    EXPECT_TRUE(std::equal(dstBuf, dst, before.begin())) << "bytes before the destination changed";
    // The snapshot is indexed from dstBuf, so the offset of dst within the buffer has to be added
    // to line both sides up. With a count of 0 the two guard checks together cover the whole
    // snapshot and show that nothing was written.
    EXPECT_TRUE(std::equal(dst + c.bytes, dstBuf + c.bytes + 32, before.begin() + (dst - dstBuf) + c.bytes))
        << "bytes after the destination changed";
    // One save means the flag is set and CR0 is read once and written once. A copy off the
    // non-temporal path must leave all three at 0, so the flag and the hooks have to agree.
    EXPECT_EQ(qm_fsave_saved, c.mmx ? 1u : 0u);
    EXPECT_EQ(Cr0Watch::Reads(), c.mmx ? 1u : 0u);
    EXPECT_EQ(Cr0Watch::Writes(), c.mmx ? 1u : 0u);
    EXPECT_TRUE(hostOps_.empty());
}

INSTANTIATE_TEST_SUITE_P(All, CopyCaseTest,
                         ::testing::Values(CopyCase{319, 0, 0, 1, false},   // too small
                                           CopyCase{320, 0, 0, 1, true},
                                           CopyCase{4096, 4, 4, 1, false},   // 4-aligned only
                                           CopyCase{4096, 0, 0, 1, true},
                                           CopyCase{4096, 0, 0, 0, false},   // no non-temporal stores
                                           CopyCase{4099, 0, 0, 1, true},    // tail after the blocks
                                           CopyCase{16384 + 61, 0, 0, 1, true},
                                           CopyCase{1000, 1, 3, 1, false},
                                           CopyCase{1000, 0, 4, 1, false},
                                           CopyCase{7, 0, 0, 1, false},
                                           CopyCase{0, 0, 0, 1, false}),
                         [](const auto& info) {
                             // The test framework needs unique names made of letters, digits and
                             // underscores. The movntq value has to be part of the name because
                             // two of the 4096-byte cases differ in nothing else.
                             const CopyCase& c = info.param;
                             return std::to_string(c.bytes) + "Bytes_Dst" + std::to_string(c.dstMisalign) + "_Src" +
                                    std::to_string(c.srcMisalign) + "_Movntq" + std::to_string(c.movntq);
                         });

// Each of these copies is large enough to need the save, but the first one sets the flag and the
// next two find it set. The test does not set qm_mem_movntq, so the fixture must leave it nonzero
// for the counts to reach 1.
TEST_F(CopyTest, TheStateIsSavedOncePerEntry) {
    uint8_t* a = Random(4096, 1);
    uint8_t* b = Random(4096, 2);
    for (int i = 0; i < 3; i++) QM_STH_CoreGenMidMemCopy(Addr(a), Addr(b), kVirtual, kVirtual, 4096);
    EXPECT_EQ(Cr0Watch::Reads(), 1u);
    EXPECT_EQ(Cr0Watch::Writes(), 1u);
}

// Start and count are both odd, so the clear has to deal with an unaligned head and a tail. The
// range is p[5] to p[1003], which makes p[4] and p[1004] its direct neighbours; they are compared
// with the snapshot because their random values are not known here.
TEST_F(CopyTest, ClearZerosExactlyTheRange) {
    uint8_t* p = Random(1000, 3);
    std::vector<uint8_t> before(p, p + 1064);
    EXPECT_EQ(QM_STH_CoreGenMidMemClear(Addr(p + 5), kVirtual, 999), QM_STS_SUCCESS);
    EXPECT_EQ(p[4], before[4]);
    for (uint32_t i = 5; i < 1004; i++) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[1004], before[1004]);
    EXPECT_TRUE(hostOps_.empty());
}

struct HostIdCase {
    uint16_t dstId;
    uint16_t srcId;
    bool host;
};

class CopyRouteTest : public CopyTest, public ::testing::WithParamInterface<HostIdCase> {};

// The test mask on a whole id is 0x2800. 0x1800 has 0x18 in its high byte, and 0x18 & 0x28 = 0x08,
// so it goes to the host; 0x0100 and 0x0400 give 0 and are copied locally.
TEST_P(CopyRouteTest, EitherIdWithBit0x28InItsHighByteSendsTheCopyToTheHost) {
    const HostIdCase c = GetParam();
    uint8_t* dst = Random(600, 4);
    uint8_t* src = Random(600, 5);
    EXPECT_EQ(QM_STH_CoreGenMidMemCopy(Addr(dst), Addr(src), c.dstId, c.srcId, 600), QM_STS_SUCCESS);
    // This holds on both routes: the test's host has to move the bytes itself, as the service does
    // not copy them a second time.
    EXPECT_EQ(std::memcmp(dst, src, 600), 0);
    // An assertion that ends the test, since hostOps_[0] is read below and must exist.
    ASSERT_EQ(hostOps_.size(), c.host ? 1u : 0u);
    if (!c.host) return;
    const zd_mem_op_s& op = hostOps_[0].seen;
    EXPECT_EQ(op.opcode, ZD_MEM_COPY);
    EXPECT_EQ(U64(op.context), 0u);
    EXPECT_EQ(op.status, 0u);
    EXPECT_EQ(U64(op.dst_address), Addr(dst));
    EXPECT_EQ(U64(op.src_address), Addr(src));
    EXPECT_EQ(op.dst_memory_id, c.dstId);
    EXPECT_EQ(op.src_memory_id, c.srcId);
    EXPECT_EQ(op.count, 600u);
}

INSTANTIATE_TEST_SUITE_P(All, CopyRouteTest,
                         ::testing::Values(HostIdCase{kVirtual, kVirtual, false},
                                           HostIdCase{QM_MEMID_CORE_STACK, QM_MEMID_CORE_CONSTANT, false},
                                           HostIdCase{kPhysical, kVirtual, true},
                                           HostIdCase{kVirtual, kPhysical, true},
                                           HostIdCase{0x1800, kVirtual, true},
                                           HostIdCase{kVirtual, 0x2000, true},
                                           HostIdCase{0x0100, 0x0400, false}),  // move/xor/compare bits only
                         [](const auto& info) {
                             char name[32];
                             std::snprintf(name, sizeof(name), "Dst%04x_Src%04x", info.param.dstId, info.param.srcId);
                             return std::string(name);
                         });

TEST_F(CopyTest, TheHostsStatusIsTheResultOfCopyAndClear) {
    uint8_t* p = Random(64, 6);
    HostFails();
    // Source and destination share one 64-byte buffer but do not overlap: offsets 32 to 47 go to 0
    // to 15.
    EXPECT_EQ(QM_STH_CoreGenMidMemCopy(Addr(p), Addr(p + 32), kPhysical, kVirtual, 16), 0u);
    EXPECT_EQ(QM_STH_CoreGenMidMemClear(Addr(p), kPhysical, 16), 0u);
    // Replaces the failing handler with the normal service, so that the same call now succeeds.
    // Requests are recorded under either handler, which is why three are expected below.
    bench_->SetHandler(ZD_MSG_MEM_OP, [this](uint32_t* block) { bench_->DefaultService(block); });
    EXPECT_EQ(QM_STH_CoreGenMidMemClear(Addr(p + 1), kPhysical, 33), 1u);
    for (int i = 1; i < 34; i++) EXPECT_EQ(p[i], 0);
    ASSERT_EQ(hostOps_.size(), 3u);
    const zd_mem_op_s& clear = hostOps_[2].seen;
    EXPECT_EQ(clear.opcode, ZD_MEM_CLEAR);
    EXPECT_EQ(U64(clear.dst_address), Addr(p + 1));
    // A clear request carries its id and length in memory_id and clear_count, not in the
    // dst_memory_id and count fields that a copy uses.
    EXPECT_EQ(clear.memory_id, kPhysical);
    EXPECT_EQ(clear.clear_count, 33u);
    EXPECT_NE(hostOps_[0].record, hostOps_[1].record) << "copy and clear use records of their own";
}

// ---- the processor check --------------------------------------------------------------------------

struct CpuCase {
    // Must hold at least 12 characters, because Fake copies exactly 12 without looking for a
    // terminator.
    const char* vendor;
    uint32_t leaf1Edx;
    uint32_t extEdx;
    uint32_t movntq;
};

class CpuidTest : public ::testing::TestWithParam<CpuCase> {
protected:
    // The hook is a plain function pointer and cannot carry the test's parameter, so the current
    // case is passed through this static. It must be set before qm_cpuid is called with Fake
    // installed.
    static const CpuCase*& Current() {
        static const CpuCase* c;
        return c;
    }
    static void Fake(uint32_t leaf, uint32_t regs[4]) {
        const CpuCase& c = *Current();
        // Leaves not handled below answer with zeros, and so does the highest-leaf value in leaf
        // 0. A check that consulted the highest basic or extended leaf first would need Fake to
        // supply it.
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (leaf == 0) {
            // CPUID returns the vendor string in EBX, EDX, ECX order while regs is ordered EAX,
            // EBX, ECX, EDX. "GenuineIntel" is thus split into "Genu" in regs[1], "ineI" in
            // regs[3] and "ntel" in regs[2].
            std::memcpy(&regs[1], c.vendor, 4);
            std::memcpy(&regs[3], c.vendor + 4, 4);
            std::memcpy(&regs[2], c.vendor + 8, 4);
        } else if (leaf == 1) {
            regs[3] = c.leaf1Edx;
        } else if (leaf == 0x80000001) {
            regs[3] = c.extEdx;
        }
    }
    void TearDown() override { qm_cpuid = qm_cpuid_native; }
};

TEST_P(CpuidTest, NonTemporalCopiesNeedSseOrTheAmdMmxExtensions) {
    Current() = &GetParam();
    qm_cpuid = Fake;
    // 7 is neither possible answer, so a check that left the variable alone in one of its outcomes
    // would fail here.
    qm_mem_movntq = 7;
    qm_chk_movntq();
    EXPECT_EQ(qm_mem_movntq, GetParam().movntq);
}

// Bit 25 of leaf 1 is SSE and counts for Intel and AMD alike. Bit 22 of the extended leaf counts
// for AMD alone: the Intel case with all extended bits set and the Cyrix case with bit 22 both
// expect 0. The inverted masks set every other bit, so testing a wrong bit shows up.
INSTANTIATE_TEST_SUITE_P(All, CpuidTest,
                         ::testing::Values(CpuCase{"GenuineIntel", 1u << 25, 0, 1},
                                           CpuCase{"GenuineIntel", ~(1u << 25), ~0u, 0},
                                           CpuCase{"AuthenticAMD", 0, 1u << 22, 1},
                                           CpuCase{"AuthenticAMD", 0, ~(1u << 22), 0},
                                           CpuCase{"AuthenticAMD", 1u << 25, 0, 1},
                                           CpuCase{"CyrixInstead", 0, 1u << 22, 0}),
                         [](const auto& info) { return std::string(info.param.vendor) + std::to_string(info.index); });

// Runs without the fake, so qm_cpuid must be back at the native function, which CpuidTest's
// TearDown sees to.
TEST(CpuidNative, ThisProcessorHasSse) {
    uint32_t r[4];
    qm_cpuid_native(1, r);
    EXPECT_NE(r[3] & (1u << 25), 0u);
    qm_chk_movntq();
    EXPECT_EQ(qm_mem_movntq, 1u);
}

// ---- the exclusive-or kernels ---------------------------------------------------------------------

struct KernelCase {
    uint32_t sources;
    uint32_t bytes;
    // Nonzero folds the old destination bytes into the result; zero overwrites them.
    uint32_t combine;
};

class XorKernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(XorKernelTest, MatchesAByteWiseExclusiveOr) {
    const KernelCase c = GetParam();
    std::mt19937 rng(c.sources * 1000 + c.bytes);
    auto bytes = [&] {
        // Three bytes more than the kernel is given: one is used up by the shifted start, the
        // others serve as guards behind the range.
        std::vector<uint8_t> v(c.bytes + 3);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    std::vector<std::vector<uint8_t>> src;
    for (uint32_t i = 0; i < c.sources; i++) src.push_back(bytes());
    std::vector<uint8_t> dst = bytes();
    const std::vector<uint8_t> original(dst);
    std::vector<uint8_t> expected(dst);
    for (uint32_t k = 0; k < c.bytes; k++) {
        uint8_t v = c.combine ? dst[k] : 0;
        for (auto& s : src) v ^= s[k];
        expected[k] = v;
    }
    // Odd starting addresses: the kernels must not depend on alignment.
    std::vector<void*> ptrs;
    // These pointers refer to the vectors' own storage, so src must not be changed in size while
    // ptrs is in use.
    for (auto& s : src) ptrs.push_back(s.data() + 1);
    std::vector<uint8_t> shifted(dst);
    memxor_many(shifted.data() + 1, ptrs.data(), c.bytes, c.sources, c.combine);
    // The reference is worked out again because the shifted run combines byte k + 1 of every
    // buffer, whereas expected was built from byte k.
    for (uint32_t k = 0; k < c.bytes; k++) {
        uint8_t v = c.combine ? dst[k + 1] : 0;
        for (auto& s : src) v ^= s[k + 1];
        ASSERT_EQ(shifted[k + 1], v) << k;
    }
    EXPECT_EQ(shifted[0], dst[0]);
    EXPECT_EQ(shifted[c.bytes + 1], dst[c.bytes + 1]);

    ptrs.clear();
    for (auto& s : src) ptrs.push_back(s.data());
    const uint32_t nz = memxor_many_zchk(dst.data(), ptrs.data(), c.bytes, c.sources, c.combine);
    // Compares the whole vectors, so the three bytes past the range, which expected took over
    // unchanged from dst, are checked as well.
    EXPECT_EQ(dst, expected);
    bool any = false;
    for (uint32_t k = 0; k < c.bytes; k++) any |= expected[k] != 0;
    // Just zero against nonzero is compared. With a count of 0 no byte is looked at, so the kernel
    // has to answer 0.
    EXPECT_EQ(nz != 0, any);
    // Folding the same sources in again gives back what was there before (or zero).
    memxor_many(dst.data(), ptrs.data(), c.bytes, c.sources, 1);
    // With S as the exclusive-or of all sources, combining first gave D ^ S, and S again leaves D.
    // Without combining dst held S, and S ^ S is 0.
    for (uint32_t k = 0; k < c.bytes; k++) ASSERT_EQ(dst[k], c.combine ? original[k] : 0) << k;
}

INSTANTIATE_TEST_SUITE_P(All, XorKernelTest,
                         ::testing::Values(KernelCase{1, 64, 0}, KernelCase{1, 64, 1}, KernelCase{2, 512, 0},
                                           KernelCase{3, 1000, 1}, KernelCase{16, 4096, 0},
                                           KernelCase{16, 4096 + 67, 1}, KernelCase{5, 63, 0},
                                           KernelCase{7, 9, 1}, KernelCase{4, 0, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.sources) + "Sources_" + std::to_string(info.param.bytes) +
                                    "Bytes_Combine" + std::to_string(info.param.combine);
                         });

TEST(XorKernel, ZeroCheckSeesASingleNonZeroByteAnywhere) {
    // The positions sit at the edges of an 8-byte word and a 64-byte block, inside a later block
    // and at the very last byte, so a check that drops part of its accumulated result misses at
    // least one.
    for (uint32_t at : {0u, 7u, 8u, 63u, 64u, 100u, 4095u}) {
        std::vector<uint8_t> a(4096, 0x3c), b(4096, 0x3c), dst(4096, 0xff);
        b[at] ^= 1;
        void* const src[2] = {a.data(), b.data()};
        EXPECT_EQ(memxor_many_zchk(dst.data(), src, 4096, 2, 0), 1u) << at;
        // Flipping the bit back makes both sources equal again. dst still holds the 1 from the
        // first run, so the answer 0 also shows that old destination bytes stay out of it when
        // combine is 0.
        b[at] ^= 1;
        EXPECT_EQ(memxor_many_zchk(dst.data(), src, 4096, 2, 0), 0u) << at;
    }
}

TEST(XorKernel, TwoOperandFormsFoldTheSourceIn) {
    std::vector<uint8_t> a(200), b(200);
    // The product is cut to a byte, so b is no plain multiple of a: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 200; i++) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(i * 7);
    auto expected = a;
    for (int i = 0; i < 200; i++) expected[i] ^= b[i];
    memxor(a.data(), b.data(), 200);
    EXPECT_EQ(a, expected);
    // Source and destination are the same buffer here, which the kernel must accept; every byte
    // cancels itself.
    EXPECT_EQ(memxor_zerocheck(a.data(), a.data(), 200), 0u);
}

// ---- freestanding helpers ------------------------------------------------------------------------

TEST(Helpers, StringFunctionsBehaveLikeTheStandardOnes) {
    char buf[32];
    EXPECT_EQ(qm_strlen(""), 0u);
    EXPECT_EQ(qm_strlen("quill"), 5u);
    qm_strcpy(buf, "zd");
    qm_strcat(buf, "raid");
    EXPECT_STREQ(buf, "zdraid");
    EXPECT_EQ(qm_strcmp("abc", "abc"), 0);
    EXPECT_LT(qm_strcmp("abc", "abd"), 0);
    EXPECT_GT(qm_strcmp("abd", "abc"), 0);
    // At the end of the shorter string its terminator 0 is compared with 'c', so a prefix sorts
    // first.
    EXPECT_LT(qm_strcmp("ab", "abc"), 0);
    EXPECT_GT(qm_strcmp("\xff", "a"), 0) << "bytes compare unsigned";
}

TEST(Helpers, StrncpyZeroFillsTheRestOfTheCount) {
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    qm_strncpy(buf, "abc", 8);
    EXPECT_EQ(std::string(buf, 3), "abc");
    for (int i = 3; i < 8; i++) EXPECT_EQ(buf[i], '\0') << i;
    EXPECT_EQ(buf[8], 'x');
    // The source is longer than the count, so four characters are written and no terminator. The
    // string above is therefore built with an explicit length.
    qm_strncpy(buf, "abcdefghij", 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(buf[4], '\0') << "from the first fill";
    std::memset(buf, 'x', sizeof(buf));
    qm_strncpy(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Helpers, MemoryFunctions) {
    uint8_t a[16], b[16];
    qm_memset(a, 0xab, 16);
    for (uint8_t v : a) EXPECT_EQ(v, 0xab);
    qm_memcpy_bytes(b, a, 16);
    EXPECT_EQ(qm_memcmp(a, b, 16), 0);
    // Makes the buffers differ in the last byte alone: a compare of 16 must see it, one of 15 must
    // not reach it.
    b[15] = 0;
    EXPECT_NE(qm_memcmp(a, b, 16), 0);
    EXPECT_EQ(qm_memcmp(a, b, 15), 0);
}

TEST(Helpers, MoveHandlesOverlapInBothDirections) {
    // Every shift is smaller than the 30 bytes moved, so the ranges overlap. At +5 the source is
    // 20 to 49 and the target 25 to 54, where copying upwards would overwrite byte 25 before
    // reading it; at -5 copying downwards would do the same damage.
    for (int shift : {-5, -1, 1, 5}) {
        std::vector<uint8_t> buf(64);
        for (int i = 0; i < 64; i++) buf[i] = static_cast<uint8_t>(i);
        auto expected = buf;
        std::memmove(expected.data() + 20 + shift, expected.data() + 20, 30);
        __wrap_memmove(buf.data() + 20 + shift, buf.data() + 20, 30);
        EXPECT_EQ(buf, expected) << shift;
    }
    std::vector<uint8_t> s(10, 7), d(10, 0);
    // The return value matters too: like the standard function, it has to be the destination
    // pointer.
    EXPECT_EQ(__wrap_memcpy(d.data(), s.data(), 10), d.data());
    EXPECT_EQ(d, s);
}

}  // namespace
}  // namespace zd::test::mem
