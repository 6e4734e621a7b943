// The link to the core: the mailbox, the messages in both directions, the core lock, the
// start-up and shut-down sequences, the tick, interrupts and delays.
#include "zdraid.h"

#include <linux/delay.h>
#include <linux/module.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

// The scan for the core's mailbox starts here: a byte in the section that the core's link
// layout places at the end of the read-only data, so that the scan crosses only the few
// relocated read-only data before the mailbox opens the writable data.
asm(R"(
    .pushsection .zd_scan_marker,"a",@progbits
    .globl zd_msg_end
    .type zd_msg_end, @object
zd_msg_end:
    .byte 0xc3
    .size zd_msg_end, 1
    .popsection
)");

namespace {

// Null until zd_setup_communications finds the mailbox. zd_send_msg and zd_receive_msg use it
// without a check, so the scan must succeed before the first message in either direction.
QM_OurInterface* zd_interface_header;
uintptr_t zd_core_entry;

// Tunables share one register message: bit i of word 13 marks tunable i as supplied, and word 14 +
// i holds its value. Index 11, for instance, sets bit 11 and fills word 25.
constexpr u32 kTunableCount = 32;
constexpr u32 kTunableActiveRaid5FlushesLimit = 11;
constexpr u32 kTunableTwoTripWriteRate = 17;
constexpr u32 kTunableOneTripWriteRate = 23;
constexpr u32 kTunableWriteBypassThreshold = 25;
constexpr u32 kTunableDoSmart = 26;
constexpr u32 kTunableSmartPollInterval = 27;
// Largest raw send_function value still taken as an offset from the mailbox; anything above it
// counts as an absolute address.
constexpr u32 kOffsetLimit = 0xFFFFF;
// Counted in jiffies, so its length follows HZ: 62 ticks last 248 ms at HZ 250.
constexpr unsigned long kShutdownPauseTicks = 62;

// Reads image memory word by word; the scan crosses other objects' padding.
__attribute__((no_sanitize("address"))) bool zd_signature_at(uintptr_t a) {
    // Four words are read from here, so the caller must make sure that 16 bytes are mapped. The
    // interface version is part of the match: a mailbox with another version is passed over as if
    // it were not there.
    const volatile u32* w = reinterpret_cast<const volatile u32*>(a);
    return w[0] == QM_MAILBOX_SIGNATURE_0 && w[1] == QM_MAILBOX_SIGNATURE_1 && w[2] == QM_MAILBOX_INTERFACE_VERSION &&
           w[3] == QM_MAILBOX_SIGNATURE_3;
}

void zd_wake_sem(unsigned long data) { up(reinterpret_cast<struct semaphore*>(data)); }

// Blocks the caller until the one-shot timer ups the semaphore, so it needs a context that may
// sleep. The semaphore must be at zero on entry, or down() returns at once, and one timer and
// semaphore pair serves one sleeper at a time.
void zd_sleep_on(struct timer_list* timer, struct semaphore* sem, unsigned long ticks) {
    setup_timer(timer, zd_wake_sem, reinterpret_cast<unsigned long>(sem));
    mod_timer(timer, jiffies + ticks);
    down(sem);
}

// Wakes zd_msg_init without setting init_done, which is how the waiter tells an expired limit from
// a finished start-up.
void zd_startup_expired(unsigned long) { up(&zd_state.startup_sem); }

// One tunable: clamped, written back, sent (doubled where the core counts half-kilobytes)
// and reported when it differs from its default.
void zd_tunable(u32* block, int* param, int lo, int hi, int def, u32 index, u32 factor, const char* line) {
    // The clamp changes the parameter itself, so the message and the log show the value in force.
    // WriteBypassThreshold = 200 becomes 128, is sent as 256 and is reported as 128.
    if (*param < lo) *param = lo;
    if (*param > hi) *param = hi;
    block[13] |= 1u << index;
    block[14 + index] = static_cast<u32>(*param) * factor;
    if (*param != def) zd_printk(6, line, *param);
}

// Expects a zeroed block, because the bits of word 13 are only ever ORed in. Words 7 to 9 are not
// filled here: zd_msg_init reads the core's answers from them after the send.
void zd_fill_register(u32* block) {
    block[0] = ZD_MSG_REGISTER;
    block[4] = zd_state.adapter_count;
    block[5] = ZD_MAX_SG_ENTRIES;
    block[6] = static_cast<u32>(zd_msg_level);
    get_random_bytes(&block[10], 4);
    block[11] = 0xFFFFFFFFu;
    block[12] = 0xFFFFFFFFu;
    zd_tunable(block, &TwoTripWriteRate, 8, 1024, 16, kTunableTwoTripWriteRate, 2,
               "zdraid: set parameter TwoTripWriteRate = %d\n");
    zd_tunable(block, &OneTripWriteRate, 4, 256, 8, kTunableOneTripWriteRate, 2,
               "zdraid: set parameter OneTripWriteRate = %d\n");
    zd_tunable(block, &WriteBypassThreshold, 4, 128, 50, kTunableWriteBypassThreshold, 2,
               "zdraid: set parameter WriteBypassThreshold = %d\n");
    zd_tunable(block, &ActiveRaid5FlushesLimit, 8, 128, 64, kTunableActiveRaid5FlushesLimit, 1,
               "zdraid: set parameter ActiveRaid5FlushesLimit = %d\n");
    if (DoSmart > 1) DoSmart = 1;
    block[13] |= 1u << kTunableDoSmart;
    block[14 + kTunableDoSmart] = DoSmart;
    if (DoSmart != 1) zd_printk(6, "zdraid: set parameter DoSmart = %d, SMART polling disabled\n", DoSmart);
    // Only a lower bound applies: 10 becomes 60, and since 60 differs from 900 it is also
    // reported.
    if (SmartPollInterval < 60) SmartPollInterval = 60;
    block[13] |= 1u << kTunableSmartPollInterval;
    block[14 + kTunableSmartPollInterval] = SmartPollInterval;
    if (SmartPollInterval != 900)
        zd_printk(6, "zdraid: set parameter SmartPollInterval = %d seconds\n", SmartPollInterval);
    // The last possible index, 31, lands in word 45, the final word of a message; a longer tunable
    // table would run past the block.
    static_assert(14 + kTunableCount == QM_MSG_WORDS);
}

// Must run before the worker threads, the interrupt count and the tasklets are used. The message
// sleep semaphore starts at zero so that the first sleeper really waits for its timer.
void zd_init_lists(zd_state_s* s) {
    s->srb_q.init();
    s->done.init();
    s->mop.init();
    spin_lock_init(&s->intr_lock);
    s->intr_pending = 0;
    tasklet_init(&s->srb_q_tasklet, zd_msg_srb_q_tasklet, reinterpret_cast<unsigned long>(s));
    tasklet_init(&s->done_tasklet, zd_msg_srb_done_tasklet, reinterpret_cast<unsigned long>(s));
    s->osic_held = 0;
    s->osic_holder = "INIT";
    sema_init(&s->msg_sleep_sem, 0);
    init_timer(&s->msg_sleep_timer);
    init_timer(&s->tick_timer);
    init_timer(&s->startup_timer);
}

// Undoes a start-up up to where it came: the core is never entered again.  The areas stay
// while the core may have started controller transfers into them (freed at unload, once the
// controllers are shut down).
void zd_msg_init_failed(zd_state_s* s) {
    // ZD_STATE_TICK goes first because zd_msg_timer tests it before rearming; del_timer_sync then
    // waits out a handler that is already running. The timer was initialized in zd_init_lists, so
    // this also works when it was never armed.
    s->flags &= ~(ZD_STATE_READY | ZD_STATE_FED | ZD_STATE_TICK | ZD_STATE_LINKED);
    del_timer_sync(&s->tick_timer);
    zd_stop_all_threads();
    zd_event_shutdown();
    tasklet_kill(&s->done_tasklet);
    tasklet_kill(&s->srb_q_tasklet);
    zd_srb_drain();
    // The final init message is what hands the core the addresses of the two areas. Before it was
    // sent the core cannot know them, and they can go at once.
    if (!s->final_init_sent) zd_msg_free_areas();
}

void* zd_alloc_area(u32 size, const char* failure, const char* done) {
    // Null also stands for "nothing requested", so callers must look at the size as well to
    // recognize a failed allocation.
    if (size == 0) return nullptr;
    void* area = vmalloc(size);
    if (area == nullptr) {
        zd_printk(3, "%s", failure);
        return nullptr;
    }
    memset(area, 0, size);
    zd_printk(8, done, size, area);
    return area;
}

}  // namespace

