// The driver's copies along flat lists: every copy method (the word copy, non-temporal stores
// in each vector unit the processor has) gives the same bytes across the 320-byte threshold,
// alignments, pieces cut at page ends and copies longer than one FPU-use section; the section
// is closed on every way out; the processor test picks the method.
#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "copy_view.h"
#include "qm_memops.h"
#include "scripted_fixture.h"
#include "zd/shadow.h"

namespace zd::test {
namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kGuard = 64;  // bytes after the copied range that must stay as they were

// Where one side of a copy lies: one vmalloc area, or low or high pages (one list element
// a page, the pages not neighbours in memory).
enum class Kind { kVirtual, kLowPages, kHighPages };

struct Side {
    Kind kind;
    uint32_t offset;  // of the first byte, in the area or the first page
};

// One side's memory with `offset` + bytes + kGuard bytes; made, read and written in kernel
// context.
class Buffer {
public:
    Buffer(Side side, uint32_t bytes) : side_(side), span_(side.offset + bytes + kGuard), bytes_(bytes) {
        if (side.kind == Kind::kVirtual) {
            area_ = static_cast<uint8_t*>(driver::VirtualAlloc(span_));
        } else {
            for (uint32_t at = 0; at < span_; at += kPage) {
                pages_.push_back(driver::AllocPage(side.kind == Kind::kHighPages));
                spare_.push_back(driver::AllocPage(false));  // keeps list neighbours apart
            }
        }
    }
    ~Buffer() {
        if (area_ != nullptr) driver::VirtualFree(area_);
        for (void* p : pages_) driver::FreePage(p);
        for (void* p : spare_) driver::FreePage(p);
    }
    bool physical() const { return side_.kind != Kind::kVirtual; }

    void Write(const std::vector<uint8_t>& data) {
        if (area_ != nullptr) {
            std::memcpy(area_, data.data(), span_);
            return;
        }
        for (size_t i = 0; i < pages_.size(); i++)
            driver::PageWrite(pages_[i], 0, data.data() + i * kPage, std::min(kPage, span_ - uint32_t(i) * kPage));
    }
    std::vector<uint8_t> Read() const {
        std::vector<uint8_t> out(span_);
        if (area_ != nullptr) {
            std::memcpy(out.data(), area_, span_);
            return out;
        }
        for (size_t i = 0; i < pages_.size(); i++)
            driver::PageRead(pages_[i], 0, out.data() + i * kPage, std::min(kPage, span_ - uint32_t(i) * kPage));
        return out;
    }
    // The list elements of the copied range: the whole range in an area, a piece a page.
    std::vector<driver::CopyPiece> Pieces() const {
        if (area_ != nullptr) return {{reinterpret_cast<uintptr_t>(area_) + side_.offset, bytes_}};
        std::vector<driver::CopyPiece> out;
        uint32_t at = side_.offset;
        for (uint32_t left = bytes_; left > 0;) {
            const uint32_t here = std::min(left, kPage - at % kPage);
            out.push_back({driver::PagePhysical(pages_[at / kPage]) + at % kPage, here});
            at += here;
            left -= here;
        }
        return out;
    }
    uint32_t span() const { return span_; }
    uint32_t offset() const { return side_.offset; }

private:
    Side side_;
    uint32_t span_, bytes_;
    uint8_t* area_ = nullptr;
    std::vector<void*> pages_, spare_;
};

std::vector<uint8_t> Seeded(uint32_t n, Random& rng) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng.Next());
    return b;
}

struct CopyCase {
    const char* name;
    uint32_t bytes;
    Side dst, src;
};

constexpr Side V(uint32_t offset) { return {Kind::kVirtual, offset}; }
constexpr Side L(uint32_t offset) { return {Kind::kLowPages, offset}; }
constexpr Side H(uint32_t offset) { return {Kind::kHighPages, offset}; }

