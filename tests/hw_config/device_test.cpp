// The hardware layer's configuration device as the core reaches it: channel hand-outs,
// routes, staged reads and their table, the command block's checks, controller checks and
// firmware frames.  A started core over a simulated ZA0241.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config_client.h"
#include "qm_chidmanager.h"
#include "qm_flash.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_hw_config.h"
#include "qm_trace.h"

namespace hwcfg {
namespace {

using hwio::IoRig;

TEST(ConfigDevice, HandsOutChannelsOnBothRoutesAndRefusesOtherPaths) {
    WithDevice({}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        // The core's start-up scan took the first channel.
        EXPECT_EQ(QM_pInitStruct->LowerConfigChannel[0], 16u);
        EXPECT_EQ(client.NewChannel(), 32u);
        EXPECT_EQ(client.NewChannel(), 48u);
        // Route 1 reaches the device through the bus dispatch, which takes the route off.
        uint8_t* buffer = client.Alloc(512);
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 512, 1, 1, true), QM_STS_SUCCESS);
        uint32_t id = 0;
        std::memcpy(&id, buffer, 4);
        EXPECT_EQ(id, 64u);
        // Straight into the device-I/O entry only path 0 names the device.
        for (uint16_t route : {1, 2, 9, 0x8})
            EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 512, 1, route), QM_STS_INVALID_ROUTING_PATH) << route;
        std::memcpy(&id, buffer, 4);
        EXPECT_EQ(id, 64u) << "a refused request hands out nothing";
        EXPECT_EQ(client.NewChannel(), 80u);
    });
}

TEST(ConfigDevice, ChannelHandOutWrapsPastZero) {
    WithDevice({}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        QM_HW_CMN_ChMgr.LastChannelID = 0xFFFFFFE0u;
        EXPECT_EQ(client.NewChannel(), 0xFFFFFFF0u);
        EXPECT_EQ(client.NewChannel(), 16u) << "0 is the hand-out block, never a channel";
        EXPECT_EQ(client.NewChannel(), 32u);
    });
}

// An answer the platform's copy service could not put into the request's buffer fails: the
// channel hand-out (the id is used up) and the configuration packet answer 21 and 6 instead of 1.
TEST(ConfigDevice, AnswersThatDoNotReachTheBufferFail) {
    WithDevice({0}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        const uint32_t ch = client.NewChannel();
        ASSERT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
        uint8_t* buffer = client.Alloc(1024);
        const auto copy = QM_pInitStruct->pMidMemCopy;
        QM_pInitStruct->pMidMemCopy = [](uint64_t, uint64_t, uint16_t, uint16_t, uint32_t) -> uint32_t { return 0; };
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 512, 1), QM_STS_INVALID_BUFFER) << "no channel id was handed out";
        EXPECT_EQ(client.Io(QM_IOC_READ, ch, buffer, 1024, 2), QMTL_STS_INVALID_BUFFER) << "no packet was answered";
        QM_pInitStruct->pMidMemCopy = copy;
        EXPECT_EQ(client.NewChannel(), ch + 32) << "the lost id is not handed out again";
        ASSERT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
        EXPECT_EQ(client.Io(QM_IOC_READ, ch, buffer, 1024, 2), QM_STS_SUCCESS);
    });
}

