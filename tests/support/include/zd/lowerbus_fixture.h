// A lower bus for core-level tests: disks backed by sparse image files, served through the
// core's lower-bus start-I/O entry (QM_Init.pLowerStartIo).  A request is read from or written
// to the image through its scatter list and completed through its pCallback, which the core
// set to its external-call completion, so the continuation runs through the ready queue.
//
// Requests complete at once (inside the start call) or, in deferred mode, when the test calls
// Complete* as an outermost entry, so several requests can be outstanding at the same time.
// A disk can be failed on demand, whole or over a sector range.
#ifndef ZD_LOWERBUS_FIXTURE_H
#define ZD_LOWERBUS_FIXTURE_H

#include <cstdint>
#include <deque>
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
    };

    // Creates the images under a fresh temporary directory.
    LowerBusFixture();
    ~LowerBusFixture();
    LowerBusFixture(const LowerBusFixture&) = delete;
    LowerBusFixture& operator=(const LowerBusFixture&) = delete;

    // Plugs this bus in as lower bus `bus` (1..7) of the initialisation record.
    void Install(QM_Init* init, uint32_t bus = 1);

    // A disk of `sectors` sectors at internal handle `handle`; its image is sparse and zero.
    void AddDisk(uint16_t handle, uint64_t sectors);
    std::string ImagePath(uint16_t handle) const;
    uint64_t Sectors(uint16_t handle) const;

    // Direct access to an image, bypassing the core.
    std::vector<uint8_t> Read(uint16_t handle, uint64_t sector, uint32_t count = 1) const;
    void Write(uint16_t handle, uint64_t sector, const std::vector<uint8_t>& bytes);

    // Every request to the disk fails with `status` (until Heal); or only requests touching
    // [sector, sector + count).
    void Fail(uint16_t handle, uint32_t status = QM_STS_IO_ERROR);
    void FailRange(uint16_t handle, uint64_t sector, uint64_t count, uint32_t status = QM_STS_IO_ERROR);
    void Heal(uint16_t handle);

    // Deferred mode: requests wait until completed by the test.
    void SetDeferred(bool deferred) { deferred_ = deferred; }
    size_t Pending() const { return pending_.size(); }
    // Completes every pending request (and those they start), oldest first or newest first.
    void CompleteAll(bool newestFirst = false);

    const std::vector<Request>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    uint32_t MaxOutstanding() const { return max_outstanding_; }

    static LowerBusFixture* Current() { return current_; }

private:
    struct Disk {
        int fd = -1;
        std::string path;
        uint64_t sectors = 0;
        uint32_t failStatus = 0;  // whole disk
        uint64_t failFrom = 0, failCount = 0;
        uint32_t rangeStatus = 0;
    };

    static uint32_t StartIo(QM_Ioc* block);
    void Serve(QM_Ioc* block);
    uint32_t Transfer(const Disk& disk, QM_Ioc* block);
    Disk& At(uint16_t handle);
    const Disk& At(uint16_t handle) const;

    static LowerBusFixture* current_;
    std::string dir_;
    std::map<uint16_t, Disk> disks_;
    std::deque<QM_Ioc*> pending_;
    std::vector<Request> log_;
    bool deferred_ = false;
    uint32_t outstanding_ = 0;
    uint32_t max_outstanding_ = 0;
};

}  // namespace zd::test

#endif
