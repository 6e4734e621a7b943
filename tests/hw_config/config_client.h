// A client of the hardware layer's configuration device, on the request-path rig (a
// started core over simulated controllers): requests with handle 0xFFFF go straight into
// the device-I/O entry (route 0) or through the core's bus dispatch (route 1), and the
// protocol's steps (channel hand-out, command writes, staged reads) are built from them.
#ifndef TESTS_HW_CONFIG_CONFIG_CLIENT_H
#define TESTS_HW_CONFIG_CONFIG_CLIENT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "io_rig.h"
#include "qm_config.h"
#include "qm_configio.h"
#include "qm_types.h"

namespace hwcfg {

// One request and what became of it (lives in host memory).
struct ConfigRequest {
    QM_CoreIoc block;
    uint8_t lowerPrivate[32];
    uint32_t done;    // completions seen
    uint32_t status;  // ReturnStatus at completion
};

class ConfigClient {
public:
    explicit ConfigClient(hwio::IoRig& rig) : rig_(rig) {}

    // Host memory for a request's buffer (kernel memory of the machine).
    uint8_t* Alloc(uint32_t bytes);
    // One request: `sectors` sectors at block `block` with one scatter element of `bytes`
    // at `buffer` (null: an element with address 0), handed straight to the device-I/O
    // entry with the routing path given, or (viaBus) to the core's bus dispatch.  Fails the
    // test unless it completed exactly once before returning; the status.
    uint32_t Io(uint32_t flags, uint64_t block, uint8_t* buffer, uint32_t bytes, uint32_t sectors,
                uint16_t route = 0, bool viaBus = false, ConfigRequest** out = nullptr);

    uint32_t NewChannel();
    // A command write: the 1024-byte block (versions filled in).
    uint32_t Write(QM_CfgWrite command);
    // A raw command write of `bytes` bytes carried in `sectors` sectors.
    uint32_t WriteRaw(const void* block, uint32_t bytes, uint32_t sectors);
    // Stages a read of `readCommand` with the parameter bytes given.
    uint32_t Stage(uint32_t channel, uint32_t readCommand, const void* parameters = nullptr, uint32_t bytes = 0);
    // Reads the staged answer of the channel into `out` (resized to `bytes`).
    uint32_t Read(uint32_t channel, std::vector<uint8_t>* out, uint32_t bytes, uint32_t sectors);
    // Stage and read of the packet of drives and controllers in a buffer of `bytes`.
    uint32_t ConfigInfo(std::vector<uint8_t>* out, uint32_t bytes = 8192);
    // A disk command on the handles listed.
    uint32_t Manage(uint32_t code, const std::vector<uint16_t>& handles);
    uint32_t Inject(uint16_t handle, uint32_t type, uint32_t block, uint32_t count);

    uint32_t channel() const { return channel_; }

private:
    hwio::IoRig& rig_;
    uint32_t channel_ = 0;
};

// Runs `body` in one boot on a started core over one 8-port ZA0241 with drives on `ports`.
template <typename Body>
void WithDevice(const std::vector<int>& ports, Body body) {
    hwio::ScratchDir dir;
    const zd::test::BootResult r = zd::test::RunBoot([&](zd::test::CoreBench& bench) {
        hwio::IoRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(sim::hw::ControllerConfig{});
        for (int p : ports) rig.Plug(c, p);
        rig.Start();
        ConfigClient client(rig);
        body(rig, c, client);
    });
    EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal;
}

// Records of a packet the device answered.
const QM_ConfigPacketHeader& Header(const std::vector<uint8_t>& packet);
const QM_PhysicalDevice& DriveRecord(const std::vector<uint8_t>& packet, uint32_t index);
const QM_ControllerDevice& ControllerRecord(const std::vector<uint8_t>& packet, uint32_t index);

}  // namespace hwcfg

#endif