TEST(ConfigDevice, StagedReadsAreAnsweredOnceAndTheTableKeepsTheNewest) {
    WithDevice({0}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        const uint32_t ch = client.NewChannel();
        std::vector<uint8_t> answer;
        EXPECT_EQ(client.Read(ch, &answer, 4096, 8), QM_STS_NO_CFG_READ_CMD_FOUND) << "nothing staged";

        // Staging twice drops the first and leaves nothing; the third stage succeeds.
        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_READ_COMMAND_PENDING);
        EXPECT_EQ(client.Read(ch, &answer, 4096, 8), QM_STS_NO_CFG_READ_CMD_FOUND);
        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(ch, &answer, 4096, 8), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(ch, &answer, 4096, 8), QM_STS_NO_CFG_READ_CMD_FOUND) << "answered once";

        // 33 channels staged: the 33rd takes the place of the one staged longest ago.
        std::vector<uint32_t> channels;
        for (int i = 0; i < 33; i++) {
            channels.push_back(client.NewChannel());
            ASSERT_EQ(client.Stage(channels.back(), QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS) << i;
        }
        EXPECT_EQ(client.Read(channels[0], &answer, 4096, 8), QM_STS_NO_CFG_READ_CMD_FOUND);
        for (int i = 1; i < 33; i++) EXPECT_EQ(client.Read(channels[i], &answer, 4096, 8), QM_STS_SUCCESS) << i;
        for (const QM_ChIDSearchTableEntry& e : QM_HW_CMN_ChIDTable) {
            EXPECT_EQ(e.ChannelID, 0u);
            EXPECT_FALSE(e.pBuffer) << "every staged copy was returned";
        }
    });
}

TEST(ConfigDevice, StagesLargerThanTheCommandBlockAreRefused) {
    WithDevice({}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        const uint32_t ch = client.NewChannel();
        std::vector<uint8_t> answer;
        struct Case {
            const char* name;
            uint32_t command;
            uint32_t countOffset;  // byte of the payload holding DeviceCount (0: none)
            uint32_t count;
            uint32_t status;
        };
        // 992 payload bytes: 172 + 16 x 51 fits, one device more does not; a count that
        // would wrap a 32-bit size is refused too.
        const Case cases[] = {
            {"transform info, 51 devices", QM_CMD_GET_TRANSFORM_INFO, 24, 51, QM_STS_SUCCESS},
            {"transform info, 52 devices", QM_CMD_GET_TRANSFORM_INFO, 24, 52, QM_STS_BAD_FUNCTION},
            {"create info, 51 devices", QM_CMD_GET_CREATE_INFO, 8, 51, QM_STS_SUCCESS},
            {"create info, wrapping count", QM_CMD_GET_CREATE_INFO, 8, 0x10000000u, QM_STS_BAD_FUNCTION},
            {"SMART log data", QM_CMD_GET_SMARTLOG_DATA, 0, 0, QM_STS_BAD_FUNCTION},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint8_t parameters[168] = {};
            if (c.countOffset != 0) std::memcpy(parameters + c.countOffset - 4, &c.count, 4);
            EXPECT_EQ(client.Stage(ch, c.command, parameters, sizeof parameters), c.status);
            // Staged reads this device does not serve answer 20 and are gone afterwards.
            EXPECT_EQ(client.Read(ch, &answer, 512, 1),
                      c.status == QM_STS_SUCCESS ? QM_STS_BAD_FUNCTION : QM_STS_NO_CFG_READ_CMD_FOUND);
            EXPECT_EQ(client.Read(ch, &answer, 512, 1), QM_STS_NO_CFG_READ_CMD_FOUND);
        }
    });
}

