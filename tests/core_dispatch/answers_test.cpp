// The answers of staged reads as the client receives them: the configuration packet, user
// messages, statistics, the variable table, the battery, the debug trace and the fault tables,
// and the writes that arm the fault tables.  Answers move whole sectors and never more than the
// client's request holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_rig.h"
#include "qm_configcommit.h"
#include "qm_configread.h"
#include "qm_dispatch.h"
#include "qm_forceerror.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_trace.h"
#include "qm_usermsg.h"

namespace coretest {
namespace {

using namespace std::string_literals;

using zd::test::ConfigAnswer;
using zd::test::PutWord;
using zd::test::Word;
using zd::test::Word64;

// Built from a pointer and a count, so NULs inside the range are kept and take part in
// comparisons. The range is not checked: at + n must lie within d.
std::string Text(const std::vector<uint8_t>& d, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(d.data() + at), n);
}

// Packs the words back to back, four bytes each, as the argument of a staged read: Words({next})
// is a four-byte buffer holding next at offset 0.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b(words.size() * 4);
    size_t at = 0;
    for (uint32_t w : words) PutWord(b, (at++) * 4, w);
    return b;
}

// QM_ConfigChangeStarted is cleared before the read, so the 1 found afterwards can only have been
// set by the read itself. The packet is checked at fixed byte offsets: key at 12, size at 24,
// generation at 52.
TEST(Answers, ConfigurationPacketCarriesTheLastGeneration) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        QM_ConfigChangeStarted = 0;
        const ConfigAnswer a = client.StagedRead(QM_CMD_GET_CONFIG_INFO, 65536, Words({0}));
        EXPECT_EQ(a.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word64(a.data, 12), QM_CONFIG_PACKET_HEADER_KEY);
        EXPECT_EQ(Word64(a.data, 52), QM_LastCommittedGenerationNumber);
        EXPECT_GE(Word(a.data, 24), QM_CONFIG_PACKET_HEADER_SIZE);
        EXPECT_EQ(QM_ConfigChangeStarted, 1u) << "a client that read the configuration hears alarms";
    });
}

// Two rescans push the generation forward, so that the one noted before them has to come from a
// disk's ring and no longer from the current configuration. The same earlier generation is then
// committed again through a write command.
TEST(Answers, AnEarlierGenerationIsReadFromTheReferenceDisksRing) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // Member disks keep what is committed in their rings.  A start-up over blank drives
        // names no reference disk: a later start-up would take one of them.
        MakeMembers(core, 0);
        const QM_CorePhysicalDevice* reference = DiskWithHandle(1);
        ASSERT_NE(reference, nullptr);
        // Set by hand before the rescans, since the reads of earlier generations below depend on a
        // disk being named here.
        QM_ReferenceConfig_ID = reference->DeviceID;
        const uint64_t earlier = QM_LastCommittedGenerationNumber;
        EXPECT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(Rescan(core), QM_STS_SUCCESS);
        const uint64_t last = QM_LastCommittedGenerationNumber;
        // The cases below mean something only if the rescans really committed; without this check
        // every case could be answered from the current configuration.
        ASSERT_GT(last, earlier);
        struct Case {
            uint32_t wanted;
            uint64_t answered;
        };
        // With earlier = 4 and last = 6, asking for 0, 6 or 7 answers 6, while 4 and 5 answer
        // themselves. The request carries 32 bits, hence the casts from the 64-bit counters.
        const Case cases[] = {
            {0, last},  // 0 names the current configuration
            {static_cast<uint32_t>(earlier), earlier},
            {static_cast<uint32_t>(earlier + 1), earlier + 1},
            {static_cast<uint32_t>(last), last},  // not below the last: the current one
            {static_cast<uint32_t>(last + 1), last},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.wanted);
            // Cleared for each case, so a read served from the ring must set the flag just as a
            // read of the current configuration does.
            QM_ConfigChangeStarted = 0;
            const ConfigAnswer a = client.StagedRead(QM_CMD_GET_CONFIG_INFO, 65536, Words({c.wanted}));
            EXPECT_EQ(a.status, QM_STS_SUCCESS);
            EXPECT_EQ(a.completions, 1u);
            EXPECT_EQ(QM_ConfigChangeStarted, 1u);
            EXPECT_EQ(Word64(a.data, 12), QM_CONFIG_PACKET_HEADER_KEY);
            EXPECT_EQ(Word64(a.data, 52), c.answered);
            // Only packets from the ring are checked for a zero tail. The size comes out of the
            // answer itself, so it is bounded on both sides before it is used as the start of the
            // loop.
            if (c.answered != last) {
                // The stored packet, zeros behind it.
                const uint32_t size = Word(a.data, 24);
                ASSERT_GE(size, QM_CONFIG_PACKET_HEADER_SIZE);
                ASSERT_LE(size, 65536u);
                for (size_t i = size; i < 65536; i++) ASSERT_EQ(a.data[i], 0) << i;
            }
        }

        // Making an earlier one current commits it as the next; generation 0 names none.
        struct Commit {
            uint32_t wanted, status;
            uint64_t generation;
        };
        // The order matters: the refused commit must leave the generation at last, and the
        // accepted one then moves it by exactly one. With earlier = 4 and last = 6, the result is
        // generation 7, not a return to 4.
        const Commit commits[] = {
            {0, QM_STS_FAILURE, last},
            {static_cast<uint32_t>(earlier), QM_STS_SUCCESS, last + 1},
        };
        for (const Commit& c : commits) {
            SCOPED_TRACE(c.wanted);
            std::vector<uint8_t> block = client.Block(QM_CMD_COMMIT_PREVIOUS_CONFIG);
            // A write command's own arguments start at byte 32 of its block; the message and fault
            // table writes below use the same place.
            PutWord(block, 32, c.wanted);
            EXPECT_EQ(client.Write(block), c.status);
            EXPECT_EQ(QM_LastCommittedGenerationNumber, c.generation);
        }
    });
}

