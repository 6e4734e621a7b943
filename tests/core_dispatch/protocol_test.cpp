// The configuration device's protocol as a management client meets it: channel hand-outs,
// staged reads, the checks of a command block (length, version, generation, array support,
// changes held back) and the statuses of the commands the dispatcher serves or refuses itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core_rig.h"
#include "qm_configcommit.h"
#include "qm_dispatch.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

namespace coretest {
namespace {

using zd::test::ConfigAnswer;
using zd::test::PutWord;
using zd::test::PutWord64;
using zd::test::Word;

// Writes a value as lower-case hex with no prefix and no leading zeros, the form the
// generation-number lines are matched in. Sixteen digits and the terminator fit the 32-byte
// buffer. The cast is needed because %llx takes an unsigned long long, which uint64_t need not be.
std::string Hex64(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// The steps of this test build on each other: channel ids come in steps of 16, and the literal 48
// further down holds only while exactly two hand-outs precede the third. Adding a hand-out earlier
// shifts the later ids.
TEST(Protocol, ChannelsStagedReadsAndTheirStatuses) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        // Taken before the first hand-out, so the comparison at the end also covers what
        // hand-outs, refused stages and refused reads borrow.
        const Resources before = TakeResources();

        // Hand-outs: 16, then 32; a hand-out is one sector, the rest of it cleared.
        const ConfigAnswer first = client.Transfer(false, 0, 1);
        EXPECT_EQ(first.status, QM_STS_SUCCESS);
        EXPECT_EQ(first.completions, 1u);
        EXPECT_EQ(Word(first.data, 0), 16u);
        // The assertion stops at the first wrong byte instead of reporting up to 508 of them. It
        // returns from the body lambda, so the remaining checks of this test are then skipped.
        for (size_t i = 4; i < 512; i++) ASSERT_EQ(first.data[i], 0) << i;
        EXPECT_EQ(client.NewChannel(), 32u);

        // Nothing staged: 24.  Staging twice: 23, and nothing is left; the third stage holds.
        EXPECT_EQ(client.Read(8192).status, QM_STS_NO_CFG_READ_CMD_FOUND);
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_SUCCESS);
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_READ_COMMAND_PENDING);
        EXPECT_EQ(client.Read(8192).status, QM_STS_NO_CFG_READ_CMD_FOUND);
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_SUCCESS);
        // A staged read is answered once.
        const ConfigAnswer stats = client.Read(8192);
        EXPECT_EQ(stats.status, QM_STS_SUCCESS);
        EXPECT_EQ(stats.completions, 1u);
        EXPECT_EQ(client.Read(8192).status, QM_STS_NO_CFG_READ_CMD_FOUND);
        // Channels keep their own staged reads.
        const uint32_t mine = client.channel();
        // This third hand-out gives 48, and the client uses it from here on. The id kept in `mine`
        // (32) is what leads back to the earlier channel.
        client.NewChannel();
        EXPECT_EQ(client.Stage(QM_CMD_GET_BATTERY_INFO), QM_STS_SUCCESS);
        client.set_channel(mine);
        // Channel 48 still has its battery read pending at this point. With one slot shared by the
        // channels, this stage would answer QM_STS_READ_COMMAND_PENDING instead of success.
        EXPECT_EQ(client.Stage(QM_CMD_GET_VARIABLES), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(4096).status, QM_STS_SUCCESS);
        client.set_channel(48);
        EXPECT_EQ(Word(client.Read(512).data, 12), 4320u) << "the battery answer of channel 48";

        // Staged reads the core does not serve.
        struct Refused {
            uint32_t command, status;
            bool printed;
        };
        // The statuses here are those of the read, not of the stage. QM_CMD_GET_TRACE_INFO differs
        // from the other rows: it is answered as if nothing had been staged and prints no line
        // about an unknown command.
        const Refused refused[] = {
            {QM_CMD_GET_TRACE_INFO, QM_STS_NO_CFG_READ_CMD_FOUND, false},
            {QM_CMD_GET_DUMP_DATA, QM_STS_BAD_FUNCTION, true},
            {QM_CMD_GET_META_DATA, QM_STS_BAD_FUNCTION, true},
            {QM_CMD_GET_OBSOLETE_1, QM_STS_BAD_FUNCTION, true},
            {QM_CMD_GET_BUFFER_DATA, QM_STS_BAD_FUNCTION, true},
            {4095, QM_STS_BAD_FUNCTION, true},
            {QM_CMD_READ_LAST, QM_STS_BAD_FUNCTION, true},
            {0xFFFFFFFF, QM_STS_BAD_FUNCTION, true},
        };
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.command);
            core.bench.ClearPrints();
            // Staging does not judge the command code, so even 0xFFFFFFFF is taken in; the refusal
            // comes when the channel is read.
            EXPECT_EQ(client.Stage(r.command), QM_STS_SUCCESS);
            const ConfigAnswer a = client.Read(8192);
            EXPECT_EQ(a.status, r.status);
            EXPECT_EQ(a.completions, 1u);
            EXPECT_EQ(a.data[0], zd::test::kUnwritten) << "nothing answered";
            // The core prints the code as a signed number, so 0xFFFFFFFF is expected as -1.
            // Without the cast the line would be built with 4294967295 and never match.
            const std::string line = "Write command is unknown: " + std::to_string(static_cast<int>(r.command)) + "\n";
            EXPECT_EQ(core.bench.Printed(line), r.printed) << core.bench.PrintedText();
            // The staged read went with the answer: the channel can stage again at once.
            EXPECT_EQ(client.Read(512).status, QM_STS_NO_CFG_READ_CMD_FOUND);
        }
        EXPECT_EQ(TakeResources(), before);
    });
}

