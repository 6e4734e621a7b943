// Commands the core passes to its lower bus and reads it fetches from there: error injection,
// controller checks, disk commands, SMART data, controller flash reads and firmware frames.
// What reaches the bus is recorded on its way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_rig.h"
#include "qm_configcommit.h"
#include "qm_flashparts.h"
#include "qm_heap.h"
#include "qm_hw_common.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_kv.h"

namespace coretest {
namespace {

using zd::test::ConfigAnswer;
using zd::test::PutWord;
using zd::test::PutWord64;
using zd::test::Word;

constexpr uint16_t kBusRoute = 1;

std::vector<uint8_t> Inject(zd::test::ConfigDeviceClient& client, uint16_t handle, uint16_t route, uint32_t type,
                            uint32_t block, uint32_t count) {
    std::vector<uint8_t> b = client.Block(QM_CMD_INJECT_ERROR);
    b[32] = static_cast<uint8_t>(handle);
    b[33] = static_cast<uint8_t>(handle >> 8);
    b[34] = static_cast<uint8_t>(route);
    b[35] = static_cast<uint8_t>(route >> 8);
    PutWord(b, 36, type);
    PutWord(b, 40, block);
    PutWord(b, 44, count);
    return b;
}

// The staged parameters of a flash read: serial, product, bytes, flash offset.
std::vector<uint8_t> FlashRead(uint64_t serial, uint32_t bytes, uint32_t offset) {
    std::vector<uint8_t> p(20, 0);
    PutWord64(p, 0, serial);
    PutWord(p, 12, bytes);
    PutWord(p, 16, offset);
    return p;
}

TEST(Lower, InjectionsGoToTheDrivesRouteAndRoutesWithoutABusAreRefused) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        RecordLowerBus();
        EXPECT_EQ(client.Write(Inject(client, 2, kBusRoute, QM_IET_FAIL_ALL_READS, 100, 3)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_AllDriveInfo[1].InjectType, static_cast<uint32_t>(QM_IET_FAIL_ALL_READS));
        EXPECT_EQ(QM_AllDriveInfo[1].InjectSector, 100u);
        EXPECT_EQ(QM_AllDriveInfo[1].InjectCount, 3u);
        // The lower write: the 1024-byte block with the bus's channel, on the bus's device.
        std::vector<LowerRequest> sent = LowerConfigRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, static_cast<uint32_t>(QM_IOC_WRITE));
        EXPECT_EQ(sent[0].sector, 0u);
        EXPECT_EQ(sent[0].count, 2u) << "a command travels as its 1024 bytes";
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_INJECT_ERROR));
        EXPECT_EQ(Word(sent[0].carried, 4), QM_pInitStruct->LowerConfigChannel[0]);
        EXPECT_EQ(Word(sent[0].carried, 36), static_cast<uint32_t>(QM_IET_FAIL_ALL_READS));

        EXPECT_EQ(client.Write(Inject(client, 2, kBusRoute, QM_IET_STOP_FAILURES, 0, 0)), QM_STS_SUCCESS);
        EXPECT_EQ(QM_AllDriveInfo[1].InjectType, 0u);
        EXPECT_EQ(client.Write(Inject(client, 9, kBusRoute, QM_IET_FAIL_ALL, 0, 1)), QM_STS_PHYSICAL_DEVICE_NOT_FOUND)
            << "the hardware layer knows no drive 9";

        // A route naming no bus: 36, and the bus sees nothing.
        ClearLowerRequests();
        for (uint16_t route : {0, 2, 7, 8})
            EXPECT_EQ(client.Write(Inject(client, 2, route, QM_IET_FAIL_ALL, 0, 1)), QM_STS_INVALID_ROUTING_PATH) << route;
        EXPECT_TRUE(LowerRequests().empty());
        EXPECT_EQ(QM_AllDriveInfo[1].InjectType, 0u);
    });
}

TEST(Lower, ControllerChecksNameAControllerRecord) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        RecordLowerBus();
        auto check = [&](uint64_t serial, uint32_t vendor, uint32_t device) {
            std::vector<uint8_t> b = client.Block(QM_CMD_CHECK_PCI_ID);
            PutWord64(b, 32, serial);
            PutWord(b, 40, vendor);
            PutWord(b, 44, device);
            return client.Write(b);
        };
        const uint64_t serial = core.controller.serial_number();
        EXPECT_EQ(check(serial, 0x1166, 0x0241), QM_STS_SUCCESS);
        EXPECT_EQ(check(serial, 0x1166, 0x0242), QM_STS_CONTROLLER_DEVICE_NOT_FOUND) << "the layer's answer";
        EXPECT_EQ(LowerConfigRequests().size(), 2u);
        ClearLowerRequests();
        EXPECT_EQ(check(serial + 1, 0x1166, 0x0241), QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
        EXPECT_TRUE(LowerRequests().empty()) << "no controller record: the bus is not asked";
    });
}

