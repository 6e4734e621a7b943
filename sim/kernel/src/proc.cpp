// The /proc tree and the way a user process reads and writes its files.
#include <cstring>
#include <string>

#include "state.h"

#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/slab.h>

struct proc_dir_entry proc_root;
struct proc_dir_entry* proc_root_driver = nullptr;
struct proc_dir_entry* proc_net = nullptr;
struct proc_dir_entry* proc_bus = nullptr;

namespace sim::detail {
namespace {
constexpr int kProcBlockSize = 4096 - 1024;  // what one read_proc call may fill
// Number 1 belongs to the root.
unsigned int g_next_ino = 2;
bool g_internal = false;  // entries being made by the stand-in itself

// Takes a length because name may be one component inside a longer path; comparing lengths first
// also keeps "net" from matching "network".
struct proc_dir_entry* Lookup(struct proc_dir_entry* dir, const char* name, size_t len) {
    for (struct proc_dir_entry* e = dir->subdir; e; e = e->next)
        if (e->namelen == len && !std::memcmp(e->name, name, len)) return e;
    return nullptr;
}

// Walks "a/b/c" from `dir`; returns the entry, or with `parent_only` the directory of the last
// component and its name.
struct proc_dir_entry* Walk(struct proc_dir_entry* dir, const char* path, bool parent_only, const char** last) {
    // With parent_only, "driver/snd/card0" yields the entry for driver/snd and last pointing at
    // "card0" inside the caller's string, which must outlive it. Repeated slashes are skipped, and
    // an empty path gives dir itself.
    const char* p = path;
    while (*p == '/') ++p;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        if (!slash) {
            if (parent_only) {
                *last = p;
                return dir;
            }
            return *p ? Lookup(dir, p, std::strlen(p)) : dir;
        }
        struct proc_dir_entry* e = Lookup(dir, p, static_cast<size_t>(slash - p));
        // Directories on the way are not created: a missing one, or a plain file in its place,
        // ends the walk with null.
        if (!e || !S_ISDIR(e->mode)) return nullptr;
        dir = e;
        p = slash + 1;
        while (*p == '/') ++p;
    }
}

// Refuses empty names, such as a path ending in a slash leaves behind, and names over 255 bytes.
// Fields not set here, subdir among them, rely on InternalAlloc returning zeroed memory.
struct proc_dir_entry* NewEntry(struct proc_dir_entry* parent, const char* name, mode_t mode) {
    size_t len = std::strlen(name);
    if (!len || len > 255) return nullptr;
    // One allocation holds the entry and its name, as in the kernel.
    void* mem = InternalAlloc(sizeof(struct proc_dir_entry) + len + 1);
    auto* e = static_cast<struct proc_dir_entry*>(mem);
    char* n = reinterpret_cast<char*>(e + 1);
    std::memcpy(n, name, len + 1);
    e->name = n;
    e->namelen = static_cast<unsigned short>(len);
    e->mode = mode;
    e->nlink = S_ISDIR(mode) ? 2 : 1;
    e->low_ino = g_next_ino++;
    e->parent = parent;
    // New entries go to the front and duplicates are not refused, so a second entry of the same
    // name hides the first until it is removed.
    e->next = parent->subdir;
    parent->subdir = e;
    e->sim_internal = g_internal ? 1 : 0;
    atomic_set(&e->count, 1);
    if (!e->sim_internal) LeakAdjust(&LeakCounters::proc_entries, 1);
    return e;
}

// Frees children before their directory; each child is unlinked before its memory goes. The root
// is a static object, so it is emptied but not freed. Leak counters are left to the caller.
void FreeTree(struct proc_dir_entry* e) {
    while (e->subdir) {
        struct proc_dir_entry* c = e->subdir;
        e->subdir = c->next;
        FreeTree(c);
    }
    if (e != &proc_root) InternalFree(e);
}

// "/proc/driver/snd" becomes "driver/snd" and "/proc" becomes the empty path, which Walk resolves
// to the root. Other paths are taken as already relative to it.
std::string Normalize(const std::string& path) {
    if (path.rfind("/proc/", 0) == 0) return path.substr(6);
    if (path == "/proc") return "";
    return path;
}

// Calls read_proc with a rising offset until it yields nothing more. The handler's use of start
// selects one of three conventions below. After a negative result, out keeps what earlier rounds
// appended.
int ReadInPlace(struct proc_dir_entry* e, std::string* out) {
    if (S_ISDIR(e->mode)) return -EISDIR;
    if (!e->read_proc) return -EIO;
    char* page = static_cast<char*>(InternalAlloc(PAGE_SIZE));
    off_t pos = 0;
    int total = 0;
    out->clear();
    for (;;) {
        char* start = nullptr;
        int eof = 0;
        // Less than the page, so a handler that writes somewhat more than it was asked for still
        // stays inside the buffer.
        int count = kProcBlockSize;
        int n = e->read_proc(page, &start, pos, count, &eof, e->data);
        if (n < 0) {
            InternalFree(page);
            return n;
        }
        if (n == 0) break;
        const char* from;
        off_t advance;
        if (!start) {
            // The handler wrote the whole text from offset 0; take the part from pos.
            if (n > static_cast<int>(PAGE_SIZE)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = PAGE_SIZE;
            }
            // Each round the handler writes its full text again. For 4000 bytes, the first round
            // takes 3072, the second the remaining 928 from page + 3072, and in the third n is 0
            // and the loop ends.
            n -= static_cast<int>(pos);
            if (n <= 0) break;
            if (n > count) n = count;
            from = page + pos;
            advance = n;
        } else if (start < page) {
            // The handler returned n bytes at the page and the offset increment in start.
            if (n > count) n = count;
            from = page;
            // Here start is a small number cast to a pointer, not an address. A handler that sets
            // it to 1 moves pos by one record, however many bytes it wrote.
            advance = reinterpret_cast<intptr_t>(start);
        } else {
            if (start - page + n > static_cast<long>(PAGE_SIZE)) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = static_cast<int>(PAGE_SIZE - (start - page));
            }
            from = start;
            advance = n;
        }
        out->append(from, static_cast<size_t>(n));
        total += n;
        pos += advance;
        (void)eof;  // ends one read(2) only; the reader stops when a read returns nothing
        // A handler that ignores the offset in the start conventions would never return 0, so the
        // total is capped.
        if (total > (1 << 20)) {
            printk(KERN_ERR "proc: %s keeps returning data; read stopped at 1 MB\n", e->name);
            break;
        }
    }
    InternalFree(page);
    return total;
}