const CopyCase kCases[] = {
    {"Below320", 319, V(0), V(0)},
    {"At320", 320, V(0), V(0)},
    {"At321", 321, V(0), V(0)},
    {"DestinationBetweenRegisterBoundaries", 5000, V(24), V(8)},
    {"FourByteAlignedOnly", 4000, V(4), V(12)},
    {"Unaligned", 3000, V(1), V(3)},
    {"LargeArea", 200000, V(8), V(16)},
    {"LowPagesFromAnArea", 10000, L(104), V(8)},
    {"HighPagesToAnArea", 12000, V(0), H(64)},
    {"TenBytesBeforeAPageEnd", 5000, L(4086), V(0)},
    {"ShortPiecesAtPageEnds", 9000, L(3900), H(3800)},
    {"PagesLongerThanOneSection", 100 * kPage + 1000, L(0), H(8)},
};

const char* MethodName(const driver::CopyMethod& m) {
    static const char* const units[] = {"mmx", "sse2", "avx2", "avx512"};
    return m.nontemporal ? units[m.unit] : "word copy";
}

// The word copy and non-temporal stores in every unit this processor has.
std::vector<driver::CopyMethod> Methods() {
    std::vector<driver::CopyMethod> out = {{0, QM_MEM_VECTOR_MMX}};
    const uint32_t widest = qm_widest_vector(qm_cpuid_native, qm_xgetbv_native);
    for (uint32_t unit = QM_MEM_VECTOR_MMX; unit <= widest; unit++) out.push_back({1, unit});
    return out;
}

TEST_F(ScriptedTest, EveryCopyMethodGivesTheSameBytes) {
    Boot([&](ScriptedCore&) {
        driver::CopyMethod saved{};
        InKernel([&] { saved = driver::GetCopyMethod(); });
        for (const driver::CopyMethod& method : Methods()) {
            SCOPED_TRACE(MethodName(method));
            for (const CopyCase& c : kCases) {
                SCOPED_TRACE(c.name);
                Random rng(c.bytes);
                InKernel([&] {
                    driver::SetCopyMethod(method);
                    Buffer dst(c.dst, c.bytes), src(c.src, c.bytes);
                    const std::vector<uint8_t> old = Seeded(dst.span(), rng), from = Seeded(src.span(), rng);
                    dst.Write(old);
                    src.Write(from);
                    const auto dp = dst.Pieces(), sp = src.Pieces();
                    const uint32_t done = driver::CopyList(dst.physical(), dp.data(), uint32_t(dp.size()),
                                                           src.physical(), sp.data(), uint32_t(sp.size()), c.bytes);
                    EXPECT_EQ(done, 1u);
                    EXPECT_EQ(driver::PreemptCount(), 0) << "the FPU-use section or a mapping left open";
                    std::vector<uint8_t> expected = old;
                    std::copy_n(from.begin() + src.offset(), c.bytes, expected.begin() + dst.offset());
                    EXPECT_TRUE(dst.Read() == expected) << "bytes differ from the copied range or its neighbours";
                });
            }
        }
        InKernel([&] { driver::SetCopyMethod(saved); });
    });
}

// A destination that ends in memory the driver cannot reach: the copy fails after moving the
// reachable pages, and the section it opened for them is closed.
TEST_F(ScriptedTest, ACopyThatFailsMidwayClosesItsFpuSection) {
    Boot([&](ScriptedCore&) {
        for (const driver::CopyMethod& method : Methods()) {
            SCOPED_TRACE(MethodName(method));
            InKernel([&] {
                const driver::CopyMethod saved = driver::GetCopyMethod();
                driver::SetCopyMethod(method);
                Random rng(7);
                Buffer dst(L(0), 2 * kPage), src(V(0), 3 * kPage);
                const std::vector<uint8_t> from = Seeded(src.span(), rng);
                src.Write(from);
                std::vector<driver::CopyPiece> dp = dst.Pieces();
                dp.push_back({uint64_t{1} << 40, kPage});  // past the end of physical memory
                const auto sp = src.Pieces();
                EXPECT_EQ(driver::CopyList(true, dp.data(), uint32_t(dp.size()), false, sp.data(), 1, 3 * kPage), 0u);
                EXPECT_EQ(driver::PreemptCount(), 0);
                const std::vector<uint8_t> got = dst.Read();
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2 * kPage, from.begin())) << "reachable pages copied";
                driver::SetCopyMethod(saved);
            });
        }
        EXPECT_FALSE(sim::Panicked()) << sim::PanicMessage();
    });
}

