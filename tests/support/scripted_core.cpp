/*
 * Plays the operating system for the library, so a test can script devices, locks, time and
 * asynchronous transfers. Bind installs a table of static functions, and these reach the one bound
 * object through s_bound. Device paths map to real files in a scratch directory, so descriptors
 * and flock locks are the kernel's own, while SG_IO requests are answered from memory by Serve.
 * Open records which node a descriptor belongs to, and later calls use that record to find the
 * node and its script. Nodes must be added before the library opens them, and time moves only when
 * Nanosleep is called or the test changes it.
 */
#include "zd/scripted_core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zd {

namespace {

constexpr uint8_t kInquiry = 0x12, kRead10 = 0x28, kWrite10 = 0x2A;
constexpr uint8_t kKeyAbortedCommand = 0x4, kCodeInternalFailure = 0x44;

// Little-endian, so bytes 34 12 00 00 give 0x1234. The top byte is widened to unsigned first,
// because a value of 0x80 or more shifted by 24 does not fit in an int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// Command block fields are big-endian, unlike the payload words read by Word. The block must hold
// at least six bytes here, and nine for Blocks, where bytes 01 00 mean 256.
uint32_t ScsiRequest::Lba() const { return uint32_t(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5]; }
uint32_t ScsiRequest::Blocks() const { return cdb[7] << 8 | cdb[8]; }
uint32_t ScsiRequest::Word(size_t offset) const { return Le32(data.data() + offset); }
// The low word comes first: words 1 and 2 give 0x200000001. Eight bytes must be present from the
// offset on.
uint64_t ScsiRequest::Word64(size_t offset) const { return Word(offset) | uint64_t(Word(offset + 4)) << 32; }

// The table entries are plain functions without an object argument, so this is their only way to
// the test's state. It is set just while an object is bound, and the entries must not run outside
// that time.
ScriptedCore* ScriptedCore::s_bound = nullptr;

ScriptedCore::ScriptedCore() {
    char pattern[] = "/tmp/zd-scripted-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the pattern is a writable
    // array.
    if (!mkdtemp(pattern)) throw std::runtime_error("no scratch directory");
    m_dir = pattern;
}

ScriptedCore::~ScriptedCore() {
    // The library must stop calling into this object before its nodes and files go away.
    Unbind();
    // Closes descriptors the library left open. The plain close is used because Close would erase
    // from m_fdNode during the loop.
    for (auto& [fd, node] : m_fdNode) close(fd);
    for (auto& [number, node] : m_nodes) unlink(BackingFile(node.path).c_str());
    for (auto& [path, node] : m_disks) unlink(BackingFile(node.path).c_str());
    // rmdir removes only an empty directory, so the backing files have to be unlinked first.
    rmdir(m_dir.c_str());
}

// Keeps what follows the last slash, so "/dev/zdcfg0" becomes "zdcfg0" in the scratch directory.
// Nodes therefore need distinct last components, or they would share a file and its locks.
std::string ScriptedCore::BackingFile(const std::string& node) const {
    return m_dir + "/" + node.substr(node.rfind('/') + 1);
}

// Builds a 36-byte answer with the vendor in bytes 8 to 15 and the product in bytes 16 to 31, both
// padded with spaces and without a terminator. Longer names are cut to 8 and 16 characters. Byte 4
// counts what follows it: 36 - 5 = 31.
std::vector<uint8_t> ScriptedCore::Inquiry(uint8_t peripheralType, const char* vendor, const char* product) {
    std::vector<uint8_t> answer(36, 0);
    answer[0] = peripheralType;
    answer[4] = 31;  // additional length
    memset(answer.data() + 8, ' ', 24);
    memcpy(answer.data() + 8, vendor, strnlen(vendor, 8));
    memcpy(answer.data() + 16, product, strnlen(product, 16));
    return answer;
}

// Core numbers start at 1 while device names start at 0, so core 1 is /dev/zdcfg0. Adding the same
// number again resets the path and inquiry data but keeps the rest of the node's script.
ScriptedCore::Node& ScriptedCore::AddCore(uint32_t number) {
    Node& node = m_nodes[number];
    node.path = "/dev/zdcfg" + std::to_string(number - 1);
    node.inquiry = Inquiry(3, "QUILLMAR", "Config Device");
    // The file has to exist beforehand because Open passes no creation mode for nodes.
    const int fd = open(BackingFile(node.path).c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) throw std::runtime_error("no backing file");
    close(fd);
    return node;
}

// Throws for a number that was not added, whereas FindNode reports an unknown path with null.
ScriptedCore::Node& ScriptedCore::At(uint32_t number) { return m_nodes.at(number); }

ScriptedCore::Node& ScriptedCore::AddDisk(const std::string& path, const char* product) {
    Node& node = m_disks[path];
    node.path = path;
    node.inquiry = Inquiry(0, "QUILLMAR", product);
    const int fd = open(BackingFile(path).c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) throw std::runtime_error("no backing file");
    close(fd);
    return node;
}

ScriptedCore::Node& ScriptedCore::Disk(const std::string& path) { return m_disks.at(path); }

ScriptedCore::Node* ScriptedCore::FindNode(const std::string& path) {
    for (auto& [number, n] : m_nodes) {
        if (n.path == path) return &n;
    }
    auto disk = m_disks.find(path);
    return disk == m_disks.end() ? nullptr : &disk->second;
}

void ScriptedCore::Bind() {
    static const QMTL_SystemOps ops = {Open,    Close,    Flock,       Ioctl,        Fstat,   Pread,
                                       Pwrite,  Time,     TransferStatus, Nanosleep, ClockGettime, Uname,
                                       AioInit, AioRead,  AioWrite,    AioError,     AioReturn};
    // A repeated Bind must not run on, or m_previous would be overwritten with this table and
    // Unbind could not restore the earlier one.
    if (m_bound) return;
    // Set before the table is installed, so that no call arrives without an object. Unbind goes
    // the other way round for the same reason.
    s_bound = this;
    m_previous = QMTL_SetSystemOps(&ops);
    m_bound = true;
}

void ScriptedCore::Unbind() {
    if (!m_bound) return;
    QMTL_SetSystemOps(m_previous);
    s_bound = nullptr;
    m_bound = false;
}

// Returns copies in order of arrival, including requests that the intercept hook answered.
std::vector<ScsiRequest> ScriptedCore::Requests(uint8_t opcode) const {
    std::vector<ScsiRequest> found;
    for (const ScsiRequest& r : requests) {
        if (!r.cdb.empty() && r.cdb[0] == opcode) found.push_back(r);
    }
    return found;
}

// Reports a failed command through the header, since Serve itself returns 0 even then. The masked
// status is the status shifted right by one. Sense data is written only if the buffer takes all 14
// bytes: 8 up to the length byte, plus the 6 that byte announces.
void ScriptedCore::CheckCondition(sg_io_hdr_t& header, uint8_t key, uint8_t code) {
    header.status = 0x02;
    header.masked_status = 0x01;
    header.driver_status = 0x08;
    if (header.sbp && header.mx_sb_len >= 14) {
        memset(header.sbp, 0, header.mx_sb_len);
        header.sbp[0] = 0x70;
        header.sbp[2] = key;
        header.sbp[7] = 6;
        header.sbp[12] = code;
        header.sb_len_wr = 14;
    }
}

// Copies as much as fits and zeroes the rest, then reports a full transfer. A 4-byte answer to a
// 512-byte read gives 4 copied and 508 zero bytes. Callers that want a short transfer set resid
// afterwards.
void ScriptedCore::Deliver(sg_io_hdr_t& header, const std::vector<uint8_t>& answer) {
    auto* data = static_cast<uint8_t*>(header.dxferp);
    const size_t n = std::min<size_t>(answer.size(), header.dxfer_len);
    memcpy(data, answer.data(), n);
    memset(data + n, 0, header.dxfer_len - n);
    header.resid = 0;
}

void ScriptedCore::Record(const std::string& node, const sg_io_hdr_t& header, bool delivered) {
    ScsiRequest r;
    r.node = node;
    r.cdb.assign(header.cmdp, header.cmdp + header.cmd_len);
    r.direction = header.dxfer_direction;
    const auto* data = static_cast<const uint8_t*>(header.dxferp);
    size_t length = header.dxfer_len;
    if (header.dxfer_direction == SG_DXFER_FROM_DEV) {
        // An intercept hook may leave any residual count, so one that is negative or larger than
        // the buffer counts as no data. A residual of 476 on a 512-byte read leaves 36 bytes to
        // store.
        const bool sane = header.resid >= 0 && static_cast<unsigned>(header.resid) <= header.dxfer_len;
        length = !delivered ? 0 : sane ? header.dxfer_len - header.resid : 0;
    }
    if (data && length) r.data.assign(data, data + length);
    requests.push_back(std::move(r));
}

int ScriptedCore::Serve(const std::string& path, sg_io_hdr_t& header) {
    header.status = header.masked_status = 0;
    header.host_status = header.driver_status = 0;
    header.sb_len_wr = 0;
    header.resid = 0;
    // Writes are logged before the hook runs, so the log holds the payload as sent. Reads are
    // logged once answered, because their data does not exist earlier.
    if (header.dxfer_direction == SG_DXFER_TO_DEV) Record(path, header, true);
    if (intercept && intercept(path, header)) {
        if (header.dxfer_direction != SG_DXFER_TO_DEV) Record(path, header, true);
        return 0;
    }
    Node* node = FindNode(path);
    const uint8_t opcode = header.cmdp[0];
    if (!node) {
        CheckCondition(header, 0x5, 0x25);  // logical unit not supported
    } else if (opcode == kInquiry) {
        Deliver(header, node->inquiry);
        const size_t n = std::min<size_t>(node->inquiry.size(), header.dxfer_len);
        // Overrides the zero set by Deliver: a 96-byte inquiry with a 36-byte answer leaves 60,
        // and Record then keeps just the 36 real bytes.
        header.resid = static_cast<int>(header.dxfer_len - n);
    } else if (opcode == kWrite10) {
        const auto* block = static_cast<const uint8_t*>(header.dxferp);
        const uint32_t channel = uint32_t(header.cmdp[2]) << 24 | header.cmdp[3] << 16 | header.cmdp[4] << 8 | header.cmdp[5];
        std::vector<uint8_t> bytes(block, block + header.dxfer_len);
        // A read with parameters takes two steps. This write stages the parameters under the
        // channel in its block address, replacing earlier ones, and a later read of that channel
        // fetches the answer. Other payloads are complete commands and go to the node's list.
        if (bytes.size() >= 4 && Le32(bytes.data()) == QM_CMD_WRITE_PART_OF_READ) {
            m_staged[channel] = std::move(bytes);
        } else {
            node->commands.push_back(std::move(bytes));
        }
    } else if (opcode == kRead10) {
        const uint32_t lba = uint32_t(header.cmdp[2]) << 24 | header.cmdp[3] << 16 | header.cmdp[4] << 8 | header.cmdp[5];
        // Reading this address allocates a channel. Successive reads return numbers 16 apart.
        if (lba == QM_CONFIG_GET_CONFIG_HANDLE) {
            std::vector<uint8_t> id(4);
            memcpy(id.data(), &nextChannel, 4);
            nextChannel += 16;
            Deliver(header, id);
        } else if (auto staged = m_staged.find(lba); staged == m_staged.end() || staged->second.size() < 40) {
            CheckCondition(header, kKeyAbortedCommand, kCodeInternalFailure);  // nothing staged
        } else {
            // The staged block needs 40 bytes because the command sits at offset 32 and its
            // sub-value at 36. Both are read before the erase, which invalidates the iterator and
            // makes each staged block good for one read.
            const uint32_t command = Le32(staged->second.data() + 32);
            const uint32_t sub = Le32(staged->second.data() + 36);
            m_staged.erase(staged);
            // Sub-value 0 selects the current image, and others select an entry of previous. Other
            // commands are looked up by command code alone, and without a scripted answer the read
            // fails.
            if (command == QM_CMD_GET_CONFIG_INFO && sub == 0) {
                Deliver(header, node->image);
            } else if (command == QM_CMD_GET_CONFIG_INFO && node->previous.count(sub)) {
                Deliver(header, node->previous[sub]);
            } else if (command != QM_CMD_GET_CONFIG_INFO && node->answers.count(command)) {
                Deliver(header, node->answers[command]);
            } else {
                CheckCondition(header, kKeyAbortedCommand, kCodeInternalFailure);
            }
        }
    } else {
        CheckCondition(header, 0x5, 0x20);  // invalid command operation code
    }
    // After a failed command the request is still logged, but without data.
    if (header.dxfer_direction != SG_DXFER_TO_DEV) Record(path, header, header.status == 0);
    return 0;
}

// ---- the system table ---------------------------------------------------------------------------

int ScriptedCore::Open(const char* path, int flags, mode_t mode) {
    ScriptedCore& self = *s_bound;
    self.openAttempts.emplace_back(path);
    const ScriptedCore::Node* node = self.FindNode(path);
    // Plain files are opened for real and not entered in m_fdNode, so Ioctl treats them as no
    // device.
    if (!node && strncmp(path, "/dev/", 5) != 0) return open(path, flags, mode);  // a plain file
    if (!node) {
        errno = ENOENT;
        return -1;
    }
    int saved = -1;
    // A one-time switch. The kernel hands out the lowest free descriptor, so closing 0 makes the
    // next open return it, with standard input kept aside in a duplicate.
    if (self.openOnDescriptorZero) {
        self.openOnDescriptorZero = false;
        saved = dup(0);
        close(0);
    }
    const int fd = open(self.BackingFile(node->path).c_str(), flags & ~O_NONBLOCK);
    // The open did not take descriptor 0, so standard input goes back at once.
    if (saved >= 0 && fd != 0) {
        dup2(saved, 0);
        close(saved);
    } else if (saved >= 0) {
        self.m_savedStdin = saved;  // given back when descriptor 0 is closed
    }
    if (fd >= 0) {
        self.m_fdNode[fd] = path;
        self.events.push_back(std::string("open ") + path);
    }
    return fd;
}

int ScriptedCore::Close(int fd) {
    ScriptedCore& self = *s_bound;
    auto it = self.m_fdNode.find(fd);
    // The entry is dropped before the real close, after which the number may be reused for
    // something else.
    if (it != self.m_fdNode.end()) {
        self.events.push_back("close " + it->second);
        self.m_fdNode.erase(it);
    }
    const int result = close(fd);
    if (fd == 0 && self.m_savedStdin >= 0) {
        dup2(self.m_savedStdin, 0);
        close(self.m_savedStdin);
        self.m_savedStdin = -1;
    }
    return result;
}

int ScriptedCore::Flock(int fd, int operation) {
    ScriptedCore& self = *s_bound;
    const std::string node = self.m_fdNode.count(fd) ? self.m_fdNode[fd] : "?";
    if (operation & LOCK_UN) {
        self.events.push_back("unlock " + node);
        // A scripted unlock failure returns before the real call, so the kernel lock stays held.
        if (self.unlockErrno) {
            errno = self.unlockErrno;
            return -1;
        }
        return flock(fd, operation);
    }
    // Counts down: with 2 set, the first two lock calls fail with EINTR and the third goes on.
    if (self.interruptLocks > 0) {
        --self.interruptLocks;
        self.events.push_back("lock-interrupted " + node);
        errno = EINTR;
        return -1;
    }
    if (self.lockErrno) {
        errno = self.lockErrno;
        return -1;
    }
    // Tries without blocking first, to find out whether someone else holds the lock. Only then
    // does the hook run, just before the blocking wait, so a test can act while the caller is
    // about to wait.
    if (flock(fd, operation | LOCK_NB) == 0) {
        self.events.push_back("lock " + node);
        return 0;
    }
    if (errno != EWOULDBLOCK || (operation & LOCK_NB)) return -1;
    if (self.onLockWait) self.onLockWait(node);
    const int result = flock(fd, operation);
    if (result == 0) self.events.push_back("lock " + node);
    return result;
}

int ScriptedCore::Ioctl(int fd, unsigned long request, void* argument) {
    ScriptedCore& self = *s_bound;
    Node* node = self.m_fdNode.count(fd) ? self.FindNode(self.m_fdNode[fd]) : nullptr;
    constexpr unsigned long kGetIdLun = 0x5382, kGetBusNumber = 0x5386;
    if (node && (request == kGetIdLun || request == kGetBusNumber)) {
        // A negative bus number makes both address queries fail.
        if (node->busNumber < 0) {
            errno = EINVAL;
            return -1;
        }
        auto* words = static_cast<int*>(argument);
        if (request == kGetBusNumber) {
            words[0] = node->busNumber;
        } else {
            words[0] = node->idLun;
            words[1] = 0;
        }
        return 0;
    }
    // This request gives its answer as the return value, not through the argument.
    if (node && request == SG_GET_TIMEOUT && node->genericNode) return 60000;
    if (request != SG_IO || !node) {
        errno = ENOTTY;
        return -1;
    }
    auto& header = *static_cast<sg_io_hdr_t*>(argument);
    // An opcode of 0 in the script interrupts whichever command comes next. Interrupted requests
    // never reach Serve and so are not logged.
    if (self.interruptIoctls > 0 && (!self.interruptOpcode || header.cmdp[0] == self.interruptOpcode)) {
        --self.interruptIoctls;
        errno = EINTR;
        return -1;
    }
    return self.Serve(self.m_fdNode[fd], header);
}

int ScriptedCore::Fstat(int fd, struct stat* status) {
    ScriptedCore& self = *s_bound;
    const int result = fstat(fd, status);
    const Node* node = self.m_fdNode.count(fd) ? self.FindNode(self.m_fdNode[fd]) : nullptr;
    // The backing file is a regular file, so the type bits are swapped for those of a character
    // device while the permission bits stay.
    if (result == 0 && node && node->genericNode) status->st_mode = (status->st_mode & ~S_IFMT) | S_IFCHR;
    return result;
}
ssize_t ScriptedCore::Pread(int fd, void* buffer, size_t count, off_t offset) { return pread(fd, buffer, count, offset); }
ssize_t ScriptedCore::Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    return pwrite(fd, buffer, count, offset);
}

