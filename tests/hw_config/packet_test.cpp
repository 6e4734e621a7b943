// The packet of drives and controllers the core reads from the hardware layer when it scans
// a bus, and the rescan that rebuilds the drive table behind it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config_client.h"
#include "qm_hw_config.h"
#include "qm_kv.h"
#include "qm_sth_startup.h"

namespace hwcfg {
namespace {

using hwio::IoRig;
using hwio::ScratchDir;
using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// The explicit length keeps embedded NULs, so comparisons also cover the bytes behind a
// terminator.
std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// `s` must not be longer than `width`: the subtraction is unsigned and would wrap to a huge count.
// "SER0" at width 20 gets 16 blanks.
std::string Padded(const std::string& s, size_t width) { return s + std::string(width - s.size(), ' '); }

const char kLongModel[] = "A MODEL NAME FILLING ALL FORTY BYTES 40B";
// Forty characters plus the literal's NUL. The text fills the 40-byte model field exactly, leaving
// no room for a blank or terminator, so a copy that runs over or stops early shows up.
static_assert(sizeof(kLongModel) == 41);

// A BIOS parameter block whose host part is a recognisable pattern.
void StoreBiosBlock(sim::hw::Controller& c, uint8_t seed) {
    sim::hw::BiosParams p;
    // Byte i is seed + i, cut to eight bits. The tests compare 32 bytes, and seeds 0x40 and 0x90
    // end at 0x5F and 0xAF, so nothing wraps in the compared range.
    for (size_t i = 0; i < p.host_block.size(); i++) p.host_block[i] = static_cast<uint8_t>(seed + i);
    const auto block = sim::hw::EncodeBiosParams(p);
    c.flash()->Store(sim::hw::kBiosFlashOffset, block.data(), block.size());
}

// Ports 0, 2 and 5 leave gaps, so a record's index and its port number differ from the second
// drive on, and code that mixes the two fails. The expected values come partly from fixed numbers
// and partly from the adapter's own tables.
TEST(ConfigPacket, DrivesAndControllerOfAnEightPortCard) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(ControllerConfig{});
        StoreBiosBlock(c, 0x40);
        // Three different capacities, 1048576, 1052672 and 1572864 sectors, so records in the
        // wrong order cannot compare equal.
        const uint64_t sectors[] = {1u << 20, (1u << 20) + 4096, 3u << 19};
        const int ports[] = {0, 2, 5};
        const char* models[] = {"Short Model", kLongModel, "Another"};
        for (int i = 0; i < 3; i++) {
            DriveConfig d;
            d.sectors = sectors[i];
            d.model = models[i];
            d.serial = "SER" + std::to_string(ports[i]);
            rig.Plug(c, ports[i], d);
        }
        rig.Start();
        ConfigClient client(rig);
        std::vector<uint8_t> p;
        ASSERT_EQ(client.ConfigInfo(&p), QM_STS_SUCCESS);

        const QM_ConfigPacketHeader& h = Header(p);
        // Wide fields are copied to locals before they are compared: EXPECT_EQ takes its arguments
        // by reference, and a local is properly aligned whatever the record's layout.
        const uint64_t key = h.HeaderKey;
        EXPECT_EQ(key, 0xE1E10000u);
        EXPECT_EQ(h.Version, 1u);
        // 512 bytes of header, three drive records of 256 and one controller record of 128: 512 +
        // 768 + 128 = 1408.
        EXPECT_EQ(h.PacketSize, 1408u);
        EXPECT_EQ(h.PhysicalDeviceOffset, 512u);
        EXPECT_EQ(h.PhysicalDeviceSize, 768u);
        // The logical section is empty but still gets an offset, 512 + 768 = 1280. With size 0 it
        // takes no room, so the controller section starts at the same place.
        EXPECT_EQ(h.LogicalDeviceOffset, 1280u);
        EXPECT_EQ(h.LogicalDeviceSize, 0u);
        EXPECT_EQ(h.ControllerDeviceOffset, 1280u);
        EXPECT_EQ(h.ControllerDeviceSize, 128u);
        const uint64_t checksum = h.Checksum, generation = h.GenerationNumber;
        EXPECT_EQ(checksum, 0u);
        EXPECT_EQ(generation, 0u);
        for (size_t i = 1408; i < p.size(); i++) ASSERT_EQ(p[i], 0) << "the buffer behind the packet is cleared " << i;

