// Memory operations the core hands over when its memory is physical pages: copy and clear at
// once, moves, exclusive-ors and compares of scatter lists in the worker thread "zdraid/0".
#include "zdraid.h"

#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <asm/i387.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>

// Carries out copies, clears, exclusive-ors and compares on memory given by virtual or physical
// address. Single-range copies and clears finish inside zd_msg_mem_op, while list operations are
// queued for one kernel thread and reported through zd_state.mop and its tasklet. The thread
// flattens chained address lists into reusable slots, then walks them with cursors in pieces that
// stay within one entry and, for physical memory, one page. zd_start_all_threads must run first,
// as it picks the copy method and starts the thread. A status of 0 means failure throughout.
int zd_mem_movntq;
u32 zd_mem_vector;
// Indexed by cpu number. zd_kthread works out its cpu from the position of its entry, so a worker
// must live in this array.
zd_worker_s zd_thread[1];

namespace {

constexpr u32 kCpuidSse = 1u << 25;
constexpr u32 kCpuidAmdMmxExt = 1u << 22;
constexpr u32 kMovntqMinimum = 320;
constexpr u32 kMaxChainNodes = 4096;  // a chain longer than this is taken as broken
// Spare bytes added to each slot allocation, so that a somewhat longer list later on can reuse the
// buffer.
constexpr u32 kSlack = 2048;
constexpr u32 kFpuSectionBytes = 256 * 1024;  // copied per FPU-use section at most (then reopened)

// ---- positions in flat lists ------------------------------------------------------------
struct zd_cursor {
    const zd_flat_list* list;
    u32 index;
    // May stand at the entry's end after an advance. zd_cursor_settle has to run before
    // zd_cursor_span or zd_cursor_map uses the position.
    u32 offset;
};

// Moves past used-up entries; false at the end of the list.
bool zd_cursor_settle(zd_cursor* c) {
    while (c->index < c->list->count) {
        const u32 length = zd_flat_entry(c->list, c->index)->length;
        if (c->offset < length) return true;
        // Carries any excess into the next entry: offset 512 in a 512-byte entry becomes offset 0
        // in the following one. Empty entries are skipped the same way.
        c->offset -= length;
        c->index++;
    }
    return false;
}

// Bytes from the position to the next boundary (the entry's end, a physical page's end), at
// most `limit`.  The cursor is settled.
u32 zd_cursor_span(const zd_cursor* c, u32 limit) {
    const zd_sg_entry* e = zd_flat_entry(c->list, c->index);
    u32 left = e->length - c->offset;
    if ((c->list->memory_id & ZD_MEMID_TYPE_MASK) == ZD_MEMID_TYPE_PHYSICAL) {
        const u64 address = e->address + c->offset;
        // kmap_atomic maps a single page, so a piece may not cross into the next. With 4096-byte
        // pages, physical address 0x12345f00 leaves 0x100 bytes even if the entry goes on for
        // 0x400.
        const u32 page_left = PAGE_SIZE - static_cast<u32>(address % PAGE_SIZE);
        if (left > page_left) left = page_left;
    }
    return left < limit ? left : limit;
}

// The position as a pointer: virtual memory directly, a physical page through an atomic
// mapping in `slot` (*mapping, to be undone).  nullptr for memory the driver cannot reach.
u8* zd_cursor_map(const zd_cursor* c, enum km_type slot, void** mapping) {
    const zd_sg_entry* e = zd_flat_entry(c->list, c->index);
    const u64 address = e->address + c->offset;
    *mapping = nullptr;
    switch (c->list->memory_id & ZD_MEMID_TYPE_MASK) {
        case ZD_MEMID_TYPE_VIRTUAL:
            return reinterpret_cast<u8*>(static_cast<uintptr_t>(address));
        case ZD_MEMID_TYPE_PHYSICAL: {
            const u64 pfn = address / PAGE_SIZE;
            // Page frames from max_mapnr on have no struct page to map.
            if (pfn >= max_mapnr) return nullptr;
            *mapping = kmap_atomic(pfn_to_page(pfn), slot);
            return static_cast<u8*>(*mapping) + address % PAGE_SIZE;
        }
        default:
            return nullptr;
    }
}

void zd_cursor_unmap(void* mapping, enum km_type slot) {
    // Virtual memory was never mapped and comes with nullptr, so callers can undo either kind
    // alike. Code between mapping and unmapping must not sleep.
    if (mapping != nullptr) kunmap_atomic(mapping, slot);
}

// Summed in 64 bits, so several large entries cannot wrap to a small total. A missing list counts
// as 0 bytes, which zd_lists_cover treats as too short for a non-zero count.
u64 zd_sg_list_size(const zd_flat_list* list, const char* which) {
    if (list == nullptr) {
        zd_printk(3, "zd_sg_list_size: %s == 0\n", which);
        return 0;
    }
    u64 total = 0;
    for (u32 i = 0; i < list->count; i++) total += zd_flat_entry(list, i)->length;
    return total;
}

// ---- the byte work ----------------------------------------------------------------------
void zd_mem_clear_bytes(u8* d, u32 n) {
    // Four-byte stores are used when the start is aligned; the byte loop takes the rest. An
    // aligned run of 10 bytes becomes two words and two bytes.
    if ((reinterpret_cast<uintptr_t>(d) & 3) == 0) {
        const u32 zero = 0;
        for (; n >= 4; n -= 4, d += 4) memcpy(d, &zero, 4);
    }
    for (; n > 0; n--) *d++ = 0;
}

void zd_mem_xor_bytes(u8* d, const u8* s, u32 n) {
    // Works in eight-byte steps through memcpy, because neither pointer need be aligned. Twenty
    // bytes take two steps and then four single bytes.
    for (; n >= 8; n -= 8, d += 8, s += 8) {
        u64 a, b;
        memcpy(&a, d, 8);
        memcpy(&b, s, 8);
        a ^= b;
        memcpy(d, &a, 8);
    }
    for (; n > 0; n--) *d++ ^= *s++;
}

bool zd_mem_nonzero(const u8* p, u32 n) {
    for (; n > 0; n--)
        if (*p++ != 0) return true;
    return false;
}

enum zd_pair_op { kPairCopy, kPairClear };

// Walks a destination (and a source) together over `count` bytes.  1 done, 0 failed.
u32 zd_mem_walk_pair(const zd_flat_list* dst, const zd_flat_list* src, u32 count, zd_pair_op op, const char* who) {
    zd_cursor d = {dst, 0, 0}, s = {src, 0, 0};
    // Source and destination are mapped at the same time, so they need different slots; one slot
    // would let the second mapping replace the first.
    const enum km_type dslot = zd_km_slot(0), sslot = zd_km_slot(1);
    zd_fpu_section fpu = {0, 0};
    u32 result = 1;
    while (count > 0) {
        // The source is settled for copies alone, since a clear has no source list.
        if (!zd_cursor_settle(&d) || (op == kPairCopy && !zd_cursor_settle(&s))) {
            result = 0;
            break;
        }
        // The piece is the smallest of the bytes remaining and both lists' spans. With 4096 bytes
        // to go, 1024 left in the destination entry and 512 in the source entry, 512 are moved.
        u32 n = zd_cursor_span(&d, count);
        if (op == kPairCopy) n = zd_cursor_span(&s, n);
        void *dmap = nullptr, *smap = nullptr;
        u8* dp = zd_cursor_map(&d, dslot, &dmap);
        const u8* sp = op == kPairCopy ? zd_cursor_map(&s, sslot, &smap) : nullptr;
        const bool reached = dp != nullptr && (op != kPairCopy || sp != nullptr);
        if (reached && op == kPairCopy) {
            if (zd_msg_level > 9)
                zd_printk(10, "%s: moving %x bytes from %p to %p\n", who, n, static_cast<const void*>(sp),
                          static_cast<void*>(dp));
            zd_mem_copy_bytes(dp, sp, n, &fpu);
        } else if (reached) {
            if (zd_msg_level > 9) zd_printk(10, "%s: clearing %x bytes at %p\n", who, n, static_cast<void*>(dp));
            zd_mem_clear_bytes(dp, n);
        }
        // Both mappings are undone before the failure check, in the reverse order of mapping, so
        // leaving the loop keeps none.
        zd_cursor_unmap(smap, sslot);
        zd_cursor_unmap(dmap, dslot);
        if (!reached) {
            zd_printk(3, "%s: unreachable memory, memory ids %x %x\n", who, dst->memory_id,
                      src != nullptr ? src->memory_id : 0);
            result = 0;
            break;
        }
        d.offset += n;
        s.offset += n;
        count -= n;
    }
    // Reached from the failure exits too, so a section opened by an earlier piece does not stay
    // open.
    zd_fpu_section_end(&fpu);
    return result;
}

// Whether every list holds `count` bytes; a short one is named with `who`'s line.
bool zd_lists_cover(const zd_flat_list* const* lists, u32 n, u32 count, const char* who) {
    for (u32 i = 0; i < n; i++) {
        // The name passed on follows the position: the first list is reported as the destination
        // and later ones as sources, also for a compare.
        const u64 size = zd_sg_list_size(lists[i], i == 0 ? "dst" : "src");
        if (size < count) {
            zd_printk(3, "%s, count %d %s_count %d\n", who, count, i == 0 ? "dst" : "src", static_cast<u32>(size));
            return false;
        }
    }
    return true;
}

// Selects what zd_mem_walk_multi does with each piece: combine the lists and store the result, or
// check that they agree.
enum zd_multi_op { kMultiXor, kMultiCompare };
constexpr u32 kOutcomeDone = QM_STS_SUCCESS;

// Walks several lists together over `count` bytes in pieces that no list splits, a piece
// gathered in the worker's scratch page and each list mapped in turn.
//   exclusive-or: lists[0] is the destination: [it, unless `set`] ^ every source, stored back;
//                 QM_STS_XOR_RESULT_NOT_ZERO when `check_zero` finds a non-zero byte.
//   compare: QM_STS_COMPARE_NO_MATCH at the first difference between consecutive lists.
// 0 when a list is short or unreachable.
u32 zd_mem_walk_multi(zd_worker_s* w, const zd_flat_list* const* lists, u32 n, u32 count, zd_multi_op op, bool set,
                      bool check_zero) {
    const char* who = op == kMultiXor ? "zd_mem_xor_list" : "zd_mem_compare_list";
    // Lengths are checked before the first piece, so a short list fails without a byte of the
    // destination changed.
    if (w->scratch == nullptr || n == 0 || !zd_lists_cover(lists, n, count, who)) return 0;
    zd_cursor cursors[ZD_MAX_LIST_OPERANDS];
    for (u32 i = 0; i < n; i++) cursors[i] = {lists[i], 0, 0};
    // One slot is enough because each list is unmapped before the next is mapped; the data meets
    // in the scratch page.
    const enum km_type slot = zd_km_slot(0);
    u8* acc = w->scratch;
    bool nonzero = false;
    while (count > 0) {
        // The scratch buffer is one page, which bounds the piece before the lists shrink it
        // further.
        u32 piece = count < PAGE_SIZE ? count : PAGE_SIZE;
        for (u32 i = 0; i < n; i++) {
            if (!zd_cursor_settle(&cursors[i])) return 0;
            // Each list can only shorten the piece, so after the loop it fits the current entry of
            // all of them.
            piece = zd_cursor_span(&cursors[i], piece);
        }
        for (u32 i = 0; i < n; i++) {
            // Starting from zeros leaves the destination's old contents out. With destination 0x0f
            // and sources 0x33 and 0x3c, the result is 0x0f when set, and 0x0f ^ 0x33 ^ 0x3c = 0
            // otherwise.
            if (op == kMultiXor && i == 0 && set) {
                memset(acc, 0, piece);
                continue;
            }
            void* mapping = nullptr;
            u8* p = zd_cursor_map(&cursors[i], slot, &mapping);
            if (p == nullptr) {
                zd_printk(3, "%s: unreachable memory, memory id %x\n", who, lists[i]->memory_id);
                return 0;
            }
            // A compare leaves the scratch page unchanged after loading the first list, so each
            // later list is measured against the first. The result is kept in a flag so that the
            // mapping can be undone before returning.
            bool differs = false;
            if (i == 0)
                memcpy(acc, p, piece);
            else if (op == kMultiXor)
                zd_mem_xor_bytes(acc, p, piece);
            else
                differs = memcmp(acc, p, piece) != 0;
            zd_cursor_unmap(mapping, slot);
            if (differs) return QM_STS_COMPARE_NO_MATCH;
        }
        if (op == kMultiXor) {
            void* mapping = nullptr;
            // The destination is mapped again to store the result, as its first mapping ended
            // before the sources were read. Pieces stored earlier remain if a later one fails.
            u8* p = zd_cursor_map(&cursors[0], slot, &mapping);
            if (p == nullptr) return 0;
            memcpy(p, acc, piece);
            zd_cursor_unmap(mapping, slot);
            // Once a non-zero byte has been seen, later pieces are not scanned, but they are still
            // combined and stored.
            nonzero = nonzero || (check_zero && zd_mem_nonzero(acc, piece));
        }
        for (u32 i = 0; i < n; i++) cursors[i].offset += piece;
        count -= piece;
    }
    return nonzero ? static_cast<u32>(QM_STS_XOR_RESULT_NOT_ZERO) : kOutcomeDone;
}

// ---- checks (log level 8 and above) --------------------------------------------------------
int zd_check_address(u64 address, u16 memory_id, const char* physical_line, const char* virtual_line) {
    // Each format line must take one argument: a 64-bit value for the physical line, a pointer for
    // the virtual one.
    if ((memory_id & ZD_MEMID_TYPE_MASK) == ZD_MEMID_TYPE_PHYSICAL) {
        if (address / PAGE_SIZE < max_mapnr) return 1;
        zd_printk(3, physical_line, static_cast<unsigned long long>(address));
        return 0;
    }
    const u32 a = static_cast<u32>(address);
    // vmalloc addresses are accepted before the __pa test, which has no meaning for them.
    if (a >= VMALLOC_START && a < VMALLOC_END) return 1;
    if (__pa(static_cast<uintptr_t>(a)) / PAGE_SIZE < max_mapnr) return 1;
    zd_printk(3, virtual_line, reinterpret_cast<void*>(static_cast<uintptr_t>(a)));
    return 0;
}

bool zd_known_type(u16 memory_id) {
    // Masked first, so other bits in the id do not make a known type look unknown.
    const u16 type = memory_id & ZD_MEMID_TYPE_MASK;
    return type == ZD_MEMID_TYPE_VIRTUAL || type == ZD_MEMID_TYPE_PHYSICAL;
}

int zd_check_lists(QM_AddrList* const* lists, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (!zd_check_addr_list(lists[i])) return 0;
    return 1;
}

// The operands of a list operation: the lists it names and where in the first element each
// starts.  Returns the count (0 for an operation that names none).
u32 zd_list_operands(const zd_mem_op_s* r, QM_AddrList** lists, u32* elements, u32* offsets) {
    // The three output arrays need room for ZD_MAX_LIST_OPERANDS entries. A missing command, a
    // missing array or too many operands also returns 0, so callers treat 0 as a refusal.
    const QM_MidCommands* c = r->command.get();
    if (c == nullptr) return 0;
    switch (r->opcode) {
        case ZD_MEM_MOVE_LIST: {
            const QM_MemMoveListCommand& m = c->QM_MemMoveList;
            lists[0] = m.pDstList;
            elements[0] = m.DstElement;
            offsets[0] = m.DstOffset;
            lists[1] = m.pSrcList;
            elements[1] = m.SrcElement;
            offsets[1] = m.SrcOffset;
            return 2;
        }
        case ZD_MEM_XOR_LIST: {
            const QM_MemXorListCommand& x = c->QM_MemXorList;
            // The destination takes one place besides the sources, hence the + 1.
            if (x.SourceArrayCount + 1 > ZD_MAX_LIST_OPERANDS || !x.pSrcListArray) return 0;
            lists[0] = x.pDstList;
            for (u32 i = 0; i < x.SourceArrayCount; i++) lists[1 + i] = x.pSrcListArray.get()[i];
            for (u32 i = 0; i <= x.SourceArrayCount; i++) {
                elements[i] = 0;
                // One starting offset applies to the destination and all sources alike.
                offsets[i] = x.OffsetStart;
            }
            return x.SourceArrayCount + 1;
        }
        case ZD_MEM_COMPARE_LIST: {
            // The lists of a compare are equals with no destination; the first serves as the
            // reference later.
            const QM_MemCompareListCommand& m = c->QM_MemCompareList;
            if (m.ArrayCount > ZD_MAX_LIST_OPERANDS || !m.pMemListArray) return 0;
            for (u32 i = 0; i < m.ArrayCount; i++) {
                lists[i] = m.pMemListArray.get()[i];
                elements[i] = 0;
                offsets[i] = m.OffsetStart;
            }
            return m.ArrayCount;
        }
        default:
            return 0;
    }
}

// Flattens every operand of a list operation into the worker's slots.
bool zd_flatten_operands(zd_worker_s* w, const zd_mem_op_s* r, const zd_flat_list** flat, u32* n) {
    // The flattened lists live in the worker's slots and stay valid until the next operation
    // reuses them. This relies on the worker handling one record at a time.
    QM_AddrList* lists[ZD_MAX_LIST_OPERANDS];
    u32 elements[ZD_MAX_LIST_OPERANDS], offsets[ZD_MAX_LIST_OPERANDS];
    *n = zd_list_operands(r, lists, elements, offsets);
    if (*n == 0) {
        zd_printk(3, "zd_msg_mem_op: no lists in memory operation- %d\n", r->opcode);
        return false;
    }
    for (u32 i = 0; i < *n; i++) {
        flat[i] = zd_mem_sg_list(lists[i], elements[i], offsets[i], &w->slot[i]);
        if (flat[i] == nullptr) return false;
    }
    return true;
}

void zd_worker_append(zd_worker_s* w, zd_mem_op_s* r) {
    // The record is in the queue before the wake-up is given, so the woken worker can find it.
    if (w->queue.append(r) == 0) zd_wakeup_thread(0);
}

void zd_free_slots(zd_worker_s* w) {
    for (zd_flat_slot& s : w->slot) {
        // A size of 0 means the slot owns no buffer. zd_mem_sg_list keeps to this when an
        // allocation fails.
        if (s.size != 0) kfree(s.buffer);
        s.buffer = nullptr;
        s.size = 0;
    }
    kfree(w->scratch);
    w->scratch = nullptr;
}

// Adapts the kernel's cpuid to the callback form that qm_widest_vector takes, with the registers
// in the order eax, ebx, ecx, edx.
void zd_cpuid_regs(uint32_t leaf, uint32_t regs[4]) {
    unsigned int r[4];
    cpuid(leaf, &r[0], &r[1], &r[2], &r[3]);
    for (int i = 0; i < 4; i++) regs[i] = r[i];
}

// Sets zd_mem_movntq when the processor has the movntq instruction. SSE brings it; without SSE,
// AMD processors may still offer it through their MMX extensions, which a vendor-specific leaf
// reports.
void zd_mem_check_nontemporal(void) {
    unsigned int eax, ebx, ecx, edx;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    if (edx & kCpuidSse) {
        zd_mem_movntq = 1;
        return;
    }
    cpuid(0, &eax, &ebx, &ecx, &edx);
    char vendor[13];
    // Leaf 0 spreads the vendor name over ebx, edx and ecx in that order: "Auth", "enti", "cAMD".
    // Copying them in register order would garble it.
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';
    zd_mem_movntq = 0;
    if (strcmp(vendor, "AuthenticAMD") == 0) {
        cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
        zd_mem_movntq = (edx & kCpuidAmdMmxExt) ? 1 : 0;
    }
}

}  // namespace

