/*
 * Boots a core without a driver, diverts the requests it would hand to its engine into a recorder,
 * and supplies the blocks and arrays that tests feed it. A block from New goes in through Start;
 * what the core makes of it shows in Started or in Completions. The recorded list is one per
 * process, so construction and destruction both empty it. Each change to the arrays ends with a
 * table rebuild, so the next block already sees it.
 */
#include "srb_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "qm_init.h"
#include "zd/corebench_startup.h"

namespace srbtest {

namespace {
std::vector<QM_TopIoc*> g_started;

// Stores the pointer and completes nothing, so a recorded block stays pending.
void Record(QM_Ioc* request) { g_started.push_back(static_cast<QM_TopIoc*>(request)); }
}  // namespace

Host::Host(zd::test::CoreBench& bench) : bench_(bench) {
    zd::test::StartDriverlessCore(bench);
    EXPECT_EQ(bench.InitDoneCount(), 1u) << bench.PrintedText();
    g_started.clear();
    // Installed after the start-up, so requests made while the core boots are not recorded.
    if (QM_pInitStruct != nullptr) QM_pInitStruct->pStartIo = Record;
}

Host::~Host() { g_started.clear(); }

HostSrb* Host::New(uint32_t function, uint32_t bus, uint32_t target, uint32_t dataLength, std::vector<uint8_t> cdb,
                   const std::vector<Entry>& entries, uint16_t memoryId) {
    return zd::test::NewSrb(bench_, function, bus, target, dataLength, std::move(cdb), entries, memoryId);
}

uint32_t Host::Start(HostSrb* s) { return bench_.StartSrb(&s->srb); }

size_t Host::Completions(const HostSrb* s) const { return zd::test::SrbCompletions(bench_, s); }

const std::vector<QM_TopIoc*>& Host::Started() const { return g_started; }
void Host::ClearStarted() { g_started.clear(); }

uint8_t* Host::Buffer(uint32_t bytes) { return static_cast<uint8_t*>(bench_.HostAlloc(bytes)); }

void Host::AddArray(uint16_t handle, uint64_t capacity, uint32_t state, uint32_t attribute, uint64_t id) {
    auto* a = new (bench_.HostAlloc(sizeof(QM_CoreLogicalDevice))) QM_CoreLogicalDevice{};
    a->State = state;
    a->DeviceType = QM_VOLUME;
    // An id of 0 means one derived from the handle: handle 5 gets 0xA000000000000005.
    a->ID.DeviceID = id != 0 ? id : 0xA000000000000000ull + handle;
    a->ID.DeviceHandle.Internal = handle;
    a->Capacity = capacity;
    a->Attribute = attribute;
    // On failure this returns before the rebuild, and only from this function; the caller runs on.
    ASSERT_NE(QM_AddLogicalDeviceIdList(a), nullptr);
    QM_STH_InitLogicalArrays();
}

void Host::ClearArrays() {
    QM_FreeLogicalDeviceIdList();
    QM_STH_InitLogicalArrays();
}

}  // namespace srbtest
