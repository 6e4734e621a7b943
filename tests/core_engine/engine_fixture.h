// Bench for the I/O engine's entry, driver table, mapping, bus dispatch and fault points:
// a carved control-block pool, arrays built in low memory, a recording print service, a
// lower bus that holds member requests until the test completes them, and array rows that
// hold or finish requests on demand.
#ifndef ZD_TESTS_CORE_ENGINE_FIXTURE_H
#define ZD_TESTS_CORE_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm_heap.h"
#include "qm_busio.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_forceerror.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_performio.h"
#include "qm_usermsg.h"
#include "qms_shared.h"
#include "zd/array_builder.h"
#include "zd/core_reset.h"
#include "zd/lowstack.h"

namespace zd::test::engine {

// ---- platform services -------------------------------------------------------------------
inline std::vector<std::string> g_printed;
inline std::vector<uint32_t> g_alarms;  // flags of each alarm raised

// The core passes 64-bit arguments for "%Lx"; the C library reads "%llx".
inline int CapturePrint(const char* format, ...) {
    std::string fmt;
    for (const char* p = format; *p != '\0'; p++) {
        fmt += *p;
        if (*p == '%' && p[1] == 'L') {
            fmt += "ll";
            p++;
        }
    }
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), fmt.c_str(), args);
    va_end(args);
    g_printed.emplace_back(line);
    return n;
}

inline size_t CountPrinted(const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : g_printed)
        if (line.rfind(prefix, 0) == 0) n++;
    return n;
}

inline uint32_t ClearMemory(uint64_t address, uint16_t, uint32_t bytes) {
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, bytes);
    return 1;
}

inline uint32_t CopyMemory(uint64_t destination, uint64_t source, uint16_t, uint16_t, uint32_t bytes) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(destination)),
                reinterpret_cast<const void*>(static_cast<uintptr_t>(source)), bytes);
    return 1;
}

inline void RecordAlarm(uint32_t flags, uint32_t) { g_alarms.push_back(flags); }

// ---- completions ---------------------------------------------------------------------------
struct Completion {
    QM_Ioc* block;
    uint32_t status;
};
inline std::vector<Completion> g_completed;
inline void Completed(QM_Ioc* block) { g_completed.push_back({block, block->ReturnStatus}); }

inline size_t CompletionsOf(const QM_Ioc* block) {
    size_t n = 0;
    for (const auto& c : g_completed)
        if (c.block == block) n++;
    return n;
}

// ---- a lower bus that holds member requests ----------------------------------------------
struct BusRequest {
    QM_Ioc* block;
    uint16_t handle;
    uint16_t route;  // the routing path the bus driver was given
    uint64_t sector;
    uint32_t count;
};
inline std::vector<BusRequest> g_bus[2];
inline uint32_t BusStart(uint32_t bus, QM_Ioc* block) {
    g_bus[bus].push_back({block, block->DevHandle.Internal, block->DevHandle.RoutingPath, block->SectorStart,
                          block->SectorCount});
    return 0;
}
inline uint32_t Bus1Start(QM_Ioc* block) { return BusStart(0, block); }
inline uint32_t Bus2Start(QM_Ioc* block) { return BusStart(1, block); }
// Completes the request the way a bus driver does: status, then the block's callback.
inline void BusComplete(QM_Ioc* block, uint32_t status) {
    block->ReturnStatus = status;
    block->pCallback(block);
}

// ---- array rows that hold requests -----------------------------------------------------------
// Requests (or split children) given to a held row, and what each was when it started (split
// blocks are used again once they finish).
struct Started {
    uint64_t start;
    uint32_t count;
    QM_Ioc* parent;  // Split.pExternalIoc
};
inline std::vector<QM_Ioc*> g_started;
inline std::vector<Started> g_startedAs;
inline void HoldStart(QM_Ioc* request) {
    g_started.push_back(request);
    g_startedAs.push_back({request->SectorStart, request->SectorCount, request->Split.pExternalIoc.get()});
}
// Finishes a held request through its row's exit function.
inline void Finish(QM_Ioc* request, uint32_t status) {
    request->ReturnStatus = status;
    QM_CallExitDriver(request);
}
// A row start that finishes every request inside the call.
inline void FinishAtOnceStart(QM_Ioc* request) {
    HoldStart(request);
    Finish(request, QM_STS_SUCCESS);
}