// Returns 1 once the mailbox is found and both directions are connected, 0 if the start lies
// outside the module's image or no signature turns up within the limit.
int zd_setup_communications(const void* start, u32 limit_words) {
    uintptr_t a = reinterpret_cast<uintptr_t>(start) & ~static_cast<uintptr_t>(3);
    uintptr_t end = a + static_cast<uintptr_t>(limit_words) * 4;
    // Never past the end of the module's image: nothing beyond it need be mapped.
    const uintptr_t image = reinterpret_cast<uintptr_t>(THIS_MODULE->module_core);
    const uintptr_t image_end = image + THIS_MODULE->core_size;
    if (a < image || a >= image_end) return 0;
    if (end > image_end) end = image_end;
    // All four signature words must fit before the end: a candidate exactly 16 bytes below it is
    // still tested, one 12 bytes below is not.
    for (; a + 4 * sizeof(u32) <= end; a += 4) {
        if (!zd_signature_at(a)) continue;
        zd_interface_header = reinterpret_cast<QM_OurInterface*>(a);
        zd_printk(8, "found init struct at %p\n", static_cast<void*>(zd_interface_header));
        uintptr_t entry = zd_interface_header->send_function.raw();
        zd_printk(8, "send_function: offset: %p\n", reinterpret_cast<void*>(entry));
        // A small value is relative to the mailbox itself: with the mailbox at 0xf8a01000, a raw
        // 0x2400 gives the entry 0xf8a03400.
        if (entry <= kOffsetLimit) entry += a;
        zd_core_entry = entry;
        // Has to be in place before the first send, since the core answers through this pointer,
        // possibly while the send is still running.
        zd_interface_header->receive_function = zd_receive_msg;
        zd_printk(8, "send_function: final: %p\n", reinterpret_cast<void*>(zd_core_entry));
        return 1;
    }
    return 0;
}