TEST(Lower, OnlyTheDiskCommandsOfTheLayerGoToTheBus) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        RecordLowerBus();
        struct Case {
            uint32_t code;
            bool toBus;
        };
        // The layer's codes are 16389 to 16410; the others belong to array management.
        const Case cases[] = {
            {QM_FLUSH_CACHE, false}, {QM_LED_ON, true},  {QM_READ_SMARTLOG_0, true},
            {QM_READ_APM_DATA, true}, {QM_SMART_ON, false}, {0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            std::vector<uint8_t> manage = client.Block(QM_CMD_MANAGE_PHYSICAL_DEVICE);
            PutWord(manage, 32, c.code);
            PutWord(manage, 36, 1);
            manage[48] = 1;          // DeviceList[0] handle 1 ...
            manage[50] = kBusRoute;  // ... on the bus's route
            ClearLowerRequests();
            const ConfigAnswer a = client.Transfer(true, client.channel(), 2, manage);
            EXPECT_EQ(a.completions, 1u);
            const std::vector<LowerRequest> sent = LowerConfigRequests();
            if (!c.toBus) {
                // Array management's handler updates the stored settings (1), and the bus is never asked.
                EXPECT_EQ(a.status, QM_STS_SUCCESS);
                EXPECT_TRUE(sent.empty());
                continue;
            }
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_MANAGE_PHYSICAL_DEVICE));
            EXPECT_EQ(sent[0].readCommand, c.code) << "the code travels at byte 32";
            EXPECT_EQ(Word(sent[0].carried, 4), QM_pInitStruct->LowerConfigChannel[0]) << "on the bus's channel";
            EXPECT_EQ(a.status, QM_STS_SUCCESS) << "the layer's answer";
        }
    });
}

TEST(Lower, SmartDataOfADiskCommandAreFetchedFromTheFirstBus) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        std::vector<uint8_t> manage = client.Block(QM_CMD_MANAGE_PHYSICAL_DEVICE);
        PutWord(manage, 32, QM_READ_SMARTLOG_0);
        PutWord(manage, 36, 1);
        manage[48] = 1;          // DeviceList[0] handle 1 ...
        manage[50] = kBusRoute;  // ... on the bus's route
        core.bench.ClearPrints();
        EXPECT_EQ(client.Write(manage), QM_STS_SUCCESS);
        EXPECT_TRUE(core.bench.Printed("QM_CoreConfigIo entered for QM_CMD_MANAGE_PHYSICAL_DEVICE, code 0x400e\n"))
            << core.bench.PrintedText();
        EXPECT_TRUE(core.bench.Printed("pIoc 0x"));
        EXPECT_TRUE(core.bench.Printed("buffer physical addr 0x"));
        // The layer read the drive's log directory (version 1) into its data buffer.
        std::vector<uint8_t> directory(512);
        std::memcpy(directory.data(), QM_KV_GeneralDataBuf, directory.size());
        EXPECT_EQ(directory[0], 1u);
        for (uint32_t w = 0; w < 4096; w++) QM_KV_GeneralDataBuf[w] ^= (w >= 256 ? 0xFFFF : 0);  // marks past the log

        RecordLowerBus();
        core.bench.ClearPrints();
        const ConfigAnswer a = client.StagedRead(QM_CMD_GET_SMARTLOG_DATA, 64 * 512);
        EXPECT_EQ(a.status, QM_STS_SUCCESS);
        EXPECT_TRUE(core.bench.Printed("QM_CoreConfigIo:\tEnter QM_CMD_GET_SMARTLOG_DATA\n"));
        EXPECT_EQ(std::memcmp(a.data.data(), directory.data(), 512), 0) << "the log directory";
        // The layer's whole 8 KB buffer, then the rest of the 32 sectors cleared; never more.
        EXPECT_EQ(std::memcmp(a.data.data() + 512, reinterpret_cast<const uint8_t*>(QM_KV_GeneralDataBuf) + 512, 8192 - 512), 0);
        for (size_t i = 8192; i < 32 * 512; i++) ASSERT_EQ(a.data[i], 0) << i;
        ExpectUnwritten(a.data, 32 * 512);
        // The stage of the buffer read and the read on the bus's channel.
        const std::vector<LowerRequest> sent = LowerConfigRequests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_WRITE_PART_OF_READ));
        EXPECT_EQ(sent[0].readCommand, static_cast<uint32_t>(QM_CMD_GET_BUFFER_DATA));
        EXPECT_EQ(sent[1].flags, static_cast<uint32_t>(QM_IOC_READ));
        EXPECT_EQ(sent[1].sector, QM_pInitStruct->LowerConfigChannel[0]);

        // A shorter request gets no more than it asked for.
        const ConfigAnswer small = client.StagedRead(QM_CMD_GET_SMARTLOG_DATA, 2 * 512);
        EXPECT_EQ(small.status, QM_STS_SUCCESS);
        EXPECT_EQ(std::memcmp(small.data.data(), directory.data(), 512), 0);
    });
}