// Follows one reader's position through the whole exchange. Every answer starts with a 512-byte
// head holding the generation at 0, the number of messages at 8 and the index to ask for next at
// 12; messages follow from byte 512. The index returned by one read is the argument of the next.
TEST(Answers, SentMessagesAreReadBackOneAtATime) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // A new reader starts at the newest message.
        const ConfigAnswer start = client.StagedRead(QM_CMD_GET_USER_MESSAGES, 1024, Words({0}));
        EXPECT_EQ(start.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(start.data, 8), 0u);
        const uint32_t next = Word(start.data, 12);
        EXPECT_EQ(Word64(start.data, 0), QM_GlobalUserMsg.Generation);
        ExpectUnwritten(start.data, 512, 1024);

        std::vector<uint8_t> send = client.Block(QM_CMD_SEND_MESSAGE);
        PutWord(send, 32, 0x70000 + 1071);  // only the low 16 bits name the message
        // The eight parameters go to bytes 36 to 64, each with a different value, so a swapped or
        // shifted parameter shows up in the answer.
        for (uint32_t p = 1; p <= 8; p++) PutWord(send, 32 + 4 * p, 0x1000 + p);
        EXPECT_EQ(client.Write(send), QM_STS_SUCCESS);

        // One sector of room past the head: no room for a message.
        EXPECT_EQ(client.Stage(QM_CMD_GET_USER_MESSAGES, Words({next})), QM_STS_SUCCESS);
        // Staging and reading are separate calls here, so that the read can be made smaller than
        // the answer would like.
        const ConfigAnswer tight = client.Read(512);
        EXPECT_EQ(tight.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(tight.data, 8), 0u);
        // The position stays where it was, so the message that did not fit is not lost: the next
        // read asks from the same index and gets it.
        EXPECT_EQ(Word(tight.data, 12), next);

        const ConfigAnswer one = client.StagedRead(QM_CMD_GET_USER_MESSAGES, 2048, Words({next}));
        EXPECT_EQ(one.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word64(one.data, 0), QM_GlobalUserMsg.Generation);
        EXPECT_EQ(Word(one.data, 8), 1u);
        EXPECT_EQ(Word(one.data, 12), next + 1);
        for (size_t i = 16; i < 512; i++) ASSERT_EQ(one.data[i], 0) << "reserved bytes are cleared " << i;
        uint16_t id = 0;
        // The id is 16 bits wide, so it is copied out alone; reading a whole word would take in
        // the two bytes behind it as well.
        std::memcpy(&id, one.data.data() + 512, 2);
        EXPECT_EQ(id, 1071u);
        EXPECT_EQ(Word(one.data, 512 + 4), next) << "the message's index";
        // Parameter 1 is at byte 520 and parameter 8 at 548, so the message ends at 552, 40 bytes
        // into its sector. The loop below starts from there.
        for (uint32_t p = 1; p <= 8; p++) EXPECT_EQ(Word(one.data, 512 + 4 + 4 * p), 0x1000 + p);
        for (size_t i = 552; i < 1024; i++) ASSERT_EQ(one.data[i], 0) << "nothing of the ring past the message " << i;
        ExpectUnwritten(one.data, 1024, 2048);

        // Asking from behind the newest message is not an error: the head alone is written, with
        // no messages and the same index returned.
        const ConfigAnswer none = client.StagedRead(QM_CMD_GET_USER_MESSAGES, 2048, Words({next + 1}));
        EXPECT_EQ(none.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(none.data, 8), 0u);
        EXPECT_EQ(Word(none.data, 12), next + 1);
        ExpectUnwritten(none.data, 512, 2048);

        // No room for the head at all.
        EXPECT_EQ(client.Stage(QM_CMD_GET_USER_MESSAGES, Words({next})), QM_STS_SUCCESS);
        const ConfigAnswer empty = client.Transfer(false, client.channel(), 0, {}, 0);
        EXPECT_EQ(empty.status, QM_STS_BUFFER_TOO_SMALL);
        // A refused read still has to complete, and only once.
        EXPECT_EQ(empty.completions, 1u);
    });
}

