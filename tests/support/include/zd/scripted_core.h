// A scripted core for the management library's tests: it plays the configuration devices
// "/dev/zdcfgN" of one machine behind the library's table of system calls, in the test's
// own process.  It answers INQUIRY, hands out channel ids, stages reads and answers them
// (configuration images, previous configurations, any other read), records every command
// block and every data block, and can refuse, stall or answer malformed data.  It also plays
// the disk nodes that present arrays ("/dev/sdc" answering "Array 12"), a virtual clock that
// sleeps advance at once, the kernel release, and asynchronous file transfers done in parts.
//
// Nodes are real files in a scratch directory, so descriptors, locks and fork behave as the
// system's do; only SG_IO is scripted.  Paths outside /dev are plain files, opened for real.  Serve() is the protocol alone: a transport that
// carries sg_io_hdr contents (a socket peer, for instance) can answer through it as well.
#ifndef ZD_SCRIPTED_CORE_H
#define ZD_SCRIPTED_CORE_H

#include <scsi/sg.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qm_config.h"
#include "qm_configio.h"
#include "qmtl_sysops.h"

namespace zd {

// One SG_IO request as the core saw it.
struct ScsiRequest {
    std::string node;
    std::vector<uint8_t> cdb;
    int direction = 0;          // SG_DXFER_*
    std::vector<uint8_t> data;  // bytes written; for reads the bytes delivered
    uint32_t Lba() const;       // READ(10)/WRITE(10)
    uint32_t Blocks() const;
    uint32_t Word(size_t offset) const;  // little-endian u32 of data
    uint64_t Word64(size_t offset) const;
};

class ScriptedCore {
public:
    struct Node {
        std::string path;
        std::vector<uint8_t> inquiry;                    // answer of INQUIRY
        std::vector<uint8_t> image;                      // answer of read 4096 with sub-command 0
        std::map<uint32_t, std::vector<uint8_t>> previous;  // 4096 by generation
        std::map<uint32_t, std::vector<uint8_t>> answers;   // any other read command
        std::vector<std::vector<uint8_t>> commands;     // command blocks written (stages excluded)
        // Disk nodes: the answers of the pre-2.6 identification ioctls (bus < 0: they fail),
        // and whether the node is a SCSI generic (character) node.
        int busNumber = -1;
        int idLun = 0;
        bool genericNode = false;
    };

    // One asynchronous transfer as submitted, and how the next submissions are to end.
    struct AioSubmission {
        bool isRead;
        int fd;
        off_t offset;
        size_t bytes;
    };
    struct AioStep {
        long bytes = -1;        // bytes the system does (-1: all)
        int error = 0;          // errno it ends with (nothing transferred)
        int pendingPolls = 0;   // polls that still see it in progress
        bool refuse = false;    // the submission itself fails (EAGAIN)
    };

    // Decides a request before the core serves it: return true when `header` was completed
    // here (the request is recorded, nothing staged or answered).
    using Intercept = std::function<bool(const std::string& node, sg_io_hdr_t& header)>;

    ScriptedCore();
    ~ScriptedCore();  // unbinds and removes the scratch files
    ScriptedCore(const ScriptedCore&) = delete;
    ScriptedCore& operator=(const ScriptedCore&) = delete;

    // A configuration node of core `number` (1-8): "/dev/zdcfg<number-1>", INQUIRY answered
    // as a configuration device of ours.
    Node& AddCore(uint32_t number);
    Node& At(uint32_t number);
    // A disk node at `path` ("/dev/sdc") answering INQUIRY as a disk of ours with `product`.
    Node& AddDisk(const std::string& path, const char* product);
    Node& Disk(const std::string& path);
    static std::vector<uint8_t> Inquiry(uint8_t peripheralType, const char* vendor, const char* product);

    // Binds the core into the library's system table (until destroyed or Unbind()).
    void Bind();
    void Unbind();

    // The protocol: answers one request addressed to `node`.  Returns the ioctl's result.
    int Serve(const std::string& node, sg_io_hdr_t& header);