void zd_mem_check_movntq(void) {
    zd_mem_check_nontemporal();
    // The section's save covers every state component the system enables (XCR0), so the
    // widest unit the processor has may run in it.
    zd_mem_vector = zd_mem_movntq ? qm_widest_vector(zd_cpuid_regs, qm_xgetbv_native) : QM_MEM_VECTOR_MMX;
}

void zd_mem_copy_bytes(u8* d, const u8* s, u32 n, zd_fpu_section* fpu) {
    // OR-ing the addresses tests both for eight-byte alignment at once: one ending in 8 and one
    // ending in 4 give a low part of 4, so the ordinary copy is used. Short pieces go that way
    // too.
    if (!zd_mem_movntq || ((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 7) != 0 ||
        n < kMovntqMinimum) {
        qm_memcpy_ordinary(d, s, n);
        return;
    }
    // Opened at the first copy that needs it and kept across pieces, which saves an FPU state save
    // for each. Until zd_fpu_section_end runs the caller must not sleep, because kernel_fpu_begin
    // turns preemption off.
    if (!fpu->open) {
        kernel_fpu_begin();
        fpu->open = 1;
        fpu->bytes = 0;
    }
    qm_memcpy_nontemporal(d, s, n, zd_mem_vector);
    fpu->bytes += n;
    // Closing at 256 KiB limits how long preemption stays off; with 4096-byte pieces that is after
    // 64 of them. The next large copy opens a new section.
    if (fpu->bytes >= kFpuSectionBytes) zd_fpu_section_end(fpu);
}

void zd_fpu_section_end(zd_fpu_section* fpu) {
    if (!fpu->open) return;
    // One fence for the section's copies: nobody reads them before the operation is reported.
    qm_store_fence();
    kernel_fpu_end();
    fpu->open = 0;
}

// Turns a chain of nodes into one array that starts at the requested element and offset. The slot
// keeps its buffer between calls and owns it, so the result must not be freed by the caller.
// kmalloc with GFP_KERNEL may sleep, which ties this to thread context.
zd_flat_list* zd_mem_sg_list(QM_AddrList* list, u32 element, u32 offset, zd_flat_slot* slot) {
    u32 elements = 0, nodes = 0;
    for (QM_AddrList* node = list; node != nullptr; node = node->pMoreAddr.get()) {
        // The node limit also ends the walk of a chain that loops back on itself.
        if (node->MemAddrCount > QM_ADDR_LIST_ELEMENTS || ++nodes > kMaxChainNodes) {
            zd_printk(3, "zd_mem_sg_list: Element count too large - %u\n", node->MemAddrCount);
            return nullptr;
        }
        elements += node->MemAddrCount;
    }
    // Counts the elements before the starting one as well, so the second pass cannot outgrow the
    // buffer.
    const u32 needed = ZD_FLAT_HEADER + elements * sizeof(zd_sg_entry);
    if (slot->size < needed) {
        // The old contents are not needed, so the buffer is freed before the larger one is
        // requested. Size goes to 0 in between to keep the slot consistent if kmalloc fails.
        kfree(slot->buffer);
        slot->size = 0;
        slot->buffer = static_cast<zd_flat_list*>(kmalloc(needed + kSlack, GFP_KERNEL));
        if (slot->buffer == nullptr) {
            zd_printk(3, "zd_mem_sg_list: no memory for a list of %u elements\n", elements);
            return nullptr;
        }
        slot->size = needed + kSlack;
    }
    zd_flat_list* flat = slot->buffer;
    // The first node's memory id stands for the whole chain. A null list gives an empty array,
    // which the length check later refuses for a non-zero count.
    flat->memory_id = list != nullptr ? list->MemoryId : 0;
    flat->pad = 0;
    flat->count = 0;
    // From `element` of the chain (past the first node's end, the next nodes' elements count
    // on), then `offset` bytes into it.
    u32 index = 0;
    for (QM_AddrList* node = list; node != nullptr; node = node->pMoreAddr.get()) {
        for (u32 e = 0; e < node->MemAddrCount; e++, index++) {
            if (index < element) continue;
            u64 address = node->pAddr[e].PhysicalAddr;
            u32 size = node->pAddr[e].Size;
            // An offset beyond an element moves on into the next: offset 700 with 512-byte
            // elements skips one and starts 188 bytes into the following, leaving 324. Elements of
            // size 0 are dropped here as well.
            if (offset >= size) {
                offset -= size;
                continue;
            }
            address += offset;
            size -= offset;
            // The offset is used up by the first element kept; later ones are taken whole.
            offset = 0;
            zd_sg_entry* out = zd_flat_entry(flat, flat->count++);
            out->address = address;
            out->length = size;
        }
    }
    return flat;
}

u32 zd_mem_copy_list(const zd_flat_list* dst, const zd_flat_list* src, u32 count) {
    // Zero bytes succeed even with a null list, since this comes before the length check.
    if (count == 0) return 1;
    const zd_flat_list* lists[2] = {dst, src};
    if (!zd_lists_cover(lists, 2, count, "zd_mem_copy_list")) return 0;
    return zd_mem_walk_pair(dst, src, count, kPairCopy, "zd_mem_copy_list");
}

u32 zd_mem_clear_list(const zd_flat_list* dst, u32 count) {
    if (count == 0) return 1;
    if (!zd_lists_cover(&dst, 1, count, "zd_mem_clear_list")) return 0;
    return zd_mem_walk_pair(dst, nullptr, count, kPairClear, "zd_mem_clear_list");
}

// Wraps each plain range in a one-entry list on the stack, so that single copies use the same page
// splitting and mapping as list copies.
u32 zd_sync_mem_copy(zd_mem_op_s* r) {
    zd_flat_one dst, src;
    dst.head = {r->dst_memory_id, 0, 1};
    dst.entry.address = r->dst_address;
    dst.entry.length = r->count;
    src.head = {r->src_memory_id, 0, 1};
    src.entry.address = r->src_address;
    src.entry.length = r->count;
    return zd_mem_copy_list(&dst.head, &src.head, r->count);
}

u32 zd_sync_mem_clear(zd_mem_op_s* r) {
    zd_flat_one dst;
    // A clear takes its memory id and length from memory_id and clear_count, not from the fields a
    // copy uses; dst_address is common to both.
    dst.head = {r->memory_id, 0, 1};
    dst.entry.address = r->dst_address;
    dst.entry.length = r->clear_count;
    return zd_mem_clear_list(&dst.head, r->clear_count);
}

// The type is checked first because zd_check_address treats anything that is not physical as
// virtual.
int zd_check_addr_one(u64 address, u16 memory_id) {
    if (!zd_known_type(memory_id)) {
        zd_printk(3, "zd_check_addr_one: Bad memory type %x\n", memory_id);
        return 0;
    }
    return zd_check_address(address, memory_id, "zd_check_addr_one: Invalid physical address - 0x%llx\n",
                            "zd_check_addr_one: Invalid virtual address - %p\n");
}

// Checks the starting address of each element in the chain and stops at the first bad one. A null
// list passes.
int zd_check_addr_list(QM_AddrList* list) {
    u32 nodes = 0;
    for (QM_AddrList* node = list; node != nullptr; node = node->pMoreAddr.get()) {
        if (!zd_known_type(node->MemoryId)) {
            zd_printk(3, "zd_check_addr_list: Bad memory type %x\n", node->MemoryId);
            return 0;
        }
        if (node->MemAddrCount > QM_ADDR_LIST_ELEMENTS || ++nodes > kMaxChainNodes) {
            zd_printk(3, "zd_check_addr_list: Element count too large - %u\n", node->MemAddrCount);
            return 0;
        }
        for (u32 e = 0; e < node->MemAddrCount; e++)
            if (!zd_check_address(node->pAddr[e].PhysicalAddr, node->MemoryId,
                                  "zd_check_addr_list: Invalid physical address - 0x%llu\n",
                                  "zd_check_addr_list: Invalid virtual address - %p\n"))
                return 0;
    }
    return 1;
}

void zd_mem_op_finished(zd_mem_op_s* r) {
    // Appended before the tasklet is scheduled, so the tasklet finds it. The record must not be
    // touched after the append, because its consumer may already be using it.
    zd_state.mop.append(r);
    tasklet_schedule(&zd_state.srb_q_tasklet);
}

// Copy and clear have their final status on return and are not reported again. A list operation
// finishes later through zd_mem_op_finished, so its status on return is not the result.
void zd_msg_mem_op(zd_mem_op_s* r) {
    const u32 opcode = r->opcode;
    if (opcode == ZD_MEM_INVALID || opcode > ZD_MEM_COPY) {
        // Nothing to finish later: the record answers at once.
        zd_printk(3, "zd_msg_mem_op: Invalid memory operation- %d\n", opcode);
        r->status = 0;
        return;
    }
    u32 status = 1;
    // Addresses are checked from log level 8 up. Below that, status stays 1 and the operation goes
    // ahead.
    if (zd_msg_level > 7) {
        QM_AddrList* lists[ZD_MAX_LIST_OPERANDS];
        u32 elements[ZD_MAX_LIST_OPERANDS], offsets[ZD_MAX_LIST_OPERANDS];
        const u64 dst = r->dst_address;
        switch (opcode) {
            case ZD_MEM_CLEAR:
                status = static_cast<u32>(zd_check_addr_one(dst, r->memory_id));
                zd_printk(9, "ZD_MEM_CLEAR: dst %llx id %x count %x status1 %i\n", static_cast<unsigned long long>(dst),
                          r->memory_id, r->clear_count, status);
                break;
            case ZD_MEM_COPY: {
                const u64 src = r->src_address;
                status = static_cast<u32>(zd_check_addr_one(dst, r->dst_memory_id) &&
                                          zd_check_addr_one(src, r->src_memory_id));
                zd_printk(9, "ZD_MEM_COPY: dst %llx id %x src %llx id %x count %x status1 %i\n",
                          static_cast<unsigned long long>(dst), r->dst_memory_id, static_cast<unsigned long long>(src),
                          r->src_memory_id, r->count, status);
                break;
            }
            default: {
                const u32 n = zd_list_operands(r, lists, elements, offsets);
                status = static_cast<u32>(n != 0 && zd_check_lists(lists, n));
                break;
            }
        }
    }
    // Stored before the record can be queued; after that the worker sets the status and may
    // already have finished.
    r->status = status;
    switch (opcode) {
        case ZD_MEM_CLEAR:
        case ZD_MEM_COPY:
            if (status == 0) return;
            status = opcode == ZD_MEM_CLEAR ? zd_sync_mem_clear(r) : zd_sync_mem_copy(r);
            r->status = status;
            if (zd_msg_level > 8) zd_printk(9, "ZD_MEM_COPY: status2 %d\n", status);
            return;
        default:
            // A refused list operation is reported like a finished one, with its status 0.
            if (status == 0)
                zd_mem_op_finished(r);
            else
                zd_worker_append(&zd_thread[0], r);
            return;
    }
}

u32 zd_kthread_mem_copy(zd_worker_s* w, zd_mem_op_s* r) {
    const zd_flat_list* flat[ZD_MAX_LIST_OPERANDS];
    u32 n = 0;
    if (!zd_flatten_operands(w, r, flat, &n)) return 0;
    // Slot 0 is the destination and slot 1 the source, in the order zd_list_operands fills them.
    // Eight sectors are 8 * 512 = 4096 bytes.
    return zd_mem_copy_list(flat[0], flat[1], r->command->QM_MemMoveList.SectorCount * 512);
}

// Flattens the destination and all sources, then passes the command's two flags on as starting
// from zero and testing the result for non-zero bytes.
u32 zd_kthread_mem_xor(zd_worker_s* w, zd_mem_op_s* r) {
    const zd_flat_list* flat[ZD_MAX_LIST_OPERANDS];
    u32 n = 0;
    if (!zd_flatten_operands(w, r, flat, &n)) return 0;
    const QM_MemXorListCommand& x = r->command->QM_MemXorList;
    return zd_mem_walk_multi(w, flat, n, x.SectorCount * 512, kMultiXor, (x.Flags & QM_XOR_SET_DESTINATION) != 0,
                             (x.Flags & QM_XOR_CHECK_ZERO) != 0);
}

u32 zd_kthread_mem_compare(zd_worker_s* w, zd_mem_op_s* r) {
    const zd_flat_list* flat[ZD_MAX_LIST_OPERANDS];
    u32 n = 0;
    if (!zd_flatten_operands(w, r, flat, &n)) return 0;
    // A single list has nothing to differ from, so it counts as a match.
    if (n < 2) return kOutcomeDone;
    return zd_mem_walk_multi(w, flat, n, r->command->QM_MemCompareList.SectorCount * 512, kMultiCompare, false, false);
}

int zd_kthread(void* data) {
    zd_worker_s* w = static_cast<zd_worker_s*>(data);
    const int cpu = static_cast<int>(w - zd_thread);
    daemonize("zdraid/%d", cpu);
    set_user_nice(current, -10);
    sigset_t all;
    sigfillset(&all);
    // With signals blocked, down_interruptible below waits for a real wake-up instead of returning
    // early.
    sigprocmask(SIG_BLOCK, &all, nullptr);
    set_cpus_allowed(current, cpumask_of_cpu(cpu));
    // If this fails the thread still runs: moves do not need the scratch page, while exclusive-ors
    // and compares return 0.
    w->scratch = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    // Releases zd_start_thread, which waits until the setup above is finished.
    up(&w->started);
    zd_printk(6, "zd_kthread: cpu %d thread started\n", cpu);
    for (;;) {
        // Takes records until the queue is empty before sleeping, so one wake-up can serve several
        // of them.
        while (zd_mem_op_s* r = w->queue.take()) {
            u32 status = 0;
            switch (r->opcode) {
                case ZD_MEM_MOVE_LIST:
                    status = zd_kthread_mem_copy(w, r);
                    break;
                case ZD_MEM_XOR_LIST:
                    status = zd_kthread_mem_xor(w, r);
                    break;
                case ZD_MEM_COMPARE_LIST:
                    status = zd_kthread_mem_compare(w, r);
                    break;
                // These run directly in zd_msg_mem_op. One that arrives here is still reported,
                // with status 0, so its owner is not left waiting.
                case ZD_MEM_CLEAR:
                case ZD_MEM_COPY:
                    zd_printk(3, "zd_msg_mem_op: Unsupported memory operation- %d\n", r->opcode);
                    break;
                default:
                    zd_printk(3, "zd_msg_mem_op: Invalid memory operation- %d\n", r->opcode);
                    break;
            }
            // Must be set before the report, which gives the record away.
            r->status = status;
            zd_mem_op_finished(r);
        }
        if (zd_msg_level > 7) zd_printk(8, "zd_kthread: cpu %d thread sleeping\n", cpu);
        w->awake = 0;
        // The semaphore remembers a wake-up given between the last empty take and this call, so it
        // is not lost. Surplus ones just cause an extra pass over an empty queue.
        if (down_interruptible(&w->wake)) zd_printk(4, "zd_kthread: cpu %d interrupted\n", cpu);
        w->awake = 1;
        if (zd_msg_level > 7) zd_printk(8, "zd_kthread: cpu %d thread awake\n", cpu);
        if (w->stop) {
            // Freed by the thread itself, which is the user of the slots and scratch page, before
            // it reports its end.
            zd_free_slots(w);
            zd_printk(6, "zd_kthread: cpu %d thread stopped\n", cpu);
            // Second use of the same semaphore: it now releases zd_stop_thread, so the worker
            // record is left alone from here on.
            up(&w->started);
            return 0;
        }
    }
}

void zd_start_all_threads(void) {
    // Comes before the thread exists, so its first copy already sees the chosen method.
    zd_mem_check_movntq();
    zd_start_thread(0);
}

void zd_stop_all_threads(void) { zd_stop_thread(0); }

void zd_wakeup_all_threads(void) { zd_wakeup_thread(0); }

// Clears the whole worker record, so it must not be called while that worker runs. Returns 1 once
// the thread has finished its setup, 0 if it could not be created.
int zd_start_thread(int cpu) {
    zd_worker_s* w = &zd_thread[cpu];
    memset(w, 0, sizeof(*w));
    sema_init(&w->started, 0);
    sema_init(&w->wake, 0);
    w->queue.init();
    const int pid = kernel_thread(zd_kthread, w, CLONE_KERNEL);
    if (pid < 0) {
        printk(KERN_ERR "zdraid: Unable to create thread for cpu %d.\n", cpu);
        // pid is still 0 from the memset, which turns later stop and wake-up calls into no-ops.
        return 0;
    }
    w->pid = pid;
    down(&w->started);
    return 1;
}

void zd_stop_thread(int cpu) {
    zd_worker_s* w = &zd_thread[cpu];
    if (w->pid == 0) return;
    // Set before the wake-up, so the thread sees it as soon as it leaves its sleep.
    w->stop = 1;
    up(&w->wake);
    // Waits for the thread to free its buffers and leave its loop. Clearing pid afterwards makes a
    // second stop return at once.
    down(&w->started);
    w->pid = 0;
}

void zd_wakeup_thread(int cpu) {
    // The pid test also keeps up() away from a semaphore that has not been initialised yet.
    if (zd_thread[cpu].pid != 0) up(&zd_thread[cpu].wake);
}
