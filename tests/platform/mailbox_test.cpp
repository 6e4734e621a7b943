// Mailbox discovery, dispatch of the host's messages, the core's senders and the
// floating-point save around MMX code.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_timer.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

using zd::test::BootResult;
using zd::test::CoreBench;
using zd::test::RunBoot;

namespace {

void ExpectCleanBoot(const BootResult& r) {
    EXPECT_TRUE(r.Clean()) << "exited " << r.exited << " code " << r.exit_code << " signal " << r.signal;
}

// A core control block that is out at the platform: its continuation is parked and
// QM_DoCallback brings it back through the ready queue.
QM_CoreIoc* ExternalBlock(QM_IocCallback continuation) {
    // Blocks come from the low allocator because messages carry their addresses in 32-bit words.
    // pCallback must be set before QM_PrepareForExternalCall, which parks it.
    auto* block = zd::test::LowNew<QM_CoreIoc>();
    block->pDevicePrivate = zd::test::LowAlloc(128);
    block->pCallback = continuation;
    QM_PrepareForExternalCall(block);
    return block;
}

TEST(Mailbox, HostFindsItBySignatureWithinTheScanBound) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        QM_OurInterface* mailbox = bench.Mailbox();
        ASSERT_EQ(mailbox, &QM_OurInterfaceStruct);
        EXPECT_EQ(mailbox->Signature[0], 0x5e17b4c9u);
        EXPECT_EQ(mailbox->Signature[1], 0x38887900u);
        EXPECT_EQ(mailbox->Signature[2], 0x100u);
        EXPECT_EQ(mailbox->Signature[3], 0x62a63a2eu);
        EXPECT_EQ(mailbox->send_function.get(), &QM_STH_SendRaw);
        const uintptr_t distance = reinterpret_cast<uintptr_t>(mailbox) - zd::test::MailboxScanStart();
        // The bound counts 32-bit words, hence the factor 4: 0x96000 words are 0x258000 bytes.
        // Growth of the image between the marker and the mailbox can break this limit.
        EXPECT_LT(distance, 0x96000u * 4) << "the mailbox must lie within the host's scan";
        std::printf("mailbox lies 0x%zx bytes after the scan marker\n", static_cast<size_t>(distance));
        // A scan too short to reach it finds nothing else on the way.
        EXPECT_EQ(zd::test::FindCoreMailbox(static_cast<uint32_t>(distance / 4)), nullptr);
    }));
}

TEST(Mailbox, TestMessageIsAnsweredInsideTheCall) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        uint32_t* request = bench.NewBlock(ZD_MSG_TEST);
        bool answered = false;
        bench.SetHandler(ZD_MSG_TEST_PASSED, [&](uint32_t*) {
            // Still inside the host's call: the inbound block is the one being served.
            EXPECT_EQ(bench.Mailbox()->send_args.get(), request);
            answered = true;
        });
        bench.Send(request);
        // No tick or further message is sent before this check, so the answer must have come
        // before Send returned.
        EXPECT_TRUE(answered);
        EXPECT_EQ(bench.CountReceived(ZD_MSG_TEST_PASSED), 1u);
        EXPECT_EQ(bench.ReceivedCodes().size(), 1u);
    }));
}

TEST(Mailbox, UnknownCodesAreIgnoredAndLeaveTheBlockUnchanged) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        for (uint32_t code : {0u, 8u, 9u, 10u, 12u, 1000u, 1009u, 3001u, 3002u, 0xFFFFFFFFu}) {
            uint32_t* block = bench.NewBlock(code);
            // Each word gets a different value, so a write to one word or a swap of two would show
            // in the comparison. Word 0 keeps the code and is compared as well.
            for (uint32_t i = 1; i < QM_MSG_WORDS; i++) block[i] = 0xA5000000u + i;
            uint32_t before[QM_MSG_WORDS];
            std::memcpy(before, block, sizeof(before));
            bench.Send(block);
            EXPECT_EQ(std::memcmp(before, block, sizeof(before)), 0) << "code " << code;
        }
        EXPECT_TRUE(bench.ReceivedCodes().empty());
    }));
}