TEST(Lower, FlashReadsReturnTheControllersFlash) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        const uint64_t serial = core.controller.serial_number();
        std::vector<uint8_t> pattern(6000);
        for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
        core.controller.flash()->Store(0x12345, pattern.data(), pattern.size());

        EXPECT_EQ(client.Stage(QM_CMD_READ_CONTROLLER_FIRMWARE, FlashRead(serial, 5000, 0x12345)), QM_STS_SUCCESS);
        // The data buffers next in line hold old data: none of it may reach the answer.
        for (uint32_t i = 1; i <= 4 && i <= QM_FreeDataBufferCount; i++)
            std::memset(QM_U32ToPtr<void>(QM_ppFreeDataBufferStack[QM_FreeDataBufferCount - i]), 0xAB, QM_DATA_BUFFER_SIZE);
        const ConfigAnswer a = client.Read(16 * 512);
        ASSERT_EQ(a.status, QM_STS_SUCCESS);
        EXPECT_EQ(std::memcmp(a.data.data(), pattern.data(), 5000), 0);
        for (size_t i = 5000; i < 16 * 512; i++) ASSERT_EQ(a.data[i], 0) << "past the flash bytes " << i;

        RecordLowerBus();
        const Resources before = TakeResources();
        const ConfigAnswer unknown =
            client.StagedRead(QM_CMD_READ_CONTROLLER_FIRMWARE, 4096, FlashRead(serial ^ 1, 4096, 0));
        EXPECT_EQ(unknown.status, QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
        ExpectUnwritten(unknown.data, 0);
        EXPECT_TRUE(LowerRequests().empty()) << "an unknown controller is answered without the bus";
        EXPECT_EQ(client.Stage(QM_CMD_READ_CONTROLLER_FIRMWARE, FlashRead(serial, 4096, 0)), QM_STS_SUCCESS);
        const ConfigAnswer huge = client.Read(257 * 512);
        EXPECT_EQ(huge.status, QM_STS_IO_SIZE_TOO_LARGE);
        EXPECT_TRUE(LowerRequests().empty());
        EXPECT_EQ(TakeResources(), before);
    });
}

TEST(Lower, FirmwareFramesCarryTheWholeBlockWithItsUnwrittenTailCleared) {
    WithCore([](Core& core) {
        zd::test::ConfigDeviceClient& client = core.client;
        client.NewChannel();
        const uint64_t serial = core.controller.serial_number();
        constexpr uint32_t kOffset = 0x10000, kFrame = 4096, kSent = 3072;  // bytes of the block sent
        // The frame's data: what the client sent from byte 1024, then the rest of its block, zero.
        std::vector<uint8_t> data(kFrame, 0);
        for (uint32_t i = 0; i < kSent - 1024; i++) data[i] = static_cast<uint8_t>(0x5A ^ i);
        std::vector<uint8_t> block = client.Block(QM_CMD_UPDATE_FIRMWARE, kSent);
        PutWord64(block, 32, serial);
        PutWord(block, 44, kFrame);  // SizeInBytes: one frame, one flash sector
        PutWord(block, 48, kFrame);  // FrameSizeInBytes: past the bytes sent
        PutWord(block, 52, kOffset);
        PutWord(block, 56, 1);  // TotalSequence
        PutWord(block, 60, 1);  // SequenceNumber
        PutWord(block, 64, 1024);
        PutWord(block, 68, 1);  // StartUpdate
        PutWord(block, 72, QM_GenCRC32(data.data(), kFrame));
        PutWord(block, 76, 0x1166);
        PutWord(block, 80, 0x0241);
        std::memcpy(block.data() + 1024, data.data(), kSent - 1024);

        // The heap block the command is copied into held other data before (first fit).
        void* old = QM_InternalMalloc(QM_DATA_BUFFER_SIZE);
        ASSERT_NE(old, nullptr);
        std::memset(old, 0xAB, QM_DATA_BUFFER_SIZE);
        QM_InternalFree(old);
        RecordLowerBus();
        EXPECT_EQ(client.Write(block), QM_STS_SUCCESS) << "the frame's CRC holds only over the cleared tail";
        const std::vector<LowerRequest> sent = LowerConfigRequests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].count, 32u) << "a frame travels as the whole 16 KB";
        ASSERT_EQ(sent[0].carried.size(), 16384u);
        for (size_t i = kSent; i < 16384; i++) ASSERT_EQ(sent[0].carried[i], 0) << i;
        EXPECT_EQ(std::vector<uint8_t>(core.controller.flash()->contents().begin() + kOffset,
                                       core.controller.flash()->contents().begin() + kOffset + kFrame),
                  data);

        // A frame for no controller goes nowhere.
        ClearLowerRequests();
        PutWord64(block, 32, serial + 1);
        EXPECT_EQ(client.Write(block), QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
        EXPECT_TRUE(LowerRequests().empty());
    });
}

}  // namespace
}  // namespace coretest
