/*
 * Builds configuration-device requests in bench host memory, sends them and returns the status
 * that the completion callback recorded. The protocol helpers all funnel into Io. NewChannel keeps
 * the id it reads in channel_, and command writes are then addressed to that block, so a channel
 * has to be taken before writing to one. A read is staged first and fetched second, and only
 * ConfigInfo does both, taking a channel itself if there is none. The record accessors point into
 * a fetched packet without copying it.
 */
#include "config_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "qm_busio.h"
#include "qm_hw_common.h"

namespace hwcfg {

namespace {

// The cast holds because block is the first member of ConfigRequest. Completions are counted
// rather than flagged, so a second one shows up as 2.
void Done(QM_Ioc* block) {
    auto* r = reinterpret_cast<ConfigRequest*>(block);
    r->done++;
    r->status = block->ReturnStatus;
}

}  // namespace

uint8_t* ConfigClient::Alloc(uint32_t bytes) { return static_cast<uint8_t*>(rig_.bench().HostAlloc(bytes)); }

uint32_t ConfigClient::Io(uint32_t flags, uint64_t block, uint8_t* buffer, uint32_t bytes, uint32_t sectors,
                          uint16_t route, bool viaBus, ConfigRequest** out) {
    // Value-initialised so done starts at 0. Nothing here frees it, so a pointer passed back
    // through out outlives this call.
    auto* r = new (rig_.bench().HostAlloc(sizeof(ConfigRequest))) ConfigRequest{};
    QM_CoreIoc& b = r->block;
    b.IocCookie = QM_IOC_COOKIE;
    b.DevHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
    b.DevHandle.RoutingPath = route;
    b.Flags = flags;
    b.SectorStart = block;
    b.SectorCount = sectors;
    b.ReturnStatus = 0;
    b.pCallback = Done;
    b.pDevicePrivate = r->lowerPrivate;
    b.AddrList.MemoryId = QM_MEMID_KERNEL_VIRTUAL;
    b.AddrList.MemAddrCount = 1;
    // The memory id above marks this as a kernel virtual address, despite the field's name. A null
    // buffer still leaves one element of the given size.
    b.AddrList.pAddr[0].PhysicalAddr = buffer == nullptr ? 0 : QM_PtrToU32(buffer);
    b.AddrList.pAddr[0].Size = bytes;
    b.pAddrList = &b.AddrList;
    if (viaBus)
        QM_DoBusIo(&b);
    else
        QM_HW_CMN_DeviceIO(&b);
    // Without a completion the returned status would just be the initial 0, so this check tells
    // the two apart.
    EXPECT_EQ(r->done, 1u) << "a configuration request completes once, before the call returns";
    if (out != nullptr) *out = r;
    return r->status;
}

// Returns the id, not a status, and makes it the target of later writes: two calls giving 32 and
// 48 leave 48 in use.
uint32_t ConfigClient::NewChannel() {
    uint8_t* buffer = Alloc(512);
    EXPECT_EQ(Io(QM_IOC_READ, 0, buffer, 512, 1), QM_STS_SUCCESS);
    std::memcpy(&channel_, buffer, sizeof channel_);
    return channel_;
}

// bytes and sectors are passed on independently, so a test can make them disagree, such as 1024
// bytes in 1 sector.
uint32_t ConfigClient::WriteRaw(const void* block, uint32_t bytes, uint32_t sectors) {
    uint8_t* buffer = Alloc(bytes);
    std::memcpy(buffer, block, bytes);
    return Io(QM_IOC_WRITE, channel_, buffer, bytes, sectors);
}

uint32_t ConfigClient::Write(QM_CfgWrite command) {
    command.MajorVersion = QM_API_MAJOR_VERSION;
    command.MinorVersion = QM_API_MINOR_VERSION;
    return WriteRaw(&command, sizeof command, sizeof command / 512);
}

// The channel given travels inside the command, while the write itself goes to channel_; the two
// may differ.
uint32_t ConfigClient::Stage(uint32_t channel, uint32_t readCommand, const void* parameters, uint32_t bytes) {
    QM_CfgWrite command{};
    command.Command = QM_CMD_WRITE_PART_OF_READ;
    command.ChannelID = channel;
    command.WritePartOfRead.Command = readCommand;
    if (parameters != nullptr) std::memcpy(command.WritePartOfRead.ReadParameterBytes, parameters, bytes);
    return Write(command);
}

uint32_t ConfigClient::Read(uint32_t channel, std::vector<uint8_t>* out, uint32_t bytes, uint32_t sectors) {
    uint8_t* buffer = Alloc(bytes);
    const uint32_t status = Io(QM_IOC_READ, channel, buffer, bytes, sectors);
    // Copied whatever the status, so after a failure the contents are not an answer.
    out->assign(buffer, buffer + bytes);
    return status;
}

uint32_t ConfigClient::ConfigInfo(std::vector<uint8_t>* out, uint32_t bytes) {
    if (channel_ == 0) NewChannel();
    EXPECT_EQ(Stage(channel_, QM_CMD_GET_CONFIG_INFO), QM_STS_SUCCESS);
    return Read(channel_, out, bytes, bytes / 512);
}

uint32_t ConfigClient::Manage(uint32_t code, const std::vector<uint16_t>& handles) {
    QM_CfgWrite command{};
    command.Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
    command.ManagePhysicalDevice.ManageCommand = code;
    command.ManagePhysicalDevice.PhysicalDeviceCount = static_cast<uint32_t>(handles.size());
    auto* list = reinterpret_cast<uint8_t*>(&command.ManagePhysicalDevice) +
                 offsetof(QM_CW_ManagePhysicalDevice, DeviceList);
    for (size_t i = 0; i < handles.size(); i++) {
        QM_DeviceIdentifier_LE id{};
        id.DeviceHandle.Internal = handles[i];
        std::memcpy(list + i * sizeof id, &id, sizeof id);
    }
    return Write(command);
}

uint32_t ConfigClient::Inject(uint16_t handle, uint32_t type, uint32_t block, uint32_t count) {
    QM_CfgWrite command{};
    command.Command = QM_CMD_INJECT_ERROR;
    command.InjectError.Device.Internal = handle;
    command.InjectError.ErrorType = type;
    command.InjectError.DiskBlockNumber = block;
    command.InjectError.ErrorCount = count;
    return Write(command);
}

// The reference points into the vector and dies when the packet is reassigned or resized.
const QM_ConfigPacketHeader& Header(const std::vector<uint8_t>& packet) {
    return *reinterpret_cast<const QM_ConfigPacketHeader*>(packet.data());
}

// The offset comes from the packet itself, so index must be below the number of records it really
// carries.
const QM_PhysicalDevice& DriveRecord(const std::vector<uint8_t>& packet, uint32_t index) {
    return *reinterpret_cast<const QM_PhysicalDevice*>(packet.data() + Header(packet).PhysicalDeviceOffset +
                                                       index * sizeof(QM_PhysicalDevice));
}

const QM_ControllerDevice& ControllerRecord(const std::vector<uint8_t>& packet, uint32_t index) {
    return *reinterpret_cast<const QM_ControllerDevice*>(packet.data() + Header(packet).ControllerDeviceOffset +
                                                         index * sizeof(QM_ControllerDevice));
}

}  // namespace hwcfg
