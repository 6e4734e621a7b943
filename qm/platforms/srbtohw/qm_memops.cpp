// Memory operations of the platform: the copy, clear, move-list, exclusive-or and compare
// services of QM_Init, their senders to the host, the MMX exclusive-or and the core's
// freestanding string and memory helpers (the vector and copy kernels: qm_memops_kernels.cpp).
#include "qm_memops.h"

#include <cstring>

#include "qm_memops_kernels.h"
#include "qm_movers.h"
#include "qm_sth_mailbox.h"

uint32_t qm_mem_movntq;
uint32_t qm_mem_vector;
QM_CpuidFunc qm_cpuid = qm_cpuid_native;
QM_XgetbvFunc qm_xgetbv = qm_xgetbv_native;

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kMmxBlock = 64;              // eight 8-byte MMX registers
constexpr uint32_t kNonTemporalMinimum = 320;   // smaller copies are not worth the set-up
constexpr uint32_t kXorBatch = 16;              // sources per exclusive-or pass
constexpr uint32_t kVectorCompareMinimum = 256;  // shorter compares stay byte-wise

uint8_t* Ptr(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool Aligned(const void* p, uintptr_t to) { return (reinterpret_cast<uintptr_t>(p) & (to - 1)) == 0; }

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof(v)); }

// The unit in use; a value past the table (never chosen) falls back to MMX.
const QM_VectorKernels& Unit() { return qm_vector_kernels(qm_mem_vector); }

// qm_memcpy without its store fence, for walks that fence once at their end; true when
// non-temporal stores were used (a fence is owed).
bool CopyUnfenced(void* dst, const void* src, uint32_t n) {
    if (qm_mem_movntq == 1 && Aligned(dst, 8) && Aligned(src, 8) && n >= kNonTemporalMinimum) {
        QM_STH_FirstMmxUse();
        qm_memcpy_nontemporal(dst, src, n, qm_mem_vector);
        return true;
    }
    qm_memcpy_ordinary(dst, src, n);
    return false;
}

