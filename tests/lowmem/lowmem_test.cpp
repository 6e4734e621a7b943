/*
 * Checks that 32-bit pointers can hold the addresses the program hands them, and that the arena
 * and stack helpers supply such addresses. ptr32 and fptr32 keep only 32 bits, so whatever they
 * point at must lie below 4 GB, and a higher address aborts. Heap objects therefore come from
 * ArenaAlloc and locals from a body run by RunOnLowStack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qm_ptr32.h"
#include "zd/lowmem.h"
#include "zd/lowstack.h"

namespace {

using zd::lowmem::ArenaAlloc;
using zd::lowmem::ArenaFree;
using zd::lowmem::ArenaInUse;

// Storing this address works only if the program's image is loaded below 4 GB; the same goes for
// SomeFunction.
int g_global;
void SomeFunction(int* p) { *p += 1; }

TEST(Ptr32, HoldsLowAddressesOfEveryKind) {
    int* heap = static_cast<int*>(ArenaAlloc(sizeof(int)));
    ptr32<int> a = heap;
    ptr32<int> b = &g_global;
    EXPECT_EQ(a.get(), heap);
    EXPECT_EQ(b.get(), &g_global);
    *a = 5;
    EXPECT_EQ(*heap, 5);
    fptr32<void(int*)> f = SomeFunction;
    f(heap);
    EXPECT_EQ(*heap, 6);
    EXPECT_TRUE(f == SomeFunction);
    ptr32<void> v = a;  // conversion to void
    EXPECT_EQ(v.raw(), a.raw());
    ArenaFree(heap);
}

TEST(Ptr32DeathTest, AddressAbove4GbAborts) {
    auto* high = reinterpret_cast<int*>(uintptr_t(0x123456789000));
    EXPECT_DEATH({ ptr32<int> p = high; (void)p; }, "does not fit in 32 bits");
}

TEST(LowArena, AllocationsAreLowAlignedZeroedAndReturned) {
    size_t before = ArenaInUse();
    std::vector<void*> blocks;
    for (size_t align : {16u, 64u, 4096u}) {
        for (size_t size : {1u, 100u, 5000u}) {
            auto* p = static_cast<unsigned char*>(ArenaAlloc(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
            EXPECT_LT(reinterpret_cast<uintptr_t>(p) + size, zd::lowmem::kLimit);
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0);
            p[size - 1] = 0xAA;
            blocks.push_back(p);
        }
    }
    for (void* p : blocks) ArenaFree(p);
    // Compared with the count taken at the start, not with zero, as other users may hold blocks.
    EXPECT_EQ(ArenaInUse(), before);
    // Freed space merges back: one block nearly the size of the arena fits again.
    void* big = ArenaAlloc(zd::lowmem::ArenaBytes() / 2);
    EXPECT_NE(big, nullptr);
    ArenaFree(big);
    // A request larger than the arena returns null and does not abort.
    EXPECT_EQ(ArenaAlloc(zd::lowmem::ArenaBytes() + 1), nullptr);
}

TEST(LowArena, BodyRunsOnLowStack) {
    uintptr_t seen = 0;
    zd::test::RunOnLowStack([&] {
        int local = 0;
        seen = reinterpret_cast<uintptr_t>(&local);
        ptr32<int> p = &local;  // would abort on a default thread stack
        *p = 1;
        EXPECT_EQ(local, 1);
    });
    // The address is only compared here, never dereferenced, since its stack frame has ended.
    EXPECT_TRUE(zd::lowmem::InArena(reinterpret_cast<void*>(seen)));
}

}  // namespace
