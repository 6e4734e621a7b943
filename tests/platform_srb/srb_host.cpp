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

void Record(QM_Ioc* request) { g_started.push_back(static_cast<QM_TopIoc*>(request)); }
}  // namespace

Host::Host(zd::test::CoreBench& bench) : bench_(bench) {
    zd::test::StartDriverlessCore(bench);
    EXPECT_EQ(bench.InitDoneCount(), 1u) << bench.PrintedText();
    g_started.clear();
    if (QM_pInitStruct != nullptr) QM_pInitStruct->pStartIo = Record;
}

Host::~Host() { g_started.clear(); }

HostSrb* Host::New(uint32_t function, uint32_t bus, uint32_t target, uint32_t dataLength, std::vector<uint8_t> cdb,
                   const std::vector<Entry>& entries, uint16_t memoryId) {
    auto* s = new (bench_.HostAlloc(sizeof(HostSrb))) HostSrb{};
    zd_srb_s& r = s->srb;
    r.function = function;
    r.status = 1;
    r.bus = bus;
    r.target = target;
    r.flags = ZD_SRB_DEFAULT_FLAGS;
    r.data_len = dataLength;
    r.cdb_len = static_cast<uint32_t>(cdb.size());
    if (!cdb.empty()) {
        std::memcpy(s->cdb, cdb.data(), std::min<size_t>(cdb.size(), sizeof s->cdb));
        r.cdb = s->cdb;
    }
    r.sg_map = &s->map;
    r.dev_private = s->area;
    s->map.memory_id = memoryId;
    s->map.sg_count = static_cast<uint32_t>(entries.size());
    auto* list = reinterpret_cast<zd_sg_entry*>(reinterpret_cast<uint8_t*>(&s->map) + zd_sg_map::kEntriesOffset);
    for (size_t i = 0; i < entries.size() && i < kMapRoom; i++) list[i] = {entries[i].address, entries[i].length};
    return s;
}

uint32_t Host::Start(HostSrb* s) { return bench_.StartSrb(&s->srb); }

size_t Host::Completions(const HostSrb* s) const {
    const uint32_t raw = QM_PtrToU32(&s->srb);
    return static_cast<size_t>(std::count(bench_.CompletedSrbs().begin(), bench_.CompletedSrbs().end(), raw));
}

const std::vector<QM_TopIoc*>& Host::Started() const { return g_started; }
void Host::ClearStarted() { g_started.clear(); }

uint8_t* Host::Buffer(uint32_t bytes) { return static_cast<uint8_t*>(bench_.HostAlloc(bytes)); }

void Host::AddArray(uint16_t handle, uint64_t capacity, uint32_t state, uint32_t attribute, uint64_t id) {
    auto* a = new (bench_.HostAlloc(sizeof(QM_CoreLogicalDevice))) QM_CoreLogicalDevice{};
    a->State = state;
    a->DeviceType = QM_VOLUME;
    a->ID.DeviceID = id != 0 ? id : 0xA000000000000000ull + handle;
    a->ID.DeviceHandle.Internal = handle;
    a->Capacity = capacity;
    a->Attribute = attribute;
    ASSERT_NE(QM_AddLogicalDeviceIdList(a), nullptr);
    QM_STH_InitLogicalArrays();
}

void Host::ClearArrays() {
    QM_FreeLogicalDeviceIdList();
    QM_STH_InitLogicalArrays();
}

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

std::vector<uint8_t> Write10(uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> c = Read10(lba, blocks);
    c[0] = 0x2A;
    return c;
}

std::vector<uint8_t> Cdb(std::initializer_list<uint8_t> bytes) {
    std::vector<uint8_t> c(bytes);
    c.resize(16, 0);
    return c;
}

}  // namespace srbtest
