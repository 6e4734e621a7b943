// Test bench for the memory services: a core initialisation structure wired to the
// platform's memory services, control blocks with private areas in low memory, scatter
// chains over low buffers, an independent view of a chain's bytes for the expected
// results, and the core bench as the host that does what message 1009 asks (copy and
// clear at once, list operations later with message 11).
#ifndef ZD_TESTS_CORE_MOVERS_MEM_HOST_H
#define ZD_TESTS_CORE_MOVERS_MEM_HOST_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qm_heap.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_movers.h"
#include "qm_sth_mailbox.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

namespace zd::test::mem {

constexpr uint16_t kVirtual = QM_MEMID_KERNEL_VIRTUAL;   // the core handles it
constexpr uint16_t kPhysical = QM_MEMID_PHYSICAL_PAGE;   // only the host may touch it
constexpr uint32_t kPrivateBytes = 96;

inline uint8_t* At(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }
inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// A packed 64-bit member by value: assertions must not bind references to it.
inline uint64_t U64(uint64_t v) { return v; }

// ---- an independent view of a scatter chain -------------------------------------------------
struct Segment {
    uint8_t* p;
    uint32_t n;
};

// The segments holding `bytes` bytes of a chain from (element, offset); shorter when the
// chain ends first.  17 elements per list, then pMoreAddr; offsets run over element ends.
inline std::vector<Segment> Segments(QM_AddrList* list, uint32_t element, uint32_t offset, uint64_t bytes) {
    std::vector<Segment> out;
    while (list != nullptr && bytes > 0) {
        if (element >= QM_ADDR_LIST_ELEMENTS) {
            list = list->pMoreAddr;
            element = 0;
            continue;
        }
        const QM_AddrElement& e = list->pAddr[element];
        if (offset >= e.Size) {
            offset -= e.Size;
            element++;
            continue;
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(e.Size - offset, bytes));
        out.push_back({At(e.PhysicalAddr) + offset, n});
        bytes -= n;
        offset = 0;
        element++;
    }
    return out;
}

inline std::vector<uint8_t> Gather(QM_AddrList* list, uint32_t element, uint32_t offset, uint64_t bytes) {
    std::vector<uint8_t> out;
    for (const Segment& s : Segments(list, element, offset, bytes)) out.insert(out.end(), s.p, s.p + s.n);
    return out;
}

// Writes data into the chain; false when the chain is too short.
inline bool Scatter(QM_AddrList* list, uint32_t element, uint32_t offset, const std::vector<uint8_t>& data) {
    size_t at = 0;
    for (const Segment& s : Segments(list, element, offset, data.size())) {
        std::memcpy(s.p, data.data() + at, s.n);
        at += s.n;
    }
    return at == data.size();
}

inline std::vector<uint8_t> XorOf(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out(parts.at(0).size(), 0);
    for (const auto& p : parts)
        for (size_t i = 0; i < out.size(); i++) out[i] ^= p[i];
    return out;
}

// ---- the host ------------------------------------------------------------------------------
// The core bench plays the host, in this process and without the machine: a physical
// address then names the memory itself.  Each 1009 record is kept as it arrived.
struct HostOp {
    uint32_t opcode;
    zd_mem_op_s* record;  // where the core keeps it
    zd_mem_op_s seen;     // its contents when it reached the host
};

// ---- prints -----------------------------------------------------------------------------------
inline std::vector<std::string>& Printed() {
    static std::vector<std::string> lines;
    return lines;
}
inline int CapturePrintf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    Printed().push_back(line);
    return 1;
}

// ---- the fixture ------------------------------------------------------------------------------
// Blocks whose continuation ran, in order.
inline std::vector<QM_Ioc*>& Finished() {
    static std::vector<QM_Ioc*> v;
    return v;
}
inline void RecordFinish(QM_Ioc* block) { Finished().push_back(block); }

class MemTest : public ::testing::Test {
protected:
    static constexpr uint32_t kHeapBytes = 1 << 20;