// The argument travels in the mailbox and not as a parameter, so two sends must never overlap; no
// lock is taken here. The call is synchronous, and the core may write its answers into the same
// block, as it does for the register message.
void zd_send_msg(u32* block) {
    zd_interface_header->send_args = block;
    reinterpret_cast<void (*)()>(zd_core_entry)();
}

void zd_send_msg_locked(u32* block, const char* holder) {
    // Does not wait: a second entry into the core is fatal, so callers must already exclude each
    // other. The flag is needed besides the lock because on a uniprocessor kernel spin_trylock
    // always succeeds, and only osic_held then reveals a nested entry.
    if (!spin_trylock(&zd_state.osic_lock) || zd_state.osic_held) {
        zd_printk(4, "%s: osic already locked by %s\n", holder, zd_state.osic_holder);
        panic("osic_lock already held\n");
    }
    zd_state.osic_held = 1;
    // Only the pointer is kept, for the panic report, so the name must outlive the call; string
    // literals do.
    zd_state.osic_holder = holder;
    zd_send_msg(block);
    // Cleared while the lock is still owned, so that the next owner cannot find a stale flag.
    // ZD_MSG_DELAY also reads it to decide whether it may sleep.
    zd_state.osic_held = 0;
    spin_unlock(&zd_state.osic_lock);
}

// The answer comes back as ZD_MSG_TEST_PASSED and is merely logged; nothing is returned to the
// caller.
void zd_send_test(void) {
    u32 block[QM_MSG_WORDS] = {ZD_MSG_TEST};
    zd_send_msg(block);
}

