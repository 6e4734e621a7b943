// Boots of the configuration read on image-backed disks, and a reader of the stored packets
// written independently of the core's.
#ifndef ZD_TESTS_CORE_CONFIGREAD_READ_FIXTURE_H
#define ZD_TESTS_CORE_CONFIGREAD_READ_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_configerror.h"
#include "qm_confighistory.h"
#include "qm_configread.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "zd/checksum_ref.h"
#include "zd/configboot.h"

namespace zd::test::read {

constexpr uint64_t kOtherSerial = 0x0BADC0FFEE000001ull;  // another machine's core

inline uint64_t Load64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}
inline uint32_t Load32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
}
inline void Store32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof(v)); }
inline void Store64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, sizeof(v)); }

constexpr auto ExpectClean = ExpectCleanBoot;

// One array record of a stored packet, as the tools would read it.
struct StoredArray {
    uint32_t state, type, lastOperation;
    uint16_t handle;
    std::vector<uint16_t> elementHandles;
    std::vector<uint32_t> elementFlags;
};

// The committed packet of a disk image.
inline std::vector<uint8_t> CommittedPacket(const LowerBusFixture& bus, uint16_t disk) {
    const StoredCommit c = ReadCommit(bus, disk);
    return bus.ReadMedia(disk, c.PacketLba, (c.PacketSize + 511) / 512);
}

inline std::optional<StoredArray> FindStoredArray(const std::vector<uint8_t>& packet, uint64_t id) {
    uint32_t at = Load32(packet, 44);
    const uint32_t end = at + Load32(packet, 48);
    while (at + 516 <= end && at + 516 <= packet.size() && Load32(packet, at) == QM_DST_LOGICAL_DEVICE) {
        const uint32_t size = Load32(packet, at + 144);
        if (size < 516) break;
        if (Load64(packet, at + 44) == id) {
            StoredArray a{Load32(packet, at + 8), Load32(packet, at + 12), Load32(packet, at + 20), 0, {}, {}};
            std::memcpy(&a.handle, packet.data() + at + 52, 2);
            const uint32_t elements = Load32(packet, at + 108) * Load32(packet, at + 112);
            for (uint32_t e = 0; e < elements; e++) {
                const uint32_t el = at + 512 + 64 * e;
                uint16_t h;
                std::memcpy(&h, packet.data() + el + 8, 2);
                a.elementHandles.push_back(h);
                a.elementFlags.push_back(Load32(packet, el + 48));
            }
            return a;
        }
        at += size;
    }
    return std::nullopt;
}

// A sealed commit record with the given fields (what another machine might have left).
inline std::vector<uint8_t> SealedCommit(std::vector<uint8_t> record) {
    Store64(record, 0, RefChecksum(record.data() + 8, 504));
    return record;
}

// A block holding a ring image with these bytes (the ring's 2048 sectors).
inline QM_CoreIoc* RingImage(const std::vector<uint8_t>& ring) {
    QM_CoreIoc* image = QM_GetIocNonBlocking(nullptr);
    image->pCallback = [](QM_Ioc*) {};
    QM_GetRingImage(image);
    QM_DrainCallbackQueue();
    EXPECT_NE(image->pExtraAddrLists.get(), nullptr);
    size_t at = 0;
    for (QM_AddrList* l = &image->AddrList; l != nullptr && at < ring.size(); l = l->pMoreAddr)
        for (uint32_t e = 0; e < l->MemAddrCount && at < ring.size(); e++, at += QM_DATA_BUFFER_SIZE)
            std::memcpy(QM_U32ToPtr<uint8_t>(static_cast<uint32_t>(l->pAddr[e].PhysicalAddr)), ring.data() + at,
                        std::min<size_t>(QM_DATA_BUFFER_SIZE, ring.size() - at));
    return image;
}

inline void ReleaseImage(QM_CoreIoc* image) {
    QM_ReleaseRingImage(image);
    QM_FreeIoc(image);
}

// A heap buffer described by a block's own list, as a host request's buffer would be.
inline void PointAt(QM_CoreIoc* b, void* buffer, uint32_t bytes) {
    QM_PointIocBuffer(b, buffer, bytes, false);
    b->SectorCount = bytes / 512;
}

class ReadTest : public ::testing::Test {
protected:
    void SetUp() override { bus_ = ScenarioBus(4); }

    static BootResult Boot(const std::function<void(CoreBench&)>& body) { return ConfigBoot(body); }

    // A boot of a core of `serial` on the listed disks that makes them members, builds arrays
    // with `build` and commits until the generation reaches `generation`.
    void Configure(uint64_t serial, const std::vector<BusDisk>& disks, const std::function<void()>& build,
                   uint64_t generation) {
        ExpectClean(Boot([&](CoreBench& bench) {
            StartConfigCore(bench, *bus_, serial);
            ListDisks(*bus_, disks);
            std::vector<uint16_t> handles;
            for (const BusDisk& d : disks) handles.push_back(d.handle);
            ASSERT_TRUE(MakeMembers(handles));
            build();
            ASSERT_TRUE(CommitUntil(generation));
        }));
    }

    // A later boot: the disks listed in this order, start-up run to its end, then `checks`.
    void BootAndRead(const std::vector<BusDisk>& disks, const std::function<void(CoreBench&)>& checks,
                     uint32_t severityLimit = 5) {
        ExpectClean(Boot([&](CoreBench& bench) {
            StartConfigCore(bench, *bus_, kOwnSerial, severityLimit);
            ListDisks(*bus_, disks);
            ASSERT_TRUE(RunStartup());
            checks(bench);
        }));
    }

    static QM_CoreLogicalDevice* Array(uint64_t id) {
        const QM_Handle h = QM_FindLogicalHandle(id);
        return h.Internal != 0 ? QM_CoreLogicalDeviceArray[h.Internal] : nullptr;
    }

    // A failed request of an array's member as the I/O paths report it.
    static void SignalError(uint16_t logicalHandle, uint32_t copy, uint32_t status, uint64_t sector = 0) {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->LogicalDevHandle.Internal = logicalHandle;
        b->DevHandle.Internal = logicalHandle;
        b->LogicalSector = sector;
        b->CoreFlags = copy;
        b->Flags = QM_IOC_WRITE;
        b->ReturnStatus = status;
        QM_SignalDriveError(b);
        QM_FreeIoc(b);
        QM_DrainCallbackQueue();
    }

    std::vector<std::vector<uint8_t>> ConfigAreas() const {
        std::vector<std::vector<uint8_t>> areas;
        for (uint16_t h = 1; h <= 4; h++)
            areas.push_back(bus_->ReadMedia(h, QM_METADATA_LBA, QM_CONFIG_RING_END - QM_METADATA_LBA));
        return areas;
    }

    std::unique_ptr<LowerBusFixture> bus_;
};

}  // namespace zd::test::read

#endif