// The handler gets all the data in one call, and its result is returned unchanged. The text need
// not end in a zero byte, so the handler has to respect the length. The file object lives just for
// this call.
int WriteInPlace(struct proc_dir_entry* e, std::string_view data) {
    if (S_ISDIR(e->mode)) return -EISDIR;
    if (!e->write_proc) return -EIO;
    struct file* f = static_cast<struct file*>(InternalAlloc(sizeof(struct file)));
    int r = e->write_proc(f, data.data(), data.size(), e->data);
    InternalFree(f);
    return r;
}
}  // namespace

struct proc_dir_entry* ProcCreateInternal(const char* name, mode_t mode, struct proc_dir_entry* parent);

struct proc_dir_entry* ProcLookup(const std::string& path) {
    std::string p = Normalize(path);
    const char* last = nullptr;
    (void)last;
    return Walk(&proc_root, p.c_str(), false, &last);
}

// Entries made under the flag stay out of the leak count. The old value is restored rather than
// cleared, so a call nested in another internal section does not end it.
struct proc_dir_entry* ProcCreateInternal(const char* name, mode_t mode, struct proc_dir_entry* parent) {
    bool was = g_internal;
    g_internal = true;
    struct proc_dir_entry* e = create_proc_entry(name, mode, parent);
    g_internal = was;
    return e;
}

