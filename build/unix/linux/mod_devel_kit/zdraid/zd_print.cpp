// Levelled printing, the core's lines, /proc/scsi/zdraid and the SysRq keys.
#include "zdraid.h"

#include <linux/proc_fs.h>
#include <linux/string.h>
#include <linux/sysrq.h>
#include <asm/uaccess.h>

// Text prints when its level is at or below this value, so the starting 6 hides the tracing done
// at levels 8 to 11. Writing to the debug entry under /proc/scsi/zdraid changes it through
// zd_proc_write.
int zd_msg_level = 6;

namespace {

constexpr int kPrintBuf = 1024;
constexpr int kMaxPriority = 7;
// Nine characters hold at most 999999999, so adding kLevelBase in zd_proc_write cannot overflow an
// int.
constexpr int kProcWriteMax = 9;
// The debug entry shows and takes levels relative to this: level 6 reads as 0, and writing 2 sets
// level 8.
constexpr int kLevelBase = 6;
constexpr int kLevelMax = 12;

// Shared by zd_printk and zd_printk_words. Both fill and print it with local interrupts off, so a
// handler on the same CPU cannot overwrite text that has not gone out yet.
char zd_print_buf[kPrintBuf];
// Room for the core's format with the eight characters of "zdraid: " in front. With the terminator
// that leaves 503 characters for the format itself.
char zd_msg_fmt[512];
char zd_stats_buf[1024];
// Set when the last printed format ended a line somewhere.
int zd_printk_line_start = 1;
// Follows the core's formats alone and decides the "zdraid: " prefix in zd_msg_print. The flag
// above follows everything printed and decides the printk priority tag.
int zd_core_line_start = 1;

// The address of a record becomes the data pointer of its proc entry, and the read and write
// handlers tell the entries apart by comparing against it. The records must therefore stay in
// place, with stats first and debug second.
struct zd_proc_entry_rec {
    const char* name;
    struct proc_dir_entry* entry;
    // Mode 0 leaves the choice to create_proc_entry, which then makes the entry read-only for
    // everyone.
    mode_t mode;
    int index;
};
zd_proc_entry_rec zd_proc_dir_entries[2] = {
    {"stats", nullptr, 0, 0},
    {"debug", nullptr, 0644, 1},
};

// The text of zd_print_buf goes out; interrupts are off.
void zd_emit(int level, const char* fmt) {
    // panic does not return, so a level 0 message is the last thing this function does.
    if (level == 0) panic("%s", zd_print_buf);
    // printk expects the priority tag at the start of a line; in the middle of one it would appear
    // as text. Levels above 7 share tag 7, so level 9 goes out as "<7>".
    if (zd_printk_line_start)
        printk("<%d>%s", level < kMaxPriority ? level : kMaxPriority, zd_print_buf);
    else
        printk("%s", zd_print_buf);
    // The format is searched, not the expanded text, so a newline that arrives through a %s
    // argument does not count.
    zd_printk_line_start = strchr(fmt, '\n') != nullptr;
}

// Whether a line of this level is printed at all (level 0 always stops the system).
bool zd_printed(int level) { return level == 0 || level <= zd_msg_level; }

// The core's arguments arrive as 32-bit words: one per conversion, two for 64-bit ones.
void zd_printk_words(int level, const char* fmt, const u32* words, int nwords) {
    // The same steps as zd_printk, but the arguments come from an array of words instead of a
    // va_list.
    unsigned long flags;
    local_irq_save(flags);
    if (zd_printed(level)) {
        vsnprintf_words(zd_print_buf, sizeof(zd_print_buf), fmt, words, nwords);
        zd_emit(level, fmt);
    }
    local_irq_restore(flags);
}

struct proc_dir_entry* zd_proc_dir() {
    return driver_template.proc_dir;
}

int zd_proc_read(char* page, char** start, off_t offset, int count, int* eof, void* data) {
    zd_printk(8, "zd_proc_read, start %p, offset %lu, buf size %d, data %p\n", static_cast<void*>(start),
              static_cast<unsigned long>(offset), count, data);
    // The first call delivers the whole text, so a later offset gets 0 bytes, which ends the read.
    if (offset > 0) return 0;
    const zd_proc_entry_rec* rec = static_cast<const zd_proc_entry_rec*>(data);
    int n = 0;
    if (rec == &zd_proc_dir_entries[0]) {
        n = scnprintf(page, count, "Zendrel Controller %s V%s build number %s built on %s proc device %d\n",
                      ZD_DRIVER_NAME, ZD_VERSION, ZD_BUILD_NUMBER, ZD_BUILD_DATE, 0);
    } else if (rec == &zd_proc_dir_entries[1]) {
        // Current, lowest and highest level, all relative to kLevelBase: level 8 prints "2 -6 6".
        n = scnprintf(page, count, "%d %d %d\n", zd_msg_level - kLevelBase, -kLevelBase, kLevelBase);
    } else {
        zd_printk(3, "zd_proc_read, unexpected data %p\n", data);
        *eof = 1;
        return 0;
    }
    *eof = 1;
    *start = page;
    return n;
}

// Longer input is refused whole rather than cut, because a cut number would set a wrong level.
// Text that is no number, or a number out of range, is consumed and leaves the level as it was.
int zd_proc_write(struct file*, const char __user* buffer, unsigned long count, void* data) {
    char text[kProcWriteMax + 1];
    if (count > static_cast<unsigned long>(kProcWriteMax)) return -EOVERFLOW;
    if (count == 0) return 0;
    if (copy_from_user(text, buffer, count)) return -EFAULT;
    const zd_proc_entry_rec* rec = static_cast<const zd_proc_entry_rec*>(data);
    if (rec == &zd_proc_dir_entries[0]) return static_cast<int>(count);
    if (rec != &zd_proc_dir_entries[1]) {
        zd_printk(3, "pc_proc_write, unexpected proc device %p\n", data);
        return -EINVAL;
    }
    // copy_from_user adds no terminator and sscanf needs one. A full nine-byte write puts it in
    // text[9], the extra byte of the array.
    text[count] = '\0';
    int value = 0;
    // %i also takes hexadecimal and octal, so "0x2" sets level 8. The accepted range is -6 to 6,
    // giving levels 0 to 12; 7 would give 13 and is ignored.
    if (sscanf(text, "%i", &value) == 1 && value + kLevelBase >= 0 && value + kLevelBase <= kLevelMax)
        zd_msg_level = value + kLevelBase;
    return static_cast<int>(count);
}

// Appends with the space left and returns the new length.
int zd_append(char* buffer, int size, int at, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int zd_append(char* buffer, int size, int at, const char* fmt, ...) {
    // Also keeps size - at positive, since a negative difference would become a huge size_t below.
    if (at >= size) return at;
    va_list args;
    va_start(args, fmt);
    // vscnprintf returns the characters really stored, without the terminator, so the length stops
    // at size - 1 and further appends add nothing.
    at += vscnprintf(buffer + at, static_cast<size_t>(size - at), fmt, args);
    va_end(args);
    return at;
}

// Simulates an interrupt: the count it raises is what zd_msg_srb_q_tasklet turns into a
// ZD_MSG_INTERRUPT message. The count goes up before the tasklet is scheduled, so that the run
// finds it.
void zd_sysrq_intr(int, struct pt_regs*, struct tty_struct*) {
    unsigned long flags;
    spin_lock_irqsave(&zd_state.intr_lock, flags);
    zd_state.intr_pending++;
    spin_unlock_irqrestore(&zd_state.intr_lock, flags);
    if (zd_msg_level > kLevelBase) zd_msg_level++;
    tasklet_schedule(&zd_state.srb_q_tasklet);
    zd_wakeup_all_threads();
    zd_printk(1, "scheduling tasklet interrupt\n");
}

// Both reports use the same buffer, so the first must be printed before the second is built.
// Taking the report also clears the peak counters, as described at zd_msg_stats.
void zd_sysrq_state(int, struct pt_regs*, struct tty_struct*) {
    zd_msg_stats(zd_stats_buf, sizeof(zd_stats_buf));
    zd_printk(1, "%s", zd_stats_buf);
    zd_mop_stats(zd_stats_buf, sizeof(zd_stats_buf));
    zd_printk(1, "%s", zd_stats_buf);
}

struct sysrq_key_op zd_skey_ops_intr = {zd_sysrq_intr, "zdraid-Force-interrupt", "forcing zdraid interrupt", 0};
struct sysrq_key_op zd_skey_ops_dump = {zd_sysrq_state, "zdraid-Dump-state", "Dumping zdraid state", 0};

}  // namespace

// Interrupts stay off from formatting to output because zd_print_buf is shared. The result is 0,
// not a character count.
int zd_printk(int level, const char* fmt, ...) {
    unsigned long flags;
    local_irq_save(flags);
    if (zd_printed(level)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(zd_print_buf, sizeof(zd_print_buf), fmt, args);
        va_end(args);
        zd_emit(level, fmt);
    }
    local_irq_restore(flags);
    return 0;
}

// Prints a line for the core from a message block. Words 2 to 41 hold ten argument slots of four
// words each, word 42 the level, word 43 the argument count and word 45 the address of the format.
void zd_msg_print(u32* block) {
    const int level = static_cast<int>(block[42]);
    const u32 count = block[43];
    const char* fmt = reinterpret_cast<const char*>(static_cast<uintptr_t>(block[45]));
    if (fmt == nullptr) {
        zd_printk(4, "zd_msg_print: NULL fmt\n");
        return;
    }
    // Ten slots of at most two words each.
    u32 words[20];
    int n = 0;
    // The limit of 10 keeps a larger count from reading the level and the words after it as
    // arguments.
    for (u32 i = 0; i < count && i < 10; i++) {
        const u32* slot = &block[2 + 4 * i];
        // A slot holds the value in its first two words and its kind in the last two, low word
        // first. Kind 2 passes both value words on; kinds 1 and 3 pass the low one.
        const u64 kind = slot[2] | static_cast<u64>(slot[3]) << 32;
        if (kind == 2 && n + 2 <= 20) {
            words[n++] = slot[0];
            words[n++] = slot[1];
        } else if ((kind == 1 || kind == 3) && n < 20) {
            words[n++] = slot[0];
        }
    }
    const char* use = fmt;
    if (zd_core_line_start) {
        // A format too long for the prefixed copy goes out without the prefix rather than cut:
        // a cut format loses its newline and glues the next line onto it.
        const int n = snprintf(zd_msg_fmt, sizeof(zd_msg_fmt), "zdraid: %s", fmt);
        if (n >= 0 && n < static_cast<int>(sizeof(zd_msg_fmt))) use = zd_msg_fmt;
    }
    // Updated even when the level hides the line, so the prefix follows what the core sent and not
    // what was printed.
    zd_core_line_start = strchr(use, '\n') != nullptr;
    zd_printk_words(level, use, words, n);
}

// Besides returning the adapter's name, creates the proc entries that do not exist yet. Entries
// already made are skipped, so repeated calls are harmless and a failed creation is tried again on
// the next one.
const char* zd_info(struct Scsi_Host*) {
    struct proc_dir_entry* dir = zd_proc_dir();
    if (dir == nullptr) {
        zd_printk(3, "zd_info: no entry for /proc/scsi/zdraid yet\n");
    } else {
        for (zd_proc_entry_rec& rec : zd_proc_dir_entries) {
            if (rec.entry != nullptr) continue;
            rec.entry = create_proc_entry(rec.name, rec.mode, dir);
            if (rec.entry == nullptr) {
                zd_printk(3, "zd_info: can't create entry for /proc/scsi/zdraid/%s\n", rec.name);
                continue;
            }
            rec.entry->read_proc = zd_proc_read;
            rec.entry->write_proc = zd_proc_write;
            // zd_proc_read and zd_proc_write compare this pointer with the table to learn which
            // entry was used.
            rec.entry->data = &rec;
        }
    }
    return "Zendrel Quillmar\n";
}

void zd_proc_remove_entries(void) {
    struct proc_dir_entry* dir = zd_proc_dir();
    for (zd_proc_entry_rec& rec : zd_proc_dir_entries) {
        if (rec.entry == nullptr || dir == nullptr) {
            zd_printk(3, "zd_release: no entry for /proc/scsi/zdraid/%s\n", rec.name);
            continue;
        }
        remove_proc_entry(rec.name, dir);
        // Cleared so that a later zd_info creates the entry again instead of skipping it.
        rec.entry = nullptr;
    }
}

// Writes are not supported, and the whole report is delivered at offset 0, so both other cases
// return 0.
int zd_proc_info(struct Scsi_Host* host, char* buffer, char** start, off_t offset, int length, int write) {
    if (write || offset > 0) return 0;
    *start = buffer;
    int n = zd_append(buffer, length, 0, "Zendrel Controller %s V%s build number %s built on %s  %d\n\n",
                      ZD_DRIVER_NAME, ZD_VERSION, ZD_BUILD_NUMBER, ZD_BUILD_DATE, host->host_no);
    // Both functions return 0 when no space is left, so n stays within length.
    n += zd_msg_stats(buffer + n, length - n);
    n += zd_mop_stats(buffer + n, length - n);
    return n;
}

// Formats the counters and then resets the four peak and waiting values, so these cover the time
// since the previous report from any caller. The totals and pending counts keep running.
int zd_msg_stats(char* buffer, int size) {
    if (size <= 0) return 0;
    zd_state_s& s = zd_state;
    int n = zd_append(buffer, size, 0, "srb total  %d  pending %d scb total %d pending %d\n", s.srb_total,
                      s.srb_pending, s.scb_total, s.scb_pending);
    n = zd_append(buffer, size, n, "target  ");
    for (u32 t = 0; t < ZD_MAX_TARGETS; t++) n = zd_append(buffer, size, n, "%5d ", t);
    n = zd_append(buffer, size, n, "\nTotal  ");
    for (u32 t = 0; t < ZD_MAX_TARGETS; t++) n = zd_append(buffer, size, n, "%5d ", s.target_total[t]);
    n = zd_append(buffer, size, n, "\nPending  ");
    for (u32 t = 0; t < ZD_MAX_TARGETS; t++) n = zd_append(buffer, size, n, "%5d ", s.target_pending[t]);
    n = zd_append(buffer, size, n, "\nOSIC lock %d holder %s intr lock %d intr_pending %d\n", s.osic_held,
                  s.osic_holder != nullptr ? s.osic_holder : "", s.intr_lock.locked ? 1 : 0, s.intr_pending);
    n = zd_append(buffer, size, n, "max SRBs sent %u max intr waiting %u total intr waiting %u max intr delay %u\n",
                  s.max_srbs_sent, s.max_intr_waiting, s.total_intr_waiting, s.max_intr_delay);
    s.max_srbs_sent = 0;
    s.max_intr_waiting = 0;
    s.total_intr_waiting = 0;
    s.max_intr_delay = 0;
    return n;
}

// Memory operations still waiting on the queue of thread 0, shown as the single CPU column 0.
int zd_mop_stats(char* buffer, int size) {
    if (size <= 0) return 0;
    int n = zd_append(buffer, size, 0, "\nExternal memory opeations\nCPU      ");
    n = zd_append(buffer, size, n, "%8d  ", 0);
    n = zd_append(buffer, size, n, "\nPending  ");
    n = zd_append(buffer, size, n, "%8d  ", zd_thread[0].queue.count);
    n = zd_append(buffer, size, n, "\n");
    return n;
}

void zd_register_sysrq_keys(void) {
    register_sysrq_key('f', &zd_skey_ops_intr);
    register_sysrq_key('d', &zd_skey_ops_dump);
}

// Takes the same key and operation pairs as the registration, since a key is released only for the
// operation that holds it.
void zd_unregister_sysrq_keys(void) {
    unregister_sysrq_key('f', &zd_skey_ops_intr);
    unregister_sysrq_key('d', &zd_skey_ops_dump);
}

namespace {

// Big-endian value of up to four bytes, the byte order of SCSI command blocks: 00 01 00 00 gives
// 65536.
u32 zd_be(const u8* p, int bytes) {
    u32 v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

}  // namespace

// Tracing aid: everything is printed at level 8, so nothing appears at the default level. The
// opcode selects the text, and the buffer description follows for all of them.
void zd_dump_scp(struct scsi_cmnd* cmd) {
    if (cmd == nullptr) return;
    const int b = static_cast<int>(cmd->device->channel), t = static_cast<int>(cmd->device->id),
              l = static_cast<int>(cmd->device->lun);
    const u8* c = cmd->cmnd;
    switch (c[0]) {
        case 0x00:
            zd_printk(8, "TEST UNIT READY command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x01:
            zd_printk(8, "REZERO command\n");
            break;
        case 0x03:
            zd_printk(8, "REQUEST SENSE command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x07:
            zd_printk(8, "REASSIGN command\n");
            break;
        case 0x08:
        case 0x0A:
            zd_printk(8, c[0] == 0x08 ? "READ6 command, BTL: %d/%d/%d\n" : "WRITE6 command, BTL: %d/%d/%d\n", b, t, l);
            // The 6-byte form has a 21-bit block address, its top five bits in byte 1: 01 02 03
            // prints 66051.
            zd_printk(8, "lba: %d len %d\n", static_cast<int>((c[1] & 0x1F) << 16 | c[2] << 8 | c[3]), c[4]);
            break;
        case 0x12:
            zd_printk(8, "INQUIRY command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x16:
            zd_printk(8, "RESERVE command\n");
            break;
        case 0x17:
            zd_printk(8, "RELEASE command\n");
            break;
        case 0x1A:
            zd_printk(8, "MODE SENSE command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x1B:
            zd_printk(8, "START/STOP command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x1E:
            zd_printk(8, c[4] ? "LOCK command, BTL: %d/%d/%d\n" : "UNLOCK command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x25:
            zd_printk(8, "READ CAPACITY command, BTL: %d/%d/%d\n", b, t, l);
            break;
        case 0x28:
        case 0x2A:
            zd_printk(8, c[0] == 0x28 ? "READ10 command, BTL: %d/%d/%d\n" : "WRITE10 command, BTL: %d/%d/%d\n", b, t, l);
            zd_printk(8, "lba: %d len %d\n", static_cast<int>(zd_be(c + 2, 4)), static_cast<int>(zd_be(c + 7, 2)));
            break;
        case 0x2B:
            zd_printk(8, "SEEK command\n");
            break;
        case 0x88:
        case 0x8A:
            zd_printk(8, c[0] == 0x88 ? "READ16 command, BTL: %d/%d/%d\n" : "WRITE16 command, BTL: %d/%d/%d\n", b, t, l);
            // The 64-bit address is joined from two 32-bit halves, because zd_be returns 32 bits.
            zd_printk(8, "lba: %lld len %d\n",
                      static_cast<long long>(static_cast<u64>(zd_be(c + 2, 4)) << 32 | zd_be(c + 6, 4)),
                      static_cast<int>(zd_be(c + 10, 4)));
            break;
        case 0xA0:
            zd_printk(8, "REPORT_LUNS command, BTL: %d/%d/%d\n", b, t, l);
            break;
        default:
            zd_printk(8, "zd_dump_scp: unknown command 0x%x B/T/L %d/%d/%d\n", c[0], b, t, l);
            break;
    }
    zd_printk(8, "    scp: 0x%p use_sg %d, buf 0x%p, len %d\n", static_cast<void*>(cmd), cmd->use_sg,
              cmd->request_buffer, cmd->request_bufflen);
    // With use_sg set, request_buffer points to a scatter list of that many entries and not to the
    // data.
    if (cmd->use_sg != 0) {
        const struct scatterlist* sg = static_cast<const struct scatterlist*>(cmd->request_buffer);
        for (int i = 0; i < cmd->use_sg; i++)
            zd_printk(8, "    page: 0x%p  offset: 0x%x addr: 0x%8x len %x\n", static_cast<void*>(sg[i].page),
                      sg[i].offset, static_cast<u32>(page_to_pfn(sg[i].page) * PAGE_SIZE + sg[i].offset),
                      sg[i].length);
    }
    zd_printk(8, "\n");
}