// Runs in the context of whoever entered the core, often nested inside zd_send_msg, so handlers
// must not sleep while osic_held is set. The parameter is ignored: the block is taken from the
// mailbox.
void zd_receive_msg(u32*) {
    u32* block = zd_interface_header->receive_args.get();
    switch (block[0]) {
        case ZD_MSG_TEST_PASSED:
            zd_printk(8, "zd_receive_msg Send/Receive test passed\n");
            break;
        case ZD_MSG_PRINT:
            zd_msg_print(block);
            break;
        case ZD_MSG_SRB_DONE:
            // Pointers cross the link in a single 32-bit word, which requires kernel addresses
            // that fit in 32 bits.
            zd_msg_srb_done(reinterpret_cast<zd_srb_s*>(static_cast<uintptr_t>(block[2])));
            break;
        case ZD_MSG_INIT_DONE:
            zd_printk(6, "zd_receive_msg: init done callback\n");
            // Set before the up(), so that the woken zd_msg_init is sure to see it.
            zd_state.init_done = 1;
            up(&zd_state.startup_sem);
            break;
        case ZD_MSG_NOP:
            break;
        case ZD_MSG_EVENT:
            zd_event(block[2], block[3] & 0xFF, 0);
            break;
        case ZD_MSG_MAP_MEM:
            zd_msg_map_mem(block);
            break;
        case ZD_MSG_UNMAP_MEM:
            zd_msg_unmap_mem(block);
            break;
        case ZD_MSG_DELAY: {
            u32 t = block[2];
            if (t > 1000 && !zd_state.osic_held) {
                // The delay is in microseconds and is rounded up generously, because the first
                // tick may be partly over: 1500 gives 3 ticks. A tick counts as one millisecond
                // here, so a lower HZ only lengthens the sleep.
                unsigned long ticks = (t + 2000) / 1000;
                zd_msg_timeout(ticks < 1 ? 1 : ticks);
            } else {
                // Inside a call into the core nothing may sleep: busy-wait in steps of at
                // most a millisecond, so that interrupts are counted in between.
                while (t > 0) {
                    // 2500 microseconds become steps of 1000, 1000 and 500; zero skips the loop.
                    const u32 step = t < 1000 ? t : 1000;
                    udelay(step);
                    t -= step;
                }
            }
            break;
        }
        case ZD_MSG_MEM_OP:
            zd_msg_mem_op(reinterpret_cast<zd_mem_op_s*>(static_cast<uintptr_t>(block[2])));
            break;
        default:
            zd_printk(4, "zd_receive_msg: unknown msg type 0x%x\n", block[0]);
            break;
    }
}

