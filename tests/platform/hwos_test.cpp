// Operating-system services of the hardware layer: mapping and unmapping through the
// host, delays on virtual time and the services this platform does without.
#include <gtest/gtest.h>

#include <vector>

#include "qm_hw_os.h"
#include "qm_sth_mailbox.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

using zd::test::CoreBench;
using zd::test::RunBoot;

namespace {

// The exit code and signal go into the failure text, so a body that ended abnormally shows how it
// ended.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST(HwOs, GetPhysicalAddressAsksTheHost) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        std::vector<uint32_t> seen;
        bench.SetHandler(ZD_MSG_MAP_MEM, [&](uint32_t* block) {
            // The request has to be copied before the answer is written, because both use the same
            // words. Word 6 arrives holding the requested length 0x2000 and leaves holding the
            // granted length 0x800.
            seen.assign(block, block + QM_MSG_WORDS);
            block[2] = 0x89ABC000;
            block[3] = 0x1;
            block[4] = 0x11111111;
            block[5] = 0x22222222;
            block[6] = 0x800;
        });
        void* adapter = zd::test::LowAlloc(64);
        uint32_t length = 0;
        uint64_t second = 0;
        // The virtual address crosses as two halves: 0x300001234 is sent as 0x00001234 in word 10
        // and 0x3 in word 11. The answer is joined the same way: words 2 and 3 give 0x189ABC000,
        // and words 4 and 5 give the second address.
        const uint64_t bus = QM_HW_OS_GetPhysicalAddress(adapter, nullptr, 0x300001234ull, &length, &second, 0x2000,
                                                         QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_EQ(seen.size(), QM_MSG_WORDS);
        EXPECT_EQ(seen[6], 0x2000u);
        EXPECT_EQ(seen[7], 0u);
        EXPECT_EQ(seen[8], QM_PtrToU32(adapter));
        EXPECT_EQ(seen[9], 0u);
        EXPECT_EQ(seen[10], 0x00001234u);
        EXPECT_EQ(seen[11], 0x3u);
        EXPECT_EQ(seen[12], QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(bus, 0x189ABC000ull);
        EXPECT_EQ(length, 0x800u);
        EXPECT_EQ(second, 0x2222222211111111ull);
    }));
}

TEST(HwOs, BenchMapsVirtualAndPhysicalMemory) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        uint32_t length = 0;
        // No handler is installed here, so the bench's own mapping answers. A null pointer for the
        // second address is accepted.
        EXPECT_EQ(QM_HW_OS_GetPhysicalAddress(nullptr, nullptr, 0x5000, &length, nullptr, 512, QM_MEMID_PHYSICAL_PAGE),
                  0x5000u);
        EXPECT_EQ(length, 512u);
        // Adding 4 GiB makes the bus address need its high word: 0x6000 becomes 0x100006000, which
        // a result cut to 32 bits would miss.
        bench.VirtualToBus = [](uint64_t v) { return v + 0x100000000ull; };
        EXPECT_EQ(QM_HW_OS_GetPhysicalAddress(nullptr, nullptr, 0x6000, &length, nullptr, 64, QM_MEMID_KERNEL_VIRTUAL),
                  0x100006000ull);
        EXPECT_EQ(bench.CountReceived(ZD_MSG_MAP_MEM), 2u);
    }));
}

TEST(HwOs, MachineHostMapsKernelMemoryToItsPhysicalAddress) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        auto* p = static_cast<uint8_t*>(bench.HostAlloc(300));
        uint32_t length = 0;
        // The range starts 4 bytes into the 300-byte block and is 296 bytes long, so it ends
        // exactly at the block's end. The offset must carry over to the bus address.
        const uint64_t bus =
            QM_HW_OS_GetPhysicalAddress(nullptr, nullptr, QM_PtrToU32(p + 4), &length, nullptr, 296, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(bus, bench.PhysicalAddressOf(p) + 4);
        EXPECT_EQ(length, 296u);
        // An address outside the kernel's memory cannot be mapped.
        QM_HW_OS_GetPhysicalAddress(nullptr, nullptr, 0x1000, &length, nullptr, 64, QM_MEMID_KERNEL_VIRTUAL);
        // A length of 0 is how a failed mapping is reported, so callers must check it and not just
        // the returned address.
        EXPECT_EQ(length, 0u);
        EXPECT_TRUE(bench.Printed("zd_msg_map_mem: invalid address range"));
    }));
}