time_t ScriptedCore::Time(time_t* result) {
    // Adds whole elapsed seconds: a start of 1000 and a clock at 2.5 s give 1002.
    const time_t t = s_bound->now + static_cast<time_t>(s_bound->clockNs / 1000000000ull);
    if (result) *result = t;
    return t;
}

int ScriptedCore::Nanosleep(const struct timespec* request, struct timespec* remaining) {
    ScriptedCore& self = *s_bound;
    const uint64_t ns = uint64_t(request->tv_sec) * 1000000000ull + uint64_t(request->tv_nsec);
    // Advances the clock instead of waiting, and does so before the hook, which therefore sees the
    // time after the sleep.
    self.clockNs += ns;
    self.sleeps.push_back(static_cast<uint32_t>(ns / 1000000));
    if (remaining) *remaining = {0, 0};
    if (self.onSleep) self.onSleep(static_cast<uint32_t>(ns / 1000000));
    return 0;
}

int ScriptedCore::ClockGettime(clockid_t clock, struct timespec* now) {
    ScriptedCore& self = *s_bound;
    uint64_t ns = self.clockNs;
    // The monotonic clock counts from zero, while other clocks also include the scripted start
    // time.
    if (clock != CLOCK_MONOTONIC) ns += uint64_t(self.now) * 1000000000ull;
    now->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    now->tv_nsec = static_cast<long>(ns % 1000000000ull);
    return 0;
}

