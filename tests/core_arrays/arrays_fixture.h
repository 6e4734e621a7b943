// Array management on image-backed disks: a boot that makes the disks members and places
// arrays, host requests handed to the arrays' drivers, the user-message ring and the stored
// records read back from the images.
#ifndef ZD_TESTS_CORE_ARRAYS_ARRAYS_FIXTURE_H
#define ZD_TESTS_CORE_ARRAYS_ARRAYS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qm_arrayops.h"
#include "qm_cache.h"
#include "qm_configcommit.h"
#include "qm_configerror.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_memops.h"
#include "qm_simpleio.h"
#include "qm_usermsg.h"
#include "zd/configboot.h"
#include "zd/lowstack.h"
#include "zd/message_ring.h"

namespace zd::test::arrays {

constexpr uint16_t kDisks = 8;
constexpr uint64_t kExtent = 100000;  // sectors of every element's extent

inline uint32_t Word32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// A host request of an array, completed into a log of (request, status).
struct HostLog {
    std::vector<std::pair<QM_Ioc*, uint32_t>> done;
    static HostLog*& Current() {
        static HostLog* log = nullptr;
        return log;
    }
    static void Completed(QM_Ioc* r) { Current()->done.emplace_back(r, r->ReturnStatus); }
    size_t CountOf(const QM_Ioc* r) const {
        size_t n = 0;
        for (const auto& d : done) n += d.first == r;
        return n;
    }
};

inline QM_CoreIoc* HostRequest(uint16_t slot, uint64_t sector, uint32_t count) {
    QM_CoreIoc* r = QM_GetIocNonBlocking(nullptr);
    r->DevHandle = QM_Handle{};
    r->DevHandle.Internal = slot;
    r->SectorStart = sector;
    r->SectorCount = count;
    r->Flags = QM_IOC_READ;
    r->ReturnStatus = QM_STS_SUCCESS;
    r->pCallback = HostLog::Completed;
    return r;
}

// Takes an array out of service: its row becomes the null pair once the drain ends, so what it
// held is replayed there, each request ending at once (status 25) in the order of the replay.
inline void ReplayThroughNullRow(QM_CoreLogicalDevice* a) {
    a->State = QM_LOGICAL_STATE_OFFLINE;
    const uint32_t slot = a->ID.DeviceHandle.Internal & 0xFF;
    if (QM_CoreLogicalDeviceDriverArray[slot].pStartIo != QM_DrainDriver) QM_ConfigUpdateDriver(slot);
}

// Hands the request to its array's driver, as the entry would.
inline void Submit(QM_Ioc* r) {
    QM_CoreLogicalDeviceDriverArray[r->DevHandle.Internal & 0xFF].pStartIo(r);
    QM_DrainCallbackQueue();
}

// A request already under way on the array: it is tracked, and finishes with Finish.
inline void StartInFlight(QM_Ioc* r) { QM_TrackInsert(r, QM_TRACK_EXTERNAL); }
inline void FinishInFlight(QM_Ioc* r) {
    QM_TrackRemove(r);
    QM_CallExitDriver(r);
    QM_DrainCallbackQueue();
}

inline QM_CoreLogicalDevice* Slot(uint32_t n) { return QM_CoreLogicalDeviceArray[n]; }

// Runs an operation on a block addressed to array `slot`; its status, or 0 when it stalled.
inline uint32_t RunOn(void (*op)(QM_CoreIoc*), uint16_t slot, const std::function<void(QM_CoreIoc*)>& prepare = {}) {
    uint32_t status = 0;
    const bool done = RunOperation(
        op,
        [&](QM_CoreIoc* b) {
            b->LogicalDevHandle = QM_Handle{};
            b->LogicalDevHandle.Internal = slot;
            b->DevHandle = b->LogicalDevHandle;
            if (prepare) prepare(b);
        },
        &status);
    return done ? status : 0;
}

// Starts an operation without running the ready queue dry (for steps that must wait); its
// block reports into `status` (0 while it runs).
inline QM_CoreIoc* StartOn(void (*op)(QM_CoreIoc*), uint16_t slot, uint32_t* status,
                           const std::function<void(QM_CoreIoc*)>& prepare = {}) {
    static uint32_t* sink = nullptr;
    sink = status;
    *status = 0;
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    b->LogicalDevHandle = QM_Handle{};
    b->LogicalDevHandle.Internal = slot;
    b->DevHandle = b->LogicalDevHandle;
    b->pCallback = [](QM_Ioc* x) { *sink = x->ReturnStatus; };
    if (prepare) prepare(b);
    op(b);
    QM_DrainCallbackQueue();
    return b;
}

// A management command block as the dispatcher hands it over: its first element holds the
// client's bytes, the client's request (`sectors` written) is its parent.
struct CommandBlock {
    CommandBlock(const std::vector<uint8_t>& bytes, uint32_t sectors, uint32_t coreFlags = 0)
        : buffer(static_cast<uint8_t*>(QM_InternalMalloc(QM_DATA_BUFFER_SIZE))),
          request(QM_GetIocNonBlocking(nullptr)),
          flags(coreFlags) {
        std::memset(buffer, 0, QM_DATA_BUFFER_SIZE);
        std::memcpy(buffer, bytes.data(), bytes.size() < QM_DATA_BUFFER_SIZE ? bytes.size() : QM_DATA_BUFFER_SIZE);
        request->SectorCount = sectors;
    }
    ~CommandBlock() { QM_FreeIoc(request); }
    void Prepare(QM_CoreIoc* b) const {
        QM_PointIocBuffer(b, buffer, QM_DATA_BUFFER_SIZE, true);
        b->pParentIoc = request;
        b->CoreFlags = flags;
        b->Flags = 0;
        b->ReturnStatus = QM_STS_SUCCESS;
    }
    uint8_t* buffer;  // the block's own (it frees it)
    QM_Ioc* request;
    uint32_t flags;
};

// Runs a management command handler on the client's bytes; its status (0: it stalled).
inline uint32_t RunCommand(void (*handler)(QM_CoreIoc*), const std::vector<uint8_t>& bytes, uint32_t sectors,
                           uint32_t coreFlags = 0) {
    const CommandBlock command(bytes, sectors, coreFlags);
    uint32_t status = 0;
    const bool done = RunOperation(handler, [&](QM_CoreIoc* b) { command.Prepare(b); }, &status);
    return done ? status : 0;
}

class ArraysTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = ScenarioBus(kDisks);
        HostLog::Current() = &log_;
    }
    void TearDown() override { HostLog::Current() = nullptr; }

    // A boot on disks 1..kDisks (made members the first time), then `body`.
    void Boot(const std::function<void(CoreBench&)>& body, bool first = true) { ExpectCleanBoot(BootOnce(body, first)); }
    // The same, for a boot that may end otherwise (a crash): how it ended.
    BootResult BootOnce(const std::function<void(CoreBench&)>& body, bool first = true) {
        return ConfigBoot([&](CoreBench& bench) {
            StartConfigCore(bench, *bus_);
            std::vector<BusDisk> disks;
            std::vector<uint16_t> handles;
            for (uint16_t h = 1; h <= kDisks; h++) {
                disks.push_back({h, 0, static_cast<uint8_t>(h)});
                handles.push_back(h);
            }
            ListDisks(*bus_, disks);
            if (first) {
                ASSERT_TRUE(MakeMembers(handles));
            } else {
                ASSERT_TRUE(RunStartup());
            }
            body(bench);
        });
    }
    void Reboot(const std::function<void(CoreBench&)>& body) { Boot(body, false); }

    // An array in `slot` over the disks, one extent of kExtent at `start` on each, committed
    // with the rest of the configuration by the caller.
    static QM_CoreLogicalDevice* Place(uint32_t slot, uint32_t type, uint32_t sets, uint32_t per,
                                       const std::vector<uint16_t>& disks, uint64_t start = 40960) {
        QM_CoreLogicalDevice* a = ArrayOn(slot, 0xA000 + slot, type, sets, per, disks, start, kExtent);
        if (a != nullptr) QM_ConfigUpdateDriver(slot);
        return a;
    }

    // The array in the stored configuration of a disk, by its 64-bit id: (handle, type, elements).
    std::tuple<uint16_t, uint32_t, uint32_t> Stored(uint16_t disk, uint64_t id) const {
        const StoredCommit c = ReadCommit(*bus_, disk);
        const std::vector<uint8_t> p = bus_->ReadMedia(disk, c.PacketLba, (c.PacketSize + 511) / 512);
        uint32_t at = Word32(p, 44);
        const uint32_t end = at + Word32(p, 48);
        while (at + 516 <= end && at + 516 <= p.size() && Word32(p, at) == QM_DST_LOGICAL_DEVICE) {
            uint64_t rid;
            std::memcpy(&rid, p.data() + at + 44, 8);
            if (rid == id) {
                uint16_t h;
                std::memcpy(&h, p.data() + at + 52, 2);
                return {h, Word32(p, at + 12), Word32(p, at + 108) * Word32(p, at + 112)};
            }
            const uint32_t size = Word32(p, at + 144);
            if (size < 516) break;
            at += size;
        }
        return {0, 0, 0};
    }

    std::unique_ptr<LowerBusFixture> bus_;
    HostLog log_;
};

}  // namespace zd::test::arrays

#endif