// Each refusal is provoked by one wrong item in an otherwise acceptable block, so the status names
// the check that caught it. One pair of baselines spans all the sections, and a difference at the
// end may come from any of them.
TEST(Protocol, CommandBlocksAreCheckedBeforeTheyAreDecoded) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        const Resources before = TakeResources();
        const Snapshot state = TakeSnapshot();

        // Versions other than 2.1.
        for (auto [major, minor] : {std::pair{2u, 0u}, std::pair{3u, 1u}, std::pair{1u, 1u}, std::pair{2u, 2u}}) {
            // The line naming the supported version is the same in each round. Without clearing,
            // the print of the first round would satisfy the later ones.
            core.bench.ClearPrints();
            std::vector<uint8_t> b = client.Block(QM_CMD_UPDATE_USER_MSG_INDEX);
            // Bytes 24 and 28 carry the version. Each pair breaks one half only: 2.0 and 2.2 the
            // minor number, 3.1 and 1.1 the major, so newer versions are refused just like older
            // ones.
            PutWord(b, 24, major);
            PutWord(b, 28, minor);
            EXPECT_EQ(client.Write(b), QM_STS_UNSUPPORTED_API_VERSION) << major << "." << minor;
            EXPECT_TRUE(core.bench.Printed("QM_CoreConfigIo: Unsupported API Version: major version " +
                                           std::to_string(major) + ", minor version " + std::to_string(minor) + "\n"))
                << core.bench.PrintedText();
            EXPECT_TRUE(
                core.bench.Printed("QM_CoreConfigIo:   Supported API Version: major version 2, minor version 1\n"));
        }

        // A stale generation: every command but the stage.
        const uint64_t current = QM_LastCommittedGenerationNumber;
        // The three values miss in different places: the next number up, one that differs in bit
        // 40 only, and all bits set. A comparison of just the low 32 bits would let the second one
        // through.
        for (uint64_t stale : std::vector<uint64_t>{current + 1, current ^ (1ull << 40), ~0ull}) {
            core.bench.ClearPrints();
            std::vector<uint8_t> b = client.Block(QM_CMD_DRIVE_LETTER);
            PutWord64(b, 8, stale);
            EXPECT_EQ(client.Write(b), QM_STS_INVALID_GENERATION_NUMBER);
            EXPECT_TRUE(core.bench.Printed("WRITE COMMAND, invalid generation number " + Hex64(stale) +
                                           ", current generation number " + Hex64(current) + "\n"))
                << core.bench.PrintedText();
            // This command suits the check because it prints its line whenever it is decoded, so
            // the missing line shows that the block was stopped earlier.
            EXPECT_FALSE(core.bench.Printed("QM_CMD_DRIVE_LETTER - ignoring")) << "not decoded";
        }
        // The stage is put together by hand here because its generation number has to be
        // overwritten before it is sent.
        std::vector<uint8_t> stage = client.Block(QM_CMD_WRITE_PART_OF_READ, zd::test::kStageBytes);
        PutWord64(stage, 8, ~0ull);
        PutWord(stage, 32, QM_CMD_GET_BATTERY_INFO);
        EXPECT_EQ(client.Write(stage), QM_STS_SUCCESS) << "a stage passes with any generation";
        EXPECT_EQ(client.Read(512).status, QM_STS_SUCCESS);

        // Lengths: a command is 2 to 32 sectors.
        for (uint16_t sectors : {0, 1, 33, 64}) {
            // The block itself is acceptable and only the sector count is wrong. 0 and 1 lie below
            // the minimum of two, and 33 is the first count above the maximum.
            const ConfigAnswer a = client.Transfer(true, client.channel(), sectors, client.Block(QM_CMD_DRIVE_LETTER),
                                                   sectors * 512u);
            EXPECT_EQ(a.status, QM_STS_INVALID_BUFFER) << sectors;
            EXPECT_EQ(a.completions, 1u);
        }
        // The longest command allowed, 32 sectors or 16384 bytes. Together with the refusal of 33
        // it fixes the upper limit exactly.
        std::vector<uint8_t> whole = client.Block(QM_CMD_DRIVE_LETTER, 32 * 512);
        EXPECT_EQ(client.Write(whole), QM_STS_SUCCESS);

        // The snapshot includes the channel table, so the stage accepted above has to be read back
        // before this point; a read left pending could show up as a difference.
        EXPECT_EQ(TakeResources(), before);
        EXPECT_EQ(TakeSnapshot(), state) << "refused blocks change nothing";
    });
}