// One 64-byte step of the exclusive-or: start from `first`, fold in sources[0..count) at
// byte `at`, store to dst.  Returns the OR of the eight result words.  One asm statement,
// so that nothing runs between the MMX instructions.
uint64_t XorBlock(uint8_t* dst, const uint8_t* first, uint8_t* const* sources, uint32_t count,
                  uintptr_t at) {
    uint64_t any;
    uintptr_t source;
    asm volatile(
        "movq   0(%[f]), %%mm0\n\t"
        "movq   8(%[f]), %%mm1\n\t"
        "movq  16(%[f]), %%mm2\n\t"
        "movq  24(%[f]), %%mm3\n\t"
        "movq  32(%[f]), %%mm4\n\t"
        "movq  40(%[f]), %%mm5\n\t"
        "movq  48(%[f]), %%mm6\n\t"
        "movq  56(%[f]), %%mm7\n\t"
        "test   %[n], %[n]\n\t"
        "jz     2f\n"
        "1:\n\t"
        "mov    (%[p]), %[s]\n\t"
        "add    %[at], %[s]\n\t"
        "pxor   0(%[s]), %%mm0\n\t"
        "pxor   8(%[s]), %%mm1\n\t"
        "pxor  16(%[s]), %%mm2\n\t"
        "pxor  24(%[s]), %%mm3\n\t"
        "pxor  32(%[s]), %%mm4\n\t"
        "pxor  40(%[s]), %%mm5\n\t"
        "pxor  48(%[s]), %%mm6\n\t"
        "pxor  56(%[s]), %%mm7\n\t"
        "add    $8, %[p]\n\t"
        "dec    %[n]\n\t"
        "jnz    1b\n"
        "2:\n\t"
        "movq   %%mm0,  0(%[d])\n\t"
        "movq   %%mm1,  8(%[d])\n\t"
        "movq   %%mm2, 16(%[d])\n\t"
        "movq   %%mm3, 24(%[d])\n\t"
        "movq   %%mm4, 32(%[d])\n\t"
        "movq   %%mm5, 40(%[d])\n\t"
        "movq   %%mm6, 48(%[d])\n\t"
        "movq   %%mm7, 56(%[d])\n\t"
        "por    %%mm1, %%mm0\n\t"
        "por    %%mm3, %%mm2\n\t"
        "por    %%mm5, %%mm4\n\t"
        "por    %%mm7, %%mm6\n\t"
        "por    %%mm2, %%mm0\n\t"
        "por    %%mm6, %%mm4\n\t"
        "por    %%mm4, %%mm0\n\t"
        "movq   %%mm0, %[any]\n\t"
        : [p] "+r"(sources), [n] "+r"(count), [s] "=&r"(source), [any] "=r"(any)
        : [f] "r"(first), [d] "r"(dst), [at] "r"(at)
        : "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "memory", "cc");
    return any;
}

// The exclusive-or behind memxor_many and memxor_many_zchk.  Whole steps run in the vector
// unit's registers, what is left of 64 bytes in the MMX registers; a tail (pieces cut at odd element ends) is done word and byte-wise.
// `check`: the result's OR is wanted (else 0 is returned).
uint64_t XorMany(void* dst, void* const* sources, uint32_t bytes, uint32_t n, uint32_t combine, bool check) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* const* s = reinterpret_cast<uint8_t* const*>(sources);
    // The first operand is the destination when combining, else the first source.
    if (n == 0 && !combine) return 0;  // no operand to start from
    uint8_t* const* rest = combine ? s : s + 1;
    const uint32_t restCount = combine ? n : n - 1;
    const uint8_t* first = combine ? d : s[0];
    uint64_t any = 0;
    uint32_t at = 0;
    if (bytes >= kMmxBlock) {
        QM_STH_FirstMmxUse();
        const QM_VectorKernels& unit = Unit();
        if (unit.xorSteps != nullptr) at = unit.xorSteps(d, first, rest, restCount, at, bytes, check ? &any : nullptr);
        if (bytes - at >= kMmxBlock) {
            for (; bytes - at >= kMmxBlock; at += kMmxBlock)
                any |= XorBlock(d + at, first + at, rest, restCount, at);
            asm volatile("emms");
        }
    }
    for (; bytes - at >= 8; at += 8) {
        uint64_t v = Load64(first + at);
        for (uint32_t i = 0; i < restCount; i++) v ^= Load64(rest[i] + at);
        Store64(d + at, v);
        any |= v;
    }
    for (; at < bytes; at++) {
        uint8_t v = first[at];
        for (uint32_t i = 0; i < restCount; i++) v ^= rest[i][at];
        d[at] = v;
        any |= v;
    }
    return any;
}

// Walks `count` chains together from their cursors over `bytes`, in pieces that end at
// the nearest element end of any of them, and calls step(addresses, piece) for each;
// step returns false to stop early.  False when a chain ends before the bytes do.
template <typename Step>
bool WalkTogether(QM_AddrCursor* cursors, uint32_t count, uint32_t bytes, Step step) {
    uint8_t* at[1 + kXorBatch];
    while (bytes > 0) {
        uint32_t piece = bytes;
        for (uint32_t i = 0; i < count; i++) {
            if (!cursors[i].Settle()) return false;
            piece = Min(piece, cursors[i].Span());
            at[i] = Ptr(cursors[i].Address());
        }
        if (!step(at, piece)) return true;
        for (uint32_t i = 0; i < count; i++) cursors[i].Advance(piece);
        bytes -= piece;
    }
    return true;
}

}  // namespace

// ---- processor features -------------------------------------------------------------------

void qm_chk_vector() { qm_mem_vector = qm_widest_vector(qm_cpuid, qm_xgetbv); }

uint64_t qm_vector_state(uint32_t unit) {
    switch (unit) {
        case QM_MEM_VECTOR_SSE2:
            return QM_XSTATE_SSE;
        case QM_MEM_VECTOR_AVX2:
            return QM_XSTATE_AVX;
        case QM_MEM_VECTOR_AVX512:
            return QM_XSTATE_AVX512;
        default:
            return 0;
    }
}

