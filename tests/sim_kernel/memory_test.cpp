// Physical memory, the linear map, high memory, vmalloc, DMA memory and the allocators.
#include <cstring>
#include <set>

#include "fixture.h"

#include <linux/dma-mapping.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <asm/io.h>
#include <asm/uaccess.h>

namespace {

using simtest::InKernel;
using simtest::MachineTest;

// Checks that the different views of simulated memory agree: kernel pointers, struct page, frame
// numbers, physical addresses and temporary mappings. The usual pattern is to write through one
// view and read through another, with PhysRead() and PhysWrite() taking the device's side. Other
// tests cover allocator limits, injected failures and user copies. Tests that expect a panic call
// sim::CallInKernel() themselves, because InKernel() asserts that its function finishes. Leak
// counters are read after the kernel function has returned and freed its memory.
class Memory : public MachineTest {};

TEST_F(Memory, LinearMapTranslatesBothWaysAndMatchesDeviceView) {
    InKernel([] {
        char* p = static_cast<char*>(kmalloc(100, GFP_KERNEL));
        ASSERT_NE(p, nullptr);
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // Low memory is mapped linearly from PAGE_OFFSET up to high_memory, and __pa() and __va()
        // are valid only inside that range.
        EXPECT_GE(a, PAGE_OFFSET);
        EXPECT_LT(a, reinterpret_cast<uintptr_t>(high_memory));
        EXPECT_EQ(__va(__pa(p)), p);
        // Seven bytes include the terminator, so the string comparisons also check the last byte
        // copied.
        std::memcpy(p, "linear", 7);
        char seen[7] = {};
        ASSERT_TRUE(sim::PhysRead(__pa(p), seen, 7));
        EXPECT_STREQ(seen, "linear");
        ASSERT_TRUE(sim::PhysWrite(__pa(p), "device", 7));
        EXPECT_STREQ(p, "device");
        struct page* pg = virt_to_page(p);
        EXPECT_EQ(page_to_pfn(pg), __pa(p) >> PAGE_SHIFT);
        EXPECT_EQ(pfn_to_page(page_to_pfn(pg)), pg);
        EXPECT_FALSE(PageHighMem(pg));
        // page_address() gives the start of the page; the masked low bits of the pointer add the
        // offset within it.
        EXPECT_EQ(static_cast<char*>(page_address(pg)) + (a & ~PAGE_MASK), p);
        kfree(p);
    });
}

TEST_F(Memory, PhysicalAccessOutsideMemoryIsRefusedAndLogged) {
    char buf[8];
    // Widened before the shift, so the byte count cannot overflow a 32-bit long.
    uint64_t end = uint64_t(num_physpages) << PAGE_SHIFT;
    // Half of this range lies inside memory, yet the whole read is refused. The read from end - 8
    // stops exactly at the end and is allowed.
    EXPECT_FALSE(sim::PhysRead(end - 4, buf, 8));
    EXPECT_FALSE(sim::PhysWrite(end, buf, 1));
    EXPECT_TRUE(sim::PhysRead(end - 8, buf, 8));
    // One line for each refused access, and none for the one that succeeded.
    EXPECT_EQ(sim::LogCount("outside memory"), 2u);
}

TEST_F(Memory, HighmemPageWrittenThroughKmapAtomicReadsBackThroughSecondMapping) {
    InKernel([] {
        struct page* a = alloc_page(GFP_HIGHUSER);
        struct page* b = alloc_page(GFP_HIGHUSER);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(PageHighMem(a));
        ASSERT_TRUE(PageHighMem(b));
        EXPECT_EQ(page_address(a), nullptr);  // no permanent mapping

        char* wa = static_cast<char*>(kmap_atomic(a, KM_USER0));
        // A different slot is needed because the first mapping is still in use.
        char* wb = static_cast<char*>(kmap_atomic(b, KM_USER1));
        EXPECT_NE(wa, wb);
        std::memset(wa, 'A', PAGE_SIZE);
        std::memset(wb, 'B', PAGE_SIZE);
        EXPECT_EQ(wa[100], 'A');  // two slots alias two different pages
        EXPECT_EQ(kmap_atomic_to_page(wa), a);
        EXPECT_EQ(kmap_atomic_to_page(wb), b);
        kunmap_atomic(wb, KM_USER1);
        // Both atomic mappings are released before kmap(), which may sleep and so must not be
        // called while one is held.
        kunmap_atomic(wa, KM_USER0);

        // A permanent mapping of the same page, and the physical memory behind it.
        char* pa = static_cast<char*>(kmap(a));
        ASSERT_NE(pa, nullptr);
        // A high page has an address only while it is mapped this way; after kunmap() the lookup
        // gives null again.
        EXPECT_EQ(page_address(a), pa);
        EXPECT_EQ(pa[0], 'A');
        EXPECT_EQ(pa[PAGE_SIZE - 1], 'A');
        pa[5] = 'x';
        kunmap(a);
        EXPECT_EQ(page_address(a), nullptr);
        char c = 0;
        // The frame number shifted by PAGE_SHIFT is the physical address of the page. The byte
        // written at offset 5 is still there after the mapping is gone.
        ASSERT_TRUE(sim::PhysRead((uint64_t(page_to_pfn(a)) << PAGE_SHIFT) + 5, &c, 1));
        EXPECT_EQ(c, 'x');
        // The slot now maps the other page: reuse of one slot for another page.
        char* again = static_cast<char*>(kmap_atomic(b, KM_USER0));
        EXPECT_EQ(again[7], 'B');
        kunmap_atomic(again, KM_USER0);
        __free_page(a);
        __free_page(b);
    });
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
}

TEST_F(Memory, KmapAtomicOfTheSameSlotTwiceStopsTheMachine) {
    sim::RunResult r = sim::CallInKernel([] {
        struct page* a = alloc_page(GFP_HIGHUSER);
        struct page* b = alloc_page(GFP_HIGHUSER);
        kmap_atomic(a, KM_USER0);
        // The slot still maps the first page, so this call panics and the lambda never returns
        // normally.
        kmap_atomic(b, KM_USER0);
    });
    EXPECT_EQ(r, sim::RunResult::kPanicked);
    EXPECT_NE(sim::PanicMessage().find("already in use"), std::string::npos);
}

TEST_F(Memory, VmallocAreaOfScatteredPagesWorksThroughBothMappings) {
    InKernel([] {
        // Fragment high memory so the area has to take many separate runs.
        std::vector<struct page*> holes;
        for (int i = 0; i < 64; ++i) holes.push_back(alloc_pages(GFP_HIGHUSER, 0));
        // 1 MB is 256 pages of 4096 bytes.
        const size_t size = 1u << 20;
        unsigned char* v = static_cast<unsigned char*>(vmalloc(size));
        ASSERT_NE(v, nullptr);
        EXPECT_GE(reinterpret_cast<unsigned long>(v), VMALLOC_START);
        EXPECT_LT(reinterpret_cast<unsigned long>(v) + size, VMALLOC_END);
        size_t pages = size / PAGE_SIZE, discontinuities = 0;
        // i * 7 alone repeats every 256 bytes and would make all pages alike. Adding the page
        // number tells them apart: byte 0 holds 0, while byte 4096 holds 28672 + 1, which is 1
        // after truncation. A page mapped in the wrong place is therefore noticed.
        for (size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(i * 7 + i / 4096);
        for (size_t pgi = 0; pgi < pages; ++pgi) {
            // The extra 123 shows that an address anywhere in the page finds it, not just the
            // first byte.
            struct page* pg = vmalloc_to_page(v + pgi * PAGE_SIZE + 123);
            ASSERT_NE(pg, nullptr);
            // Counts each place where a page does not directly follow its predecessor in physical
            // memory. Page 0 has no predecessor and is skipped.
            if (pgi && page_to_pfn(pg) != page_to_pfn(vmalloc_to_page(v + (pgi - 1) * PAGE_SIZE)) + 1) ++discontinuities;
            // Read each page through another mapping of it and compare.
            void* other = PageHighMem(pg) ? kmap_atomic(pg, KM_USER0) : page_address(pg);
            const unsigned char* o = static_cast<const unsigned char*>(other);
            // Steps of 511 sample nine offsets per page, from 0 to 4088.
            for (size_t off = 0; off < PAGE_SIZE; off += 511) {
                size_t i = pgi * PAGE_SIZE + off;
                ASSERT_EQ(o[off], static_cast<unsigned char>(i * 7 + i / 4096)) << "page " << pgi;
            }
            static_cast<unsigned char*>(other)[9] = 0xEE;  // write through the other mapping
            // The slot must be free before the next round maps another page into it, or the
            // machine panics. Low pages were reached through the linear map and have nothing to
            // undo.
            if (PageHighMem(pg)) kunmap_atomic(other, KM_USER0);
            EXPECT_EQ(v[pgi * PAGE_SIZE + 9], 0xEE);
            EXPECT_EQ(vmalloc_to_pfn(v + pgi * PAGE_SIZE), page_to_pfn(pg));
        }
        // Without at least one gap the area would be physically contiguous, and the test would not
        // show that scattered pages are joined.
        EXPECT_GT(discontinuities, 0u);
        vfree(v);
        for (struct page* pg : holes) __free_page(pg);
    });
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
}

TEST_F(Memory, VmallocOfLowmemPagesAgreesWithPa) {
    InKernel([] {
        char* v = static_cast<char*>(vmalloc_32(3 * PAGE_SIZE));
        ASSERT_NE(v, nullptr);
        for (int i = 0; i < 3; ++i) {
            struct page* pg = vmalloc_to_page(v + i * PAGE_SIZE);
            // Low pages have a permanent linear address, so page_address() works below without
            // kmap.
            ASSERT_FALSE(PageHighMem(pg));
            char* lin = static_cast<char*>(page_address(pg));
            EXPECT_EQ(__pa(lin), page_to_pfn(pg) << PAGE_SHIFT);
            lin[1] = static_cast<char>('a' + i);
            EXPECT_EQ(v[i * PAGE_SIZE + 1], 'a' + i);
        }
        EXPECT_EQ(vmalloc_to_page(v + 3 * PAGE_SIZE), nullptr);  // the guard page
        vfree(v);
    });
}

TEST_F(Memory, DmaCoherentMemoryIsZeroedLowAndItsHandleIsThePhysicalAddress) {
    InKernel([] {
        dma_addr_t h = 0;
        // 10000 bytes need three pages of 4096.
        unsigned char* p = static_cast<unsigned char*>(dma_alloc_coherent(nullptr, 10000, &h, GFP_ATOMIC | __GFP_NOWARN));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(h, __pa(p));
        EXPECT_NE(h, 0u);
        for (int i = 0; i < 10000; ++i) ASSERT_EQ(p[i], 0);
        p[9999] = 0x5a;
        unsigned char seen = 0;
        // Reaching the last byte by adding to the handle works only if the pages are physically
        // contiguous, as a device would need.
        sim::PhysRead(h + 9999, &seen, 1);
        EXPECT_EQ(seen, 0x5a);
        dma_free_coherent(nullptr, 10000, p, h);
    });
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
}

TEST_F(Memory, AllocationsAreDistinctAlignedAndReusedAfterFree) {
    InKernel([] {
        std::set<uintptr_t> seen;
        std::vector<void*> blocks;
        // The sizes fall on both sides of limits: 32 and 33, then 2048 and 2049, where the
        // expected alignment changes from 32 bytes to a whole page.
        for (size_t size : {1u, 32u, 33u, 200u, 2048u, 2049u, 4096u, 70000u}) {
            void* p = kmalloc(size, GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            // insert() reports false for an address already in the set. Nothing is freed until the
            // end, so a repeat would mean two live blocks at one address.
            EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second);
            size_t align = size <= 2048 ? 32 : PAGE_SIZE;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << size;
            EXPECT_GE(ksize(p), size);
            std::memset(p, 0xab, size);
            blocks.push_back(p);
        }
        EXPECT_EQ(kmalloc(200u << 10, GFP_KERNEL | __GFP_NOWARN), nullptr);  // above kmalloc's largest size
        void* z = kzalloc(300, GFP_KERNEL);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(static_cast<char*>(z)[i], 0);
        blocks.push_back(z);
        for (void* p : blocks) kfree(p);
    });
    EXPECT_EQ(sim::Leaks().kmalloc_objects, 0);
    EXPECT_EQ(sim::Leaks().kmalloc_bytes, 0);
}

TEST_F(Memory, FreeingForeignMemoryStopsTheMachine) {
    sim::RunResult r = sim::CallInKernel([] {
        char* p = static_cast<char*>(kmalloc(64, GFP_KERNEL));
        // The pointer lies inside a live block but is not the address kmalloc() returned.
        kfree(p + 8);
    });
    EXPECT_EQ(r, sim::RunResult::kPanicked);
    EXPECT_TRUE(sim::LogContains("Kernel panic - not syncing: BUG: kfree"));
}

TEST_F(Memory, AllocationFailureIsInjectedPerCallSite) {
    // The two lambdas make the same request and differ only in their source line, which is what
    // the rule matches on.
    auto site_a = [] { return kmalloc(40, GFP_KERNEL | __GFP_NOWARN); };
    auto site_b = [] { return kmalloc(40, GFP_KERNEL | __GFP_NOWARN); };
    sim::AllocFailRule rule;
    rule.kind = sim::Allocator::kKmalloc;
    // The distance is counted from this line, so adding or removing a line between here and site_a
    // would aim the rule elsewhere.
    rule.line = __LINE__ - 4;  // site_a
    // One call passes, the next two fail, and then the rule is used up: calls 2 and 3 of five
    // return null.
    rule.skip = 1;
    rule.count = 2;
    sim::AddAllocFailure(rule);
    InKernel([&] {
        std::vector<void*> got_a, got_b;
        // Alternating the sites shows that calls from site_b do not use up the skip or the count
        // meant for site_a.
        for (int i = 0; i < 5; ++i) {
            got_a.push_back(site_a());
            got_b.push_back(site_b());
        }
        EXPECT_NE(got_a[0], nullptr);
        EXPECT_EQ(got_a[1], nullptr);
        EXPECT_EQ(got_a[2], nullptr);
        EXPECT_NE(got_a[3], nullptr);
        for (void* p : got_b) EXPECT_NE(p, nullptr);
        // Two entries are null, which kfree() accepts and ignores.
        for (void* p : got_a) kfree(p);
        for (void* p : got_b) kfree(p);
    });
    bool found = false;
    for (const sim::AllocSiteStats& s : sim::AllocSites()) {
        if (s.line == rule.line) {
            found = true;
            // Failed calls are included in the total, so 5 calls with 2 failures leave 3 blocks
            // handed out.
            EXPECT_EQ(s.calls, 5u);
            EXPECT_EQ(s.failures, 2u);
            EXPECT_NE(s.file.find("memory_test.cpp"), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Memory, AllocationFailureHookSeesEverySiteAndSizeAndWarnsUnlessNowarn) {
    std::vector<size_t> sizes;
    // Returning true makes the allocation fail. Every vmalloc fails here, and so does every
    // request for 77 bytes, while the one for 78 goes through. The size is recorded first, so
    // requests that succeed are listed too.
    sim::SetAllocFailHook([&](sim::Allocator kind, const sim::AllocSite&, size_t bytes) {
        sizes.push_back(bytes);
        return kind == sim::Allocator::kVmalloc || bytes == 77;
    });
    InKernel([] {
        EXPECT_EQ(vmalloc(8192), nullptr);
        EXPECT_EQ(kmalloc(77, GFP_KERNEL), nullptr);
        EXPECT_EQ(kmalloc(77, GFP_ATOMIC | __GFP_NOWARN), nullptr);
        void* p = kmalloc(78, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        kfree(p);
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{8192, 77, 77, 78}));
    // Of the three failures only the plain kmalloc(77) logs this message: __GFP_NOWARN silences
    // the other kmalloc, and the failed vmalloc does not log it.
    EXPECT_EQ(sim::LogCount("page allocation failure"), 1u);
}

TEST_F(Memory, UserCopiesReportFaults) {
    InKernel([] {
        char kbuf[8] = "kernel";
        char ubuf[8] = "user..";
        // The user copy functions return the number of bytes not copied, so 0 is success.
        // get_user() and put_user() return 0 or an error code instead.
        EXPECT_EQ(copy_from_user(kbuf, ubuf, 7), 0u);
        EXPECT_STREQ(kbuf, "user..");
        int v = 0;
        int uv = 42;
        EXPECT_EQ(get_user(v, &uv), 0);
        EXPECT_EQ(v, 42);
        EXPECT_EQ(put_user(7, &uv), 0);
        EXPECT_EQ(uv, 7);
        sim::SetUserAccessFault(true);
        // With faults switched on nothing is copied, so the full length comes back.
        EXPECT_EQ(copy_from_user(kbuf, ubuf, 7), 7u);
        EXPECT_EQ(kbuf[0], 0);  // the uncopied rest is cleared
        EXPECT_EQ(copy_to_user(ubuf, kbuf, 3), 3u);
        EXPECT_EQ(get_user(v, &uv), -EFAULT);
        sim::SetUserAccessFault(false);
    });
}

}  // namespace