// Returns 0 on success and 1 on failure, and must be able to sleep. The order is fixed by the
// core's answers: registration yields the per-controller memory size, controller init yields the
// sizes of the two areas, and final init hands those areas over.
int zd_msg_init(zd_state_s* s) {
    if (!zd_setup_communications(zd_msg_end, ZD_MAILBOX_SCAN_WORDS)) {
        zd_printk(3, "zd_msg_init: could not find init structure\n");
        return 1;
    }
    zd_send_test();
    zd_init_lists(s);
    zd_start_all_threads();
    zd_event_init();

    u32 reg[QM_MSG_WORDS] = {};
    zd_fill_register(reg);
    zd_send_msg(reg);
    s->controller_memory_size = reg[7];
    s->srb_core_size = reg[8];
    // A quarter of the core's answer, rounded up: 10 gives 3 ticks. The minimum of one keeps the
    // timer from being rearmed for the current jiffy.
    s->tick_ticks = (reg[9] + 3) / 4;
    if (s->tick_ticks == 0) s->tick_ticks = 1;

    // Every controller gets its memory before the first one is initialized, so a failed allocation
    // here ends the start-up before any controller is presented to the core.
    for (u32 i = 0; i < s->adapter_count; i++) {
        zd_adapter_s* a = zd_dev[i];
        zd_printk(8, "zd_msg_init: get private mem for controller %d\n", i);
        dma_addr_t handle = 0;
        void* memory = dma_alloc_coherent(&a->pdev->dev, s->controller_memory_size, &handle, GFP_ATOMIC | __GFP_NOWARN);
        if (memory == nullptr) {
            zd_printk(3, "zd_msg_init: can not alloc per controller memory\n");
            zd_msg_init_failed(s);
            return 1;
        }
        a->dma_memory = static_cast<u8*>(memory);
        a->dma_handle = handle;
        a->dma_size = s->controller_memory_size;
        zd_printk(8, "zd_msg_init: private mem controller %d @ %p len %d\n", i, memory, a->dma_size);
    }

    // Declared outside the loop because words 23 and 24 are read after it. Each pass clears the
    // block, so the area sizes are those answered for the last controller.
    u32 sizes[QM_MSG_WORDS] = {};
    for (u32 i = 0; i < s->adapter_count; i++) {
        zd_adapter_s* a = zd_dev[i];
        zd_printk(8, "zd_msg_init: init controller %d\n", i);
        memset(sizes, 0, sizeof(sizes));
        sizes[0] = ZD_MSG_INIT_CONTROLLER;
        zd_init_controller_s init;
        memset(&init, 0, sizeof(init));
        init.controller_memory = a->dma_memory;
        init.adapter = a;
        init.pci_config = a->pci_config;
        init.pci_config_size = sizeof(a->pci_config);
        init.bar_address[a->family->bar] = a->window;
        // The offset-40 words carry the window's length.
        init.bar_physical[a->family->bar] = a->window_length;
        init.memory_id = ZD_MEMID_VIRTUAL;
        // The structure starts at word 1, behind the message type, and must fit in the remaining
        // 45 words.
        memcpy(&sizes[1], &init, sizeof(init));
        zd_send_msg(sizes);
        zd_printk(8, "zd_msg_init: init controller %d Done\n", i);
    }

    s->virtual_size = sizes[23];
    s->virtual_area = zd_alloc_area(s->virtual_size, "zd_msg_init: can't allocate virtual memory\n",
                                    "zd_msg_init: alloc %d @ %p for virtual memory\n");
    if (s->virtual_size != 0 && s->virtual_area == nullptr) {
        zd_msg_init_failed(s);
        return 1;
    }
    s->cache_size = sizes[24];
    s->cache_area = zd_alloc_area(s->cache_size, "zd_msg_init: can't allocate cache memory\n",
                                  "zd_msg_init: alloc %d @ %p for cache memory\n");
    if (s->cache_size != 0 && s->cache_area == nullptr) {
        zd_msg_init_failed(s);
        return 1;
    }

    // From here on zd_msg_shutdown has work to do; without this flag it returns at once.
    s->flags |= ZD_STATE_LINKED;
    zd_printk(7, "zd_msg_init: doing final init\n");
    // Prepared before the send, since the init done callback may arrive inside that very call. The
    // early up() is then remembered and the later down() does not block.
    sema_init(&s->startup_sem, 0);
    s->init_done = 0;
    u32 fin[QM_MSG_WORDS] = {ZD_MSG_FINAL_INIT};
    zd_final_init_s final_init;
    memset(&final_init, 0, sizeof(final_init));
    final_init.virtual_area = s->virtual_area;
    final_init.cache_area = s->cache_area;
    final_init.virtual_area_size = s->virtual_size;
    final_init.cache_area_size = s->cache_size;
    final_init.virtual_memory_id = ZD_MEMID_VIRTUAL;
    final_init.cache_memory_id = ZD_MEMID_VIRTUAL;
    // With HZ 250 a jiffy is 4 ms, so 3 ticks are announced as 12 ms.
    final_init.timer_interval_ms = s->tick_ticks * (1000 / HZ);
    memcpy(&fin[1], &final_init, sizeof(final_init));
    // Set ahead of the send, so that a failure from now on leaves the areas allocated.
    s->final_init_sent = 1;
    zd_send_msg_locked(fin, "zd_msg_init");

    s->flags |= ZD_STATE_READY | ZD_STATE_FED;
    // Interrupts counted while the core was not fed go to it now.
    tasklet_schedule(&s->srb_q_tasklet);
    setup_timer(&s->tick_timer, zd_msg_timer, reinterpret_cast<unsigned long>(s));
    mod_timer(&s->tick_timer, jiffies + s->tick_ticks);
    s->flags |= ZD_STATE_TICK;
    zd_printk(7, "zd_msg_init: timer started.... wait for callback \n");

    setup_timer(&s->startup_timer, zd_startup_expired, 0);
    // Bounds the wait below: the semaphore is upped either by the callback or by this timer.
    mod_timer(&s->startup_timer, jiffies + ZD_STARTUP_LIMIT_SECONDS * HZ);
    down(&s->startup_sem);
    del_timer_sync(&s->startup_timer);
    if (!s->init_done) {
        zd_printk(3, "zd_msg_init: core did not complete initialization\n");
        zd_msg_init_failed(s);
        return 1;
    }
    zd_printk(7, "zd_msg_init: we're back\n");
    zd_register_sysrq_keys();
    zd_event(ZD_EVENT_CONFIG_CHANGED, 0, ZD_SRB_FLAG_QUIET);
    return 0;
}

