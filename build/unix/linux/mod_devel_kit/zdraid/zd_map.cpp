// Addresses for the core: scatter maps of SCSI commands, and the translation of the core's
// addresses into bus addresses for the controllers.
#include "zdraid.h"

#include <linux/mm.h>
#include <linux/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/scatterlist.h>
#include <asm/system.h>

namespace {

// The low word comes first: 0x1000 at index and 1 at index + 1 give 0x100001000. The cast before
// the shift keeps the high half from being lost in 32 bits.
u64 zd_word64(const u32* block, int index) { return block[index] | static_cast<u64>(block[index + 1]) << 32; }

void zd_put64(u32* block, int index, u64 value) {
    block[index] = static_cast<u32>(value);
    block[index + 1] = static_cast<u32>(value >> 32);
}

// The end is exclusive. Addresses in this range are contiguous virtually but not physically, so
// they need a page lookup instead of __pa.
bool zd_in_vmalloc(u32 a) { return a >= VMALLOC_START && a < VMALLOC_END; }

// Whether the last page an element touches lies in high memory.
bool zd_touches_highmem(const struct scatterlist* sg) {
    // Rounds up to the number of pages touched. With 4096-byte pages, offset 2048 and length 4096
    // give 10239 / 4096 = 2, so the page after the first is tested. An empty element at offset 0
    // gives 0 and tests its own page.
    const unsigned long last = (sg->offset + sg->length + PAGE_SIZE - 1) / PAGE_SIZE;
    struct page* page = sg->page + (last > 0 ? last - 1 : 0);
    return PageHighMem(page);
}

}  // namespace

void zd_msg_build_sg(zd_srb_s* srb) {
    struct scsi_cmnd* cmd = zd_srb_cmnd(srb);
    zd_sg_map* map = zd_srb_map(srb);
    zd_sg_entry* entries = zd_srb_entries(srb);
    // Without a scatter list, request_buffer is itself the kernel address of the data and becomes
    // a single entry.
    if (cmd->use_sg == 0) {
        const u64 address = reinterpret_cast<uintptr_t>(cmd->request_buffer);
        map->memory_id = ZD_MEMID_VIRTUAL;
        map->sg_count = 1;
        entries[0].address = address;
        entries[0].length = cmd->request_bufflen;
        if (zd_msg_level > 8)
            zd_printk(9, "zd_msg_build_sg: scp: 0x%p use_sg 0, buf 0x%8x:%8x, len %d\n", static_cast<void*>(cmd),
                      static_cast<u32>(address >> 32), static_cast<u32>(address), cmd->request_bufflen);
        return;
    }
    const struct scatterlist* sg = static_cast<const struct scatterlist*>(cmd->request_buffer);
    // The map has room for what the core was told; a longer list leaves the map short of
    // data_len, which the core refuses.
    const u32 count = cmd->use_sg < ZD_MAX_SG_ENTRIES ? cmd->use_sg : ZD_MAX_SG_ENTRIES;
    // The parameter does not force physical addresses on the configuration target, but a
    // high-memory page still does.
    bool physical = ForcePhysAddr != 0 && srb->target != ZD_CONFIG_TARGET;
    // The map carries one memory id for all its entries, so a single high-memory element switches
    // the whole list to physical addresses. Such a page may have no kernel address for
    // page_address to return.
    for (u32 i = 0; i < count && !physical; i++) physical = zd_touches_highmem(&sg[i]);
    map->memory_id = physical ? ZD_MEMID_PHYSICAL : ZD_MEMID_VIRTUAL;
    map->sg_count = count;
    for (u32 i = 0; i < count; i++) {
        // Widening before the multiplication keeps pages above 4 GB intact: page frame 0x120000
        // with 4096-byte pages is 0x120000000.
        entries[i].address = physical ? static_cast<u64>(page_to_pfn(sg[i].page)) * PAGE_SIZE + sg[i].offset
                                      : reinterpret_cast<uintptr_t>(page_address(sg[i].page)) + sg[i].offset;
        entries[i].length = sg[i].length;
    }
}