// The counters are given different values first, so that an answer with two fields exchanged
// fails. The clearing read is then compared with the live counters: it must answer the old values
// and zero them afterwards, but leave high-water marks alone.
TEST(Answers, StatisticsAnswerTheCountersAndTheClearingReadZeroesTheRates) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        QM_Stats.ParityReadAccess = 123;
        QM_Stats.StreamHits = 7;
        QM_Stats.WorstFileIoLatency = 9;
        QM_Stats.MemMoveActiveMax = 5;  // a high-water mark, not a rate
        // Both halves are non-zero, so a sum cut to 32 bits would answer 2 and fail.
        QM_Stats.HostSectorsTransfered = 0x100000002ull;

        const ConfigAnswer a = client.StagedRead(QM_CMD_GET_STATS, 1024);
        ASSERT_EQ(a.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word64(a.data, 0), QM_LastCommittedGenerationNumber);
        EXPECT_EQ(Word(a.data, 8), QM_DoSmart);
        EXPECT_EQ(Word(a.data, 12), QM_SmartPollInterval);
        EXPECT_EQ(Word(a.data, 136), 123u);
        EXPECT_EQ(Word(a.data, 124), 7u);
        EXPECT_EQ(Word(a.data, 100), 5u);
        // The child block and its data buffer were out while the answer was built.
        EXPECT_EQ(Word(a.data, 132), QM_FreeIocCount - 1);
        EXPECT_EQ(Word(a.data, 172), QM_FreeDataBufferCount - 1);
        // The text has 16 characters in a field of 32 bytes, so the other 16 must be NULs and not
        // leftovers of the buffer.
        EXPECT_EQ(Text(a.data, 220, 32), std::string("QM-200-2005348.3") + std::string(16, '\0'));
        EXPECT_EQ(Word(a.data, 268), 0u) << "internal mode";
        EXPECT_EQ(Text(a.data, 348, 6), std::string(QM_pInitStruct->ProductName, 6));
        EXPECT_EQ(Word64(a.data, 384), 0x100000002ull);
        // The free memory is only bounded: it is sampled while the answer is being built, and the
        // test can compare it only with the amount free afterwards.
        EXPECT_GT(Word(a.data, 400), 0u);
        EXPECT_LE(Word(a.data, 400), QM_CheckAvailableMemory());
        EXPECT_EQ(Word(a.data, 404), QM_DoSorted);
        EXPECT_EQ(Word(a.data, 484), QM_RandomWriteHitRate);
        EXPECT_EQ(Word(a.data, 512), QM_WriteBypassThreshold);
        ExpectUnwritten(a.data, 1024, 1024);
        EXPECT_EQ(QM_Stats.ParityReadAccess, 123u) << "the plain read leaves the counters";

        const ConfigAnswer cleared = client.StagedRead(QM_CMD_GET_STATS_CLEAR, 1024);
        ASSERT_EQ(cleared.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(cleared.data, 136), 123u) << "answered as they were";
        EXPECT_EQ(QM_Stats.ParityReadAccess, 0u);
        EXPECT_EQ(QM_Stats.StreamHits, 0u);
        EXPECT_EQ(QM_Stats.WorstFileIoLatency, 0u);
        EXPECT_EQ(QM_Stats.MemMoveActiveMax, 5u);
        // The clearing read leaves this flag at 1, and it is back at 0 after the next plain read,
        // so the two checks must stay on either side of that read.
        EXPECT_EQ(QM_ZeroStats, 1u);
        EXPECT_EQ(Word(client.StagedRead(QM_CMD_GET_STATS, 1024).data, 136), 0u);
        EXPECT_EQ(QM_ZeroStats, 0u);

        // 516 bytes need two sectors: one is too few, and then nothing is answered or cleared.
        QM_Stats.ParityReadAccess = 4;
        EXPECT_EQ(client.Stage(QM_CMD_GET_STATS_CLEAR), QM_STS_SUCCESS);
        const ConfigAnswer short1 = client.Read(512);
        EXPECT_EQ(short1.status, QM_STS_BUFFER_TOO_SMALL);
        ExpectUnwritten(short1.data, 0, 512);
        EXPECT_EQ(QM_Stats.ParityReadAccess, 4u);
    });
}