// The processor test: non-temporal stores with SSE or AMD's MMX extensions, in the widest unit
// the processor reports and the system saves; MMX blocks when nothing wider is usable.
TEST_F(ScriptedTest, TheProcessorTestPicksTheCopyMethod) {
    uint32_t n1[4], n7[4];
    __cpuid_count(1, 0, n1[0], n1[1], n1[2], n1[3]);
    __cpuid_count(7, 0, n7[0], n7[1], n7[2], n7[3]);
    constexpr uint32_t kSse = 1u << 25, kSse2 = 1u << 26, kOsXsave = 1u << 27;
    constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16;
    const uint32_t native = qm_widest_vector(qm_cpuid_native, qm_xgetbv_native);
    struct Case {
        const char* name;
        bool amd;                      // vendor "AuthenticAMD", else "GenuineIntel"
        uint32_t ecx1, edx1, ebx7;     // what leaves 1 and 7 report
        uint32_t amdExt;               // leaf 0x80000001 EDX
        driver::CopyMethod expected;
    };
    const Case cases[] = {
        {"ThisProcessor", false, n1[2], n1[3], n7[1], 0, {1, native}},
        {"WithoutAvx512", false, n1[2], n1[3], n7[1] & ~kAvx512f, 0,
         {1, std::min<uint32_t>(native, QM_MEM_VECTOR_AVX2)}},
        {"WithoutAvx2OrAvx512", false, n1[2], n1[3], n7[1] & ~(kAvx2 | kAvx512f), 0,
         {1, std::min<uint32_t>(native, QM_MEM_VECTOR_SSE2)}},
        {"XsaveOff", false, n1[2] & ~kOsXsave, n1[3], n7[1], 0, {1, QM_MEM_VECTOR_MMX}},
        {"SseWithoutSse2", false, n1[2], (n1[3] & ~kSse2) | kSse, n7[1], 0, {1, QM_MEM_VECTOR_MMX}},
        {"AmdMmxExtensionsWithoutSse", true, 0, 0, 0, 1u << 22, {1, QM_MEM_VECTOR_MMX}},
        {"AmdWithoutEither", true, 0, 0, 0, 0, {0, QM_MEM_VECTOR_MMX}},
        {"IntelWithoutSse", false, 0, 0, 0, 1u << 22, {0, QM_MEM_VECTOR_MMX}},
    };
    Boot([&](ScriptedCore&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.amd)
                sim::SetCpuidOverride(0, {13, 0x68747541, 0x444d4163, 0x69746e65});  // "AuthenticAMD"
            else
                sim::SetCpuidOverride(0, {13, 0x756e6547, 0x6c65746e, 0x49656e69});  // "GenuineIntel"
            sim::SetCpuidOverride(1, {n1[0], n1[1], c.ecx1, c.edx1});
            sim::SetCpuidOverride(7, {0, c.ebx7, 0, 0});
            sim::SetCpuidOverride(0x80000001, {0, 0, 0, c.amdExt});
            driver::CopyMethod got{};
            InKernel([&] {
                const driver::CopyMethod saved = driver::GetCopyMethod();
                got = driver::CheckProcessor();
                driver::SetCopyMethod(saved);
            });
            sim::ClearCpuidOverrides();
            EXPECT_EQ(got.nontemporal, c.expected.nontemporal);
            EXPECT_EQ(got.unit, c.expected.unit);
        }
    });
}

}  // namespace
}  // namespace zd::test
