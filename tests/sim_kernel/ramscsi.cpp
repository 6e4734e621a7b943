// The "ramscsi" module: see ramscsi.h.
#include "ramscsi.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <linux/delay.h>
#include <linux/highmem.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/timer.h>
#include <asm/scatterlist.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

// Emulates a SCSI host adapter whose disks are sector maps in memory. QueueCommand logs each
// command, then refuses it, holds it, or passes it to Finish directly, through a tasklet or
// through a timer. Finish executes the command, drops the in-driver counts and calls the
// midlayer's done. Held commands leave through a successful error handler or one of the two
// ReleaseHeld functions. Tests steer all of this through the object state() returns, and Reset has
// to come before the module is loaded, because RamscsiInit copies the settings into the host
// template.
MODULE_LICENSE("GPL");

namespace ramscsi {
namespace {
State* g_state = nullptr;
struct scsi_host_template g_template;
struct Scsi_Host* g_host = nullptr;
struct tasklet_struct g_tasklet;
struct timer_list g_timer;
std::deque<scsi_cmnd*> g_pending;
std::deque<std::pair<unsigned long, scsi_cmnd*>> g_timed;
void (*g_done)(scsi_cmnd*) = nullptr;

uint32_t Be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void PutBe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// An atomic mapping slot must not be shared with code that can interrupt its user, so each context
// gets its own. The hard interrupt test comes first because an interrupt can arrive on top of a
// softirq, when both tests hold.
km_type Slot() { return in_irq() ? KM_IRQ0 : in_softirq() ? KM_SOFTIRQ0 : KM_USER0; }

// Calls fn(kernel address, bytes) over the command's buffer, up to `len` bytes.
template <typename Fn>
void ForEachPiece(scsi_cmnd* cmd, unsigned len, Fn fn) {
    // Without a scatterlist, request_buffer is itself a usable kernel address and needs no
    // mapping.
    if (!cmd->use_sg) {
        unsigned n = std::min(len, cmd->request_bufflen);
        if (n) fn(static_cast<unsigned char*>(cmd->request_buffer), n);
        return;
    }
    auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
    unsigned done = 0;
    for (unsigned i = 0; i < cmd->use_sg && done < len; ++i) {
        unsigned off = sg[i].offset, left = sg[i].length;
        while (left && done < len) {
            // One entry can span several pages. With 4096-byte pages, offset 3584 and length 1024
            // give 512 bytes at the end of the first page; off is then 4096, which selects the
            // next page at offset 0 for the other 512.
            struct page* pg = sg[i].page + off / PAGE_SIZE;
            unsigned in = off % PAGE_SIZE;
            unsigned n = std::min({static_cast<unsigned>(PAGE_SIZE) - in, left, len - done});
            km_type slot = Slot();
            // High memory pages have no permanent address, so each piece is mapped just for the
            // call. The mapping is atomic: fn must not sleep.
            auto* k = static_cast<unsigned char*>(kmap_atomic(pg, slot));
            fn(k + in, n);
            kunmap_atomic(k, slot);
            off += n;
            left -= n;
            done += n;
        }
    }
}

// Copies at most len bytes and stops early when the command's buffer is shorter; `at` carries the
// source position from one piece to the next.
void ToCommand(scsi_cmnd* cmd, const unsigned char* src, unsigned len) {
    unsigned at = 0;
    ForEachPiece(cmd, len, [&](unsigned char* k, unsigned n) {
        std::memcpy(k, src + at, n);
        at += n;
    });
}

void FromCommand(scsi_cmnd* cmd, unsigned char* dst, unsigned len) {
    unsigned at = 0;
    ForEachPiece(cmd, len, [&](unsigned char* k, unsigned n) {
        std::memcpy(dst + at, k, n);
        at += n;
    });
}

void CheckCondition(scsi_cmnd* cmd, int key, int asc) {
    std::memset(cmd->sense_buffer, 0, sizeof(cmd->sense_buffer));
    cmd->sense_buffer[0] = 0x70;
    cmd->sense_buffer[2] = static_cast<unsigned char>(key);
    // Ten more bytes follow byte 7, giving 18 in all, so that a reader honouring this length gets
    // as far as the additional sense code in byte 12.
    cmd->sense_buffer[7] = 10;
    cmd->sense_buffer[12] = static_cast<unsigned char>(asc);
    cmd->result = SAM_STAT_CHECK_CONDITION;
}

// Answers data of the midlayer's queries (after the test's rewriting).
void Answer(scsi_cmnd* cmd, unsigned char* data, unsigned len, unsigned alloc) {
    State& s = state();
    int resid = 0;
    // The hook sees the full answer before it is cut to the allocation length. It gets len by
    // value, so it can shorten the transfer through resid but not change how much is copied.
    if (s.mutate_answer) s.mutate_answer(cmd->cmnd, data, len, &resid);
    unsigned n = std::min(len, alloc);
    ToCommand(cmd, data, n);
    // The hook's residual adds to the natural shortfall. A 36-byte answer to a 96-byte request
    // leaves 60; a hook that sets 10 makes it 70.
    cmd->resid = static_cast<int>(alloc - n) + resid;
}

void ReadWrite(scsi_cmnd* cmd, const Target& t, int lun, bool write, uint64_t lba, uint32_t count) {
    State& s = state();
    // The store is keyed in 512-byte units whatever the sector size. With 2048-byte sectors there
    // are 4 units each, so block 10 occupies keys 40 to 43.
    uint64_t units = t.sector_size / 512;
    // The second comparison catches a 64-bit sum that wraps, which a 16-byte CDB with an address
    // near the top can cause.
    if (lba + count > t.sectors || lba + count < lba) {
        CheckCondition(cmd, ILLEGAL_REQUEST, 0x21);
        return;
    }
    unsigned bytes = static_cast<unsigned>(count * t.sector_size);
    // Refuses a CDB that asks for more than the buffer holds before any data moves.
    if (bytes > cmd->request_bufflen) {
        CheckCondition(cmd, ILLEGAL_REQUEST, 0x24);
        return;
    }
    // A zero-length transfer is a success: result is still the 0 that Execute stored.
    if (!bytes) return;
    auto& disk = s.data[{cmd->device->id, lun}];
    std::vector<unsigned char> buf(bytes);
    if (write) {
        FromCommand(cmd, buf.data(), bytes);
        for (unsigned i = 0; i < bytes / 512; ++i)
            std::memcpy(disk[lba * units + i].data(), buf.data() + size_t(i) * 512, 512);
    } else {
        for (unsigned i = 0; i < bytes / 512; ++i) {
            // Using find keeps reads from adding entries to the sparse map. Units that were not
            // written stay zero because buf starts out zeroed.
            auto it = disk.find(lba * units + i);
            if (it != disk.end()) std::memcpy(buf.data() + size_t(i) * 512, it->second.data(), 512);
        }
        ToCommand(cmd, buf.data(), bytes);
    }
}

void Execute(scsi_cmnd* cmd) {
    State& s = state();
    int id = static_cast<int>(cmd->device->id), lun = static_cast<int>(cmd->device->lun);
    const unsigned char* c = cmd->cmnd;
    cmd->result = 0;
    // The range check has to come first, as it guards the array index. The opcode knob's default
    // of -1 cannot equal a CDB byte, so it matches nothing.
    if (id >= kTargets || !s.config.targets[static_cast<size_t>(id)].present || c[0] == s.bad_target_opcode) {
        // Host errors go in bits 16 to 23 of result; the low byte carries the SCSI status.
        cmd->result = DID_BAD_TARGET << 16;
        return;
    }
    if (c[0] == s.sense_opcode) {
        CheckCondition(cmd, s.sense_key, s.sense_asc);
        return;
    }
    const Target& t = s.config.targets[static_cast<size_t>(id)];
    bool lun_ok = lun < t.luns;
    // INQUIRY is let through for an absent unit because its answer reports the absence in byte 0,
    // as 0x7f. Other commands to such a unit fail here.
    if (c[0] != INQUIRY && !lun_ok) {
        CheckCondition(cmd, ILLEGAL_REQUEST, 0x25);
        return;
    }
    switch (c[0]) {
    case INQUIRY: {
        // Bit 0 of byte 1 asks for a vital product data page, and none is provided.
        if (t.inquiry_fails || (c[1] & 1)) {
            CheckCondition(cmd, ILLEGAL_REQUEST, 0x24);
            return;
        }
        unsigned char inq[36] = {};
        inq[0] = lun_ok ? static_cast<unsigned char>(t.type) : 0x7f;
        inq[1] = t.removable ? 0x80 : 0;
        inq[2] = 5;
        inq[3] = 2;
        // The additional length counts what follows byte 4: 36 - 5 = 31.
        inq[4] = 31;
        inq[7] = t.tagged ? 0x02 : 0;
        // The min calls cut long strings to their fixed fields; shorter ones leave zero bytes
        // behind them.
        std::memcpy(inq + 8, t.vendor.data(), std::min<size_t>(8, t.vendor.size()));
        std::memcpy(inq + 16, t.model.data(), std::min<size_t>(16, t.model.size()));
        std::memcpy(inq + 32, t.rev.data(), std::min<size_t>(4, t.rev.size()));
        Answer(cmd, inq, sizeof(inq), c[4]);
        return;
    }
    case TEST_UNIT_READY:
    case SYNCHRONIZE_CACHE:
        return;
    case ALLOW_MEDIUM_REMOVAL:
        s.prevent.push_back(c[4] & 3);
        return;
    case READ_CAPACITY: {
        unsigned char d[8];
        // The answer holds the last block's address, not the number of blocks: 65536 sectors give
        // 0xffff.
        uint64_t last = t.sectors - 1;
        // All ones tells the initiator that the address does not fit and that the 16-byte form is
        // needed.
        PutBe32(d, last > 0xffffffffULL ? 0xffffffffu : static_cast<uint32_t>(last));
        PutBe32(d + 4, t.sector_size);
        Answer(cmd, d, 8, 8);
        return;
    }
    case SERVICE_ACTION_IN: {
        // A break out of this switch ends in the invalid opcode answer below it.
        if ((c[1] & 0x1f) != SAI_READ_CAPACITY_16) break;
        unsigned char d[32] = {};
        uint64_t last = t.sectors - 1;
        PutBe32(d, static_cast<uint32_t>(last >> 32));
        PutBe32(d + 4, static_cast<uint32_t>(last));
        PutBe32(d + 8, t.sector_size);
        Answer(cmd, d, 32, Be32(c + 10));
        return;
    }
    case MODE_SENSE: {
        if (t.type != 0) break;
        int page = c[2] & 0x3f;
        if (page != 8 && page != 0x3f) {
            CheckCondition(cmd, ILLEGAL_REQUEST, 0x24);
            return;
        }
        unsigned char d[24] = {};
        // The mode data length leaves out its own byte: 24 - 1 = 23. The page starts at byte 4,
        // right after a header with no block descriptors, and its 0x12 announces 18 more bytes: 4
        // + 2 + 18 = 24.
        d[0] = 23;
        d[4] = 0x08;
        d[5] = 0x12;
        d[6] = t.write_cache ? 0x04 : 0;
        Answer(cmd, d, 24, c[4]);
        return;
    }
    case READ_10:
    case WRITE_10:
        ReadWrite(cmd, t, lun, c[0] == WRITE_10, Be32(c + 2), (uint32_t(c[7]) << 8) | c[8]);
        return;
    case READ_16:
    case WRITE_16:
        if (t.type != 0) break;
        ReadWrite(cmd, t, lun, c[0] == WRITE_16, (uint64_t(Be32(c + 2)) << 32) | Be32(c + 6), Be32(c + 10));
        return;
    default:
        break;
    }
    CheckCondition(cmd, ILLEGAL_REQUEST, 0x20);
}

// Takes a target number instead of a command, so that ReleaseHeldBlind can settle the counts
// without reading the command.
void LeaveTarget(int target) {
    State& s = state();
    s.in_driver--;
    s.in_driver_per_target[static_cast<size_t>(target)]--;
}

// The modulo has to match the slot QueueCommand counted the command in.
void Leave(scsi_cmnd* cmd) { LeaveTarget(static_cast<int>(cmd->device->id % kTargets)); }

// The counts drop before done is called, because completion hands the command back and may bring
// the next one in, which would otherwise be counted on top of this one.
void Finish(scsi_cmnd* cmd) {
    Execute(cmd);
    Leave(cmd);
    cmd->scsi_done(cmd);
}

void TaskletFn(unsigned long) {
    while (!g_pending.empty()) {
        scsi_cmnd* cmd = g_pending.front();
        // The entry is taken off before Finish, since a completion may queue further commands
        // here; the loop then picks those up too.
        g_pending.pop_front();
        Finish(cmd);
    }
}

void TimerFn(unsigned long) {
    // Relies on the queue being in order of expiry, since the loop stops at the first entry that
    // is not due. time_after_eq keeps the comparison right when jiffies wraps.
    while (!g_timed.empty() && time_after_eq(jiffies, g_timed.front().first)) {
        scsi_cmnd* cmd = g_timed.front().second;
        g_timed.pop_front();
        Finish(cmd);
    }
    if (!g_timed.empty()) mod_timer(&g_timer, g_timed.front().first);
}

bool PagesHigh(scsi_cmnd* cmd) {
    if (!cmd->use_sg) return false;
    auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
    for (unsigned i = 0; i < cmd->use_sg; ++i) {
        // Counts pages from the start of the entry's first page and rounds up: with 4096-byte
        // pages, offset 512 and length 4096 give 4608 bytes, so 2 pages.
        unsigned pages = (sg[i].offset + sg[i].length + PAGE_SIZE - 1) / PAGE_SIZE;
        for (unsigned p = 0; p < pages; ++p)
            if (!PageHighMem(sg[i].page + p)) return false;
    }
    return true;
}

bool Low(const void* p) { return reinterpret_cast<uintptr_t>(p) < (uint64_t(1) << 32); }

// Whether everything a driver could keep in a 32-bit field lies below 4 GB.
bool AllLow32(scsi_cmnd* cmd) {
    bool low = Low(cmd) && Low(cmd->cmnd) && Low(cmd->sense_buffer) && Low(cmd->request_buffer) &&
               Low(cmd->device) && Low(cmd->device->host) && Low(cmd->device->host->hostdata);
    if (cmd->use_sg) {
        auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
        // This tests the address of the page structure, not where the page's data lies.
        for (unsigned i = 0; i < cmd->use_sg; ++i) low = low && Low(sg[i].page);
    }
    return low;
}

// Takes its snapshot before QueueCommand changes anything, so the lock, interrupt and sense fields
// show what the midlayer handed over. For opcodes other than the four reads and writes, lba and
// count stay 0.
Record Describe(scsi_cmnd* cmd) {
    Record r{};
    std::memcpy(r.cdb, cmd->cmnd, 16);
    r.cmd_len = cmd->cmd_len;
    r.id = static_cast<int>(cmd->device->id);
    r.lun = static_cast<int>(cmd->device->lun);
    const unsigned char* c = cmd->cmnd;
    if (c[0] == READ_10 || c[0] == WRITE_10) {
        r.lba = Be32(c + 2);
        r.count = (uint32_t(c[7]) << 8) | c[8];
    } else if (c[0] == READ_16 || c[0] == WRITE_16) {
        r.lba = (uint64_t(Be32(c + 2)) << 32) | Be32(c + 6);
        r.count = Be32(c + 10);
    }
    r.use_sg = cmd->use_sg;
    r.bufflen = cmd->request_bufflen;
    if (cmd->use_sg) {
        auto* sg = static_cast<struct scatterlist*>(cmd->request_buffer);
        for (unsigned i = 0; i < cmd->use_sg; ++i) r.sg_lengths.push_back(sg[i].length);
    }
    r.all_highmem = PagesHigh(cmd);
    r.lock_held = spin_is_locked(cmd->device->host->host_lock);
    r.irqs_off = irqs_disabled();
    r.sense_zero = std::all_of(cmd->sense_buffer, cmd->sense_buffer + sizeof(cmd->sense_buffer),
                               [](unsigned char b) { return b == 0; });
    r.timeout = cmd->timeout_per_command;
    r.allowed = cmd->allowed;
    r.time = sim::Now();
    r.cmd = cmd;
    r.low32 = AllLow32(cmd);
    return r;
}

int QueueCommand(scsi_cmnd* cmd, void (*done)(scsi_cmnd*)) {
    State& s = state();
    Record r = Describe(cmd);
    // A nonzero return leaves the command with the midlayer: done is not called for it and it does
    // not enter the in-driver counts, but it is still logged.
    if (s.busy_left > 0) {
        s.busy_left--;
        r.busy_answer = true;
        s.log.push_back(r);
        return s.busy_code;
    }
    cmd->scsi_done = done;
    // Kept apart from the command for ReleaseHeldBlind, which has to complete commands without
    // looking inside them.
    g_done = done;
    size_t t = cmd->device->id % kTargets;
    s.in_driver++;
    s.max_in_driver = std::max(s.max_in_driver, s.in_driver);
    s.in_driver_per_target[t]++;
    s.max_in_driver_per_target[t] = std::max(s.max_in_driver_per_target[t], s.in_driver_per_target[t]);
    // Has to be filled in before the push_back below, which stores a copy.
    r.in_driver = s.in_driver;
    s.log.push_back(r);
    // Only matching commands use up hang_left: with READ_10 selected, a TEST_UNIT_READY passes
    // through and the counter stays. A held command is reported as accepted, so the midlayer waits
    // for it until its timeout.
    if (s.hang_left > 0 && (s.hang_opcode < 0 || cmd->cmnd[0] == s.hang_opcode)) {
        s.hang_left--;
        s.held.push_back(cmd);
        s.held_target[cmd] = static_cast<int>(t);
        return 0;
    }
    switch (s.completion) {
    case Completion::kInline:
        Finish(cmd);
        break;
    case Completion::kTasklet:
        g_pending.push_back(cmd);
        tasklet_schedule(&g_tasklet);
        break;
    case Completion::kTimer:
        g_timed.emplace_back(jiffies + s.delay_jiffies, cmd);
        // A pending timer is left alone, as it is set for an earlier entry; TimerFn rearms it for
        // the rest.
        if (!timer_pending(&g_timer)) mod_timer(&g_timer, g_timed.front().first);
        break;
    }
    return 0;
}

// The driver lets go of the held commands `pick` selects.
template <typename Pred>
void LetGo(Pred pick) {
    // Drops the chosen commands without calling done, because after a successful error handler the
    // midlayer finishes them itself. Leave and the map erase read the pointer before its slot in
    // the vector goes away.
    State& s = state();
    for (auto it = s.held.begin(); it != s.held.end();) {
        if (pick(*it)) {
            Leave(*it);
            s.held_target.erase(*it);
            it = s.held.erase(it);
        } else {
            ++it;
        }
    }
}

int Eh(int step, scsi_cmnd* cmd) {
    State& s = state();
    // The context is sampled before the sleep below, so it is the one the handler was entered in.
    EhCall call{step, sim::Now(), !in_interrupt() && !irqs_disabled(), spin_is_locked(cmd->device->host->host_lock),
                irqs_disabled() != 0, cmd};
    s.eh_calls.push_back(call);
    if (s.eh_sleep_ms > 0) msleep(static_cast<unsigned>(s.eh_sleep_ms));
    int r = s.eh_result[static_cast<size_t>(step)];
    // Any other result leaves the commands held, so the driver still owns them when the midlayer
    // tries its next step. On success the scope widens with the step: one command, one device, one
    // channel, everything.
    if (r == SUCCESS) {
        scsi_device* sdev = cmd->device;
        switch (step) {
        case 0:
            LetGo([cmd](scsi_cmnd* c) { return c == cmd; });
            break;
        case 1:
            LetGo([sdev](scsi_cmnd* c) { return c->device == sdev; });
            break;
        case 2:
            LetGo([sdev](scsi_cmnd* c) { return c->device->channel == sdev->channel; });
            break;
        default:
            LetGo([](scsi_cmnd*) { return true; });
        }
    }
    return r;
}

int Abort(scsi_cmnd* cmd) { return Eh(0, cmd); }
int DeviceReset(scsi_cmnd* cmd) { return Eh(1, cmd); }
int BusReset(scsi_cmnd* cmd) { return Eh(2, cmd); }
int HostReset(scsi_cmnd* cmd) { return Eh(3, cmd); }

int SlaveConfigure(scsi_device* sdev) {
    if (sdev->tagged_supported)
        scsi_adjust_queue_depth(sdev, MSG_ORDERED_TAG, state().config.tagged_depth);
    else
        scsi_adjust_queue_depth(sdev, 0, 1);
    return 0;
}

const char* Info(Scsi_Host*) { return state().info.c_str(); }

int ProcInfo(Scsi_Host* host, char* buffer, char** start, off_t offset, int, int write) {
    // A read at a later offset returns 0, which ends the file; only reads from the start are
    // counted.
    if (write || offset > 0) return 0;
    state().proc_info_reads++;
    *start = buffer;
    return sprintf(buffer, "ramscsi host %d\n", host->host_no);
}

int Ioctl(scsi_device*, int, void __user*) { return -ENOTTY; }

int BiosParam(scsi_device*, struct block_device*, sector_t capacity, int* ip) {
    ip[0] = 16;
    ip[1] = 16;
    // 16 heads times 16 sectors make 256 sectors a cylinder, so a capacity of 65536 gives 256
    // cylinders.
    ip[2] = static_cast<int>(capacity / 256);
    return 0;
}

int __init RamscsiInit() {
    State& s = state();
    const Config& c = s.config;
    // Clears what an earlier load left, so that handlers this configuration turns off are null.
    std::memset(static_cast<void*>(&g_template), 0, sizeof(g_template));
    g_template.module = THIS_MODULE;
    g_template.name = "ramscsi";
    g_template.proc_name = "ramscsi";
    g_template.info = Info;
    g_template.ioctl = Ioctl;
    g_template.queuecommand = QueueCommand;
    if (c.eh_handlers) {
        g_template.eh_abort_handler = Abort;
        g_template.eh_device_reset_handler = DeviceReset;
        g_template.eh_bus_reset_handler = BusReset;
        g_template.eh_host_reset_handler = HostReset;
    }
    g_template.slave_configure = SlaveConfigure;
    if (c.proc_info) g_template.proc_info = ProcInfo;
    if (c.bios_param) g_template.bios_param = BiosParam;
    g_template.can_queue = c.can_queue;
    g_template.this_id = -1;
    g_template.sg_tablesize = c.sg_tablesize;
    g_template.max_sectors = c.max_sectors;
    g_template.cmd_per_lun = c.cmd_per_lun;
    g_template.use_clustering = c.clustering ? ENABLE_CLUSTERING : DISABLE_CLUSTERING;
    // The queues, tasklet and timer have to be ready before the scan at the end, which already
    // sends commands through QueueCommand.
    g_pending.clear();
    g_timed.clear();
    tasklet_init(&g_tasklet, TaskletFn, 0);
    setup_timer(&g_timer, TimerFn, 0);
    g_host = scsi_host_alloc(&g_template, sizeof(void*));
    if (!g_host) return -ENOMEM;
    g_host->max_id = c.max_id;
    g_host->max_lun = c.max_lun;
    g_host->max_channel = c.max_channel;
    g_host->max_cmd_len = c.max_cmd_len;
    int err = scsi_add_host(g_host, nullptr);
    if (err) {
        // Gives back the reference from scsi_host_alloc, since a failed load does not run the exit
        // function.
        scsi_host_put(g_host);
        g_host = nullptr;
        return err;
    }
    s.host_no = g_host->host_no;
    scsi_scan_host(g_host);
    return 0;
}

void __exit RamscsiExit() {
    // The host goes first, while the tasklet and timer can still complete commands that its
    // removal sends or waits for. They are stopped only once nothing can queue more.
    scsi_remove_host(g_host);
    scsi_host_put(g_host);
    g_host = nullptr;
    tasklet_kill(&g_tasklet);
    del_timer_sync(&g_timer);
}
}  // namespace

State& state() {
    if (!g_state) g_state = new State();
    return *g_state;
}

void Reset(const Config& config) {
    // References obtained from state() before this call dangle afterwards.
    delete g_state;
    g_state = new State();
    g_state->config = config;
}

void ReleaseHeld() {
    auto move = [] {
        State& s = state();
        // Queued this way, the commands go through Finish, so they are really executed and their
        // counts are settled there.
        for (scsi_cmnd* cmd : s.held) g_pending.push_back(cmd);
        s.held.clear();
        s.held_target.clear();
        tasklet_schedule(&g_tasklet);
    };
    if (sim::InKernelContext()) {
        move();
        return;
    }
    // From outside the machine the step has to be carried into kernel context, and the machine
    // then run so that the tasklet gets its turn.
    sim::CallInKernel(move);
    sim::RunUntilQuiet();
}

void ReleaseHeldBlind() {
    auto blind = [] {
        State& s = state();
        for (scsi_cmnd* cmd : s.held) {
            // The target comes from held_target, recorded when the command was accepted, because
            // cmd->device may no longer be readable.
            LeaveTarget(s.held_target[cmd]);
            g_done(cmd);
        }
        s.held.clear();
        s.held_target.clear();
    };
    if (sim::InKernelContext()) {
        blind();
        return;
    }
    sim::CallInKernel(blind);
    sim::RunUntilQuiet();
}

std::array<uint8_t, 512> Sector(int id, int lun, uint64_t lba) {
    std::array<uint8_t, 512> out{};
    // Here lba counts 512-byte units, not the target's blocks: block 10 of a target with 2048-byte
    // sectors starts at 40.
    auto& disk = state().data[{id, lun}];
    auto it = disk.find(lba);
    if (it != disk.end()) out = it->second;
    return out;
}

int Count(int opcode) {
    int n = 0;
    for (const Record& r : state().log)
        if (r.cdb[0] == opcode && !r.busy_answer) ++n;
    return n;
}

}  // namespace ramscsi

module_init(ramscsi::RamscsiInit);
module_exit(ramscsi::RamscsiExit);