// The root must be filled in before the first proc_mkdir, because a null parent makes Walk start
// there. Resetting the counter gives every boot the same inode numbers: 2, 3 and 4 for these
// directories.
void ProcBoot() {
    std::memset(static_cast<void*>(&proc_root), 0, sizeof(proc_root));
    proc_root.name = "/proc";
    proc_root.namelen = 5;
    proc_root.mode = S_IFDIR | S_IRUGO | S_IXUGO;
    proc_root.nlink = 2;
    proc_root.low_ino = 1;
    g_next_ino = 2;
    g_internal = true;
    proc_root_driver = proc_mkdir("driver", nullptr);
    proc_net = proc_mkdir("net", nullptr);
    proc_bus = proc_mkdir("bus", nullptr);
    g_internal = false;
}

void ProcHalt() {
    FreeTree(&proc_root);
    proc_root.subdir = nullptr;
    // These pointed into the tree just freed.
    proc_root_driver = proc_net = proc_bus = nullptr;
}

int ProcWriteInPlace(const std::string& path, std::string_view data) {
    struct proc_dir_entry* e = ProcLookup(path);
    if (!e) return -ENOENT;
    return WriteInPlace(e, data);
}

}  // namespace sim::detail

using namespace sim::detail;

// The name may be a path below parent, whose directories must already exist. Missing mode parts
// get defaults: 0 becomes a regular file with 0444, 0600 a regular file with 0600, and a bare
// S_IFDIR gets 0555.
struct proc_dir_entry* create_proc_entry(const char* name, mode_t mode, struct proc_dir_entry* parent) {
    const char* last = nullptr;
    struct proc_dir_entry* dir = Walk(parent ? parent : &proc_root, name, true, &last);
    if (!dir) return nullptr;
    if (S_ISDIR(mode)) {
        if ((mode & S_IALLUGO) == 0) mode |= S_IRUGO | S_IXUGO;
    } else {
        if ((mode & S_IFMT) == 0) mode |= S_IFREG;
        if ((mode & S_IALLUGO) == 0) mode |= S_IRUGO;
    }
    return NewEntry(dir, last, mode);
}

struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent) {
    return create_proc_entry(name, S_IFDIR | S_IRUGO | S_IXUGO, parent);
}

// An unknown name is ignored silently. A directory that still has children is reported but removed
// with them, and just its own entry leaves the leak count, so the children remain counted.
void remove_proc_entry(const char* name, struct proc_dir_entry* parent) {
    const char* last = nullptr;
    struct proc_dir_entry* dir = Walk(parent ? parent : &proc_root, name, true, &last);
    if (!dir) return;
    size_t len = std::strlen(last);
    // Walks the links rather than the entries, so removing the first child needs no special case.
    for (struct proc_dir_entry** p = &dir->subdir; *p; p = &(*p)->next) {
        struct proc_dir_entry* e = *p;
        if (e->namelen != len || std::memcmp(e->name, last, len)) continue;
        *p = e->next;
        if (e->subdir) printk(KERN_WARNING "remove_proc_entry: %s/%s busy\n", dir->name, e->name);
        if (!e->sim_internal) LeakAdjust(&sim::LeakCounters::proc_entries, -1);
        e->next = nullptr;
        FreeTree(e);
        return;
    }
}

namespace sim {

// Handlers run in process context: directly if the caller is already in one, otherwise inside a
// process named "cat" that UserCall runs. If that call does not finish normally the result is
// -EIO, whatever the handler returned.
int ProcRead(const std::string& path, std::string* out) {
    int r = -ENOENT;
    auto body = [&] {
        struct proc_dir_entry* e = ProcLookup(path);
        r = e ? ReadInPlace(e, out) : -ENOENT;
    };
    if (InProcessContext()) {
        body();
        return r;
    }
    if (UserCall("cat", body) != RunResult::kDone) return -EIO;
    return r;
}

int ProcWrite(const std::string& path, std::string_view data) {
    int r = -ENOENT;
    auto body = [&] { r = ProcWriteInPlace(path, data); };
    if (InProcessContext()) {
        body();
        return r;
    }
    if (UserCall("echo", body) != RunResult::kDone) return -EIO;
    return r;
}

// True for directories as well, including "/proc" itself.
bool ProcExists(const std::string& path) { return ProcLookup(path) != nullptr; }

}  // namespace sim