        QM_KV_AdapterHandle* adapter = rig.Handle(0);
        for (uint32_t i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            const QM_PhysicalDevice& d = DriveRecord(p, i);
            const QM_PhysicalDeviceOnDisk& r = d.OnDisk;
            EXPECT_EQ(r.StructureType, 9660u);
            // Drive handles count from 1, while the controller handle checked further down counts
            // from 0.
            EXPECT_EQ(r.DeviceID.DeviceHandle.Internal, i + 1);
            EXPECT_EQ(r.DeviceID.DeviceHandle.RoutingPath, 0u);
            const uint64_t id = r.DeviceID.DeviceID, capacity = r.Capacity;
            const uint64_t portId = adapter->Ports[ports[i]].DeviceId;
            EXPECT_EQ(id, portId);
            EXPECT_NE(id, 0u);
            EXPECT_EQ(capacity, sectors[i]);
            EXPECT_EQ(r.DeviceType, 0u);
            EXPECT_EQ(r.BusType, 8192u);
            EXPECT_EQ(r.DeviceState, uint32_t{QM_DEV_STATE_ONLINE});
            // The port's I/O flags sit in the upper half of the word. The check for non-zero after
            // it keeps this one from passing merely because both sides are 0.
            EXPECT_EQ(r.Features, adapter->PortRecords[ports[i]].IoFlags << 16);
            EXPECT_NE(r.Features, 0u);
            EXPECT_EQ(r.PortType, adapter->Ports[ports[i]].PortType);
            // The private area is four fields without separators: 40 bytes of model, 20 of serial,
            // then a four-byte place. For port 5 the place is "05M" and a NUL.
            const std::string priv = Text(d.DevicePrivate, 64);
            EXPECT_EQ(priv.substr(0, 40), i == 1 ? std::string(kLongModel) : Padded(models[i], 40));
            EXPECT_EQ(priv.substr(40, 20), Padded("SER" + std::to_string(ports[i]), 20));
            EXPECT_EQ(priv.substr(60, 4), std::string("0") + char('0' + ports[i]) + "M" + std::string(1, '\0'));
            EXPECT_EQ(Text(reinterpret_cast<const uint8_t*>(d.FirmwareRevision), 8),
                      Text(reinterpret_cast<const uint8_t*>(QM_AllControllerInfo[0]->Ports[ports[i]].Firmware), 8));
        }

        const QM_ControllerDevice& k = ControllerRecord(p, 0);
        EXPECT_EQ(k.StructureType, 9662u);
        const uint64_t controllerId = k.ControllerID.DeviceID, serial = k.SerialNumber, maxSize = k.MaxArraySize;
        EXPECT_EQ(controllerId, c.serial_number());
        EXPECT_EQ(serial, c.serial_number());
        EXPECT_EQ(k.ControllerID.DeviceHandle.Internal, 0u);
        // Compares the full 16 bytes, six of name and ten NULs, so leftovers behind the name fail
        // too. A plain string comparison would stop at the first NUL.
        EXPECT_EQ(Text(reinterpret_cast<const uint8_t*>(k.ControllerName), 16), Text(reinterpret_cast<const uint8_t*>("ZD76XX\0\0\0\0\0\0\0\0\0\0"), 16));
        EXPECT_EQ(k.CablePresent, 0u);
        for (uint32_t b = 0; b < 32; b++) EXPECT_EQ(k.BiosBuildNumber[b], 0x40 + b) << b;
        EXPECT_EQ(maxSize, QM_STH_Maximum_Array_Size_in_Megabytes);
        EXPECT_EQ(k.TotalPorts, 8u);
        EXPECT_EQ(k.VendorID, 0x1166u);
        EXPECT_EQ(k.DeviceID, 0x0241u);