int ScriptedCore::Uname(struct utsname* name) {
    if (uname(name) != 0) return -1;
    const std::string& release = s_bound->release;
    if (!release.empty()) snprintf(name->release, sizeof(name->release), "%s", release.c_str());
    return 0;
}

void ScriptedCore::AioInit(const struct aioinit* settings) { s_bound->aioInits.push_back(*settings); }

int ScriptedCore::AioRead(struct aiocb* request) { return AioSubmit(request, true); }
int ScriptedCore::AioWrite(struct aiocb* request) { return AioSubmit(request, false); }

// The transfer is done at submission (in part when scripted so); polls see it end later.
int ScriptedCore::AioSubmit(struct aiocb* request, bool isRead) {
    ScriptedCore& self = *s_bound;
    self.aioSubmissions.push_back({isRead, request->aio_fildes, request->aio_offset, request->aio_nbytes});
    AioStep step;
    // Steps are used up from the front, one per submission. Once the script is empty, a default
    // step applies.
    if (!self.aioScript.empty()) {
        step = self.aioScript.front();
        self.aioScript.erase(self.aioScript.begin());
    }
    // A refused request is not entered in m_aio, so this submission leaves nothing to poll.
    if (step.refuse) {
        errno = EAGAIN;
        return -1;
    }
    AioState state{0, -1, step.pendingPolls};
    if (step.error) {
        state.error = step.error;
    } else {
        // A negative count means the whole request. A step of 100 bytes on a 512-byte request
        // moves 100 and reports a short transfer.
        const size_t bytes = step.bytes < 0 ? request->aio_nbytes : std::min<size_t>(step.bytes, request->aio_nbytes);
        auto* buffer = const_cast<void*>(request->aio_buf);
        state.result = isRead ? pread(request->aio_fildes, buffer, bytes, request->aio_offset)
                              : pwrite(request->aio_fildes, buffer, bytes, request->aio_offset);
        if (state.result < 0) state.error = errno;
    }
    self.m_aio[request] = state;
    return 0;
}

