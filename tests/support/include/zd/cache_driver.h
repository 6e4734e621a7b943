// A small cache-level driver for tests of the write-back cache: buffered writes and reads of
// one line at a time, made of the cache's own steps as the host I/O path strings them
// together (strategy, line lock, data buffers, masks, filing the line, retire decision).
// Written sectors hold SectorPattern(tag, sector) of the array's logical sectors.
//
// Calls are made from an outermost context (the test body): each runs as one core entry and
// drains the ready queue before it returns.
#ifndef ZD_TEST_CACHE_DRIVER_H
#define ZD_TEST_CACHE_DRIVER_H

#include <cstdint>
#include <functional>
#include <map>

#include "qm_cache.h"
#include "qm_types.h"

namespace zd::test {

class CacheDriver {
public:
    // Called with the request's status once the line has been filed.
    using Done = std::function<void(uint32_t status)>;
    // Called with the locked tag of a read (while the lock is held).
    using Inspect = std::function<void(const QM_CacheTag* tag)>;

    CacheDriver();
    ~CacheDriver();
    CacheDriver(const CacheDriver&) = delete;
    CacheDriver& operator=(const CacheDriver&) = delete;

    // Writes `count` sectors from `sector` (one line at most) of the array in `slot`.  False
    // when no control block is free.
    bool Write(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag, Done done = {});
    // Locks the line of `sector`, shows it to `inspect`, and files it again.
    bool Read(uint16_t slot, uint64_t sector, uint32_t count, Inspect inspect, Done done = {});
    size_t Outstanding() const { return pending_.size(); }

    // Runs `body` as an outermost entry into the core, then the ready queue.
    static void Enter(const std::function<void()>& body);

private:
    struct Pending {
        bool write;
        uint32_t tag;
        Done done;
        Inspect inspect;
    };
    static CacheDriver* current_;
    static void Locked(QM_Ioc* block);
    static void Buffered(QM_Ioc* block);
    void Finish(QM_CoreIoc* b, uint32_t status);
    bool Start(uint16_t slot, uint64_t sector, uint32_t count, uint32_t flags, Pending p);

    std::map<QM_Ioc*, Pending> pending_;
};

}  // namespace zd::test

#endif