TEST(Mailbox, RegistrationAnswersTheRequestAreaAndTimerPeriod) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        struct Case {
            uint32_t sgEntries, privateSize;
        };
        // The private size grows in steps of 220 bytes: 16 entries need 472, 17 to 33 need 692 and
        // 34 need 912. The cases sit on both sides of each step. Registering repeatedly in one
        // boot gives a fresh answer each time.
        for (Case c : {Case{33, 692}, Case{16, 472}, Case{17, 692}, Case{34, 912}}) {
            uint32_t* answer = bench.Register(9, c.sgEntries);
            EXPECT_EQ(answer[8], c.privateSize) << c.sgEntries;
            EXPECT_EQ(answer[9], 10u);
        }
    }));
}

TEST(Mailbox, ControllerMessageCarriesItsRecordInWords1To24) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        // The record is copied from word 1 on, so a field at byte offset n is found in word 1 + n
        // / 4. Offset 76 lands in the low half of word 20. io_port[5] is in the high half of word
        // 19, which is byte offset 74. A change to the structure's layout breaks these positions.
        zd_init_controller_s controller{};
        controller.pci_config_size = 64;
        controller.io_port[5] = 0xE000;
        controller.memory_id = QM_MEMID_KERNEL_VIRTUAL;
        uint32_t* block = bench.InitController(controller);
        EXPECT_EQ(block[0], ZD_MSG_INIT_CONTROLLER);
        EXPECT_EQ(block[4], 64u);
        EXPECT_EQ(block[1 + 76 / 4] & 0xFFFF, QM_MEMID_KERNEL_VIRTUAL);
        EXPECT_EQ(block[1 + 72 / 4] >> 16, 0xE000u);
    }));
}

TEST(Mailbox, FinalInitTakesTheTimerPeriodFromWord6) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        // The period 25 differs from the 10 that registration answers, so the value can only have
        // come from this message.
        bench.FinalInit(1 << 20, 1 << 20, 25);
        EXPECT_EQ(QM_STH_Timer_Interval, 25u);
    }));
}

TEST(Mailbox, InterruptAndRequestMessagesReachTheirHandlers) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        // Clearing the flag first ensures that the 1 seen afterwards was set by this interrupt
        // message.
        QM_OtherInterruptPending = 0;
        bench.Interrupt();
        EXPECT_EQ(QM_OtherInterruptPending, 1u);

        uint32_t* request = bench.NewBlock(ZD_MSG_START_SRB);
        // The marker stands in for an old value, so any answer the core writes into word 2 is
        // noticed.
        request[2] = 0xDEADBEEF;
        bench.Send(request);
        EXPECT_NE(request[2], 0xDEADBEEFu) << "word 2 carries the core's answer";
    }));
}

// Continuations record the order in which they ran.
std::vector<int>* g_order;
// The continuations are plain functions that receive only their block, so the order list and the
// second block reach them through globals. The test must set both before it sends the message.
QM_CoreIoc* g_second;

void SecondContinuation(QM_Ioc*) { g_order->push_back(2); }
void FirstContinuation(QM_Ioc* block) {
    g_order->push_back(1);
    // The status is the second argument of MemOpDone, stored in the block before its continuation
    // runs.
    EXPECT_EQ(block->ReturnStatus, 57u);
    // A nested completion only queues its block: it runs after this one returns.
    QM_DoCallback(g_second);
    // The size is still 1 because the second continuation has not run yet. Running it directly
    // here would nest continuations and put 2 before 10.
    EXPECT_EQ(g_order->size(), 1u);
    g_order->push_back(10);
}