TEST(ConfigDevice, BadRequestsEndWithTheirStatus) {
    WithDevice({0}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        const uint32_t ch = client.NewChannel();
        uint8_t* buffer = client.Alloc(4096);
        std::vector<uint8_t> answer;

        QM_CfgWrite unknown{};
        unknown.Command = 99;
        EXPECT_EQ(client.Write(unknown), QM_STS_BAD_FUNCTION);
        unknown.Command = QM_CMD_CREATE;  // served by the core, not here
        EXPECT_EQ(client.Write(unknown), QM_STS_BAD_FUNCTION);

        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_BATTERY_INFO), QM_STS_SUCCESS);
        EXPECT_EQ(client.Read(ch, &answer, 512, 1), QM_STS_BAD_FUNCTION);
        EXPECT_EQ(client.Read(ch, &answer, 512, 1), QM_STS_NO_CFG_READ_CMD_FOUND) << "the stage was removed";

        EXPECT_EQ(client.Io(0, 0, buffer, 512, 1), QM_STS_BAD_FUNCTION) << "neither read nor write";
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 0, 1), QM_STS_INVALID_BUFFER) << "empty element";

        // A command block must be carried whole: 1023 bytes, or 1024 bytes in one sector.
        QM_CfgWrite rescan{};
        rescan.Command = QM_CMD_RESCAN;
        EXPECT_EQ(client.WriteRaw(&rescan, 1023, 2), QM_STS_INVALID_BUFFER);
        EXPECT_EQ(client.WriteRaw(&rescan, 1024, 1), QM_STS_INVALID_BUFFER);
        EXPECT_EQ(client.WriteRaw(&rescan, 1024, 2), QM_STS_SUCCESS);

        // No heap for the staged copy.
        std::vector<void*> taken;
        while (void* p = QM_InternalMalloc(64)) taken.push_back(p);
        EXPECT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_NO_MEMORY_AVAILABLE);
        for (void* p : taken) QM_InternalFree(p);
        EXPECT_EQ(client.Read(ch, &answer, 512, 1), QM_STS_NO_CFG_READ_CMD_FOUND) << "nothing was staged";
        EXPECT_EQ(client.Stage(0, QM_CMD_GET_CONFIG_INFO), QM_STS_BAD_FUNCTION) << "channel 0 is the hand-out";
    });
}

TEST(ConfigDevice, RequestWithoutABufferIsTraced) {
    WithDevice({0}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        ConfigRequest* r = nullptr;
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, nullptr, 512, 1, 0, false, &r), QM_STS_INVALID_BUFFER);
        const QM_DebugTraceEntry& e = DebugTraceArray[0];
        ASSERT_TRUE(e.pFormat);
        EXPECT_STREQ(e.pFormat.get(), "pCallback, QM_STS_INVALID_BUFFER, pIoc=0x%08X, Dev=%d\n");
        EXPECT_EQ(e.Args[0], QM_PtrToU32(&r->block));
        EXPECT_EQ(e.Args[1], uint32_t{QM_CONFIG_DEVICE_HANDLE});
        // The failure trace came first: it counted too.
        const uint32_t before = QM_DebugTraceCount;
        uint8_t* buffer = client.Alloc(512);
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 512, 0), QMTL_STS_INVALID_BUFFER)
            << "no sectors: refused by the device-I/O entry";
        EXPECT_EQ(client.Io(QM_IOC_WRITE, 0, buffer, 512, 1), QM_STS_INVALID_BUFFER);
        EXPECT_EQ(QM_DebugTraceCount, before + 1) << "one failure trace for the short command";
        EXPECT_STREQ(DebugTraceArray[0].pFormat.get(), "QM_FailPrint() pIoc:0x%08x dev:%d blk:%d size:%d\n");
    });
}

TEST(ConfigDevice, ControllerCheckMatchesSerialAndPciIds) {
    WithDevice({}, [](IoRig&, sim::hw::Controller& c, ConfigClient& client) {
        client.NewChannel();
        struct Case {
            uint64_t serial;
            uint32_t vendor, device;
            uint32_t status;
        };
        const uint64_t serial = c.serial_number();
        const Case cases[] = {
            {serial, 0x1166, 0x0241, QM_STS_SUCCESS},
            {serial, 0xFFFF1166, 0x00010241, QM_STS_SUCCESS},  // 16-bit compares
            {serial, 0x1166, 0x0242, QM_STS_CONTROLLER_DEVICE_NOT_FOUND},
            {serial, 0x182F, 0x0241, QM_STS_CONTROLLER_DEVICE_NOT_FOUND},
            {serial + 1, 0x1166, 0x0241, QM_STS_CONTROLLER_DEVICE_NOT_FOUND},
        };
        for (const Case& k : cases) {
            QM_CfgWrite check{};
            check.Command = QM_CMD_CHECK_PCI_ID;
            check.CheckControllerPCIId.ControllerSerialNumber = k.serial;
            check.CheckControllerPCIId.VendorID = k.vendor;
            check.CheckControllerPCIId.DeviceID = k.device;
            EXPECT_EQ(client.Write(check), k.status) << std::hex << k.vendor << " " << k.device;
        }
    });
}