TEST(Protocol, CommandsServedOrRefusedByTheDispatcher) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // A client that has read the messages hears the core's alarms.
        EXPECT_EQ(client.StagedRead(QM_CMD_GET_USER_MESSAGES, 1024).status, QM_STS_SUCCESS);
        // The baselines follow the message read, so that whatever that read changes is not counted
        // against the commands below.
        const Resources before = TakeResources();
        const Snapshot state = TakeSnapshot();
        struct Case {
            uint32_t command, status;
            const char* printed;  // a line printed, or null
        };
        // Many refused commands share one status with codes the dispatcher does not know. The
        // printed line tells them apart: an unknown code is reported with its number in decimal,
        // while a known but refused one is not reported as unknown.
        const Case cases[] = {
            {QM_CMD_UPDATE_USER_MSG_INDEX, QM_STS_SUCCESS, nullptr},
            {QM_CMD_UPDATE_TRACE_INFO_INDEX, QM_STS_SUCCESS, nullptr},
            {QM_CMD_DRIVE_LETTER, QM_STS_SUCCESS, "QM_CMD_DRIVE_LETTER - ignoring\n"},
            // Drains, flushes and tosses the logs: with no array nothing changes.
            {QM_CMD_TOSS_UNFLUSH_LOGS, QM_STS_SUCCESS, nullptr},
            {0, QM_STS_BAD_CONFIG_FUNCTION, "WRITE COMMAND, Unknown write command 0\n"},
            {31, QM_STS_BAD_CONFIG_FUNCTION, "WRITE COMMAND, Unknown write command 31\n"},
            {QM_CMD_WRITE_LAST, QM_STS_BAD_CONFIG_FUNCTION, "WRITE COMMAND, Unknown write command 42\n"},
            {0x7FFFFFFF, QM_STS_BAD_CONFIG_FUNCTION, "WRITE COMMAND, Unknown write command 2147483647\n"},
            {QM_CMD_SET_GLOBAL_CACHE, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_SHARED_RESERVE, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_SHARED_RELEASE, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_SHARED_FORCE_RELEASE, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_SHARED_CLR_CHECK_DEVICE, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_RESTART_ALL_PORTS, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            {QM_CMD_RETURN_BUFFER, QM_STS_BAD_CONFIG_FUNCTION, nullptr},
            // Array handlers given an empty payload: no layout to create (7), an empty delete list
            // (1), no arrays to swap (7); they change nothing either.
            {QM_CMD_CREATE, QMTL_STS_INVALID_PARAMETER, nullptr},
            {QM_CMD_DELETE, QM_STS_SUCCESS, nullptr},
            {QM_CMD_SWAPLOGICALDEVICES, QMTL_STS_INVALID_PARAMETER, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            core.bench.ClearPrints();
            EXPECT_EQ(client.Write(client.Block(c.command)), c.status);
            if (c.printed != nullptr) {
                EXPECT_TRUE(core.bench.Printed(c.printed)) << core.bench.PrintedText();
            } else {
                // A null entry does not promise silence. It only rules out the report of an
                // unknown command; other output is allowed.
                EXPECT_FALSE(core.bench.Printed("Unknown write command"));
            }
        }

        // Not served: the fatal alarm, and still one answer.
        const uint32_t fatalBefore = QM_pInitStruct->CoreState;
        core.bench.ClearPrints();
        // Kept out of the table because this command also raises the fatal alarm. CoreState is
        // compared with its earlier value to show that the alarm is reported without changing the
        // state of the core.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_SET_VARIABLE)), QM_STS_BAD_CONFIG_FUNCTION);
        EXPECT_TRUE(core.bench.Printed("FATAL Error in Quillmar stack!")) << core.bench.PrintedText();
        EXPECT_EQ(QM_pInitStruct->CoreState, fatalBefore);

        // One comparison covers the whole table and the alarm, so a failure here does not say
        // which command left something behind.
        EXPECT_EQ(TakeResources(), before);
        EXPECT_EQ(TakeSnapshot(), state);
    });
}