void zd_msg_timer(unsigned long data) {
    zd_state_s* s = reinterpret_cast<zd_state_s*>(data);
    if (!(s->flags & ZD_STATE_TICK)) return;
    // Rearmed before entering the core, so the time spent there does not stretch the period.
    mod_timer(&s->tick_timer, jiffies + s->tick_ticks);
    u32 block[QM_MSG_WORDS] = {ZD_MSG_TIMER};
    zd_send_msg_locked(block, "zd_msg_timer");
}

// Never enters the core: it counts the interrupt and leaves the rest to the tasklet. Several
// interrupts may collapse into one tasklet run, which is why a count is kept and not a flag.
void zd_msg_isr(zd_adapter_s*) {
    unsigned long flags;
    spin_lock_irqsave(&zd_state.intr_lock, flags);
    zd_state.intr_pending++;
    spin_unlock_irqrestore(&zd_state.intr_lock, flags);
    tasklet_schedule(&zd_state.srb_q_tasklet);
}

void zd_timeout(unsigned long ticks) { zd_sleep_on(&zd_state.sleep_timer, &zd_state.sleep_sem, ticks); }

// Has its own timer and semaphore, so a delay requested by the core can overlap a zd_timeout
// sleep.
void zd_msg_timeout(unsigned long ticks) { zd_sleep_on(&zd_state.msg_sleep_timer, &zd_state.msg_sleep_sem, ticks); }

void zd_msg_free_areas(void) {
    zd_state_s* s = &zd_state;
    if (s->virtual_area != nullptr) {
        zd_printk(8, "zd_msg_shutdown: free virtual memory %p\n", s->virtual_area);
        vfree(s->virtual_area);
    }
    if (s->cache_area != nullptr) {
        zd_printk(8, "zd_msg_shutdown: free cache memory %p\n", s->cache_area);
        vfree(s->cache_area);
    }
    // Clearing the pointers makes a repeated call harmless, for example at unload after a failed
    // start-up.
    s->virtual_area = s->cache_area = nullptr;
    s->virtual_size = s->cache_size = 0;
}

// The tick keeps running through the flush and the shutdown command and is stopped only
// afterwards. The areas are freed last, once threads, tasklets and queued requests are gone. A
// second call does nothing, as ZD_STATE_LINKED is cleared on the way.
void zd_msg_shutdown(zd_state_s* s) {
    if (!(s->flags & ZD_STATE_LINKED)) return;
    // No new command reaches the core from here on.
    s->flags &= ~ZD_STATE_READY;
    zd_printk(7, "zd_msg_shutdown: flushing cache OSIC\n");
    zd_msg_send_srb_function(s, ZD_SRB_FUNC_FLUSH);
    zd_printk(7, "zd_msg_shutdown: shutting down OSIC\n");
    zd_msg_send_srb_function(s, ZD_SRB_FUNC_SHUTDOWN);
    zd_printk(7, "zd_msg_shutdown: stop OSIC timer\n");
    // Cleared before the timer is deleted, so that the handler does not arm it again.
    s->flags &= ~ZD_STATE_TICK;
    del_timer_sync(&s->tick_timer);
    zd_printk(8, "zd_msg_shutdown: pausing for 1/4 second\n");
    zd_timeout(kShutdownPauseTicks);
    zd_printk(7, "zd_msg_shutdown: OSIC disabled \n");
    s->flags &= ~(ZD_STATE_LINKED | ZD_STATE_FED);
    zd_stop_all_threads();
    zd_event_shutdown();
    zd_printk(7, "zd_msg_shutdown: shutting down srb tasklets\n");
    tasklet_kill(&s->done_tasklet);
    tasklet_kill(&s->srb_q_tasklet);
    zd_srb_drain();
    zd_msg_free_areas();
    zd_unregister_sysrq_keys();
}
