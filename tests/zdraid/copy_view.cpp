/*
 * Builds the driver's flat lists from address and length pairs, runs its list copy over them, and
 * reads or sets the two driver globals that choose how bytes are moved.
 */
#include "copy_view.h"

#include <linux/hardirq.h>
#include <linux/slab.h>

#include "zdraid.h"

namespace zd::test::driver {
namespace {

// Header and entries share one allocation, so the caller frees the whole list with a single kfree.
zd_flat_list* Flat(bool physical, const CopyPiece* pieces, uint32_t n) {
    auto* l = static_cast<zd_flat_list*>(kmalloc(ZD_FLAT_HEADER + n * sizeof(zd_sg_entry), GFP_KERNEL));
    l->memory_id = physical ? ZD_MEMID_PHYSICAL : ZD_MEMID_VIRTUAL;
    l->pad = 0;
    l->count = n;
    for (uint32_t i = 0; i < n; i++) {
        zd_flat_entry(l, i)->address = pieces[i].address;
        zd_flat_entry(l, i)->length = pieces[i].length;
    }
    return l;
}

}  // namespace

uint32_t CopyList(bool dst_physical, const CopyPiece* dst, uint32_t ndst, bool src_physical, const CopyPiece* src,
                  uint32_t nsrc, uint32_t count) {
    zd_flat_list* d = Flat(dst_physical, dst, ndst);
    zd_flat_list* s = Flat(src_physical, src, nsrc);
    const uint32_t done = zd_mem_copy_list(d, s, count);
    kfree(d);
    kfree(s);
    return done;
}

CopyMethod GetCopyMethod() { return {zd_mem_movntq, zd_mem_vector}; }

void SetCopyMethod(CopyMethod method) {
    zd_mem_movntq = method.nontemporal;
    zd_mem_vector = method.unit;
}

// The check writes its choice into the driver's globals, so it stays in force until SetCopyMethod
// puts a saved one back.
CopyMethod CheckProcessor() {
    zd_mem_check_movntq();
    return GetCopyMethod();
}

int PreemptCount() { return preempt_count(); }

}  // namespace zd::test::driver