TEST(HwOs, RequestsWithBusAddressListsNeedNoMapping) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        auto* request = zd::test::LowNew<QM_Ioc>();
        request->pAddrList = &request->AddrList;
        // The list's own MemoryId decides here, as the call below passes 0 for its memory id. The
        // address then comes back unchanged with the full length, and no message is sent.
        request->AddrList.MemoryId = QM_MEMID_BUS_ADDRESS;
        request->AddrList.pExternalPrivate1 = static_cast<void*>(request);
        uint32_t length = 0;
        EXPECT_EQ(QM_HW_OS_GetPhysicalAddress(nullptr, request, 0x7777000, &length, nullptr, 4096, 0), 0x7777000u);
        EXPECT_EQ(length, 4096u);
        EXPECT_EQ(bench.CountReceived(ZD_MSG_MAP_MEM), 0u);

        std::vector<uint32_t> seen;
        bench.SetHandler(ZD_MSG_UNMAP_MEM, [&](uint32_t* block) { seen.assign(block, block + QM_MSG_WORDS); });
        // Unmapping does send a message even for a bus address list. The 64-bit address is split
        // again: 0x200007777 gives 0x7777 in word 4 and 0x2 in word 5.
        QM_HW_OS_UnmapPhysicalAddress(request, request, 0x200007777ull, 6, 7, 8, QM_MEMID_BUS_ADDRESS);
        ASSERT_EQ(seen.size(), QM_MSG_WORDS);
        EXPECT_EQ(seen[2], QM_PtrToU32(request));
        EXPECT_EQ(seen[3], QM_PtrToU32(request)) << "the list's first private word";
        EXPECT_EQ(seen[4], 0x7777u);
        EXPECT_EQ(seen[5], 0x2u);
        EXPECT_EQ(seen[6], 6u);
        EXPECT_EQ(seen[7], 7u);
        EXPECT_EQ(seen[8], 8u);
        EXPECT_EQ(seen[9], 0u);
        EXPECT_EQ(seen[10], QM_MEMID_BUS_ADDRESS);

        // pExternalPrivate1 is still set, yet word 3 becomes 0 once the list no longer holds bus
        // addresses. The handler installed above is still active and refills `seen`.
        request->AddrList.MemoryId = QM_MEMID_KERNEL_VIRTUAL;
        QM_HW_OS_UnmapPhysicalAddress(nullptr, request, 0x1000, 0, 0, 0, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(seen[3], 0u);
    }));
}

TEST(HwOs, DelaysPassOnVirtualTime) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        const auto before = bench.Now();
        QM_HW_OS_DelayMicroSeconds(250);
        QM_HW_OS_DelayMicroSeconds(1000);
        EXPECT_EQ(bench.DelayedMicroseconds(), 1250u);
        // Both delays add up on the virtual clock, 250 + 1000 = 1250 microseconds, with one
        // message for each call.
        EXPECT_EQ(bench.Now() - before, 1250 * zd::test::kBenchMicro);
        EXPECT_EQ(bench.CountReceived(ZD_MSG_DELAY), 2u);
    }));
}

TEST(HwOs, ServicesThisPlatformDoesWithout) {
    // These calls run outside RunBoot because they need no host. The lock returns the constant 1,
    // and the counter read stores 1 and returns the pointer it was given.
    EXPECT_EQ(QM_HW_OS_LockAllCpuInterrupts(), 1u);
    QM_HW_OS_UnLockAllCpuInterrupts(1);
    QM_HW_OS_ReadyForNextRequest(nullptr);
    EXPECT_EQ(QM_HW_OS_NonMasterControllerInterrupt(nullptr), 0u);
    uint64_t counter = 0;
    EXPECT_EQ(QM_HW_OS_ReadPerformanceCycleCounter(&counter), &counter);
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(QM_HW_OS_UsePio, 0u);
}

}  // namespace
