// A lower bus for core-level tests: disks backed by sparse image files, served through the
// core's lower-bus start-I/O entry (QM_Init.pLowerStartIo).  A request is read from or written
// to the image through its scatter list and completed through its pCallback, which the core
// set to its external-call completion, so the continuation runs through the ready queue.
//
// Requests complete at once (inside the start call) or, in deferred mode, when the test calls
// Complete* as an outermost entry, so several requests can be outstanding at the same time.
// A disk can be failed on demand, whole or over a sector range.
//
// Crashes and power loss: a disk may keep a volatile write cache (writes reach the image only
// when flushed, or when the test lets the drive destage a sector on its own); a power loss
// drops what is still cached.  A crash armed at the n-th write drops that request and every
// later one: nothing is performed and nothing completes, as when the machine stops.
//
// The bus's configuration device (handle 0xFFFF) hands out channel ids on a read of block 0,
// serves the disk write-cache flush (management write 29, code 16388) for the disks its device
// list names, accepts rescans and port restarts, and answers a staged configuration read with a
// packet the test sets (or 26 and the size it asks for, when the read's buffer is smaller).
//
// Images live in a fresh temporary directory, removed at the end; with ZD_KEEP_IMAGES=<dir>
// set they are made in <dir>/<scenario> and kept.  A disk may instead be memory-backed (its
// image an anonymous mapping, zero until written, gone with the fixture): requests then copy
// straight between the scatter list and that memory, for measurements where file I/O would
// hide what is measured.  A test that boots the core several times
// in child processes keeps one fixture in the parent: every boot works on the same images.
#ifndef ZD_LOWERBUS_FIXTURE_H
#define ZD_LOWERBUS_FIXTURE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qm_init.h"
#include "qm_types.h"

namespace zd::test {

class LowerBusFixture {
public:
    // One request as the bus saw it.
    struct Request {
        uint16_t handle;       // DevHandle.Internal
        uint16_t routingPath;  // what is left of the route below this bus
        uint32_t flags;
        uint64_t sector;
        uint32_t count;
        uint32_t status;  // the status it completed with
        // The request's data as its scatter chain gives it: elements used, where the first starts.
        uint32_t elements = 0;
        const uint8_t* first = nullptr;
    };

    // Creates the images under a fresh temporary directory (or ZD_KEEP_IMAGES/<scenario>).
    explicit LowerBusFixture(const std::string& scenario = "");
    ~LowerBusFixture();
    LowerBusFixture(const LowerBusFixture&) = delete;
    LowerBusFixture& operator=(const LowerBusFixture&) = delete;

    // Plugs this bus in as lower bus `bus` (1..7) of the initialisation record.
    void Install(QM_Init* init, uint32_t bus = 1);

    // A disk of `sectors` sectors at internal handle `handle`; its image is sparse and zero.
    void AddDisk(uint16_t handle, uint64_t sectors);
    // The same with the image in memory; Memory() is its first byte.
    void AddMemoryDisk(uint16_t handle, uint64_t sectors);
    uint8_t* Memory(uint16_t handle) { return At(handle).memory; }
    std::string ImagePath(uint16_t handle) const;
    uint64_t Sectors(uint16_t handle) const;

    // Direct access to a disk as the drive answers it (its cache over its image), bypassing
    // the core; ReadMedia sees the image alone.
    std::vector<uint8_t> Read(uint16_t handle, uint64_t sector, uint32_t count = 1) const;
    std::vector<uint8_t> ReadMedia(uint16_t handle, uint64_t sector, uint32_t count = 1) const;
    void Write(uint16_t handle, uint64_t sector, const std::vector<uint8_t>& bytes);
    // Copies one disk's image (and size) over another's: a cloned disk.
    void CloneImage(uint16_t from, uint16_t to);
    std::string Directory() const { return dir_; }

    // ---- volatile write caches ------------------------------------------------------------
    void SetWriteCache(uint16_t handle, bool on);
    void SetWriteCacheAll(bool on);
    size_t CachedSectors(uint16_t handle) const;
    // The drive writes one cached sector to its medium on its own.
    void Destage(uint16_t handle, uint64_t sector);
    // What is still cached is lost, on every disk.
    void PowerLoss();
    // Disk handles whose caches the configuration device flushed, in order.
    const std::vector<uint16_t>& Flushes() const { return flushes_; }
    // Flushes of the disk fail with `status` after the next `succeed` ones (status 0: flushes
    // succeed again).
    void FailFlush(uint16_t handle, uint32_t status, uint32_t succeed = 0);

    // ---- crashes ---------------------------------------------------------------------------
    // The n-th write request from now (1-based) and every later request are dropped.
    void CrashAtWrite(uint32_t n);
    bool Crashed() const { return crashed_; }
    uint32_t WritesSeen() const { return writes_; }
    size_t Dropped() const { return dropped_; }

