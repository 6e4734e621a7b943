// The core handle on the wire: opening, channel ids, staged reads, command blocks and the
// statuses of transfers that cannot be made.
#include <gtest/gtest.h>

#include <cstring>

#include "qm_core.h"
#include "zd/lib_fixture.h"

namespace {

using zd::Hex;
using zd::ScsiRequest;

// Each test opens QM_Core handles against a scripted core 1 that answers with the example image,
// then judges `core.requests`, which holds the SCSI requests in the order they were sent.
class CoreProtocol : public zd::LibTest {
protected:
    void SetUp() override {
        LibTest::SetUp();
        core.AddCore(1).image = zd::ExampleImage().Bytes();
    }
    // Copies a slice of a request's data without a bounds check, so `from + count` must not exceed
    // the data size.
    std::vector<uint8_t> Bytes(const ScsiRequest& r, size_t from, size_t count) {
        return std::vector<uint8_t>(r.data.begin() + from, r.data.begin() + from + count);
    }
};

TEST_F(CoreProtocol, FreshProcessOpeningCore1PutsTheExpectedBytesOnTheWire) {
    QM_Core handle(".", "Core1", 0);
    ASSERT_NE(handle.Handle, 0);
    EXPECT_EQ(core.events, (std::vector<std::string>{"open /dev/zdcfg0", "lock /dev/zdcfg0"}));
    // A fatal check, because the lines below index requests 0 to 3.
    ASSERT_EQ(core.requests.size(), 4u);

    const ScsiRequest& inquiry = core.requests[0];
    // INQUIRY with an allocation length of 0x24, so 36 bytes are asked for.
    EXPECT_EQ(inquiry.cdb, Hex("12 00 00 00 24 00"));

    const ScsiRequest& channel = core.requests[1];
    // READ(10) of two blocks at LBA 0. The first word of the answer is the channel id in
    // little-endian order: 10 00 00 00 is 16.
    EXPECT_EQ(channel.cdb, Hex("28 00 00000000 00 0002 00"));
    EXPECT_EQ(Bytes(channel, 0, 4), Hex("10 00 00 00"));
    EXPECT_EQ(handle.ChannelID, 16u);
    EXPECT_EQ(QM_AppChannelID, 16u);

    const ScsiRequest& stage = core.requests[2];
    // WRITE(10) whose LBA is the channel id, 0x10, and whose length is 0x10 blocks of 512 bytes,
    // hence the 8192 bytes checked next.
    EXPECT_EQ(stage.cdb, Hex("2A 00 00000010 00 0010 00"));
    ASSERT_EQ(stage.data.size(), 8192u);
    // Little-endian head: command 1 at 0, channel 16 at 4, a 64-bit generation of 0 at 8, then 2
    // at 24 and 1 at 28. A staged read carries the command it asks for at 32, here 0x1000, and its
    // parameter at 36, here the 0 given to the constructor.
    EXPECT_EQ(Bytes(stage, 0, 40), Hex("01000000 10000000 0000000000000000 00000000 00000000 02000000 01000000 "
                                       "00100000 00000000"));

    const ScsiRequest& image = core.requests[3];
    // The answer comes back from the same LBA the stage was written to: 0x80 blocks of 512 bytes
    // are 65536.
    EXPECT_EQ(image.cdb, Hex("28 00 00000010 00 0080 00"));
    EXPECT_EQ(image.data.size(), 65536u);
    EXPECT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(handle.GenerationNumber, 5u);
}

TEST_F(CoreProtocol, CommandBlocksCarryCommandChannelGenerationAndVersion) {
    QM_Core handle(".", "Core1", 0);
    uint32_t block[256];
    // The filler shows which fields the library writes: a byte still 0xA5 on the wire was left as
    // the caller had it.
    memset(block, 0xA5, sizeof(block));
    block[4] = 1;  // SyncCommand, the caller's
    EXPECT_EQ(handle.QM_ConfigWrite(block, 1024, QM_CMD_RESCAN), QMTL_STS_SUCCESS);
    const ScsiRequest& write = core.requests.back();
    EXPECT_EQ(write.cdb, Hex("2A 00 00000010 00 0002 00"));
    ASSERT_EQ(write.data.size(), 1024u);
    // The library fills bytes 0 to 15 (command, channel, generation 5 as read at opening) and 24
    // to 31. SyncCommand at 16 keeps the caller's 1, and the word at 20 keeps its filler.
    EXPECT_EQ(Bytes(write, 0, 32), Hex("10000000 10000000 0500000000000000 01000000 A5A5A5A5 02000000 01000000"));
    EXPECT_EQ(write.data[32], 0xA5) << "the payload is the caller's";
    ASSERT_EQ(core.At(1).commands.size(), 1u);
}

TEST_F(CoreProtocol, LaterHandlesOfTheProcessReuseItsChannel) {
    {
        QM_Core first(".", "Core1", 0);
        QM_Core shared(".", "Core1", 0);  // same node: same descriptor, no second open
        EXPECT_EQ(shared.Handle, first.Handle);
        EXPECT_EQ(shared.ChannelID, 16u);
    }
    // Both earlier handles are gone by now, so the node is opened anew, yet the channel id
    // outlives them in the process.
    QM_Core later(".", "Core1", 0);  // opened again, identified again
    EXPECT_EQ(later.ChannelID, 16u);
    int channelReads = 0, inquiries = 0;
    for (const ScsiRequest& r : core.requests) {
        // The opcode is tested first because only a READ(10) has its LBA in these bytes; LBA 0
        // marks the channel-id read.
        channelReads += r.cdb[0] == 0x28 && r.Lba() == 0;
        inquiries += r.cdb[0] == 0x12;
    }
    EXPECT_EQ(channelReads, 1);
    // One inquiry for `first` and one for `later`; `shared` sends none.
    EXPECT_EQ(inquiries, 2);
    EXPECT_EQ(core.Requests(0x28).back().Lba(), 16u);
}

TEST_F(CoreProtocol, ChannelsBeyondTwoToTheTwentyThirdKeepTheirBlock) {
    core.nextChannel = 0x00800010;  // byte offset 0x100002000: wraps to 0x2000 in 32 bits
    QM_Core handle(".", "Core1", 0);
    ASSERT_EQ(handle.ChannelID, 0x00800010u);
    for (const ScsiRequest& r : core.requests) {
        // Skips the inquiry, which has no LBA, and the channel-id read at block 0. In the rest, an
        // offset cut to 32 bits would show as LBA 0x10, since 0x2000 / 512 is 16.
        if (r.cdb[0] == 0x12 || r.Lba() == 0) continue;
        EXPECT_EQ(r.Lba(), 0x00800010u);
    }
    EXPECT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(handle.PhysicalDeviceCount, 3u);
}

TEST_F(CoreProtocol, StagedReadWritesSixteenBlocksThenReadsTheAnswer) {
    QM_Core handle(".", "Core1", 0);
    // The scripted answer is two words, 7 and 3, so the words behind them are expected to read
    // back as 0.
    core.At(1).answers[QM_CMD_DEBUG_TRACE_GET_STATE] = Hex("07000000 03000000");
    std::vector<uint32_t> buffer(65536 / 4, 0);
    buffer[9] = 0x77;  // parameters at 36 stay the caller's for other reads
    const size_t before = core.requests.size();
    // The last argument, 99, does not reach byte 36 for this command: the stage still carries 0x77
    // there. The configuration read does put its generation in that word.
    EXPECT_EQ(handle.QM_ConfigRead(buffer.data(), 65536, QM_CMD_DEBUG_TRACE_GET_STATE, 99), QMTL_STS_SUCCESS);
    ASSERT_EQ(core.requests.size(), before + 2);
    const ScsiRequest& stage = core.requests[before];
    EXPECT_EQ(stage.Blocks(), 16u);
    EXPECT_EQ(stage.Word(32), uint32_t(QM_CMD_DEBUG_TRACE_GET_STATE));
    EXPECT_EQ(stage.Word(36), 0x77u);
    EXPECT_EQ(core.requests[before + 1].Blocks(), 128u);
    EXPECT_EQ(buffer[0], 7u);
    // Word 8 is byte 32, where the command was staged in this same buffer, so a leftover would
    // show here.
    EXPECT_EQ(buffer[8], 0u) << "the answer replaces the staged head";
}

TEST_F(CoreProtocol, WithoutDeviceOrChannelNothingIsSentAndTheTransferFails) {
    // A device that answers the inquiry like this is not taken as a core, so the handle stays 0.
    core.At(1).inquiry = zd::ScriptedCore::Inquiry(0, "QUILLMAR", "Array 1");
    QM_Core closed(".", "Core1", 0);
    EXPECT_EQ(closed.Handle, 0);
    EXPECT_EQ(closed.ConfigStatus, QMTL_STS_INVALID_CORE_HANDLE);
    // Counted after the constructor, whose own inquiry did go out; only the two transfers below
    // must send nothing.
    const size_t before = core.requests.size();
    uint32_t block[2048] = {};
    EXPECT_EQ(closed.QM_ConfigWrite(block, 1024, QM_CMD_RESCAN), QMTL_STS_FAILURE);
    EXPECT_EQ(closed.QM_ConfigRead(block, 8192, QM_CMD_GET_STATS, 0), QMTL_STS_FAILURE);
    EXPECT_EQ(core.requests.size(), before);

    // A channel-id read that fails leaves the process without a channel; the handle's
    // reads and writes then fail unsent, and the next handle asks again.
    core.At(1).inquiry = zd::ScriptedCore::Inquiry(3, "QUILLMAR", "Config");
    int refused = 1;
    core.intercept = [&](const std::string&, sg_io_hdr_t& h) {
        // Byte 5 of a READ(10) is the low byte of its LBA, 0 for the channel-id read and 0x10 for
        // reads on channel 16. The counter comes last so that only matching requests use it up:
        // the first is refused, the next passes.
        if (h.cmdp[0] != 0x28 || h.cmdp[5] != 0 || refused-- <= 0) return false;
        zd::ScriptedCore::CheckCondition(h, 0x4, 0x44);
        return true;
    };
    {
        QM_Core noChannel(".", "Core1", 0);
        EXPECT_NE(noChannel.Handle, 0);
        EXPECT_EQ(noChannel.ChannelID, 0u);
        EXPECT_EQ(QM_AppChannelID, 0u);
        EXPECT_EQ(noChannel.ConfigStatus, QMTL_STS_FAILURE);
        EXPECT_EQ(noChannel.PhysicalDeviceCount, 0u);
        EXPECT_EQ(noChannel.QM_ConfigWrite(block, 1024, QM_CMD_RESCAN), QMTL_STS_FAILURE);
        EXPECT_TRUE(core.At(1).commands.empty());
    }
    QM_Core retried(".", "Core1", 0);
    EXPECT_EQ(retried.ChannelID, 16u);
    EXPECT_EQ(retried.ConfigStatus, QMTL_STS_SUCCESS);
}

TEST_F(CoreProtocol, AFailedConfigurationReadKeepsItsStatusAndModelsNothing) {
    core.intercept = [](const std::string&, sg_io_hdr_t& h) {
        // The length singles out the 65536-byte configuration read, so the channel-id read and the
        // staging write still succeed.
        if (h.cmdp[0] != 0x28 || h.dxfer_len != 65536) return false;
        zd::ScriptedCore::CheckCondition(h, 0x4, 0x44);
        return true;
    };
    QM_Core handle(".", "Core1", 0);
    EXPECT_NE(handle.Handle, 0);
    EXPECT_EQ(handle.ConfigStatus, QMTL_STS_FAILURE);
    EXPECT_EQ(handle.PhysicalDeviceCount + handle.LogicalDeviceCount + handle.ControllerDeviceCount, 0u);
    EXPECT_EQ(handle.PhysicalDeviceArray, nullptr);
    EXPECT_EQ(handle.GenerationNumber, 0u);

    core.intercept = [](const std::string&, sg_io_hdr_t& h) {  // the staging write refused
        if (h.cmdp[0] != 0x2A) return false;
        zd::ScriptedCore::CheckCondition(h, 0x4, 0x44);
        return true;
    };
    // The process already has its channel from `handle`, so the second handle needs no channel-id
    // read and an unchanged count means no configuration read either.
    const size_t before = core.Requests(0x28).size();
    QM_Core refusedStage(".", "Core1", 0);
    EXPECT_EQ(refusedStage.ConfigStatus, QMTL_STS_FAILURE);
    EXPECT_EQ(core.Requests(0x28).size(), before) << "no read after a failed staging write";
}

TEST_F(CoreProtocol, NamesTooLongForTheirFieldsOpenNothing) {
    struct Case {
        const char* node;
        const char* name;
        bool fits;
    } cases[] = {
        {"abcdefghijklmn", "Core1", false},   // 14: "//" + 14 + NUL = 17 bytes
        {".", "Core1xxxxxxxxxx", false},      // 15: "/" + 15 + NUL = 17 bytes
        {"abcdefghijklm", "Core1", true},     // 13: fills the field exactly
        {".", "Core1xxxxxxxxx", true},        // 14
    };
    // The names that fit open nothing either, as they match no core, and both kinds end with the
    // same status. What tells them apart is the path: built in full when both parts fit, left
    // empty when one does not.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.name);
        core.events.clear();
        core.requests.clear();
        QM_Core handle(c.node, c.name, 0);
        EXPECT_EQ(handle.Handle, 0);
        EXPECT_EQ(handle.ConfigStatus, QMTL_STS_INVALID_CORE_HANDLE);
        EXPECT_TRUE(core.events.empty());
        EXPECT_TRUE(core.requests.empty());
        if (c.fits) {
            EXPECT_EQ(std::string(handle.Node) + handle.CoreName, std::string("//") + c.node + "/" + c.name);
            // Both fields are 16 bytes. "//" plus 13 characters, or "/" plus 14, uses bytes 0 to
            // 14 and leaves the last for the NUL.
            EXPECT_EQ(handle.Node[15], 0);
            EXPECT_EQ(handle.CoreName[15], 0);
        } else {
            EXPECT_EQ(handle.CorePath[0], 0);
        }
    }
}

