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

// The platform's copy service failing on one request's buffer, in one direction: copies into
// it (answers) or out of it (a command block); every other copy goes through.
QM_MidMemCopyFunc* g_copy;
uint64_t g_failing;
bool g_failInto;
uint32_t CopyFailingOnOneBuffer(uint64_t to, uint64_t from, uint16_t toId, uint16_t fromId, uint32_t bytes) {
    if ((g_failInto ? to : from) == g_failing) return 0;
    return g_copy(to, from, toId, fromId, bytes);
}

// A copy between the request's buffer and the device that did not happen fails the request,
// whatever the answer or command: never a success (or a retry) on bytes the client never got,
// nor a command dispatched on bytes it never sent.  The device works on afterwards.
TEST(ConfigDevice, CopiesThatDoNotReachTheBufferFail) {
    WithDevice({0}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        struct Case {
            const char* name;
            uint32_t staged;   // read command staged first (0: none; the read is then block 0)
            uint32_t command;  // a write's command (0: a read)
            uint32_t bytes;
            bool into;        // the copy into the buffer fails, else the one out of it
            uint32_t failed;  // the status when that copy fails
            uint32_t works;   // and when it does not
        };
        const Case cases[] = {
            {"channel hand-out", 0, 0, 512, true, QM_STS_INVALID_BUFFER, QM_STS_SUCCESS},
            {"configuration packet", QM_CMD_GET_CONFIG_INFO, 0, 1024, true, QMTL_STS_INVALID_BUFFER, QM_STS_SUCCESS},
            {"packet size for a short buffer", QM_CMD_GET_CONFIG_INFO, 0, 512, true, QMTL_STS_INVALID_BUFFER,
             QM_STS_BUFFER_TOO_SMALL},
            {"staged SMART data", QM_CMD_GET_BUFFER_DATA, 0, 8192, true, QM_STS_INVALID_BUFFER, QM_STS_SUCCESS},
            {"SMART data for a write", 0, QM_CMD_RETURN_BUFFER, 8192, true, QM_STS_INVALID_BUFFER, QM_STS_SUCCESS},
            {"command block", 0, QM_CMD_RESCAN, 1024, false, QM_STS_INVALID_BUFFER, QM_STS_SUCCESS},
        };
        g_copy = QM_pInitStruct->pMidMemCopy;
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            for (const bool failing : {true, false}) {
                const uint32_t ch = client.NewChannel();
                if (k.staged != 0) {
                    ASSERT_EQ(client.Stage(ch, k.staged), QM_STS_SUCCESS);
                }
                uint8_t* buffer = client.Alloc(k.bytes);
                std::memset(buffer, 0, k.bytes);
                QM_CfgWrite w{};
                w.Command = k.command;
                w.ChannelID = ch;
                if (k.command != 0) std::memcpy(buffer, &w, sizeof w);
                g_failing = QM_PtrToU32(buffer);
                g_failInto = k.into;
                if (failing) QM_pInitStruct->pMidMemCopy = CopyFailingOnOneBuffer;
                const uint32_t flags = k.command != 0 ? QM_IOC_WRITE : QM_IOC_READ;
                const uint32_t status = client.Io(flags, k.staged != 0 ? ch : 0, buffer, k.bytes, k.bytes / 512);
                QM_pInitStruct->pMidMemCopy = g_copy;
                EXPECT_EQ(status, failing ? k.failed : k.works) << (failing ? "failing" : "working");
            }
        }
        // A channel id that never reached its client is used up, not handed out again.
        const uint32_t ch = client.NewChannel();
        uint8_t* buffer = client.Alloc(512);
        g_failing = QM_PtrToU32(buffer);
        g_failInto = true;
        QM_pInitStruct->pMidMemCopy = CopyFailingOnOneBuffer;
        EXPECT_EQ(client.Io(QM_IOC_READ, 0, buffer, 512, 1), QM_STS_INVALID_BUFFER);
        QM_pInitStruct->pMidMemCopy = g_copy;
        EXPECT_EQ(client.NewChannel(), ch + 32);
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
