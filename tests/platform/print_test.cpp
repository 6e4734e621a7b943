// Prints towards the host: argument slots by kind, levels, the ten-slot limit, and user
// messages translated from the catalogue at their priority's level.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_hw_os.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_print.h"
#include "zd/corebench.h"

using zd::test::CoreBench;
using zd::test::RunBoot;

namespace {

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// The slots of the last print block, copied as the host received them.
struct Slots {
    std::vector<uint32_t> words;  // the whole block
    // A slot takes four words starting at word 2: low half, high half, kind, and a fourth that is
    // not read here. Slot 1 therefore has its low half in word 6, its high half in word 7 and its
    // kind in word 8. Ten slots end at word 41.
    uint32_t Kind(uint32_t i) const { return words[2 + 4 * i + 2]; }
    uint32_t Low(uint32_t i) const { return words[2 + 4 * i]; }
    uint32_t High(uint32_t i) const { return words[2 + 4 * i + 1]; }
};

// Other messages are filtered out, and each print replaces the copy before it. The handler keeps a
// reference, so `slots` must live as long as the bench may deliver messages.
void Capture(CoreBench& bench, Slots& slots) {
    bench.OnReceive([&slots](uint32_t* block) {
        if (block[0] == ZD_MSG_PRINT) slots.words.assign(block, block + QM_MSG_WORDS);
    });
}

TEST(Print, SixtyFourBitAndStringArgumentsReachTheHostAsText) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        Slots slots;
        Capture(bench, slots);
        // A static array gives the format a known address, which is compared with the format word
        // below. The core passes the format on by address and leaves the formatting to the host.
        static const char kFormat[] = "%s: lba %Lx count %u dev %-6s|%08X\n";
        QM_STH_Severity_Printf(5, kFormat, "QM_Test", 0x123456789abcull, 7u, "sda", 0xBEEFu);
        ASSERT_EQ(bench.Prints().size(), 1u);
        EXPECT_EQ(bench.Prints()[0].level, 5u);
        EXPECT_EQ(bench.Prints()[0].text, "QM_Test: lba 123456789abc count 7 dev sda   |0000BEEF\n");

        ASSERT_EQ(slots.words.size(), QM_MSG_WORDS);
        EXPECT_EQ(slots.words[QM_PRINT_COUNT_WORD], 5u);
        EXPECT_EQ(slots.words[44], 0u);
        EXPECT_EQ(slots.words[QM_PRINT_FORMAT_WORD], QM_PtrToU32(kFormat));
        // Kind 1 is a 32-bit value, 2 a 64-bit value and 3 a string. Flags and widths such as %-6s
        // and %08X don't change the kind, since they stay in the format.
        const uint32_t kinds[] = {3, 2, 1, 3, 1};
        for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(slots.Kind(i), kinds[i]) << i;
        // The 64-bit argument is split across the slot: 0x123456789abc has the low half 0x56789abc
        // and the high half 0x1234.
        EXPECT_EQ(slots.Low(1), 0x56789abcu);
        EXPECT_EQ(slots.High(1), 0x1234u);
    }));
}

TEST(Print, LevelsDecideWhatIsSent) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        EXPECT_EQ(QM_STH_MaxPrintSeverity, 999u) << "everything is sent before registration";
        // From here on a print goes out only if its level is at most 6, as the cases for severity
        // 6 and 7 show.
        bench.Register(6);
        struct Case {
            const char* what;
            uint32_t level;  // 0xFFFFFFFF: not sent
            void (*print)();
        };
        // For the levelled prints only the low byte counts: 0, 0x100 and 0x200 all have a low byte
        // of 0 and go out at level 0. A level of 1 already lies above the limit of 6.
        const Case cases[] = {
            {"core print", 0xFFFFFFFF, [] { QM_STH_Printf("core\n"); }},
            {"hardware debug print", 0xFFFFFFFF, [] { QM_HW_OS_DebugPrintf("hw debug\n"); }},
            {"levelled 0x100", 0, [] { QM_HW_OS_LevelDebugPrintf(0x100, "hw level 0x100\n"); }},
            {"levelled 0", 0, [] { QM_HW_OS_LevelDebugPrintf(0, "hw level 0\n"); }},
            {"levelled 1", 0xFFFFFFFF, [] { QM_HW_OS_LevelDebugPrintf(1, "hw level 1\n"); }},
            {"levelled 0x200 (low byte 0)", 0, [] { QM_HW_OS_LevelDebugPrintf(0x200, "hw level 0x200\n"); }},
            {"severity 6", 6, [] { QM_STH_Severity_Printf(6, "severity 6\n"); }},
            {"severity 7", 0xFFFFFFFF, [] { QM_STH_Severity_Printf(7, "severity 7\n"); }},
            {"nothing", 0xFFFFFFFF, [] { QM_PrintNothing("nothing\n"); }},
        };
        for (const Case& c : cases) {
            // Earlier output has to be dropped so that an empty list proves this case sent
            // nothing.
            bench.ClearPrints();
            c.print();
            if (c.level == 0xFFFFFFFF) {
                EXPECT_TRUE(bench.Prints().empty()) << c.what;
            } else {
                ASSERT_EQ(bench.Prints().size(), 1u) << c.what;
                EXPECT_EQ(bench.Prints()[0].level, c.level) << c.what;
            }
        }
        // Both results are the low byte plus 6: 2 gives 8, and 0x105 has the low byte 5 and gives
        // 11.
        EXPECT_EQ(QM_HW_OS_LevelToPrintLevel(2), 8u);
        EXPECT_EQ(QM_HW_OS_LevelToPrintLevel(0x105), 11u);
        // Raising the limit shows that the hardware debug print was only filtered out before. It
        // goes out at level 8, which is above 6.
        bench.Register(99);
        bench.ClearPrints();
        QM_HW_OS_DebugPrintf("hw debug\n");
        ASSERT_EQ(bench.Prints().size(), 1u);
        EXPECT_EQ(bench.Prints()[0].level, 8u);
    }));
}