void qm_chk_movntq() {
    constexpr uint32_t kSse = 1u << 25;          // leaf 1, EDX
    constexpr uint32_t kAmdMmxExt = 1u << 22;    // leaf 0x80000001, EDX
    uint32_t r[4];
    qm_cpuid(1, r);
    if (r[3] & kSse) {
        qm_mem_movntq = 1;
        return;
    }
    qm_cpuid(0, r);
    char vendor[12];
    std::memcpy(vendor, &r[1], 4);
    std::memcpy(vendor + 4, &r[3], 4);
    std::memcpy(vendor + 8, &r[2], 4);
    if (std::memcmp(vendor, "AuthenticAMD", sizeof(vendor)) == 0) {
        qm_cpuid(0x80000001, r);
        if (r[3] & kAmdMmxExt) {
            qm_mem_movntq = 1;
            return;
        }
    }
    qm_mem_movntq = 0;
}

// ---- copies and exclusive-ors ---------------------------------------------------------------

void qm_memcpy(void* dst, const void* src, uint32_t n) {
    if (CopyUnfenced(dst, src, n)) qm_store_fence();
}

void qm_memcpy_bytes(void* dst, const void* src, uint32_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    for (; n > 0; n--) *d++ = *s++;
}

void memxor_many(void* dst, void* const* sources, uint32_t bytes, uint32_t n, uint32_t combine) {
    XorMany(dst, sources, bytes, n, combine, false);
}

uint32_t memxor_many_zchk(void* dst, void* const* sources, uint32_t bytes, uint32_t n,
                          uint32_t combine) {
    return XorMany(dst, sources, bytes, n, combine, true) != 0 ? 1 : 0;
}

void memxor(void* dst, const void* src, uint32_t bytes) {
    void* const one[1] = {const_cast<void*>(src)};
    XorMany(dst, one, bytes, 1, 1, false);
}

uint32_t memxor_zerocheck(void* dst, const void* src, uint32_t bytes) {
    void* const one[1] = {const_cast<void*>(src)};
    return XorMany(dst, one, bytes, 1, 1, true) != 0 ? 1 : 0;
}

// ---- copy and clear ---------------------------------------------------------------------------

uint32_t QM_STH_GenMidMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                              uint16_t sourceId, uint32_t bytes) {
    if (QM_STH_HostOnly(destinationId, QM_MEMID_HOST_COPY_BITS) ||
        QM_STH_HostOnly(sourceId, QM_MEMID_HOST_COPY_BITS))
        return QM_STH_ReceiveMemCopy(destination, source, destinationId, sourceId, bytes);
    qm_memcpy(Ptr(destination), Ptr(source), bytes);
    return QM_STS_SUCCESS;
}

uint32_t QM_STH_CoreGenMidMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                                  uint16_t sourceId, uint32_t bytes) {
    return QM_STH_GenMidMemCopy(destination, source, destinationId, sourceId, bytes);
}

uint32_t QM_STH_GenMidMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes) {
    if (QM_STH_HostOnly(memoryId, QM_MEMID_HOST_COPY_BITS))
        return QM_STH_ReceiveMemClear(address, memoryId, bytes);
    qm_memset(Ptr(address), 0, bytes);
    return QM_STS_SUCCESS;
}

uint32_t QM_STH_CoreGenMidMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes) {
    return QM_STH_GenMidMemClear(address, memoryId, bytes);
}

// ---- list operations ----------------------------------------------------------------------------
// A chain that ends before the sector count does is a memory fault of the caller: the
// operation finishes with QM_STS_MEMORY_ERROR instead of running off the lists.