// Walks through the smaller answers on one channel. The trace steps depend on each other: what is
// started, recorded, read and reset in one step is the starting state of the next.
TEST(Answers, VariablesBatteryTraceAndFaultTables) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();

        // A marker value, to show that the table answers the variable as it is at the time of the
        // read.
        QM_DoSorted = 0x55;
        const ConfigAnswer v = client.StagedRead(QM_CMD_GET_VARIABLES, 4096);
        ASSERT_EQ(v.status, QM_STS_SUCCESS);
        for (size_t i = 0; i < 40; i++) ASSERT_EQ(v.data[i], 0) << "slot 0 is empty";
        // Each slot takes 40 bytes: the name from 0, the address at 32 and the value at 36. Slot 1
        // therefore has its name at byte 40, its address at 72 and its value at 76. The explicit
        // length of 19 makes the comparison include the closing NUL.
        EXPECT_EQ(Text(v.data, 40, 19), std::string("QM_IosPerUnitLimit\0", 19));
        EXPECT_EQ(Word(v.data, 72), QM_PtrToU32(&QM_IosPerUnitLimit));
        EXPECT_EQ(Word(v.data, 76), QM_IosPerUnitLimit);
        // Slot 23 starts at byte 920 and has its value at 956. The s suffix keeps the written NUL
        // in the string, which a plain literal converted to std::string would drop.
        EXPECT_EQ(Text(v.data, 23 * 40, 12), "QM_DoSorted\0"s);
        EXPECT_EQ(Word(v.data, 23 * 40 + 36), 0x55u);
        EXPECT_EQ(Text(v.data, 28 * 40, 30), "AccountedSizeOutstandingLimit\0"s);
        EXPECT_EQ(Word(v.data, 28 * 40 + 36), QM_AccountedSizeOutstandingLimit);
        EXPECT_EQ(Text(v.data, 57 * 40, 24), "QM_WriteBypassThreshold\0"s);
        // Slot 58 starts at byte 2320. The table runs to byte 4000, which is 100 slots, and the
        // answer is filled up with zeros to 4096, which is eight sectors.
        for (size_t i = 58 * 40; i < 4000; i++) ASSERT_EQ(v.data[i], 0) << "empty slots " << i;
        for (size_t i = 4000; i < 4096; i++) ASSERT_EQ(v.data[i], 0) << "the last sector's tail " << i;

        const ConfigAnswer b = client.StagedRead(QM_CMD_GET_BATTERY_INFO, 1024);
        ASSERT_EQ(b.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(b.data, 0), 0xFFFFFFFFu);
        EXPECT_EQ(Word(b.data, 4), 0u);
        EXPECT_EQ(Word(b.data, 8), 0u) << "the service leaves the third flag unwritten";
        EXPECT_EQ(Word(b.data, 12), 4320u);
        EXPECT_EQ(Word(b.data, 16), 1440u);
        // The values fall by two, from 80 at byte 20 to 42 at byte 96. The record ends at byte
        // 100, and the rest of its sector must be zero.
        for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(Word(b.data, 20 + 4 * i), 80 - 2 * i) << i;
        for (size_t i = 100; i < 512; i++) ASSERT_EQ(b.data[i], 0) << i;
        ExpectUnwritten(b.data, 512, 1024);

        // The core-string read raises the alarm and answers as the battery read.
        core.bench.ClearPrints();
        const ConfigAnswer s = client.StagedRead(QM_CMD_GET_CORE_STRING, 512);
        EXPECT_EQ(s.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(s.data, 12), 4320u);

        // The debug trace: start, a record, its state and the record, resets.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_TRACE_START)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_DebugTraceStopped, 0u);
        static const char kFormat[] = "probe %d of %x\n";
        QM_TracePrint(kFormat, 7, 0xBEEF);
        // Taken after the record is written and before the state is read, so the answer must match
        // it exactly.
        const uint32_t count = QM_DebugTraceCount;
        const ConfigAnswer t = client.StagedRead(QM_CMD_DEBUG_TRACE_GET_STATE, 512);
        ASSERT_EQ(t.status, QM_STS_SUCCESS);
        EXPECT_EQ(Word(t.data, 0), QM_NextDebugTraceEntry);
        EXPECT_EQ(Word(t.data, 4), QM_NextDebugReturnedTraceEntry);
        EXPECT_EQ(Word(t.data, 8), 0u);
        EXPECT_EQ(Word(t.data, 12), count);
        EXPECT_EQ(Word(t.data, 16), 1u);
        // Kept aside because reading a record moves the index on by one.
        const uint32_t returned = QM_NextDebugReturnedTraceEntry;
        const ConfigAnswer e = client.StagedRead(QM_CMD_DEBUG_TRACE_GET_NEXT, 512);
        ASSERT_EQ(e.status, QM_STS_SUCCESS);
        EXPECT_EQ(QM_NextDebugReturnedTraceEntry, returned + 1);
        // sizeof counts the closing NUL, so 16 bytes are compared and the zero check goes on from
        // byte 16 to the end of the format field at 224.
        EXPECT_EQ(Text(e.data, 0, sizeof kFormat), std::string(kFormat, sizeof kFormat));
        for (size_t i = sizeof kFormat; i < 224; i++) ASSERT_EQ(e.data[i], 0) << "not past the format's end " << i;
        // The arguments follow the format as words from byte 224: 7 at 224 and 0xBEEF at 228.
        EXPECT_EQ(Word(e.data, 224), 7u);
        EXPECT_EQ(Word(e.data, 228), 0xBEEFu);
        EXPECT_EQ(Word(e.data, 252), 0u);
        // A format longer than the answer's field is cut, and always ends in a NUL.
        static char longFormat[302];  // the record keeps the format's address: a global
        std::memset(longFormat, 'L', 300);
        // Static storage is zeroed, so byte 301 is already the closing NUL. The string is 301
        // characters long, of which the 224-byte field can show 223 before its own NUL.
        longFormat[300] = '\n';
        QM_TracePrint(longFormat);
        const ConfigAnswer longOne = client.StagedRead(QM_CMD_DEBUG_TRACE_GET_NEXT, 512);
        EXPECT_EQ(Text(longOne.data, 0, 223), std::string(223, 'L'));
        EXPECT_EQ(longOne.data[223], 0);

        // Moves the reading index up to the writing index, so records not read yet are skipped.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_TRACE_RESET_NEXT)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_NextDebugReturnedTraceEntry, QM_NextDebugTraceEntry);
        // This reset also stops the trace and clears its count, which is why the following read
        // finds no record to answer.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_TRACE_RESET_TRACE)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_DebugTraceStopped, 1u);
        EXPECT_EQ(QM_DebugTraceCount, 0u);
        const ConfigAnswer cleared = client.StagedRead(QM_CMD_DEBUG_TRACE_GET_NEXT, 512);
        for (size_t i = 0; i < 512; i++) ASSERT_EQ(cleared.data[i], 0) << "no format after the reset " << i;
        // The reset left the trace stopped, so it is started again first; otherwise the stop below
        // would have nothing to change.
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_TRACE_START)), QM_STS_SUCCESS);
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_TRACE_STOP)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_DebugTraceStopped, 1u);
        EXPECT_EQ(client.Write(client.Block(QM_CMD_DEBUG_DUMP_MEMORY_USERS)), QM_STS_SUCCESS);

        // The fault tables: an entry armed for any drive, one for drive 2, and one past the end.
        struct Table {
            uint32_t write, read;
            // These point at the live tables and indexes, so each check compares the answer with
            // the state at that moment.
            const QM_ForceErrorStruct* entries;
            const uint32_t* nextFree;
            uint16_t drive;
        };
        const Table tables[] = {
            {QM_CMD_SET_FORCE_ERROR, QM_CMD_GET_FORCE_ERROR, QM_ForceErrorArray, &QM_NextFreeError, 0},
            {QM_CMD_SET_FORCE_BBR_ERROR, QM_CMD_GET_FORCE_BBR_ERROR, QM_ForceErrorArrayBBR, &QM_NextFreeErrorBBR, 2},
            {QM_CMD_SET_FORCE_MEM_ERROR, QM_CMD_GET_FORCE_MEM_ERROR, QM_ForceErrorArrayMEM, &QM_NextFreeErrorMEM, 3},
        };
        // The three tables are armed and read by different commands but share one layout, so the
        // same steps run for each of them.
        for (const Table& t : tables) {
            SCOPED_TRACE(t.write);
            std::vector<uint8_t> arm = client.Block(t.write);
            PutWord(arm, 32, 3);   // ErrorId
            PutWord(arm, 36, 2);   // ErrorCount
            PutWord(arm, 40, 1);   // DeviceCount
            PutWord(arm, 52, t.drive);  // DeviceList[0].DeviceHandle.Internal
            EXPECT_EQ(client.Write(arm), QM_STS_SUCCESS);
            // The ErrorId is the index into the table: id 3 fills entry 3.
            EXPECT_EQ(t.entries[3].ErrorCount, 2u);
            // Drive 0 in the request is stored as 0xFFFF, which matches any drive; 2 and 3 are
            // stored as they are.
            EXPECT_EQ(t.entries[3].DriveNumber, t.drive == 0 ? 0xFFFFu : t.drive);

            // Taken after the valid write, so any difference found below comes from the refused
            // ones. It covers all three fault tables, which also shows a write that lands in a
            // neighbouring table.
            const Snapshot before = TakeSnapshot();
            // The tables have 50 entries, so 50 is the first index past the end. The two large
            // values would be negative as signed numbers and would pass a signed comparison with
            // the upper bound.
            for (uint32_t past : {50u, 51u, 0x80000000u, 0xFFFFFFFFu}) {
                PutWord(arm, 32, past);
                EXPECT_EQ(client.Write(arm), QMTL_STS_INVALID_PARAMETER) << past;
            }
            EXPECT_EQ(TakeSnapshot(), before) << "nothing written past the table";

            // Fifty entries of 96 bytes make 4800 bytes, rounded up to ten sectors, 5120 bytes.
            // The rest of the 8192 requested must stay untouched.
            const ConfigAnswer f = client.StagedRead(t.read, 8192);
            ASSERT_EQ(f.status, QM_STS_SUCCESS);
            EXPECT_EQ(Word64(f.data, 0), QM_LastCommittedGenerationNumber);
            EXPECT_EQ(Word(f.data, 80), *t.nextFree) << "entry 0 carries the next free index";
            // Entry 3 starts at byte 288, so its routine name is at 296, its count at 368 and its
            // drive at 372. Offset 80 is the error count here, while in entry 0 the same offset
            // carries the next free index.
            const size_t e3 = 3 * 96;
            EXPECT_EQ(std::memcmp(f.data.data() + e3 + 8, t.entries[3].RoutineName, 64), 0);
            EXPECT_EQ(Word(f.data, e3 + 80), 2u);
            EXPECT_EQ(Word(f.data, e3 + 84), t.entries[3].DriveNumber);
            EXPECT_EQ(Word64(f.data, e3 + 88), t.entries[3].pRoutine.raw());
            for (size_t i = 4800; i < 5120; i++) ASSERT_EQ(f.data[i], 0) << "the last sector's tail " << i;
            ExpectUnwritten(f.data, 5120, 8192);
        }
    });
}