    void SetUp() override {
        pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
        QM_CoreActive = 0;
        qm_fsave_saved = 0;
        qm_mem_movntq = 1;
        QM_StopDelay = 0;
        Finished().clear();
        Printed().clear();
        init_ = New<QM_Init>();
        init_->CpuMemory.MemoryId = kVirtual;
        init_->StackMemoryId = QM_MEMID_CORE_STACK;
        init_->GlobalMemoryId = QM_MEMID_CORE_GLOBAL;
        init_->ConstantMemoryId = QM_MEMID_CORE_CONSTANT;
        init_->pMidMemMoveList = QM_STH_MemMoveList;
        init_->pMidMemCompareList = QM_STH_MemCompareList;
        init_->pMidMemXorList = QM_STH_MemXorList;
        init_->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
        init_->pMidMemClear = QM_STH_CoreGenMidMemClear;
        init_->pPrintf = CapturePrintf;
        QM_pInitStruct = init_;
        QM_CpuMemoryId = kVirtual;
        heap_ = Alloc(kHeapBytes);
        QM_MemInit(heap_, kHeapBytes);
        BenchOptions options;
        options.on_machine = false;
        bench_ = std::make_unique<CoreBench>(options);
        bench_->OnReceive([this](uint32_t* block) {
            if (block[0] != ZD_MSG_MEM_OP) return;
            auto* op = QM_U32ToPtr<zd_mem_op_s>(block[2]);
            hostOps_.push_back({op->opcode, op, *op});
        });
    }

    void TearDown() override {
        bench_.reset();
        for (void* p : allocations_) LowFree(p);
        QM_pInitStruct = nullptr;
    }

    // Memory operations of a kind the host was asked to do.
    uint32_t HostCount(uint32_t opcode) const {
        uint32_t n = 0;
        for (const HostOp& o : hostOps_) n += o.opcode == opcode;
        return n;
    }
    // Makes the host answer every memory operation with status 0 (a failing driver).
    void HostFails() {
        bench_->SetHandler(ZD_MSG_MEM_OP, [](uint32_t* block) { QM_U32ToPtr<zd_mem_op_s>(block[2])->status = 0; });
    }

    void* Alloc(size_t bytes) {
        void* p = LowAlloc(bytes);
        allocations_.push_back(p);
        return p;
    }
    template <typename T>
    T* New(size_t count = 1) {
        return static_cast<T*>(Alloc(sizeof(T) * count));
    }

    // A core block with a private area and a recording continuation.
    QM_CoreIoc* Block() {
        auto* b = New<QM_CoreIoc>();
        b->IocCookie = QM_IOC_COOKIE;
        b->IocType = QM_CORE_IOC_TYPE;
        b->pDevicePrivate = Alloc(kPrivateBytes);
        b->pCallback = RecordFinish;
        b->pAddrList = &b->AddrList;
        b->ReturnStatus = QM_STS_SUCCESS;
        return b;
    }

    // A chain of `lists` full lists whose elements have the given sizes (cycled), each over
    // its own buffer, filled with seeded random bytes.
    QM_AddrList* Chain(uint32_t lists, const std::vector<uint32_t>& sizes, uint16_t memoryId, uint32_t seed) {
        std::mt19937 rng(seed);
        auto* chain = New<QM_AddrList>(lists);
        uint32_t k = 0;
        for (uint32_t l = 0; l < lists; l++) {
            QM_AddrList& list = chain[l];
            list.MemAddrCount = QM_ADDR_LIST_ELEMENTS;
            list.MemoryId = memoryId;
            list.pMoreAddr = l + 1 < lists ? &chain[l + 1] : nullptr;
            for (uint32_t e = 0; e < QM_ADDR_LIST_ELEMENTS; e++, k++) {
                const uint32_t size = sizes[k % sizes.size()];
                auto* buffer = static_cast<uint8_t*>(Alloc(size + 16));
                for (uint32_t i = 0; i < size; i++) buffer[i] = static_cast<uint8_t>(rng());
                list.pAddr[e].PhysicalAddr = Addr(buffer);
                list.pAddr[e].Size = size;
            }
        }
        return chain;
    }

    // Runs a body on a low stack (the core keeps stack addresses in 32-bit fields).
    static void Low(const std::function<void()>& body) { RunOnLowStack(body); }

    QM_Init* init_ = nullptr;
    void* heap_ = nullptr;
    std::unique_ptr<CoreBench> bench_;
    std::vector<HostOp> hostOps_;
    std::vector<void*> allocations_;
};

}  // namespace zd::test::mem

#endif
