// Seeded mutants of every command block the dispatcher reads: every write command and every
// staged read, their heads and payloads mutated, carried in more or fewer sectors than they fill.
// Each request completes exactly once; a command changes nothing but what its handler may; the
// control blocks, data buffers and heap it borrowed are back afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_rig.h"
#include "qm_configcommit.h"
#include "qm_dispatch.h"
#include "zd/mutator.h"

namespace coretest {
namespace {

using zd::test::ConfigAnswer;
using zd::test::PutWord;
using zd::test::PutWord64;
using zd::test::Word;
namespace robust = zd::test::robust;

constexpr uint32_t kMutantsPerSeed = 300;

// The parts of the state a command's handler may change.
struct Allowed {
    bool model = false, faults = false, trace = false, injections = false;
    bool rebase = false;  // the handler may keep resources or change the model: take new baselines
};

Allowed AllowedFor(uint32_t command) {
    Allowed a;
    switch (command) {
        case QM_CMD_SET_FORCE_ERROR:
        case QM_CMD_SET_FORCE_BBR_ERROR:
        case QM_CMD_SET_FORCE_MEM_ERROR:
            a.faults = true;
            break;
        case QM_CMD_DEBUG_TRACE_START:
        case QM_CMD_DEBUG_TRACE_STOP:
        case QM_CMD_DEBUG_TRACE_RESET_NEXT:
        case QM_CMD_DEBUG_TRACE_RESET_TRACE:
            a.trace = true;
            break;
        case QM_CMD_INJECT_ERROR:
        case QM_CMD_CHECK_PCI_ID:
        case QM_CMD_MANAGE_PHYSICAL_DEVICE:
            a.injections = a.trace = true;
            break;
        case QM_CMD_UPDATE_FIRMWARE:  // a chunk's frames are kept by the hardware layer
        case QM_CMD_ACCEPT_CONFIG_CHANGES:
        case QM_CMD_RESCAN:
        case QM_CMD_TOSS_UNFLUSH_LOGS:
        case QM_CMD_SHUTDOWN_ARRAYS:
        case QM_CMD_COMMIT_PREVIOUS_CONFIG:
            a.model = a.trace = a.injections = a.rebase = true;
            break;
        default:
            break;
    }
    return a;
}

// A well-formed block of each write command, its payload plausible.
std::vector<uint8_t> WriteTemplate(zd::test::ConfigDeviceClient& client, uint32_t command, uint64_t serial) {
    std::vector<uint8_t> b = client.Block(command, command == QM_CMD_UPDATE_FIRMWARE ? 5120 : 1024);
    switch (command) {
        case QM_CMD_INJECT_ERROR:
            b[32] = 2;
            b[34] = 1;
            PutWord(b, 36, QM_IET_STOP_FAILURES);
            break;
        case QM_CMD_SET_FORCE_ERROR:
        case QM_CMD_SET_FORCE_BBR_ERROR:
        case QM_CMD_SET_FORCE_MEM_ERROR:
            PutWord(b, 32, 5);
            PutWord(b, 36, 1);
            PutWord(b, 40, 1);
            break;
        case QM_CMD_MANAGE_PHYSICAL_DEVICE:
            PutWord(b, 32, QM_LED_ON);
            PutWord(b, 36, 1);
            b[48] = 1;
            b[50] = 1;
            break;
        case QM_CMD_UPDATE_FIRMWARE:
            PutWord64(b, 32, serial);
            PutWord(b, 44, 4096);
            PutWord(b, 48, 4096);
            PutWord(b, 52, 0x20000);
            PutWord(b, 56, 1);
            PutWord(b, 60, 1);
            PutWord(b, 64, 1024);
            break;
        case QM_CMD_SEND_MESSAGE:
            PutWord(b, 32, 1071);
            break;
        case QM_CMD_CHECK_PCI_ID:
            PutWord64(b, 32, serial);
            PutWord(b, 40, 0x1166);
            PutWord(b, 44, 0x0241);
            break;
        default:
            break;
    }
    return b;
}

void ExpectOnlyAllowedChanges(const Snapshot& before, const Snapshot& after, const Allowed& a) {
    EXPECT_TRUE(a.model || after.model == before.model) << "model";
    EXPECT_TRUE(a.faults || after.faults == before.faults) << "fault tables";
    EXPECT_TRUE(a.trace || after.trace == before.trace) << "trace";
    EXPECT_TRUE(a.injections || after.injections == before.injections) << "injections";
    EXPECT_EQ(after.staged, before.staged) << "staged reads";
}

TEST(DispatchRobust, MutatedCommandsCompleteOnceAndChangeNothingBeyondTheirHandler) {
    const uint32_t seeds = robust::MutationSeedCount(3);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE(seed);
        WithCore([&](Core& core) {
            zd::test::ConfigDeviceClient& client = core.client;
            client.NewChannel();
            robust::Mutator m(seed * 2654435761u);
            robust::FieldMap fields;
            fields.words = {0, 4, 8, 12, 24, 28, 32};  // command, channel, generation, versions, first payload word
            fields.counts = {36, 40, 44, 48, 52};       // counts and sizes of the payloads
            fields.offsets = {16, 20, 64};              // sync flag, size word, a frame's data start
            Resources resources = TakeResources();
            Snapshot state = TakeSnapshot();
            for (uint32_t i = 0; i < kMutantsPerSeed; i++) {
                SCOPED_TRACE(i);
                const bool stage = m.OneIn(2);
                std::vector<uint8_t> block;
                if (stage) {
                    block = client.Block(QM_CMD_WRITE_PART_OF_READ, zd::test::kStageBytes);
                    PutWord(block, 32, QM_CMD_GET_CONFIG_INFO - 1 + m.Below(QM_CMD_READ_LAST - QM_CMD_GET_CONFIG_INFO + 2));
                } else {
                    block = WriteTemplate(client, m.Below(QM_CMD_WRITE_LAST + 2), core.controller.serial_number());
                }
                // Half the mutants keep a valid head, so that their payloads reach the decoder.
                std::vector<uint8_t> head(block.begin(), block.begin() + 32);
                m.Mutate(block, fields, 3);
                if (m.OneIn(2)) std::copy(head.begin(), head.end(), block.begin());
                uint32_t sectors = static_cast<uint32_t>(block.size() / 512);
                if (m.OneIn(8)) sectors = m.Below(40);
                const uint32_t command = Word(block, 0);
                const Allowed allowed = AllowedFor(command);

                const ConfigAnswer w = client.Transfer(true, client.channel(), static_cast<uint16_t>(sectors), block,
                                                       sectors * 512);
                ASSERT_EQ(w.completions, 1u) << "write of command " << command;
                // Whatever was staged, on whatever channel, is read back (with any length).
                if (command == QM_CMD_WRITE_PART_OF_READ && Word(block, 4) != 0) {
                    const uint32_t readSectors = m.OneIn(4) ? m.Below(70) : 16;
                    const ConfigAnswer r =
                        client.Transfer(false, Word(block, 4), static_cast<uint16_t>(readSectors), {}, readSectors * 512);
                    ASSERT_EQ(r.completions, 1u) << "read of " << Word(block, 32);
                }
                const uint32_t readCommand = Word(block, 32);
                Allowed all = allowed;
                if (command == QM_CMD_WRITE_PART_OF_READ && readCommand == QM_CMD_DEBUG_TRACE_GET_NEXT) all.trace = true;
                const Snapshot now = TakeSnapshot();
                ExpectOnlyAllowedChanges(state, now, all);
                if (allowed.rebase) {
                    resources = TakeResources();
                } else {
                    ASSERT_EQ(TakeResources(), resources) << "command " << command << " read " << readCommand;
                }
                state = now;
            }
        });
    }
}

}  // namespace
}  // namespace coretest