// Runs the report twice, with nothing held and with two blocks held, and looks for the exact lines
// in the printed text.
TEST(Answers, TheMemoryUsersReportListsWhatTheDebugAllocatorHolds) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        // The report numbers its lines from 000, so the texts expected below hold only if nothing
        // else is held at the start.
        ASSERT_EQ(QM_DebugMemCount(), 0u);
        core.bench.ClearPrints();
        const ConfigAnswer none = client.Transfer(true, client.channel(), 2, client.Block(QM_CMD_DEBUG_DUMP_MEMORY_USERS));
        EXPECT_EQ(none.status, QM_STS_SUCCESS);
        EXPECT_EQ(none.completions, 1u);
        EXPECT_FALSE(core.bench.Printed("MEMORY LEAKS")) << core.bench.PrintedText();

        void* first = QM_DebugMalloc("first.cpp", 17, 40);
        void* second = QM_DebugMalloc("second.cpp", 2024, 4096);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Without this, text printed earlier could satisfy the searches below.
        core.bench.ClearPrints();
        const ConfigAnswer two = client.Transfer(true, client.channel(), 2, client.Block(QM_CMD_DEBUG_DUMP_MEMORY_USERS));
        EXPECT_EQ(two.status, QM_STS_SUCCESS);
        EXPECT_EQ(two.completions, 1u);
        const std::string text = core.bench.PrintedText();
        const size_t head = text.find("********* MEMORY LEAKS DETECTED **********\n");
        const size_t a = text.find("000: File first.cpp, Line 17, Allocated 40 (0x28) Space\n");
        const size_t b = text.find("001: File second.cpp, Line 2024, Allocated 4096 (0x1000) Space\n");
        // The positions are compared only after each is known to be found: npos is the largest
        // size_t, and comparing it would give a misleading order.
        ASSERT_NE(head, std::string::npos) << text;
        ASSERT_NE(a, std::string::npos) << text;
        ASSERT_NE(b, std::string::npos) << text;
        EXPECT_LT(head, a);
        EXPECT_LT(a, b);
        EXPECT_EQ(text.find("MEMORY LEAKS", a), std::string::npos) << "one head per report";
        // The report only reads the records.
        EXPECT_EQ(QM_DebugMemCount(), 2u);
        // Both blocks go back to the allocator that handed them out, and the count must return to
        // the zero it had at the start.
        QM_DebugFree(first);
        QM_DebugFree(second);
        EXPECT_EQ(QM_DebugMemCount(), 0u);
    });
}

}  // namespace
}  // namespace coretest