TEST(Protocol, StagesLargerThanTheCommandBlockAndReadsWithoutRoomAreRefused) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        const Resources before = TakeResources();
        // Device lists of the information reads: DeviceCount x 16 + 172 bytes must lie in the
        // command's 16 KB block (byte 32 on), however the count is chosen.
        struct Stage {
            uint32_t read, countAt, count, status;
        };
        // From byte 32 the 16384-byte block has 16352 bytes left. 1011 devices need 1011 x 16 +
        // 172 = 16348 and fit; 1012 need 16364 and do not. The huge counts would look small in
        // 32-bit arithmetic: 0x10000001 gives 16 + 172 = 188, and 0xFFFFFFFF wraps round to 156.
        // Both must still be refused.
        const Stage stages[] = {
            {QM_CMD_GET_TRANSFORM_INFO, 56, 1011, QM_STS_SUCCESS},
            {QM_CMD_GET_TRANSFORM_INFO, 56, 1012, QM_STS_BAD_FUNCTION},
            {QM_CMD_GET_TRANSFORM_INFO, 56, 0x10000001, QM_STS_BAD_FUNCTION},  // x 16 wraps to 16 in 32 bits
            {QM_CMD_GET_CREATE_INFO, 40, 1011, QM_STS_SUCCESS},
            {QM_CMD_GET_CREATE_INFO, 40, 0xFFFFFFFF, QM_STS_BAD_FUNCTION},
        };
        for (const Stage& st : stages) {
            SCOPED_TRACE(st.count);
            std::vector<uint8_t> b = client.Block(QM_CMD_WRITE_PART_OF_READ, zd::test::kStageBytes);
            PutWord(b, 32, st.read);
            // The count sits at a different offset in each read's parameters: byte 56 of the block
            // for the transform read, byte 40 for the create read.
            PutWord(b, st.countAt, st.count);
            EXPECT_EQ(client.Write(b), st.status);
            // Staged or not, the channel's read answers once and leaves nothing behind.
            const ConfigAnswer a = client.Read(8192);
            // The expected status depends on the stage. A refused stage leaves nothing to read. An
            // accepted one has 1011 entries of 16 bytes, 16176 in all, which cannot fit the 8192
            // bytes asked for here.
            EXPECT_EQ(a.status, st.status == QM_STS_SUCCESS ? QM_STS_BAD_FUNCTION : QM_STS_NO_CFG_READ_CMD_FOUND)
                << "a list longer than the answer holds is refused by the read";
            // Shows that a read answered with an error still uses up its stage; otherwise the
            // channel would stay blocked for the next round.
            EXPECT_EQ(client.Read(512).status, QM_STS_NO_CFG_READ_CMD_FOUND);
        }
        // A hand-out with no room for the channel id hands out nothing.
        const ConfigAnswer none = client.Transfer(false, 0, 0, {}, 0);
        EXPECT_EQ(none.status, QM_STS_BUFFER_TOO_SMALL);
        EXPECT_EQ(none.completions, 1u);
        EXPECT_EQ(client.NewChannel(), 32u) << "16 went to this client; the refused hand-out took none";
        EXPECT_EQ(TakeResources(), before);
    });
}