TEST(Mailbox, MemOpDoneContinuesTheBlockAndOnlyTheOutermostEntryDrains) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        std::vector<int> order;
        g_order = &order;
        QM_CoreIoc* first = ExternalBlock(FirstContinuation);
        g_second = ExternalBlock(SecondContinuation);
        // The first continuation records 1, queues the second block and records 10. Only then does
        // the outermost entry drain the queue, which records 2. Afterwards the queue is empty and
        // QM_CoreActive is back to 0.
        bench.MemOpDone(QM_PtrToU32(first), 57);
        EXPECT_EQ(order, (std::vector<int>{1, 10, 2}));
        EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
        EXPECT_EQ(QM_CoreActive, 0u);
        EXPECT_EQ(g_second->ReturnStatus, 0u) << "the nested block keeps its own status";
    }));
}

TEST(Mailbox, ChangeNameIsKeptOnceTheCoreStructureExistsAndAlwaysEnds) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        char* name = static_cast<char*>(zd::test::LowAlloc(64));
        std::strcpy(name, "ZD7000");
        // With no init structure there is nowhere to keep the name, so the message must not write
        // through the null pointer. The mode flag in word 2 still takes effect.
        QM_pInitStruct = nullptr;
        bench.Send(ZD_MSG_CHANGE_NAME, {{1, QM_PtrToU32(name)}, {2, 1}});
        EXPECT_EQ(QM_STH_Use_External_Mode, 1u);

        auto* init = zd::test::LowNew<QM_Init>();
        // The marker shows whether copying an overlong name spills into this field.
        init->Reserved2 = 0x5A5A5A5A;
        QM_pInitStruct = init;
        bench.Send(ZD_MSG_CHANGE_NAME, {{1, QM_PtrToU32(name)}, {2, 0}});
        EXPECT_STREQ(init->ProductName, "ZD7000");
        EXPECT_EQ(QM_STH_Use_External_Mode, 0u);

        std::strcpy(name, "A-name-that-is-longer-than-the-product-field");
        bench.Send(ZD_MSG_CHANGE_NAME, {{1, QM_PtrToU32(name)}, {2, 0}});
        // An overlong name is cut to QM_PRODUCT_NAME_SIZE - 1 characters, which leaves room for
        // the terminating zero that this string construction relies on.
        EXPECT_EQ(std::string(init->ProductName), std::string(name, QM_PRODUCT_NAME_SIZE - 1));
        EXPECT_EQ(init->Reserved2, 0x5A5A5A5Au);
        QM_pInitStruct = nullptr;
    }));
}

TEST(Mailbox, SendersUseTheirOwnBlocks) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        // Block addresses are grouped by message code, so two senders that share a code still show
        // up as two addresses.
        std::map<uint32_t, std::set<uint32_t*>> blocks;
        bench.OnReceive([&](uint32_t* block) { blocks[block[0]].insert(block); });

        auto* srb = static_cast<zd_srb_s*>(zd::test::LowAlloc(512));
        auto* top = zd::test::LowNew<QM_TopIoc>();
        auto* srb2 = static_cast<zd_srb_s*>(zd::test::LowAlloc(512));
        top->pSrb = srb2;
        QM_STH_CompleteSrb(srb);
        QM_STH_CompleteIoc(top);
        // The shutdown flag must not suppress the completion: srb2 is reported a second time,
        // through the same block as before. That is why three completions use only two blocks.
        top->Flags = QM_IOC_SHUTDOWN;
        QM_STH_CompleteIoc(top);
        QM_STH_CoreInitComplete();
        QM_STH_Notification(ZD_EVENT_CONFIG_CHANGED, 0);
        QM_STH_ReceiveTest();

        EXPECT_EQ(bench.CompletedSrbs(),
                  (std::vector<uint32_t>{QM_PtrToU32(srb), QM_PtrToU32(srb2), QM_PtrToU32(srb2)}));
        EXPECT_EQ(blocks[ZD_MSG_SRB_DONE].size(), 2u) << "two completion senders, two blocks";
        EXPECT_EQ(bench.InitDoneCount(), 1u);
        ASSERT_EQ(bench.Events().size(), 1u);
        EXPECT_EQ(bench.Events()[0], std::make_pair(101u, 0u));
        std::set<uint32_t*> all;
        for (const auto& [code, set] : blocks) all.insert(set.begin(), set.end());
        // Five distinct addresses are two for completions and one each for the init, notification
        // and test senders. A shared block would lower the count, and one sender could then
        // overwrite another's message.
        EXPECT_EQ(all.size(), 5u);
    }));
}