uint32_t QM_STH_MemMoveList(QM_Ioc* block) {
    QM_MidCommands* command = block->pMiddleCommand;
    const QM_MemMoveListCommand& c = command->QM_MemMoveList;
    if (QM_STH_HostOnly(c.pDstList->MemoryId, QM_MEMID_HOST_MOVE_BITS) ||
        QM_STH_HostOnly(c.pSrcList->MemoryId, QM_MEMID_HOST_MOVE_BITS)) {
        QM_STH_MemOpStart(block, command, ZD_MEM_MOVE_LIST);
        return 1;
    }
    QM_AddrCursor ends[2] = {{c.pDstList, c.DstElement, c.DstOffset},
                             {c.pSrcList, c.SrcElement, c.SrcOffset}};
    // One fence for all pieces, before the completion: a fence per piece waits for each
    // piece's stores to reach memory.
    bool fence = false;
    const bool whole = WalkTogether(ends, 2, c.SectorCount * kSectorBytes, [&](uint8_t** at, uint32_t piece) {
        fence |= CopyUnfenced(at[0], at[1], piece);
        return true;
    });
    if (fence) qm_store_fence();
    block->ReturnStatus = whole ? QM_STS_SUCCESS : QM_STS_MEMORY_ERROR;
    block->pCallback(block);
    return 1;
}

uint32_t QM_STH_MemCompareList(QM_Ioc* block) {
    QM_MidCommands* command = block->pMiddleCommand;
    const QM_MemCompareListCommand& c = command->QM_MemCompareList;
    ptr32<QM_AddrList>* lists = c.pMemListArray;
    for (uint32_t i = 0; i < c.ArrayCount; i++) {
        if (QM_STH_HostOnly(lists[i]->MemoryId, QM_MEMID_HOST_COMPARE_BITS)) {
            QM_STH_MemOpStart(block, command, ZD_MEM_COMPARE_LIST);
            return 1;
        }
    }
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 1; i < c.ArrayCount && status == QM_STS_SUCCESS; i++) {
        QM_AddrCursor pair[2] = {{lists[i - 1], 0, c.OffsetStart}, {lists[i], 0, c.OffsetStart}};
        const bool whole = WalkTogether(pair, 2, c.SectorCount * kSectorBytes, [&](uint8_t** at, uint32_t piece) {
            if (qm_memcmp(at[0], at[1], piece) == 0) return true;
            status = QM_STS_COMPARE_NO_MATCH;
            return false;
        });
        if (!whole) status = QM_STS_MEMORY_ERROR;
    }
    block->ReturnStatus = status;
    block->pCallback(block);
    return 1;
}

uint32_t QM_STH_MemXorList(QM_Ioc* block) {
    QM_MidCommands* command = block->pMiddleCommand;
    const QM_MemXorListCommand& c = command->QM_MemXorList;
    ptr32<QM_AddrList>* sources = c.pSrcListArray;
    QM_STH_FirstMmxUse();
    // Either end decides: a physical destination must never be written by the core.
    bool host = QM_STH_HostOnly(c.pDstList->MemoryId, QM_MEMID_HOST_XOR_BITS);
    for (uint32_t i = 0; i < c.SourceArrayCount && !host; i++)
        host = QM_STH_HostOnly(sources[i]->MemoryId, QM_MEMID_HOST_XOR_BITS);
    if (host) {
        QM_STH_MemOpStart(block, command, ZD_MEM_XOR_LIST);
        return 1;
    }

    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t first = 0; first < c.SourceArrayCount && status != QM_STS_MEMORY_ERROR;
         first += kXorBatch) {
        const uint32_t n = Min(kXorBatch, c.SourceArrayCount - first);
        const uint32_t combine = (first == 0 && (c.Flags & QM_XOR_SET_DESTINATION)) ? 0 : 1;
        const bool checked = (c.Flags & QM_XOR_CHECK_ZERO) && first + n == c.SourceArrayCount;
        QM_AddrCursor ends[1 + kXorBatch] = {{c.pDstList, 0, c.OffsetStart}};
        for (uint32_t i = 0; i < n; i++) ends[1 + i] = QM_AddrCursor(sources[first + i], 0, c.OffsetStart);
        bool nonZero = false;
        const bool whole = WalkTogether(ends, 1 + n, c.SectorCount * kSectorBytes, [&](uint8_t** at, uint32_t piece) {
            void* const* in = reinterpret_cast<void* const*>(at + 1);
            if (checked)
                nonZero |= memxor_many_zchk(at[0], in, piece, n, combine) != 0;
            else
                memxor_many(at[0], in, piece, n, combine);
            return true;
        });
        if (!whole)
            status = QM_STS_MEMORY_ERROR;
        else if (nonZero)
            status = QM_STS_XOR_RESULT_NOT_ZERO;
    }
    block->ReturnStatus = status;
    block->pCallback(block);
    return 1;
}