// A firmware frame block of `bytes` bytes: head, frame record, data at DataStart.
std::vector<uint8_t> FirmwareBlock(uint64_t serial, uint32_t offset, const std::vector<uint8_t>& data,
                                   uint32_t dataStart, uint32_t bytes) {
    std::vector<uint8_t> block(bytes, 0);
    QM_CfgWrite head{};
    head.Command = QM_CMD_UPDATE_FIRMWARE;
    head.MajorVersion = QM_API_MAJOR_VERSION;
    head.MinorVersion = QM_API_MINOR_VERSION;
    QM_CW_UpdateFirmware& f = head.UpdateFirmware;
    f.ControllerSerialNumber = serial;
    f.SizeInBytes = static_cast<uint32_t>(data.size());
    f.FrameSizeInBytes = static_cast<uint32_t>(data.size());
    f.OffsetInBytes = offset;
    f.TotalSequence = 1;
    f.SequenceNumber = 1;
    f.DataStart = dataStart;
    f.StartUpdate = 1;
    f.Crc32 = QM_GenCRC32(data.data(), static_cast<uint32_t>(data.size()));
    f.VendorID = 0x1166;
    f.DeviceID = 0x0241;
    std::memcpy(block.data(), &head, sizeof head);
    if (dataStart < bytes) std::memcpy(block.data() + dataStart, data.data(), std::min<size_t>(data.size(), bytes - dataStart));
    return block;
}

TEST(ConfigDevice, FirmwareFramesInsideTheCarriedBytesAreFlashed) {
    WithDevice({}, [](IoRig&, sim::hw::Controller& c, ConfigClient& client) {
        client.NewChannel();
        std::vector<uint8_t> image(4096);
        for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
        const uint64_t serial = c.serial_number();

        // The whole 16 KB block, frame data at 1024: flashed byte for byte.
        std::vector<uint8_t> block = FirmwareBlock(serial, 0x20000, image, 1024, 16384);
        EXPECT_EQ(client.WriteRaw(block.data(), 16384, 32), QM_STS_SUCCESS);
        const std::vector<uint8_t>& flash = c.flash()->contents();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x20000));

        struct Case {
            const char* name;
            uint32_t offset, dataStart, frameBytes, blockBytes, sectors, status;
        };
        const Case cases[] = {
            {"frame passing the 16 KB block", 0x21000, 16000, 1000, 16384, 32, QM_STS_INVALID_BUFFER},
            {"frame starting past the block", 0x21000, 16384, 16, 16384, 32, QM_STS_INVALID_BUFFER},
            {"frame passing the bytes carried", 0x21000, 1024, 4096, 4096, 8, QM_STS_INVALID_BUFFER},
            {"wrapping frame end", 0x21000, 1024, 0xFFFFFF00u, 16384, 32, QM_STS_INVALID_BUFFER},
            {"frame inside a 5120-byte block", 0x22000, 1024, 4096, 5120, 10, QM_STS_SUCCESS},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            const std::vector<uint8_t> before(flash.begin() + k.offset, flash.begin() + k.offset + 4096);
            std::vector<uint8_t> data(4096);
            for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ 0x5A ^ k.offset);
            std::vector<uint8_t> b = FirmwareBlock(serial, k.offset, data, k.dataStart, k.blockBytes);
            QM_CW_UpdateFirmware& f = reinterpret_cast<QM_CfgWrite*>(b.data())->UpdateFirmware;
            f.FrameSizeInBytes = k.frameBytes;
            EXPECT_EQ(client.WriteRaw(b.data(), k.blockBytes, k.sectors), k.status);
            const std::vector<uint8_t> after(flash.begin() + k.offset, flash.begin() + k.offset + 4096);
            if (k.status == QM_STS_SUCCESS)
                EXPECT_EQ(after, data);
            else
                EXPECT_EQ(after, before) << "flash untouched";
        }
    });
}

}  // namespace
}  // namespace hwcfg
