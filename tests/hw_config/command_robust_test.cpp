// Seeded mutants of the command blocks the hardware layer's configuration device reads:
// every kind of command and staged read, with counts, offsets, handles and sizes pushed to
// their limits, carried in buffers of any size.  Each request completes once with a status
// of the device, nothing is written outside the request's element, the staged-read table
// stays sound, and the heap gets back everything the device took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "config_client.h"
#include "qm_flash.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "zd/mutator.h"

namespace hwcfg {
namespace {

using hwio::IoRig;
using hwio::ScratchDir;
using sim::hw::ControllerConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;
using zd::test::robust::FieldMap;
using zd::test::robust::Mutator;

constexpr uint32_t kMutantsPerSeed = 250;
constexpr uint32_t kGuard = 256;
constexpr uint8_t kGuardByte = 0xC5;

// Block offsets of the fields worth pushing to their limits (head at 0, payload at 32).
const FieldMap kFields = {
    // counts and sizes: device lists, staged device counts, frame and chunk sizes
    {36, 40, 56, 44, 48, 56, 60},
    // offsets: the frame's DataStart and flash offset
    {64, 52},
    // kinds and handles: command, channel, manage code, inject type, handle words
    {0, 4, 32, 36, 40, 44},
};

// 27: a firmware chunk or flash read past the end of the chip.
const std::set<uint32_t> kDeviceStatuses = {1, 6, 7, 11, 20, 21, 23, 24, 26, 27, 48, 64, 65, 66, 67, 68, 69, 70, 73};

// A valid command of a randomly chosen kind.
std::vector<uint8_t> Template(Mutator& m, uint32_t channel, uint64_t serial) {
    QM_CfgWrite w{};
    w.ChannelID = channel;
    w.MajorVersion = QM_API_MAJOR_VERSION;
    w.MinorVersion = QM_API_MINOR_VERSION;
    std::vector<uint8_t> block(16384, 0);
    switch (m.Below(9)) {
        case 0: {
            static const uint32_t reads[] = {QM_CMD_GET_CONFIG_INFO, QM_CMD_GET_BUFFER_DATA,
                                             QM_CMD_READ_CONTROLLER_FIRMWARE, QM_CMD_GET_TRANSFORM_INFO,
                                             QM_CMD_GET_CREATE_INFO, QM_CMD_GET_SMARTLOG_DATA, 4097};
            w.Command = QM_CMD_WRITE_PART_OF_READ;
            w.WritePartOfRead.Command = reads[m.Below(7)];
            w.WritePartOfRead.ReadControllerFirmware.ControllerSerialNumber = serial;
            w.WritePartOfRead.ReadControllerFirmware.SizeInBytes = 512 * (1 + m.Below(8));
            w.WritePartOfRead.ReadControllerFirmware.OffsetInBytes = 0x18000;
            break;
        }
        case 1:
            w.Command = QM_CMD_INJECT_ERROR;
            w.InjectError.Device.Internal = static_cast<uint16_t>(m.Below(5));
            w.InjectError.ErrorType = m.Below(8);
            w.InjectError.DiskBlockNumber = m.Below(4096);
            w.InjectError.ErrorCount = m.Below(3);
            break;
        case 2: {
            static const uint32_t codes[] = {QM_LED_ON,           QM_LED_OFF,         QM_ACTIVITY_ON,
                                             QM_ENABLE_WRITE_CACHE, QM_READ_SMARTLOG_0, QM_READ_SMARTLOG_1,
                                             QM_READ_SMARTLOG_6,  QM_READ_AAM_DATA,   QM_READ_APM_DATA,
                                             QM_SMART_ON,         QM_FLUSH_CACHE,     16413};
            w.Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
            w.ManagePhysicalDevice.ManageCommand = codes[m.Below(12)];
            w.ManagePhysicalDevice.PhysicalDeviceCount = 1 + m.Below(3);
            auto* list = reinterpret_cast<uint8_t*>(&w.ManagePhysicalDevice) + 8;
            for (uint32_t i = 0; i < 3; i++) {
                const uint16_t handle = static_cast<uint16_t>(m.Below(5));
                std::memcpy(list + 16 * i + 8, &handle, 2);
            }
            break;
        }
        case 3:
            w.Command = QM_CMD_CHECK_PCI_ID;
            w.CheckControllerPCIId.ControllerSerialNumber = serial;
            w.CheckControllerPCIId.VendorID = 0x1166;
            w.CheckControllerPCIId.DeviceID = 0x0241;
            break;
        case 4:
        case 5: {
            w.Command = QM_CMD_UPDATE_FIRMWARE;
            QM_CW_UpdateFirmware& f = w.UpdateFirmware;
            f.ControllerSerialNumber = serial;
            f.SizeInBytes = 4096;
            f.FrameSizeInBytes = 4096;
            f.OffsetInBytes = 0x30000;
            f.TotalSequence = 1;
            f.SequenceNumber = 1;
            f.DataStart = 1024;
            f.StartUpdate = 1;
            for (uint32_t i = 0; i < 4096; i++) block[1024 + i] = static_cast<uint8_t>(m.Below(256));
            f.Crc32 = QM_GenCRC32(block.data() + 1024, 4096);
            f.VendorID = 0x1166;
            f.DeviceID = 0x0241;
            break;
        }
        case 6:
            w.Command = QM_CMD_RETURN_BUFFER;
            break;
        case 7:
            w.Command = m.OneIn(4) ? QM_CMD_RESCAN : m.Below(64);
            break;
        default:
            w.Command = m.OneIn(2) ? QM_CMD_RESTART_ALL_PORTS : 0xFFFFFFFFu;
            break;
    }
    std::memcpy(block.data(), &w, sizeof w);
    return block;
}

// Sends one request with its buffer between guards; fails the test on a write outside the
// element or a status the device does not produce.
std::set<uint32_t> g_seen;  // statuses the mutants reached

void Send(ConfigClient& client, Mutator& m, uint32_t flags, uint64_t block, const std::vector<uint8_t>& bytes,
          uint32_t elementBytes, uint32_t sectors) {
    uint8_t* area = client.Alloc(elementBytes + 2 * kGuard);
    std::memset(area, kGuardByte, elementBytes + 2 * kGuard);
    uint8_t* element = area + kGuard;
    if (!bytes.empty()) std::memcpy(element, bytes.data(), std::min<size_t>(bytes.size(), elementBytes));
    const bool noAddress = m.OneIn(40);
    const uint32_t status = client.Io(flags, block, noAddress ? nullptr : element, elementBytes, sectors);
    EXPECT_TRUE(kDeviceStatuses.count(status)) << "status " << status;
    g_seen.insert(status);
    for (uint32_t i = 0; i < kGuard; i++) {
        ASSERT_EQ(area[i], kGuardByte) << "written before the element";
        ASSERT_EQ(area[kGuard + elementBytes + i], kGuardByte) << "written past the element";
    }
}

void CheckTable() {
    for (const QM_ChIDSearchTableEntry& e : QM_HW_CMN_ChIDTable) EXPECT_EQ(e.ChannelID != 0, static_cast<bool>(e.pBuffer));
    EXPECT_LE(QM_CommonDriveInfoCount, QM_HW_MAX_DRIVES);
}

TEST(ConfigCommandRobust, SeededMutantsOfTheCommandBlock) {
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    for (uint32_t s = 0; s < seeds; s++) {
        const uint32_t seed = 0xC0DE0001u + s;
        ScratchDir dir;
        const zd::test::BootResult r = RunBoot([&](CoreBench& bench) {
            IoRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(ControllerConfig{});
            for (int port : {0, 2, 5}) rig.Plug(c, port);
            rig.Start();
            ConfigClient client(rig);
            Mutator m(seed);
            const uint32_t heapBefore = QM_CheckAvailableMemory();
            std::vector<uint32_t> channels;
            for (int i = 0; i < 6; i++) channels.push_back(client.NewChannel());
            for (uint32_t n = 0; n < kMutantsPerSeed; n++) {
                SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << seed << std::dec << " mutant " << n);
                const uint32_t channel = channels[m.Below(static_cast<uint32_t>(channels.size()))];
                std::vector<uint8_t> block = Template(m, channel, c.serial_number());
                std::vector<uint8_t> head(block.begin(), block.begin() + 1024);
                m.Mutate(head, kFields, 3);
                std::copy(head.begin(), head.end(), block.begin());
                // Carried bytes: the usual block sizes, or anything up to 16 KB.
                static const uint32_t sizes[] = {1024, 5120, 16384};
                const uint32_t bytes = m.OneIn(3) ? 1 + m.Below(16384) : sizes[m.Below(3)];
                const uint32_t sectors = m.OneIn(5) ? m.Below(40) : (bytes + 511) / 512;
                Send(client, m, m.OneIn(30) ? 0 : QM_IOC_WRITE, channel, block, bytes, sectors);
                if (HasFatalFailure()) return;
                // Mostly the staged answer is read at once, into a buffer of any size.
                if (!m.OneIn(3)) {
                    const uint32_t readBytes = m.OneIn(2)   ? 512 * (1 + m.Below(32))
                                               : m.OneIn(2) ? 1 + m.Below(1500)
                                                            : 1 + m.Below(9000);
                    Send(client, m, QM_IOC_READ, m.OneIn(10) ? m.Below(1u << 20) : channel, {}, readBytes,
                         m.OneIn(5) ? m.Below(40) : (readBytes + 511) / 512);
                    if (HasFatalFailure()) return;
                }
                CheckTable();
            }
            // Every staged copy goes back when its channel is read.
            std::vector<uint8_t> answer;
            for (const QM_ChIDSearchTableEntry& e : QM_HW_CMN_ChIDTable)
                if (e.ChannelID != 0) client.Read(e.ChannelID, &answer, 8192, 16);
            for (const QM_ChIDSearchTableEntry& e : QM_HW_CMN_ChIDTable) EXPECT_EQ(e.ChannelID, 0u);
            // The chunk buffer a frame of an unfinished chunk keeps is the controller's.
            QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[0];
            if (k->pFirmwareImage) {
                QM_InternalFree(k->pFirmwareImage);
                k->pFirmwareImage = nullptr;
            }
            EXPECT_EQ(QM_CheckAvailableMemory(), heapBefore) << "the heap got back what the device took";
            // The mutants reach the commands and the checks behind the first ones.
            for (uint32_t status : {1, 6, 11, 20, 21, 24, 64, 65})
                EXPECT_TRUE(g_seen.count(status)) << "no mutant ended with " << status;
        });
        EXPECT_TRUE(r.Clean()) << "seed 0x" << std::hex << seed << std::dec << ": exit " << r.exit_code << " signal "
                               << r.signal;
    }
}

}  // namespace
}  // namespace hwcfg