    // Every request to the disk fails with `status` (until Heal); or only requests touching
    // [sector, sector + count).
    void Fail(uint16_t handle, uint32_t status = QM_STS_IO_ERROR);
    void FailRange(uint16_t handle, uint64_t sector, uint64_t count, uint32_t status = QM_STS_IO_ERROR);
    // Writes touching [sector, sector + count) complete with success, yet those sectors keep
    // their bytes (until Heal).
    void DropWrites(uint16_t handle, uint64_t sector, uint64_t count);
    void Heal(uint16_t handle);

    // ---- the configuration device's answer ------------------------------------------------
    // A staged configuration read is answered with `packet` when the read holds `asked` bytes
    // (0: the packet's size), else with 26 and `asked` as PacketSize in a cleared first sector.
    void SetConfigAnswer(std::vector<uint8_t> packet, uint32_t asked = 0);
    // Every read that finds the answer too small asks for `grow` bytes more than it held.
    void SetConfigAnswerAlwaysShort(uint32_t grow);
    // Configuration commands written to the device (their first words), in order.
    const std::vector<uint32_t>& ConfigCommands() const { return config_commands_; }

    // Deferred mode: requests wait until completed by the test.
    void SetDeferred(bool deferred) { deferred_ = deferred; }
    // Deferred mode for the requests `which` picks only (none: every request); others are served at once.
    void SetDeferred(bool deferred, std::function<bool(const QM_Ioc*)> which) {
        deferred_ = deferred;
        deferWhich_ = std::move(which);
    }
    size_t Pending() const { return pending_.size(); }
    // The waiting requests as they were asked (status 0), oldest first.
    std::vector<Request> PendingRequests() const {
        std::vector<Request> out;
        for (const QM_Ioc* b : pending_)
            out.push_back({b->DevHandle.Internal, b->DevHandle.RoutingPath, b->Flags, b->SectorStart, b->SectorCount, 0});
        return out;
    }
    // Completes every pending request (and those they start), oldest first or newest first.
    void CompleteAll(bool newestFirst = false);
    // Completes the oldest pending request only; false when none was pending.
    bool CompleteOldest();

    const std::vector<Request>& Log() const { return log_; }
    void ClearLog() {
        log_.clear();
        flushes_.clear();
    }
    uint32_t MaxOutstanding() const { return max_outstanding_; }

    static LowerBusFixture* Current() { return current_; }

private:
    struct Disk {
        int fd = -1;
        std::string path;
        uint8_t* memory = nullptr;  // memory-backed: the image
        uint64_t sectors = 0;
        uint32_t failStatus = 0;  // whole disk
        uint64_t failFrom = 0, failCount = 0;
        uint32_t rangeStatus = 0;
        uint64_t dropFrom = 0, dropCount = 0;
        bool cacheOn = false;
        std::map<uint64_t, std::vector<uint8_t>> cache;  // sector -> 512 bytes not yet on the medium
        uint32_t flushStatus = 0;
        uint32_t flushesBeforeFailing = 0;
    };

    static uint32_t StartIo(QM_Ioc* block);
    void Serve(QM_Ioc* block);
    uint32_t Transfer(Disk& disk, QM_Ioc* block);
    uint32_t ServeConfigDevice(QM_Ioc* block);
    uint32_t FlushDisk(uint16_t handle);
    void ReadSectors(const Disk& disk, uint64_t sector, uint32_t count, uint8_t* out, bool media) const;
    void WriteSectors(Disk& disk, uint64_t sector, uint32_t count, const uint8_t* in);
    // The medium itself (image file or memory), bytes from a sector on.
    static void GetMedia(const Disk& disk, uint64_t sector, uint8_t* out, size_t bytes);
    static void PutMedia(Disk& disk, uint64_t sector, const uint8_t* in, size_t bytes);
    Disk& At(uint16_t handle);
    const Disk& At(uint16_t handle) const;

    static LowerBusFixture* current_;
    std::string dir_;
    bool keep_ = false;
    std::map<uint16_t, Disk> disks_;
    std::vector<uint16_t> flushes_;
    uint32_t channel_ = 0;
    uint32_t staged_channel_ = 0;  // the channel of the staged configuration read, 0 none
    std::vector<uint8_t> config_answer_;
    uint32_t config_asked_ = 0;
    uint32_t config_grow_ = 0;  // non-zero: always short by this much
    std::vector<uint32_t> config_commands_;
    uint32_t AnswerConfigRead(QM_Ioc* block);
    uint32_t crashAt_ = 0;  // 0: no crash armed
    uint32_t writes_ = 0;
    bool crashed_ = false;
    size_t dropped_ = 0;
    std::deque<QM_Ioc*> pending_;
    std::function<bool(const QM_Ioc*)> deferWhich_;
    std::vector<Request> log_;
    bool deferred_ = false;
    uint32_t outstanding_ = 0;
    uint32_t max_outstanding_ = 0;
};

}  // namespace zd::test

#endif
