// Bench for the configuration model: a core heap in low memory, the initialisation record,
// clean model tables, and builders for disks and arrays.
#ifndef ZD_TESTS_CORE_CONFIG_FIXTURE_H
#define ZD_TESTS_CORE_CONFIG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ondisk.h"
#include "qms_shared.h"
#include "zd/config_builders.h"
#include "zd/lowstack.h"

namespace zd::test::config {

// Lines printed through the platform's print service.
inline std::vector<std::string> g_printed;

inline int CapturePrint(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_printed.emplace_back(line);
    return n;
}

inline bool Printed(const std::string& prefix) {
    for (const auto& line : g_printed)
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

constexpr uint64_t kMasterSerial = 0x5152535455565758ull;
constexpr uint32_t kHeapBytes = 8u << 20;

using zd::test::ResetModelGlobals;
using zd::test::ElementSpec;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetModelGlobals();
        g_printed.clear();
        heap_ = LowAlloc(kHeapBytes);
        QM_MemInit(heap_, kHeapBytes);
        init_ = LowNew<QM_Init>();
        init_->pPrintf = CapturePrint;
        init_->MasterSerialNumber = kMasterSerial;
        init_->RandomSeed = 1;
        init_->BootConfigChangeSeverityLimit = 5;
        QM_pInitStruct = init_;
    }

    void TearDown() override {
        QM_pInitStruct = nullptr;
        LowFree(init_);
        LowFree(heap_);
    }

    // A disk record linked at the head of the current list.
    QM_CorePhysicalDevice* AddDisk(uint64_t id, uint16_t handle, uint64_t capacity,
                                   uint32_t type = QM_DEV_QUILLMAR_DISK,
                                   uint32_t state = QM_DEV_STATE_ONLINE) {
        auto* d = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)));
        std::memset(static_cast<void*>(d), 0, sizeof(*d));
        d->DeviceID.DeviceID = id;
        d->DeviceID.DeviceHandle.Internal = handle;
        d->DeviceID.DeviceHandle.RoutingPath = 1;
        d->Capacity = capacity;
        d->DeviceType = type;
        d->DeviceState = state;
        d->pNext = QM_CoreDeviceListHead;
        QM_CoreDeviceListHead = d;
        QM_CoreDeviceCount++;
        if (type == QM_DEV_QUILLMAR_CORE)
            QM_CoreCoreDeviceCount++;
        else
            QM_CoreDiskDeviceCount++;
        return d;
    }

    // The core's own record, as the bus scan puts it on the list.
    QM_CorePhysicalDevice* AddCore() {
        QM_CorePhysicalDevice* c = AddDisk(kMasterSerial, QM_CONFIG_DEVICE_HANDLE, 0, QM_DEV_QUILLMAR_CORE);
        c->DeviceID.DeviceHandle.RoutingPath = 0;
        return c;
    }

    static QM_CoreDeviceIdentifier Ident(uint64_t id, uint16_t handle, uint16_t route = 1) {
        return zd::test::Ident(id, handle, route);
    }

    // An array of `sets` x `per` elements in slot `slot` (0: no slot).
    QM_CoreLogicalDevice* MakeArray(uint32_t slot, uint32_t type, uint32_t sets, uint32_t per,
                                    const std::vector<ElementSpec>& elements, uint64_t capacity = 1000000,
                                    uint32_t parents = 1, uint32_t spares = 0) {
        return zd::test::MakeArray(slot, type, sets, per, elements, capacity, parents, spares);
    }

    void* heap_ = nullptr;
    QM_Init* init_ = nullptr;
};

}  // namespace zd::test::config

#endif