// Translates up to the end of one page, since the next page may lie anywhere in physical memory.
// The caller compares *out_length with what it asked for. For address 0xf8801f00 and length 0x300,
// 0x100 bytes are answered. An unmapped address answers 0 for both results.
void zd_vmap_to_phys(zd_adapter_s*, u32 address, u32 length, u32* out_length, u64* out_physical) {
    struct page* page = vmalloc_to_page(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
    if (page == nullptr) {
        *out_length = 0;
        *out_physical = 0;
        return;
    }
    const u32 in_page = address % PAGE_SIZE;
    *out_physical = static_cast<u64>(page_to_pfn(page)) * PAGE_SIZE + in_page;
    const u32 left = PAGE_SIZE - in_page;
    *out_length = length < left ? length : left;
}

// Answers a request in place. Word 6 holds the length, word 8 the adapter, words 10 and 11 the
// address and word 12 the memory id; the bus address goes to words 2 and 3 and the usable length
// to 6 and 7. Inputs are read first because the length shares word 6 with its answer. A length of
// 0 means the range was refused or not mapped.
void zd_msg_map_mem(u32* block) {
    const u64 address = zd_word64(block, 10);
    const u32 n = block[6];
    zd_adapter_s* adapter = reinterpret_cast<zd_adapter_s*>(static_cast<uintptr_t>(block[8]));
    const u16 id = static_cast<u16>(block[12]);
    u64 bus = 0, length = 0;
    bool answer_bus = true;
    switch (id & ZD_MEMID_TYPE_MASK) {
        case ZD_MEMID_TYPE_PHYSICAL:
            bus = address;
            length = n;
            break;
        case ZD_MEMID_TYPE_VIRTUAL: {
            const u32 a = static_cast<u32>(address);
            const u64 start = adapter != nullptr ? reinterpret_cast<uintptr_t>(adapter->dma_memory) : 0;
            const u64 end = adapter != nullptr ? start + adapter->dma_size : 0;
            // The adapter's own DMA area is tested first, because its bus address comes from
            // dma_handle and not from a page lookup. With the area at 0xf0000000 and the handle
            // 0x1f000000, address 0xf0000400 becomes 0x1f000400.
            if (adapter != nullptr && adapter->dma_memory != nullptr && a >= start && a < end) {
                // Added in 64 bits so that a range near the top of the address space cannot wrap
                // and pass. A range leaving the area is refused whole, not shortened.
                if (a + static_cast<u64>(n) <= end) {
                    bus = adapter->dma_handle + (a - start);
                    length = n;
                } else {
                    zd_printk(4, "zd_msg_map_mem: invalid address range: %p len %d\n",
                              reinterpret_cast<void*>(static_cast<uintptr_t>(a)), n);
                    answer_bus = false;
                }
            } else if (zd_in_vmalloc(a)) {
                u32 got = 0;
                zd_vmap_to_phys(adapter, a, n, &got, &bus);
                // May be less than the length asked for, as the lookup stops at the page's end.
                length = got;
                if (zd_msg_level > 9)
                    zd_printk(10, ", addr %p, paddr 0x%llx, offset 0x%llx, ret 0x%llx \n",
                              reinterpret_cast<void*>(static_cast<uintptr_t>(a)), static_cast<unsigned long long>(bus),
                              static_cast<unsigned long long>(a % PAGE_SIZE), static_cast<unsigned long long>(got));
            } else {
                mb();
                // Kernel low memory is mapped at a fixed offset and is physically contiguous, so
                // the whole length can be answered at once.
                bus = __pa(static_cast<uintptr_t>(a));
                length = n;
            }
            break;
        }
        default:
            zd_printk(3, "zd_msg_map_mem: invalid memory type %x\n", id);
            answer_bus = false;
            break;
    }
    // After a refusal words 2 and 3 keep their old contents, so the length has to be looked at
    // first.
    if (answer_bus) zd_put64(block, 2, bus);
    zd_put64(block, 6, length);
    if (zd_msg_level > 9)
        zd_printk(10, "zd_msg_map_mem: paddr 0x%x::%x len %d\n", block[3], block[2], block[6]);
}

// There is no mapping to undo, so this just checks the range and answers in words 8 and 9. The
// words are laid out differently from zd_msg_map_mem: the adapter is in word 2, the request in
// word 3 and the address in word 4.
void zd_msg_unmap_mem(u32* block) {
    zd_adapter_s* adapter = reinterpret_cast<zd_adapter_s*>(static_cast<uintptr_t>(block[2]));
    const zd_srb_s* srb = reinterpret_cast<const zd_srb_s*>(static_cast<uintptr_t>(block[3]));
    const u64 address = block[4];
    const u32 length = block[8];
    const u64 start = adapter != nullptr ? adapter->dma_handle : 0;
    const u64 end = adapter != nullptr ? start + adapter->dma_size : 0;
    if (zd_msg_level > 9)
        zd_printk(10, "zd_msg_unmap_mem: srb num %i priv_start: 0x%llx priv_end 0x%llx request 0x%llx len %d\n",
                  srb != nullptr ? static_cast<int>(srb->seq_num) : -1, static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end), static_cast<unsigned long long>(address), length);
    // Refuses a range that starts inside the DMA area and runs past its end. Addresses outside the
    // area are answered with their full length.
    if (adapter != nullptr && address >= start && address < end && address + length > end) {
        zd_printk(4, "zd_msg_unmap_mem: invalid address range: 0x%llx len %d\n",
                  static_cast<unsigned long long>(address), length);
        zd_put64(block, 8, 0);
        return;
    }
    zd_put64(block, 8, length);
}