int ScriptedCore::AioError(const struct aiocb* request) {
    ScriptedCore& self = *s_bound;
    auto it = self.m_aio.find(request);
    if (it == self.m_aio.end()) return EINVAL;
    // Each poll uses up one count, so 2 gives EINPROGRESS twice and then the final result. The
    // error is the return value, and errno is left alone.
    if (it->second.pendingPolls > 0) {
        --it->second.pendingPolls;
        return EINPROGRESS;
    }
    return it->second.error;
}

ssize_t ScriptedCore::AioReturn(struct aiocb* request) {
    ScriptedCore& self = *s_bound;
    auto it = self.m_aio.find(request);
    if (it == self.m_aio.end()) {
        errno = EINVAL;
        return -1;
    }
    const ssize_t result = it->second.result;
    // The result can be collected once. Asking again fails with EINVAL until the same request is
    // submitted anew.
    self.m_aio.erase(it);
    return result;
}

QMTL_Status ScriptedCore::TransferStatus(int fd, bool isRead, uint64_t offset, uint32_t bytes, QMTL_Status status) {
    ScriptedCore& self = *s_bound;
    // The hook sees the status the library passed in and may replace it. Without a hook it passes
    // unchanged.
    return self.transferStatus ? self.transferStatus(fd, isRead, offset, bytes, status) : status;
}

}  // namespace zd