    // Completes a request as a check condition with fixed-format sense key / code.
    static void CheckCondition(sg_io_hdr_t& header, uint8_t key, uint8_t code);

    std::vector<ScsiRequest> requests;  // every SG_IO, in order
    std::vector<std::string> events;    // "open <node>", "lock <node>", "unlock <node>", "close <node>"
    std::vector<std::string> openAttempts;  // every path the layer tried to open
    uint32_t nextChannel = 16;          // next channel id handed out; +16 each time
    time_t now = 1000000;               // what the time call answers at virtual time 0
    uint64_t clockNs = 0;               // virtual time: sleeps advance it at once
    std::vector<uint32_t> sleeps;       // every sleep, in milliseconds
    std::function<void(uint32_t milliseconds)> onSleep;  // runs after each sleep
    std::string release;                // kernel release the name call reports (empty: the real one)
    std::vector<aioinit> aioInits;      // settings given to asynchronous I/O
    std::vector<AioSubmission> aioSubmissions;
    std::vector<AioStep> aioScript;     // consumed one per submission; empty: done whole at once

    Intercept intercept;                         // null: serve every request
    int interruptIoctls = 0;                     // SG_IO calls that fail with EINTR first
    uint8_t interruptOpcode = 0;                 // ... of this opcode (0: any)
    int interruptLocks = 0;                      // exclusive locks that fail with EINTR first
    int lockErrno = 0;                           // nonzero: exclusive locks fail with it
    int unlockErrno = 0;                         // nonzero: unlocks fail with it (lock kept)
    bool openOnDescriptorZero = false;           // the next open lands on descriptor 0
    std::function<void(const std::string& node)> onLockWait;  // an exclusive lock is about to wait
    std::function<QMTL_Status(int fd, bool isRead, uint64_t offset, uint32_t bytes, QMTL_Status status)>
        transferStatus;  // optional filter of transfer statuses

    // Requests of one opcode.
    std::vector<ScsiRequest> Requests(uint8_t opcode) const;
    // Number of descriptors open on the nodes right now.
    size_t OpenDescriptors() const { return m_fdNode.size(); }
    const std::string& Directory() const { return m_dir; }
    std::string BackingFile(const std::string& node) const;

private:
    static ScriptedCore* s_bound;
    static int Open(const char* path, int flags, mode_t mode);
    static int Close(int fd);
    static int Flock(int fd, int operation);
    static int Ioctl(int fd, unsigned long request, void* argument);
    static int Fstat(int fd, struct stat* status);
    static ssize_t Pread(int fd, void* buffer, size_t count, off_t offset);
    static ssize_t Pwrite(int fd, const void* buffer, size_t count, off_t offset);
    static time_t Time(time_t* result);
    static QMTL_Status TransferStatus(int fd, bool isRead, uint64_t offset, uint32_t bytes, QMTL_Status status);
    static int Nanosleep(const struct timespec* request, struct timespec* remaining);
    static int ClockGettime(clockid_t clock, struct timespec* now);
    static int Uname(struct utsname* name);
    static void AioInit(const struct aioinit* settings);
    static int AioRead(struct aiocb* request);
    static int AioWrite(struct aiocb* request);
    static int AioSubmit(struct aiocb* request, bool isRead);
    static int AioError(const struct aiocb* request);
    static ssize_t AioReturn(struct aiocb* request);
    Node* FindNode(const std::string& path);

    void Record(const std::string& node, const sg_io_hdr_t& header, bool delivered);
    void Deliver(sg_io_hdr_t& header, const std::vector<uint8_t>& answer);

    std::string m_dir;
    std::map<uint32_t, Node> m_nodes;        // by core number
    std::map<std::string, Node> m_disks;     // by path
    struct AioState {
        int error;
        ssize_t result;
        int pendingPolls;
    };
    std::map<const aiocb*, AioState> m_aio;
    std::map<int, std::string> m_fdNode;     // open descriptors
    std::map<uint32_t, std::vector<uint8_t>> m_staged;  // channel -> staged block
    const QMTL_SystemOps* m_previous = nullptr;
    int m_savedStdin = -1;
    bool m_bound = false;
};

}  // namespace zd

#endif