// ---- floating-point state ----------------------------------------------------------

std::vector<uint32_t>* g_cr0_writes;
uint32_t Cr0Read() { return 0x8005003B; }  // PG, WP, NE, ET, TS, MP, PE
// CR0 can't be accessed from user mode, so this pair takes the place of the real accessors and
// records each write.
void Cr0Write(uint32_t v) { g_cr0_writes->push_back(v); }

int g_mmx_uses;
void MmxContinuation(QM_Ioc*) {
    for (int i = 0; i < g_mmx_uses; i++) {
        // This has to be called before every MMX use, but only the first call in an entry saves
        // the state. The MMX registers overlap the x87 ones, so the instructions below would
        // otherwise destroy the interrupted code's values.
        QM_STH_FirstMmxUse();
        uint64_t a = 0x0123456789abcdefull, b = 0xfedcba9876543210ull, r = 0;
        asm volatile("movq %1, %%mm0\n\tmovq %2, %%mm1\n\tpxor %%mm1, %%mm0\n\tmovq %%mm0, %0"
                     : "=m"(r)
                     : "m"(a), "m"(b)
                     : "mm0", "mm1");
        EXPECT_EQ(r, a ^ b);
    }
}

uint16_t FpuControlWord() {
    uint16_t cw;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
void SetFpuControlWord(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

TEST(Mailbox, FloatingPointStateIsSavedOncePerEntryAndRestoredAtItsEnd) {
    ExpectCleanBoot(RunBoot([](CoreBench& bench) {
        std::vector<uint32_t> writes;
        g_cr0_writes = &writes;
        QM_STH_Cr0 = {Cr0Read, Cr0Write};

        for (int uses : {0, 1, 3}) {
            writes.clear();
            g_mmx_uses = uses;
            const uint16_t saved = FpuControlWord();
            SetFpuControlWord(0x027F);  // 53-bit precision: FSAVE's re-initialisation would change it
            // Each round is one entry into the core with a fresh block, and its continuation
            // performs `uses` MMX operations.
            bench.MemOpDone(QM_PtrToU32(ExternalBlock(MmxContinuation)), 1);
            // The control word is read before the test puts its own back, and the check comes
            // after that, so the test framework never runs with the altered precision.
            const uint16_t after = FpuControlWord();
            SetFpuControlWord(saved);
            EXPECT_EQ(after, 0x027F) << uses << " MMX uses";
            if (uses == 0) {
                EXPECT_TRUE(writes.empty()) << "an entry without MMX leaves CR0 alone";
            } else {
                // TS is bit 3 and EM is bit 2, so clearing both turns 0x8005003B into 0x80050033.
                // The second write puts the original value back. Three uses give the same two
                // writes as one.
                EXPECT_EQ(writes, (std::vector<uint32_t>{0x80050033u, 0x8005003Bu}))
                    << "TS and EM cleared once, CR0 restored once";
            }
            // The flag stays at 1 after the entry has restored the state. It is reset when the
            // next entry starts, which the test message after the loop shows.
            EXPECT_EQ(qm_fsave_saved, uses ? 1u : 0u);
        }
        bench.Test();
        EXPECT_EQ(qm_fsave_saved, 0u) << "every entry starts unsaved";
    }));
}

}  // namespace