TEST(Protocol, EveryStateOfTheDispatcherIsTracedWhenAsked) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        // Switched on before the hand-out, so that the states of that first request are traced
        // too.
        QM_EntryTrace = 1;
        client.NewChannel();
        // Each line is looked up anywhere in the collected output, so the loop proves that the
        // states were passed but not their order. The channel is 0 because a hand-out is a read
        // addressed to channel 0.
        for (const char* line : {"QM_CONFIG_STATE_START\n", "QM_CONFIG_FINISH_GET_IOC\n", "\tCONFIG READ Get config handles\n",
                                 "QM_CONFIG_ASSEMBLE_CONFIG_HANDLES\n", "QM_CONFIG_FINISH - channelID 0, SectorCount 0x1\n"})
            EXPECT_TRUE(core.bench.Printed(line)) << line << core.bench.PrintedText();
        core.bench.ClearPrints();
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_SUCCESS);
        // The trace prints channel ids in hex: the 10 here is channel 16, and SectorCount 0x10 is
        // a stage of 16 sectors.
        for (const char* line :
             {"\tCONFIG WRITE\n", "QM_CONFIG_TRANSFER_WRITE_COMMAND\n", "QM_CONFIG_FINISH_DMA\n", "QM_CONFIG_DECODE_WRITE_COMMAND\n",
              "QM_CONFIG_DECODE_WRITE_COMMAND - command 1, channelID 10\n", "\tWrite Part of Read, ChannelId:0x00000010\n",
              "QM_CONFIG_FINISH - channelID 10, SectorCount 0x10\n"})
            EXPECT_TRUE(core.bench.Printed(line)) << line << core.bench.PrintedText();
        core.bench.ClearPrints();
        EXPECT_EQ(client.Read(1024).status, QM_STS_SUCCESS);
        for (const char* line : {"\tCONFIG READ read part of read\n", "\tReadPartOfReadCommand: 0x00001007\n",
                                 "QM_CONFIG_READ_PART_OF_READ_GET_STATS\n"})
            EXPECT_TRUE(core.bench.Printed(line)) << line << core.bench.PrintedText();
        // The flag goes off before the prints are cleared, so that nothing traced earlier remains.
        // The stage after it succeeds because the read above has used up the previous one.
        QM_EntryTrace = 0;
        core.bench.ClearPrints();
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_SUCCESS);
        EXPECT_FALSE(core.bench.Printed("QM_CONFIG_")) << "quiet by default";
    });
}

TEST(Protocol, ChangesHeldBackLetOnlyTheStageAndTheAcceptThrough) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // The flag is set directly, so no real configuration change is needed to bring the core
        // into the holding state.
        QM_BlockUpdateConfig = 1;
        // An empty create that is decoded answers QMTL_STS_INVALID_PARAMETER, as the last line of
        // this test shows. The different status here proves that the hold is checked before
        // decoding.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_CREATE)), QM_STS_ACCEPT_CONFIG_CHANGE_PENDING);
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DRIVE_LETTER)), QM_STS_ACCEPT_CONFIG_CHANGE_PENDING);
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(1024).status, QM_STS_SUCCESS);
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(client.Write(client.Block(QM_CMD_ACCEPT_CONFIG_CHANGES)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_BlockUpdateConfig, 0u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + 1) << "the accepted change is committed";
        // The block is built after the accept because the generation has moved on; one carrying
        // the old number would fail the generation check and never be decoded.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_CREATE)), QMTL_STS_INVALID_PARAMETER) << "decoded again";
    });
}