// A core line may begin with a kernel log level, as printk takes it: it goes out at that level,
// without the mark, so the driver's default level shows it; anything else stays at the core's
// debug level with its text untouched.
TEST(Print, ACoreLineBeginningWithAKernelLevelGoesOutAtIt) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        struct Case {
            const char* what;
            void (*print)();
            uint32_t level;
            const char* text;
        };
        // The last cases cover the edges of the mark. <8> is outside the kernel's range of 0 to 7,
        // and the strings "<4" and "<" end before the mark is complete, so the check must stop at
        // the terminating zero.
        const Case cases[] = {
            {"warning", [] { QM_STH_Printf("<4>array %d kept offline\n", 3); }, 4, "array 3 kept offline\n"},
            {"notice", [] { QM_STH_Printf("<5>copied again\n"); }, 5, "copied again\n"},
            {"error", [] { QM_STH_Printf("<3>failed\n"); }, 3, "failed\n"},
            {"no level", [] { QM_STH_Printf("plain %u\n", 9u); }, QM_PRINT_LEVEL_CORE, "plain 9\n"},
            {"not a kernel level", [] { QM_STH_Printf("<8>eight\n"); }, QM_PRINT_LEVEL_CORE, "<8>eight\n"},
            {"unclosed", [] { QM_STH_Printf("<4"); }, QM_PRINT_LEVEL_CORE, "<4"},
            {"a lone mark", [] { QM_STH_Printf("<"); }, QM_PRINT_LEVEL_CORE, "<"},
        };
        // The high limit lets the lines at the core's debug level through too, so the level and
        // text of every case can be checked.
        bench.Register(99);
        for (const Case& c : cases) {
            bench.ClearPrints();
            c.print();
            ASSERT_EQ(bench.Prints().size(), 1u) << c.what;
            EXPECT_EQ(bench.Prints()[0].level, c.level) << c.what;
            EXPECT_EQ(bench.Prints()[0].text, c.text) << c.what;
        }
        // At the driver's default level the marked lines are sent and the debug ones are not.
        bench.Register(CoreBench::kKernelLogLevel);
        bench.ClearPrints();
        // All cases run again without clearing in between, so the result also shows that the sent
        // lines keep their order.
        for (const Case& c : cases) c.print();
        std::vector<std::string> sent;
        for (const auto& p : bench.Prints()) sent.push_back(p.text);
        EXPECT_EQ(sent, (std::vector<std::string>{"array 3 kept offline\n", "copied again\n", "failed\n"}));
    }));
}

TEST(Print, MoreThanTenConversionsDoNotOverwriteTheBlockHeader) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        Slots slots;
        Capture(bench, slots);
        // There are twelve conversions for ten slots. The ten %d fill them, while the 64-bit value
        // and the string get none. Writing them anyway would run past word 41 into the words
        // checked below.
        static const char kFormat[] = "%d %d %d %d %d %d %d %d %d %d %Lx %s\n";
        QM_STH_Severity_Printf(2, kFormat, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFFFFFFFFFFFFFFFFull, "x");
        ASSERT_EQ(slots.words.size(), QM_MSG_WORDS);
        EXPECT_EQ(slots.words[QM_PRINT_LEVEL_WORD], 2u);
        // The count is capped at the number of slots filled, not at the number of conversions in
        // the format.
        EXPECT_EQ(slots.words[QM_PRINT_COUNT_WORD], 10u);
        EXPECT_EQ(slots.words[44], 0u);
        EXPECT_EQ(slots.words[QM_PRINT_FORMAT_WORD], QM_PtrToU32(kFormat));
        for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(slots.Low(i), i + 1);
        ASSERT_EQ(bench.Prints().size(), 1u);
        EXPECT_EQ(bench.Prints()[0].level, 2u);
        // Only the first 21 characters are compared: nine digits with their spaces make 18, and
        // "10 " adds 3. The text after them belongs to the two conversions without a slot, so
        // nothing is promised about it.
        EXPECT_EQ(bench.Prints()[0].text.substr(0, 21), "1 2 3 4 5 6 7 8 9 10 ");
    }));
}