TEST_F(CoreProtocol, PathsAndNumbersOfAHandle) {
    QM_Core handle(".", "Core1", 0);
    EXPECT_STREQ(handle.CorePath, "//./Core1/Route0/Device0");
    EXPECT_STREQ(handle.DeviceHeader, "//./Core1/Route");
    EXPECT_EQ(handle.CoreNumber, 1u);

    const std::vector<uint8_t> packet = zd::ExampleImage(true).Bytes(0);
    const size_t before = core.requests.size();
    // This constructor parses a configuration already in memory. No node or core name is given, so
    // the paths begin at "/Route", and nothing is sent.
    QM_Core fromMemory(reinterpret_cast<const char*>(packet.data()), static_cast<uint32_t>(packet.size()));
    EXPECT_EQ(fromMemory.Handle, 0);
    EXPECT_EQ(fromMemory.ChannelID, 0u);
    EXPECT_EQ(fromMemory.CoreNumber, 0u);
    EXPECT_STREQ(fromMemory.CorePath, "/Route0/Device0");
    EXPECT_STREQ(fromMemory.DeviceHeader, "/Route");
    EXPECT_EQ(fromMemory.ConfigStatus, QMTL_STS_SUCCESS);
    EXPECT_EQ(fromMemory.PhysicalDeviceCount, 3u);
    EXPECT_STREQ(fromMemory.PhysicalDeviceArray[1]->Name, "/Route0/Device1 ");
    EXPECT_EQ(core.requests.size(), before);
}