TEST(Protocol, WithoutArraySupportEveryCommandButTheStageIsRefused) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // Cleared only after start-up and the hand-out, so just the handling of the commands below
        // sees the core without array support.
        QM_pInitStruct->LogicalDeviceSupport = 0;
        core.bench.ClearPrints();
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DRIVE_LETTER)), QM_STS_INVALID_GENERATION_NUMBER);
        // The refusal shares its status with a stale generation number, so this line is what shows
        // which of the two checks stopped the command.
        EXPECT_TRUE(core.bench.Printed("WRITE COMMAND, error: logical device support is disable\n"))
            << core.bench.PrintedText();
        EXPECT_FALSE(core.bench.Printed("QM_CMD_DRIVE_LETTER - ignoring"));
        EXPECT_EQ(client.Stage(QM_CMD_GET_BATTERY_INFO), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(512).status, QM_STS_SUCCESS);
    });
}

TEST(Protocol, RescanIsAnnouncedAndRefusedWhileTheCoreRestarts) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // Drops the messages of start-up, so the counts below include only the rescans of this
        // test. They are not cleared again, which is why the second rescan brings the count to
        // two.
        core.rig.ClearMessages();
        // Stands for a restart in progress. It must be set back to 1 before the next rescan, which
        // would otherwise be refused as well.
        QM_RestartFinished = 0;
        EXPECT_EQ(client.Write(client.Block(QM_CMD_RESCAN)), QM_STS_CORE_STOPPED);
        ASSERT_EQ(core.rig.MessagesWithId(QM_MSG_RESCAN).size(), 1u) << "announced before it is refused";
        QM_RestartFinished = 1;
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(client.Write(client.Block(QM_CMD_RESCAN)), QM_STS_SUCCESS);
        EXPECT_EQ(core.rig.MessagesWithId(QM_MSG_RESCAN).size(), 2u);
        // Checks only that the number grew, not by how much. The starting value was read after the
        // refused rescan, so the growth belongs to the second one.
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation) << "the rescan commits";
    });
}

TEST(Protocol, RequestsArrivingDuringStartUpRunAfterIt) {
    // Both variables live outside the callbacks because two of them share the values: the start-up
    // callback, passed last but run first, fills them, and the body checks them once the core is
    // up.
    zd::test::HostSrb* early = nullptr;
    uint32_t doneAtStartupEnd = 0;
    WithCore(
        [&](Core& core) {
            ASSERT_NE(early, nullptr);
            EXPECT_EQ(doneAtStartupEnd, 0u) << "held while the core started";
            ASSERT_TRUE(core.client.RunUntilCompleted(early));
            EXPECT_EQ(zd::test::SrbCompletions(core.bench, early), 1u);
            EXPECT_EQ(early->srb.status, QM_STS_SUCCESS);
            EXPECT_TRUE(core.bench.Printed("QM_PerformIo: Init not done - queue IO")) << core.bench.PrintedText();
            EXPECT_TRUE(core.bench.Printed("QM_FlushInitQueue: Flush IO"));
        },
        {},
        [&](Core& core) {
            // Confirms that the request really is sent before the core reports its start-up as
            // done; otherwise the queueing would not be exercised.
            EXPECT_EQ(core.bench.InitDoneCount(), 0u) << "start-up reads the disks after message 4";
            // Start returns without waiting for the answer, and the request is completed later
            // from the body. It is an ordinary one-sector hand-out read.
            early = core.client.Start(false, 0, 1, {}, 512, QM_MEMID_KERNEL_VIRTUAL);
            // The completions are counted at the moment the core announces the end of its
            // start-up. By the time the body runs, it could no longer tell whether the request had
            // finished before or after that message.
            core.bench.OnReceive([&](uint32_t* block) {
                if (block[0] == ZD_MSG_INIT_DONE) doneAtStartupEnd = static_cast<uint32_t>(zd::test::SrbCompletions(core.bench, early));
            });
        });
}

}  // namespace
}  // namespace coretest