TEST(Print, PercentSignsAndUnknownConversions) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        Slots slots;
        Capture(bench, slots);
        QM_STH_Printf("%u%% done, %d left\n", 40u, 3);
        EXPECT_EQ(slots.words[QM_PRINT_COUNT_WORD], 2u) << "a literal percent sign takes no slot";
        EXPECT_EQ(bench.Prints().back().text, "40% done, 3 left\n");
        // An unknown conversion repeats the previous slot without taking an argument.
        QM_STH_Printf("%x %c %d\n", 0x41u, 9);
        // Three slots are counted although only two arguments were passed. %c gets a copy of slot
        // 0, so 0x41 appears as 41 and then as A. Because no argument was consumed, %d still
        // receives the 9.
        EXPECT_EQ(slots.words[QM_PRINT_COUNT_WORD], 3u);
        EXPECT_EQ(slots.Low(1), 0x41u);
        EXPECT_EQ(slots.Low(2), 9u);
        EXPECT_EQ(bench.Prints().back().text, "41 A 9\n");
    }));
}

TEST(UserMessage, CatalogueTextsBecomeLinesAtTheirPriorityLevel) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        struct Case {
            uint32_t id;
            uint32_t p[8];
            uint32_t level;
            const char* text;
        };
        // Parameters left out of a case are zero. No registration is made, so the initial limit of
        // 999 lets even the level 8 messages through.
        const Case cases[] = {
            {1001, {}, 8, "Initialized messages space, starting message logging.\n"},
            {1014, {3}, 8, "Array 3 has been deleted.\n"},
            {1031, {2, 5}, 6, "Array 2 Split, New Array 5.\n"},
            {1052, {0xabc, 0x1f}, 6, "Block number low=0xabc, high=0x1f.\n"},
            {1032, {4, 6, 1}, 4, "ATA excessive retries timing adjusted  4 to 6 controller 1 channel 1.\n"},
            {1068, {10, 0, 0, 7}, 4, "System is being remotely managed by 10.0.0.7.\n"},
            {1013, {1, 3}, 3, "Drive failed on controller 1 channel 3.\n"},
            {1071, {2}, 3, "Double Bit error is detected on Controller 2.\n"},
        };
        for (const Case& c : cases) {
            bench.ClearPrints();
            // All eight parameters are passed for every message, and the text uses only as many as
            // it needs. Message 1031 takes 2 and 5, while 1001 takes none.
            QM_STH_UserMessage(c.id, c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], c.p[6], c.p[7]);
            ASSERT_EQ(bench.Prints().size(), 1u) << c.id;
            EXPECT_EQ(bench.Prints()[0].level, c.level) << c.id;
            EXPECT_EQ(bench.Prints()[0].text, c.text) << c.id;
        }
    }));
}

TEST(UserMessage, UnknownIdFallsBackToTheUntranslatableEntry) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        // 1000 and 1072 lie directly next to the ids 1001 and 1071 used above, which tests both
        // ends of the range, and 5000 lies far outside.
        for (uint32_t id : {1000u, 1072u, 5000u}) {
            bench.ClearPrints();
            QM_STH_UserMessage(id, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0);
            ASSERT_EQ(bench.Prints().size(), 1u) << id;
            // The fallback is printed at its own entry's level, whatever id was asked for. Its
            // text names the id in decimal and hex, so 1000 appears as 1000 (0x3e8), followed by
            // the first four parameters. The fifth, 0x55, is dropped.
            EXPECT_EQ(bench.Prints()[0].level, 3u) << "priority 4 of entry 1011";
            char expected[200];
            std::snprintf(expected, sizeof(expected),
                          "Could not find message ID %u (0x%x) for translation, p1=0x11, p2=0x22, p3=0x33, "
                          "p4=0x44.\n",
                          id, id);
            EXPECT_EQ(bench.Prints()[0].text, expected);
        }
    }));
}

TEST(UserMessage, LostEntriesAndTraceIdsAreNotPrintedAndLevelsFilter) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        // No registration has lowered the limit yet, so the silence comes from the ids themselves
        // and not from level filtering. No fallback text appears either, although 1008 lies
        // between ids that do print.
        for (uint32_t id : {0u, 2u, 999u, 1008u}) QM_STH_UserMessage(id, 1, 2, 3, 4, 5, 6, 7, 8);
        EXPECT_TRUE(bench.Prints().empty());
        // Priorities 0 and 5 both give level 7, whereas priority 4 gives level 3, as the fallback
        // entry shows.
        EXPECT_EQ(QM_STH_UserMessageLevel(0), 7u);
        EXPECT_EQ(QM_STH_UserMessageLevel(5), 7u);
        // With a limit of 5, message 1014 at level 8 is held back and message 1040 at level 4 goes
        // out, so exactly one print remains.
        bench.Register(5);
        QM_STH_UserMessage(1014, 1, 0, 0, 0, 0, 0, 0, 0);  // level 8
        QM_STH_UserMessage(1040, 1, 2, 0, 0, 0, 0, 0, 0);  // level 4
        ASSERT_EQ(bench.Prints().size(), 1u);
        EXPECT_EQ(bench.Prints()[0].text, "IO timeout on controller 1 channel 2.\n");
    }));
}

}  // namespace