        // Model text is taken up to its first NUL and blank-padded from there.
        std::memcpy(QM_AllControllerInfo[0]->Ports[0].Model, "Disk\0garbage", 12);
        // No rescan comes between the change and this read, so the packet has to be built from the
        // port table as it stands at the time of the request.
        ASSERT_EQ(client.ConfigInfo(&p), QM_STS_SUCCESS);
        EXPECT_EQ(Text(DriveRecord(p, 0).DevicePrivate, 40), Padded("Disk", 40));
    }));
}

// The packet here is again 1408 bytes, for three drives and one controller. Even a refused read
// returns the start of the header, so a caller learns the size to allocate for the next try.
TEST(ConfigPacket, BuffersThatCannotTakeThePacketGetItsSize) {
    WithDevice({0, 2, 5}, [](IoRig&, sim::hw::Controller&, ConfigClient& client) {
        const uint32_t ch = client.NewChannel();
        struct Case {
            const char* name;
            uint32_t bytes, sectors, status, written;
        };
        // 1407 bytes round up to 3 sectors, so the first case fails on size alone. A refusal
        // writes at most 512 bytes, or 100 if that is the whole buffer. 2048 bytes are 4 sectors,
        // not 3, which gives a different status. In the last case 1536 bytes are written: the
        // packet and 128 bytes behind it.
        const Case cases[] = {
            {"one byte short", 1407, 3, QM_STS_BUFFER_TOO_SMALL, 512},
            {"smaller than the short answer", 100, 1, QM_STS_BUFFER_TOO_SMALL, 100},
            {"element and sector count differ", 2048, 3, QMTL_STS_INVALID_BUFFER, 512},
            {"exactly the packet's sectors", 1536, 3, QM_STS_SUCCESS, 1536},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            ASSERT_EQ(client.Stage(ch, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
            // The extra 64 bytes are not announced to the read. They keep the 0xEE fill and reveal
            // a write past the end of the buffer.
            uint8_t* buffer = client.Alloc(k.bytes + 64);
            std::memset(buffer, 0xEE, k.bytes + 64);
            EXPECT_EQ(client.Io(QM_IOC_READ, ch, buffer, k.bytes, k.sectors), k.status);
            uint32_t size = 0;
            // Bytes 24 to 27 hold the packet size, within even the 100-byte answer.
            std::memcpy(&size, buffer + 24, 4);
            EXPECT_EQ(size, 1408u);
            for (uint32_t i = k.written; i < k.bytes + 64; i++) ASSERT_EQ(buffer[i], 0xEE) << "written past " << i;
        }
    });
}

// With no drives the controller section follows the header directly, at 512, and two records make
// 512 + 256 = 768 bytes.
TEST(ConfigPacket, ControllerRecordsWithoutDrivesAndTheirPortCounts) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        IoRig rig(bench, dir.path());
        ControllerConfig six;
        six.ports = 6;
        rig.AddController(six, 11);
        ControllerConfig vr;
        vr.chip = sim::hw::Chip::kVr6600;
        vr.ports = 4;
        rig.AddController(vr, 10);
        rig.Start();
        ASSERT_EQ(QM_CommonCtrlInfoCount, 2u);
        // The cable bit of the first controller's discovery flags.
        QM_AllControllerInfo[0]->AdapterInfo.Flags |= 0x4;
        ConfigClient client(rig);
        std::vector<uint8_t> p;
        ASSERT_EQ(client.ConfigInfo(&p), QM_STS_SUCCESS);
        const QM_ConfigPacketHeader& h = Header(p);
        EXPECT_EQ(h.PacketSize, 512u + 2 * 128);
        EXPECT_EQ(h.PhysicalDeviceSize, 0u);
        EXPECT_EQ(h.ControllerDeviceOffset, 512u);
        EXPECT_EQ(h.ControllerDeviceSize, 256u);
        struct Expect {
            uint16_t cable;
            uint32_t ports;
            uint16_t vendor, device;
            const char* name;
        };
        // In the order the controllers were added. The first carries the same vendor and device
        // numbers as the eight-port card above but must report 6 ports, so the count cannot be
        // derived from those numbers. Its cable value is 1 because of the flag set above; the
        // second controller's flags were left alone.
        const Expect expect[] = {{1, 6, 0x1166, 0x0241, "ZD76XX"}, {0, 4, 0x182F, 0x000B, "VR6600"}};
        for (uint32_t j = 0; j < 2; j++) {
            SCOPED_TRACE(j);
            const QM_ControllerDevice& k = ControllerRecord(p, j);
            EXPECT_EQ(k.StructureType, 9662u);
            EXPECT_EQ(k.ControllerID.DeviceHandle.Internal, j);
            EXPECT_EQ(k.CablePresent, expect[j].cable);
            EXPECT_EQ(k.TotalPorts, expect[j].ports);
            EXPECT_EQ(k.VendorID, expect[j].vendor);
            EXPECT_EQ(k.DeviceID, expect[j].device);
            EXPECT_STREQ(k.ControllerName, expect[j].name);
            const uint64_t serial = k.SerialNumber;
            EXPECT_EQ(serial, QM_AllControllerInfo[j]->SerialNumber);
        }
    }));
}