TEST_F(CoreProtocol, AnEarlierConfigurationIsAskedByGenerationAndReadInPacketForm) {
    core.At(1).previous[3] = zd::ExampleImage(true).Bytes();
    QM_Core handle(".", "Core1", 3);
    const ScsiRequest stage = core.Requests(0x2A).back();
    EXPECT_EQ(stage.Word(32), uint32_t(QM_CMD_GET_CONFIG_INFO));
    // The constructor's third argument travels as the parameter at byte 36; 0 there asks for the
    // current configuration, as in the opening test.
    EXPECT_EQ(stage.Word(36), 3u);
    ASSERT_EQ(handle.ConfigStatus, QMTL_STS_SUCCESS);
    ASSERT_EQ(handle.PhysicalDeviceCount, 3u);
    EXPECT_EQ(handle.PhysicalDeviceArray[1]->Controller, 0xFFFFu);
    EXPECT_EQ(handle.LogicalDeviceCount, 1u);
    EXPECT_EQ(handle.ControllerDeviceCount, 1u);
}

TEST_F(CoreProtocol, WritesThroughARouteOpenOnlyRouteZero) {
    QM_Core handle(".", "Core1", 0);
    uint32_t block[256] = {};
    // QM_ConfigWrite would replace this with the handle's own generation, 5. The route variant
    // still fills in the command and the words at 24 and 28.
    block[2] = 0x1234;  // the generation stays the caller's on this path
    EXPECT_EQ(handle.QM_ConfigWriteRoute(block, 1024, QM_CMD_INJECT_ERROR, 0), QMTL_STS_SUCCESS);
    const ScsiRequest& write = core.requests.back();
    EXPECT_EQ(write.Lba(), 16u);
    EXPECT_EQ(write.Word(0), uint32_t(QM_CMD_INJECT_ERROR));
    EXPECT_EQ(write.Word64(8), 0x1234u);
    EXPECT_EQ(write.Word(24), 2u);
    EXPECT_EQ(write.Word(28), 1u);

    const size_t before = core.requests.size();
    // The example core is written through route 0 only; another route fails before a request is
    // made.
    EXPECT_EQ(handle.QM_ConfigWriteRoute(block, 1024, QM_CMD_INJECT_ERROR, 1), QMTL_STS_FAILURE);
    EXPECT_EQ(core.requests.size(), before);
}

}  // namespace