// Requests a start function took that now wait for their reserved block (the generic and the
// copy-source starts without a pool), oldest first.
inline std::vector<QM_Ioc*> WaitingForAdmission() {
    std::vector<QM_Ioc*> blocks;
    for (QM_Ioc* b = pIocWaitingQueueHeadReserved; b != nullptr; b = b->pBlockedDownLink.get()) blocks.push_back(b);
    return blocks;
}

// Puts the engine's globals and the runtime's back to their load-time state.
inline void ResetEngineGlobals() {
    ResetRuntimeGlobals();

    std::memset(QM_CoreLogicalDeviceArray, 0, sizeof(QM_CoreLogicalDeviceArray));
    std::memset(static_cast<void*>(QM_CoreLogicalDeviceDriverArray), 0, sizeof(QM_CoreLogicalDeviceDriverArray));
    QM_InitFinished = 1;
    QM_RestartFinished = 1;
    QM_StopDelay = 0;
    QM_CoreStopStart = 0;
    QM_pInitQueueHead = QM_pInitQueueTail = nullptr;
    QM_SplitIocStackPointer = 0;
    QM_SplitIocQueueHead = QM_SplitIocQueueTail = nullptr;
    QM_SplitAtSize = 8192;
    QM_ForceSplit = 0;
    QM_MaxSplitOutstandingLimit = 8;
    QM_ReadQueueData = QM_QueueData{};
    QM_WriteQueueData = QM_QueueData{};
    QM_SequentialWriteFlag = 0;
    pShutdownIoc = nullptr;
    QM_Ticks = 0;
    QM_ReadIoActive = QM_WriteIoActive = QM_WritesWereActive = 0;
    pDataRateIoc = pThrottleIoc = pTouchedMapIoc = nullptr;

    std::memset(static_cast<void*>(QM_ForceErrorArray), 0, sizeof(QM_ForceErrorArray));
    std::memset(static_cast<void*>(QM_ForceErrorArrayBBR), 0, sizeof(QM_ForceErrorArrayBBR));
    std::memset(static_cast<void*>(QM_ForceErrorArrayMEM), 0, sizeof(QM_ForceErrorArrayMEM));
    QM_NextFreeError = QM_NextFreeErrorBBR = QM_NextFreeErrorMEM = 1;
}