// ---- senders of message 1009 ------------------------------------------------------------------

namespace {
// Sends one 1009 block pointing at `record`.
void SendMemOp(uint32_t (&block)[QM_MSG_WORDS], zd_mem_op_s* record) {
    std::memset(block, 0, sizeof(block));
    block[0] = ZD_MSG_MEM_OP;
    block[2] = QM_PtrToU32(record);
    QM_STH_SendToHost(block);
}
}  // namespace

uint32_t QM_STH_ReceiveMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                               uint16_t sourceId, uint32_t bytes) {
    static uint32_t block[QM_MSG_WORDS];
    static zd_mem_op_s record;
    std::memset(&record, 0, sizeof(record));
    record.opcode = ZD_MEM_COPY;
    record.dst_address = destination;
    record.src_address = source;
    record.dst_memory_id = destinationId;
    record.src_memory_id = sourceId;
    record.count = bytes;
    SendMemOp(block, &record);
    return record.status;
}

uint32_t QM_STH_ReceiveMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes) {
    static uint32_t block[QM_MSG_WORDS];
    static zd_mem_op_s record;
    std::memset(&record, 0, sizeof(record));
    record.opcode = ZD_MEM_CLEAR;
    record.dst_address = address;
    record.memory_id = memoryId;
    record.clear_count = bytes;
    SendMemOp(block, &record);
    return record.status;
}

void QM_STH_MemOpStart(QM_Ioc* block, QM_MidCommands* command, uint32_t opcode) {
    static uint32_t message[QM_MSG_WORDS];
    zd_mem_op_s* record = QM_STH_MemOpRecord(block);
    record->next = 0;
    record->context = QM_PtrToU32(block);
    record->opcode = opcode;
    record->status = 0;
    record->command = command;
    SendMemOp(message, record);
}

// ---- freestanding helpers -----------------------------------------------------------------------

char* qm_strcat(char* dst, const char* src) {
    qm_strcpy(dst + qm_strlen(dst), src);
    return dst;
}

int qm_strcmp(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<int>(static_cast<unsigned char>(*b));
}

char* qm_strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

char* qm_strncpy(char* dst, const char* src, int8_t count) {
    int i = 0;
    for (; i < count && src[i] != '\0'; i++) dst[i] = src[i];
    for (; i < count; i++) dst[i] = '\0';
    return dst;
}

uint32_t qm_strlen(const char* s) {
    uint32_t n = 0;
    while (s[n] != '\0') n++;
    return n;
}

void* qm_memset(void* dst, int value, uint32_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(value);
    return dst;
}

int qm_memcmp(const void* a, const void* b, uint32_t n) {
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    uint32_t i = 0;
    // Long runs (the mirror check's pieces) in the vector unit, what is left and the step that
    // holds the first difference byte by byte: the answer is the byte-wise one either way.
    if (n >= kVectorCompareMinimum) {
        const QM_VectorKernels& unit = Unit();
        if (unit.sameSteps != nullptr) {
            QM_STH_FirstMmxUse();
            i = unit.sameSteps(x, y, n);
        }
    }
    for (; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

void* __wrap_memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

void* __wrap_memmove(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    if (d > s) {
        while (n-- > 0) d[n] = s[n];
    } else {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    }
    return dst;
}