// The new drive goes on port 3, between existing ones, so the rebuilt table must renumber: the
// drive on port 5 moves from handle 3 to handle 4.
TEST(ConfigPacket, RescanFindsAPluggedDriveAndReloadsTheBiosBlock) {
    WithDevice({0, 2, 5}, [](IoRig& rig, sim::hw::Controller& c, ConfigClient& client) {
        CoreBench& bench = rig.bench();
        ASSERT_EQ(QM_CommonDriveInfoCount, 3u);
        // Set-up left each drive's SMART log directory in its record.
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(QM_AllDriveInfo[i].SmartLogDirectory[0], 1u) << i;
        // Leaves an injection in place before the rescan, so that the later check for InjectType 0
        // proves something.
        EXPECT_EQ(client.Inject(3, 1, 0, 0), QM_STS_SUCCESS);

        rig.Plug(c, 3);
        QM_KV_AdapterHandle* h = rig.Handle(0);
        // Gives the core up to 3000 slices of bench time to notice the drive and stops as soon as
        // it does. The assertion after the loop tells a timeout from success.
        for (int i = 0; i < 3000 && h->PortState[3] != QM_DEVICE_NEW_DRIVE; i++) bench.RunFor(10 * zd::test::kBenchMilli);
        ASSERT_EQ(h->PortState[3], QM_DEVICE_NEW_DRIVE);
        // Changes the flash while the core is already running; the rescan has to read the block
        // again for 0x90 onwards to appear in the controller record.
        StoreBiosBlock(c, 0x90);

        QM_CfgWrite rescan{};
        rescan.Command = QM_CMD_RESCAN;
        EXPECT_EQ(client.Write(rescan), QM_STS_SUCCESS);
        ASSERT_EQ(QM_CommonDriveInfoCount, 4u);
        std::vector<uint8_t> p;
        ASSERT_EQ(client.ConfigInfo(&p), QM_STS_SUCCESS);
        EXPECT_EQ(Header(p).PacketSize, 512u + 4 * 256 + 128);
        // Records follow port order, not the order of discovery: the drive on port 3 becomes the
        // third record.
        const char* places[] = {"00M", "02M", "03M", "05M"};
        for (uint32_t i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(DriveRecord(p, i).OnDisk.DeviceID.DeviceHandle.Internal, i + 1);
            EXPECT_EQ(Text(DriveRecord(p, i).DevicePrivate + 60, 3), places[i]);
            EXPECT_EQ(QM_AllDriveInfo[i].InjectType, 0u) << "the rebuilt records carry no injection";
            EXPECT_EQ(QM_AllDriveInfo[i].SmartLogDirectory[0], 1u) << "old and new drives keep their log directory";
        }
        for (uint32_t b = 0; b < 32; b++) EXPECT_EQ(ControllerRecord(p, 0).BiosBuildNumber[b], 0x90 + b) << b;
        // The rescan also has to move the port on from the new-drive state the loop waited for.
        EXPECT_EQ(h->PortState[3], QM_DEVICE_READY);
    });
}

}  // namespace
}  // namespace hwcfg