// Handle of element e of set s of the array in slot `slot`: distinct for every element.
inline uint16_t ElementHandle(uint32_t slot, uint32_t s, uint32_t e) {
    return static_cast<uint16_t>(0x1000 + slot * 0x100 + s * 0x10 + e);
}
// Where element e of set s keeps its user data.
inline uint64_t UserDataStart(uint32_t s, uint32_t e) { return 20480 + 100000ull * (s * 16 + e); }

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEngineGlobals();
        g_printed.clear();
        g_alarms.clear();
        g_completed.clear();
        g_started.clear();
        g_startedAs.clear();
        g_bus[0].clear();
        g_bus[1].clear();
        init_ = LowNew<QM_Init>();
        init_->pMidMemClear = ClearMemory;
        init_->pMidMemCopy = CopyMemory;
        init_->pPrintf = CapturePrint;
        init_->pMidAlarm = RecordAlarm;
        init_->LowerDriverCount = 2;
        init_->pLowerStartIo[0] = Bus1Start;
        init_->pLowerStartIo[1] = Bus2Start;
        init_->UseInternalMode = 1;
        QM_pInitStruct = init_;
        QM_CpuMemoryId = 0x0101;
        QM_ConfigChangeStarted = 1;  // alarms reach the host
        QM_NullDriverInit();
    }

    void TearDown() override {
        QM_pPoolStart = nullptr;  // a heap given by GiveHeap goes with the allocations
        QM_pFirstFree = nullptr;
        for (void* p : allocations_) LowFree(p);
        QM_pInitStruct = nullptr;
        std::memset(QM_CoreLogicalDeviceArray, 0, sizeof(QM_CoreLogicalDeviceArray));
    }

    void* Alloc(size_t bytes) {
        void* p = LowAlloc(bytes);
        allocations_.push_back(p);
        return p;
    }
    template <typename T>
    T* New() {
        return static_cast<T*>(Alloc(sizeof(T)));
    }

    // The core's heap, as on a machine (steps that keep records, such as the members' flush
    // of a host flush, take from it).
    void GiveHeap(uint32_t bytes = 64 * 1024) { QM_MemInit(Alloc(bytes), bytes); }

    // A control-block pool of `entries` blocks (100 of them go to the split-child stack).
    void CarvePool(uint32_t entries = 400) {
        constexpr uint32_t eachIoc = 96 + QM_IOC_ENTRY_OVERHEAD;
        const uint32_t bytes = entries * (eachIoc + 4);
        auto* consumer = New<QM_MemoryConsumer>();
        consumer->Kind = QM_MEMORY_CPU;
        consumer->Size = bytes;
        consumer->pAddress = Alloc(bytes);
        consumer->MemoryId = QM_CpuMemoryId;
        ASSERT_EQ(QM_InitIOCPoolMemory(consumer, eachIoc), 0u);
    }

    // An array in slot `slot` with healthy members: element (s, e) has handle
    // ElementHandle(slot, s, e) on bus 1, user data from UserDataStart(s, e) of `memberSectors`.
    QM_CoreLogicalDevice* MakeArray(uint32_t slot, uint32_t type, uint32_t firstCount, uint32_t secondCount,
                                    uint64_t capacity, uint64_t memberSectors = 1u << 24, bool install = true) {
        const uint32_t bytes = QM_CoreLogicalDeviceSize(firstCount, secondCount, 1, 0);
        EXPECT_NE(bytes, 0u);
        auto* a = static_cast<QM_CoreLogicalDevice*>(Alloc(bytes));
        a->InitRaidList(reinterpret_cast<uint8_t*>(a) + sizeof(QM_CoreLogicalDevice), firstCount, secondCount, 1, 0);
        BuildArray(a, slot, type, firstCount, secondCount, capacity,
                   [&](uint32_t s, uint32_t e) {
                       return ArrayMember{ElementHandle(slot, s, e), 1, UserDataStart(s, e), memberSectors};
                   },
                   install);
        return a;
    }

    // A host request block (not from the pool) with a one-element list over `bytes`.
    QM_Ioc* Request(uint16_t handle, uint32_t flags, uint64_t start, uint32_t count) {
        auto* r = New<QM_Ioc>();
        r->IocCookie = QM_IOC_COOKIE;
        r->DevHandle.Internal = handle;
        r->Flags = flags;
        r->SectorStart = start;
        r->SectorCount = count;
        r->ReturnStatus = QM_STS_SUCCESS;
        r->pCallback = Completed;
        r->pAddrList = &r->AddrList;
        return r;
    }

    // A core block (from the pool) naming a logical position.
    QM_CoreIoc* MapBlock(uint16_t logicalHandle, uint64_t logicalSector, uint32_t flags = QM_IOC_READ,
                         uint32_t coreFlags = 0, uint32_t count = 1) {
        auto* b = New<QM_CoreIoc>();
        b->IocType = QM_CORE_IOC_TYPE;
        b->LogicalDevHandle.Internal = logicalHandle;
        b->LogicalSector = logicalSector;
        b->Flags = flags;
        b->CoreFlags = coreFlags;
        b->SectorCount = count;
        b->ReturnStatus = QM_STS_SUCCESS;
        return b;
    }

    static void HoldRow(uint32_t slot) { QM_CoreLogicalDeviceDriverArray[slot].pStartIo = HoldStart; }

    QM_Init* init_ = nullptr;
    std::vector<void*> allocations_;
};

}  // namespace zd::test::engine

#endif
