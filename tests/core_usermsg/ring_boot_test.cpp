// The user-message ring across boots: each boot is a new process (the core bench's boots)
// on the same region file, the stand-in of battery-backed static memory.  The region's
// memory id is one only the host may touch, so every access goes through the bench's host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "qm_init.h"
#include "qm_memops.h"
#include "qm_sth_mailbox.h"
#include "qm_usermsg.h"
#include "zd/corebench.h"
#include "zd/lowmem.h"
#include "zd/lowstack.h"

namespace {

using zd::test::CoreBench;

constexpr uint32_t kRingBytes = 256 * 1024;
constexpr uintptr_t kRegionAddress = zd::lowmem::kSimEnd - 0x1000000;

class RingBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zd_ringboot_XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        unlink(name);
        ASSERT_EQ(ftruncate(fd_, kRingBytes), 0);
    }
    void TearDown() override { close(fd_); }

    // One boot: the region mapped from the file, the ring set up as start-up does it, then
    // the body.
    zd::test::BootResult Boot(const std::function<void(CoreBench&)>& body) {
        zd::test::BenchOptions options;
        options.on_machine = false;  // the region sits where the machine's memory would
        const int fd = fd_;
        return zd::test::RunBoot(
            [fd, &body](CoreBench& bench) {
                auto* init = zd::test::LowNew<QM_Init>();
                init->StackMemoryId = QM_MEMID_CORE_STACK;
                init->GlobalMemoryId = QM_MEMID_CORE_GLOBAL;
                init->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
                init->pMidMemClear = QM_STH_CoreGenMidMemClear;
                init->CoreState = QM_CORE_STATE_RUNNING;
                QM_pInitStruct = init;
                auto* consumer = zd::test::LowNew<QM_MemoryConsumer>();
                consumer->Kind = QM_MEMORY_STATIC;
                consumer->Size = kRingBytes;
                consumer->pAddress = zd::lowmem::MapView(fd, 0, kRegionAddress, kRingBytes);
                consumer->MemoryId = QM_MEMID_PHYSICAL_PAGE;
                EXPECT_EQ(QM_InitUserMessageMemory(consumer), 0u);
                body(bench);
            },
            options);
    }

    // Ids and indexes from..to-1 as a management read sees them.
    static std::vector<uint32_t> Ids(uint32_t from, uint32_t to) {
        std::vector<uint32_t> ids;
        auto* local = zd::test::LowNew<QM_MessageElement_LE>();
        for (uint32_t i = from; i < to; i++) {
            void* at = nullptr;
            uint32_t length = 0, next = 0;
            uint16_t id = 0;
            uint64_t generation = 0;
            if (QM_GlobalUserMsg.GetMessageBuffer(i, 4096, &at, &length, &id, &next, &generation, 1) != 1) break;
            EXPECT_EQ(QM_STH_CoreGenMidMemCopy(QM_PtrToU32(local), reinterpret_cast<uintptr_t>(at),
                                               QM_MEMID_CORE_GLOBAL, id, length),
                      1u);
            EXPECT_EQ(local->Index, i);
            ids.push_back(local->MessageID);
        }
        return ids;
    }

    int fd_ = -1;
};

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST_F(RingBootTest, EachBootContinuesTheRingItFinds) {
    ExpectClean(Boot([](CoreBench& bench) {
        EXPECT_EQ(Ids(1, 10), (std::vector<uint32_t>{1001}));
        QM_AddUserMessage(QM_CORE_STATE_RUNNING, 1012, 4);
        QM_AddUserMessage(QM_CORE_STATE_RUNNING, 1013, 5);
        EXPECT_GT(bench.CountReceived(ZD_MSG_MEM_OP), 0u) << "the region is the host's to touch";
    }));
    const zd::test::BootResult crashed = Boot([](CoreBench&) {
        EXPECT_EQ(Ids(1, 10), (std::vector<uint32_t>{1001, 1012, 1013, 1002}));
        QM_AddUserMessage(QM_CORE_STATE_RUNNING, 1014);
        // The boot ends as a power loss would: what was posted is in the region already.
        if (!::testing::Test::HasFailure()) zd::test::CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);
    ExpectClean(Boot([](CoreBench&) {
        EXPECT_EQ(Ids(1, 10), (std::vector<uint32_t>{1001, 1012, 1013, 1002, 1014, 1002}));
        uint32_t next = 0;
        void* at;
        uint32_t length;
        uint16_t id;
        uint64_t generation;
        EXPECT_EQ(QM_GlobalUserMsg.GetMessageBuffer(0, 4096, &at, &length, &id, &next, &generation, 1), 0u);
        EXPECT_EQ(next, 7u);
    }));
}

}  // namespace
