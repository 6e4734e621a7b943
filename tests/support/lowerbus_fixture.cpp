// Image-backed lower bus for core-level tests.
#include "zd/lowerbus_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "zd/addrlist_walk.h"


namespace zd::test {

namespace {

// Plays the disks below the core with sector-addressed images, so a test can run real transfers
// and then inspect or damage what they left. Requests enter through StartIo, which counts them and
// either queues them or hands them to Serve; Serve picks a status, moves the data by way of
// Transfer or the configuration device, logs the request and calls its callback. Each disk has a
// medium (a file or a mapping) and a write cache of newer sectors laid over it. Scripted failures,
// dropped writes and a crash point are consulted along that path. StartIo reaches the fixture
// through the static current_, so the latest constructed one serves.
constexpr uint32_t kSector = 512;

}  // namespace

LowerBusFixture* LowerBusFixture::current_ = nullptr;

// With ZD_KEEP_IMAGES set and not empty, images go to a directory of that name plus the scenario
// and outlive the fixture; otherwise they go to a fresh temporary directory that the destructor
// removes.
LowerBusFixture::LowerBusFixture(const std::string& scenario) {
    const char* keep = std::getenv("ZD_KEEP_IMAGES");
    if (keep != nullptr && *keep != '\0') {
        keep_ = true;
        std::string name = scenario;
        if (name.empty()) {
            // The process id and a running number keep unnamed fixtures apart, both within one
            // process and between processes running side by side, for example lowerbus_4321_0 and
            // lowerbus_4321_1.
            static uint32_t unnamed = 0;
            name = "lowerbus_" + std::to_string(getpid()) + "_" + std::to_string(unnamed++);
        }
        dir_ = std::string(keep) + "/" + name;
        std::filesystem::create_directories(dir_);
    } else {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/zd_lowerbus_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = made;
    }
    current_ = this;
}

LowerBusFixture::~LowerBusFixture() {
    for (auto& [handle, disk] : disks_) {
        if (disk.fd >= 0) close(disk.fd);
        if (disk.memory != nullptr) munmap(disk.memory, disk.sectors * kSector);
    }
    if (!keep_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Only the fixture that is still current unregisters itself, so destroying an older one leaves
    // a newer one in service.
    if (current_ == this) current_ = nullptr;
}

// Buses count from 1 while the table counts from 0: bus 3 fills slot 2 and raises LowerDriverCount
// to at least 3. A higher count already there is kept.
void LowerBusFixture::Install(QM_Init* init, uint32_t bus) {
    init->pLowerStartIo[bus - 1] = StartIo;
    if (init->LowerDriverCount < bus) init->LowerDriverCount = bus;
}

// The file is truncated first, so a kept image from an earlier run does not leak in, then extended
// to its full size; it reads as zeros until written.
void LowerBusFixture::AddDisk(uint16_t handle, uint64_t sectors) {
    Disk disk;
    disk.path = dir_ + "/disk" + std::to_string(handle) + ".img";
    disk.fd = open(disk.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (disk.fd < 0 || ftruncate(disk.fd, static_cast<off_t>(sectors * kSector)) != 0)
        throw std::runtime_error("cannot create " + disk.path);
    disk.sectors = sectors;
    disks_[handle] = disk;
}

// Anonymous memory starts as zeros and MAP_NORESERVE sets no swap aside, so a large disk costs
// little until its pages are touched. Such a disk has no file: its path is only a label and
// CloneImage refuses it.
void LowerBusFixture::AddMemoryDisk(uint16_t handle, uint64_t sectors) {
    Disk disk;
    disk.path = "memory:" + std::to_string(handle);
    void* image = mmap(nullptr, sectors * kSector, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (image == MAP_FAILED) throw std::runtime_error("cannot map " + disk.path);
    disk.memory = static_cast<uint8_t*>(image);
    disk.sectors = sectors;
    disks_[handle] = disk;
}

void LowerBusFixture::GetMedia(const Disk& disk, uint64_t sector, uint8_t* out, size_t bytes) {
    if (disk.memory != nullptr) {
        std::memcpy(out, disk.memory + sector * kSector, bytes);
        return;
    }
    if (pread(disk.fd, out, bytes, static_cast<off_t>(sector * kSector)) != static_cast<ssize_t>(bytes))
        throw std::runtime_error("short image read");
}

// Goes straight to the medium, past the cache and the scripted failures; callers deal with both. A
// short write throws instead of returning a status.
void LowerBusFixture::PutMedia(Disk& disk, uint64_t sector, const uint8_t* in, size_t bytes) {
    if (disk.memory != nullptr) {
        std::memcpy(disk.memory + sector * kSector, in, bytes);
        return;
    }
    if (pwrite(disk.fd, in, bytes, static_cast<off_t>(sector * kSector)) != static_cast<ssize_t>(bytes))
        throw std::runtime_error("short image write");
}

LowerBusFixture::Disk& LowerBusFixture::At(uint16_t handle) {
    auto it = disks_.find(handle);
    if (it == disks_.end()) throw std::runtime_error("no disk " + std::to_string(handle));
    return it->second;
}

const LowerBusFixture::Disk& LowerBusFixture::At(uint16_t handle) const {
    auto it = disks_.find(handle);
    if (it == disks_.end()) throw std::runtime_error("no disk " + std::to_string(handle));
    return it->second;
}

std::string LowerBusFixture::ImagePath(uint16_t handle) const { return At(handle).path; }
uint64_t LowerBusFixture::Sectors(uint16_t handle) const { return At(handle).sectors; }

// One transfer per request, not per sector: the soaks move whole members through here.
void LowerBusFixture::ReadSectors(const Disk& disk, uint64_t sector, uint32_t count, uint8_t* out, bool media) const {
    // The medium is read first and cached sectors are copied over it, since the cache holds the
    // newer bytes. With media set the overlay is left out, which shows what would survive a power
    // loss.
    GetMedia(disk, sector, out, size_t{count} * kSector);
    if (media) return;
    // The drive answers from its cache where it still holds a sector.
    for (auto it = disk.cache.lower_bound(sector); it != disk.cache.end() && it->first < sector + count; ++it)
        std::memcpy(out + (it->first - sector) * kSector, it->second.data(), kSector);
}

// With the cache on, nothing reaches the medium here; each sector becomes its own cache entry, so
// that later it can be destaged or lost singly.
void LowerBusFixture::WriteSectors(Disk& disk, uint64_t sector, uint32_t count, const uint8_t* in) {
    if (disk.cacheOn) {
        for (uint32_t i = 0; i < count; i++)
            disk.cache[sector + i].assign(in + size_t{i} * kSector, in + size_t{i + 1} * kSector);
        return;
    }
    PutMedia(disk, sector, in, size_t{count} * kSector);
}

std::vector<uint8_t> LowerBusFixture::Read(uint16_t handle, uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kSector);
    ReadSectors(At(handle), sector, count, bytes.data(), false);
    return bytes;
}

std::vector<uint8_t> LowerBusFixture::ReadMedia(uint16_t handle, uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kSector);
    ReadSectors(At(handle), sector, count, bytes.data(), true);
    return bytes;
}

// For test setup: bypasses the cache, the failure scripts and the request log. The sector count is
// rounded up, so 700 bytes drop the cached copies of two sectors.
void LowerBusFixture::Write(uint16_t handle, uint64_t sector, const std::vector<uint8_t>& bytes) {
    Disk& d = At(handle);
    PutMedia(d, sector, bytes.data(), bytes.size());
    // The medium now holds these bytes; a cached older copy must not shadow them.
    for (uint64_t i = 0; i < (bytes.size() + kSector - 1) / kSector; i++) d.cache.erase(sector + i);
}

void LowerBusFixture::CloneImage(uint16_t from, uint16_t to) {
    const Disk& source = At(from);
    Disk& target = At(to);
    if (source.memory != nullptr || target.memory != nullptr) throw std::runtime_error("cannot clone a memory disk");
    target.cache.clear();
    // Shrinking to nothing before growing again discards the old contents, so the target reads as
    // zeros throughout. The copy below relies on that when it skips chunks that are all zero,
    // which also keeps the file sparse.
    if (ftruncate(target.fd, 0) != 0 ||
        ftruncate(target.fd, static_cast<off_t>(source.sectors * kSector)) != 0)
        throw std::runtime_error("cannot resize " + target.path);
    target.sectors = source.sectors;
    constexpr size_t kChunk = 1 << 20;
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t at = 0; at < source.sectors * kSector; at += kChunk) {
        const ssize_t n = pread(source.fd, chunk.data(), kChunk, static_cast<off_t>(at));
        if (n <= 0) break;
        if (std::all_of(chunk.begin(), chunk.begin() + n, [](uint8_t b) { return b == 0; })) continue;
        if (pwrite(target.fd, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(at)) != n)
            throw std::runtime_error("short image write");
    }
    // Unflushed sectors are carried over as unflushed, so a later power loss takes them from the
    // clone too.
    for (const auto& [sector, bytes] : source.cache) target.cache[sector] = bytes;
}

// Switching off goes through FlushDisk, so it appears among the recorded flushes and uses up one
// of the successes granted by FailFlush.
void LowerBusFixture::SetWriteCache(uint16_t handle, bool on) {
    Disk& d = At(handle);
    // A drive writes its cache out when the cache is switched off.
    if (!on) FlushDisk(handle);
    d.cacheOn = on;
}

void LowerBusFixture::SetWriteCacheAll(bool on) {
    for (auto& [handle, disk] : disks_) SetWriteCache(handle, on);
}

size_t LowerBusFixture::CachedSectors(uint16_t handle) const { return At(handle).cache.size(); }

// Writes one cached sector to the medium, so tests can choose which sectors survive a power loss
// and in what order they land. A sector that is not cached is ignored, and no flush is recorded.
void LowerBusFixture::Destage(uint16_t handle, uint64_t sector) {
    Disk& d = At(handle);
    auto it = d.cache.find(sector);
    if (it == d.cache.end()) return;
    // Copied before the erase, which destroys the entry's own bytes.
    const std::vector<uint8_t> bytes = it->second;
    d.cache.erase(it);
    PutMedia(d, sector, bytes.data(), kSector);
}

void LowerBusFixture::PowerLoss() {
    for (auto& [handle, disk] : disks_) disk.cache.clear();
}

// Lets the next `succeed` flushes through and fails those after them: with 2, the third flush
// returns the status, and so do later ones until this is called again. A status of 0 ends the
// failing.
void LowerBusFixture::FailFlush(uint16_t handle, uint32_t status, uint32_t succeed) {
    At(handle).flushStatus = status;
    At(handle).flushesBeforeFailing = succeed;
}

// A failed disk answers first, without using up the FailFlush count. On either failure the cache
// stays as it was; only flushes that succeed are recorded.
uint32_t LowerBusFixture::FlushDisk(uint16_t handle) {
    auto it = disks_.find(handle);
    if (it == disks_.end()) return QM_STS_PHYSICAL_DEVICE_NOT_FOUND;
    Disk& d = it->second;
    if (d.failStatus != 0) return d.failStatus;
    if (d.flushStatus != 0) {
        if (d.flushesBeforeFailing == 0) return d.flushStatus;
        d.flushesBeforeFailing--;
    }
    for (const auto& [sector, bytes] : d.cache) PutMedia(d, sector, bytes.data(), kSector);
    d.cache.clear();
    flushes_.push_back(handle);
    return QM_STS_SUCCESS;
}

// Counts from the writes seen so far: after 5 writes, a value of 3 sets the mark at 8, so writes 6
// and 7 are served and the eighth is lost along with every request after it. Calling this again
// also ends an earlier crash.
void LowerBusFixture::CrashAtWrite(uint32_t n) {
    crashAt_ = writes_ + n;
    crashed_ = false;
}

void LowerBusFixture::Fail(uint16_t handle, uint32_t status) { At(handle).failStatus = status; }

// Holds one range per disk; a new call replaces the last. A request that touches the range
// anywhere fails whole, with no data moved.
void LowerBusFixture::FailRange(uint16_t handle, uint64_t sector, uint64_t count, uint32_t status) {
    Disk& d = At(handle);
    d.failFrom = sector;
    d.failCount = count;
    d.rangeStatus = status;
}

// Writes to these sectors still report success but leave the old bytes in place, as a drive that
// loses writes would. One range per disk.
void LowerBusFixture::DropWrites(uint16_t handle, uint64_t sector, uint64_t count) {
    Disk& d = At(handle);
    d.dropFrom = sector;
    d.dropCount = count;
}

// Ends Fail, FailRange and DropWrites for the disk. A status set by FailFlush stays in force.
void LowerBusFixture::Heal(uint16_t handle) {
    Disk& d = At(handle);
    d.failStatus = 0;
    d.failCount = 0;
    d.dropCount = 0;
}

// Static because the driver table takes a plain function pointer. It returns 1 even for a request
// lost to a crash; the outcome travels through the block's ReturnStatus and callback.
uint32_t LowerBusFixture::StartIo(QM_Ioc* block) {
    LowerBusFixture* self = current_;
    if (self == nullptr) std::abort();
    if (block->Flags & QM_IOC_WRITE) {
        self->writes_++;
        if (self->crashAt_ != 0 && self->writes_ >= self->crashAt_) self->crashed_ = true;
    }
    if (self->crashed_) {  // the machine has stopped: nothing is done and nothing completes
        self->dropped_++;
        return 1;
    }
    // Counted after the crash check, so lost requests, which never complete, do not inflate the
    // number outstanding.
    self->outstanding_++;
    if (self->outstanding_ > self->max_outstanding_) self->max_outstanding_ = self->outstanding_;
    // Without a deferWhich_ filter, deferral holds back every request; with one, only those it
    // selects.
    if (self->deferred_ && (!self->deferWhich_ || self->deferWhich_(block)))
        self->pending_.push_back(block);
    else
        self->Serve(block);
    return 1;
}

void LowerBusFixture::CompleteAll(bool newestFirst) {
    // A callback may start new requests that are deferred in turn, so the loop runs until the
    // queue is empty. Each block leaves the queue before it is served for the same reason.
    while (!pending_.empty()) {
        QM_Ioc* block;
        if (newestFirst) {
            block = pending_.back();
            pending_.pop_back();
        } else {
            block = pending_.front();
            pending_.pop_front();
        }
        Serve(block);
    }
}

bool LowerBusFixture::CompleteOldest() {
    if (pending_.empty()) return false;
    QM_Ioc* block = pending_.front();
    pending_.pop_front();
    Serve(block);
    return true;
}

uint32_t LowerBusFixture::Transfer(Disk& disk, QM_Ioc* block) {
    if (block->SectorStart + block->SectorCount > disk.sectors) return QM_STS_IO_ERROR;
    const bool read = (block->Flags & QM_IOC_READ) != 0;
    const uint64_t bytes = static_cast<uint64_t>(block->SectorCount) * kSector;
    // This shortcut avoids an intermediate buffer. An active cache or a drop range needs a
    // decision per sector, so those cases take the buffered path below.
    if (disk.memory != nullptr && !disk.cacheOn && disk.dropCount == 0) {
        // Straight between the list and the image.
        uint8_t* at = disk.memory + block->SectorStart * kSector;
        const bool walked = WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, bytes,
                                         [&](uint8_t* p, uint64_t n) {
                                             if (read)
                                                 std::memcpy(p, at, n);
                                             else
                                                 std::memcpy(at, p, n);
                                             at += n;
                                         });
        return walked ? QM_STS_SUCCESS : QM_STS_IO_ERROR;
    }
    std::vector<uint8_t> data(bytes);
    if (read) ReadSectors(disk, block->SectorStart, block->SectorCount, data.data(), false);
    size_t at = 0;
    const bool walked = WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, bytes,
                                     [&](uint8_t* p, uint64_t n) {
                                         if (read)
                                             std::memcpy(p, data.data() + at, n);
                                         else
                                             std::memcpy(data.data() + at, p, n);
                                         at += n;
                                     });
    // The write data has been gathered in full by now, so a list that cannot be walked leaves the
    // disk unchanged.
    if (!walked) return QM_STS_IO_ERROR;
    if (!read) {
        // Runs of sectors outside the dropped range reach the drive; the dropped ones keep their bytes.
        const auto dropped = [&](uint64_t lba) {
            return disk.dropCount != 0 && lba >= disk.dropFrom && lba < disk.dropFrom + disk.dropCount;
        };
        // For a write of sectors 100 to 109 with 103 and 104 dropped, this issues two runs: 100 to
        // 102 and 105 to 109.
        for (uint32_t i = 0; i < block->SectorCount;) {
            if (dropped(block->SectorStart + i)) {
                i++;
                continue;
            }
            uint32_t run = 1;
            while (i + run < block->SectorCount && !dropped(block->SectorStart + i + run)) run++;
            WriteSectors(disk, block->SectorStart + i, run, data.data() + size_t{i} * kSector);
            i += run;
        }
    }
    return QM_STS_SUCCESS;
}

// A read of sector 0 hands out a channel id; a write carries a command block. To read a
// configuration, the caller stages the request on its channel by a write, then reads at the sector
// whose number is that channel.
uint32_t LowerBusFixture::ServeConfigDevice(QM_Ioc* block) {
    if (block->SectorCount == 0) return QM_STS_INVALID_BUFFER;
    // Zero-filled, so the fields of a command shorter than 1024 bytes read as 0.
    std::vector<uint8_t> command(1024);
    const uint64_t bytes = std::min<uint64_t>(uint64_t{block->SectorCount} * kSector, command.size());
    if (block->Flags & QM_IOC_READ) {
        if (block->SectorStart != 0) return AnswerConfigRead(block);
        channel_ += 16;
        size_t at = 0;
        const uint32_t id = channel_;
        WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, sizeof(id), [&](uint8_t* p, uint64_t n) {
            std::memcpy(p, reinterpret_cast<const uint8_t*>(&id) + at, n);
            at += n;
        });
        return QM_STS_SUCCESS;
    }
    if (!(block->Flags & QM_IOC_WRITE)) return QM_STS_BAD_FUNCTION;
    size_t at = 0;
    WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, bytes, [&](uint8_t* p, uint64_t n) {
        std::memcpy(command.data() + at, p, n);
        at += n;
    });
    auto word = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, command.data() + offset, sizeof(v));
        return v;
    };
    constexpr uint32_t kStage = 1, kRescan = 16, kRestartPorts = 33, kManagePhysicalDevice = 29, kFlushCache = 16388;
    constexpr uint32_t kGetConfigInfo = 4096;
    config_commands_.push_back(word(0));
    if (word(0) == kStage) {
        // Staging on a channel that already has a read waiting is refused, and the waiting one is
        // discarded as well.
        if (staged_channel_ == word(4)) {
            staged_channel_ = 0;
            return QM_STS_READ_COMMAND_PENDING;
        }
        // Only a configuration request is remembered; staging any other sub-command clears the
        // slot.
        staged_channel_ = word(32) == kGetConfigInfo ? word(4) : 0;
        return QM_STS_SUCCESS;
    }
    if (word(0) == kRescan || word(0) == kRestartPorts) return QM_STS_SUCCESS;
    if (word(0) != kManagePhysicalDevice) return QM_STS_BAD_CONFIG_FUNCTION;
    // Entries of 16 bytes start at offset 48, so 61 of them end at 48 + 16 * 61 = 1024, exactly
    // the end of the command buffer.
    const uint32_t count = std::min<uint32_t>(word(36), 61);
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 0; i < count && word(32) == kFlushCache; i++) {
        uint16_t handle;
        std::memcpy(&handle, command.data() + 48 + 16 * i, sizeof(handle));
        const uint32_t s = FlushDisk(handle);
        // Keeps the first failure but goes on flushing the remaining disks.
        if (status == QM_STS_SUCCESS) status = s;
    }
    return status;
}

// An `asked` larger than the packet makes reads with less room come back as too small; 0 means the
// packet's own size. This also cancels SetConfigAnswerAlwaysShort, so call that one afterwards.
void LowerBusFixture::SetConfigAnswer(std::vector<uint8_t> packet, uint32_t asked) {
    config_answer_ = std::move(packet);
    config_asked_ = asked != 0 ? asked : static_cast<uint32_t>(config_answer_.size());
    config_grow_ = 0;
}

void LowerBusFixture::SetConfigAnswerAlwaysShort(uint32_t grow) { config_grow_ = grow; }

uint32_t LowerBusFixture::AnswerConfigRead(QM_Ioc* block) {
    if (block->SectorStart != staged_channel_ || staged_channel_ == 0) return QM_STS_NO_CFG_READ_CMD_FOUND;
    // One staged request serves one read, even when the answer is too small, so a retry with a
    // larger buffer must stage again.
    staged_channel_ = 0;
    const uint64_t room = uint64_t{block->SectorCount} * kSector;
    std::vector<uint8_t> answer;
    uint32_t status = QM_STS_SUCCESS;
    if (config_grow_ != 0 || room < config_asked_) {
        // With a growth of 512, a 4096-byte read is told 4608 and a 4608-byte retry is told 5120,
        // so no buffer is ever large enough.
        const uint32_t asked = config_grow_ != 0 ? static_cast<uint32_t>(room) + config_grow_ : config_asked_;
        answer.assign(kSector, 0);
        // The size needed is reported at byte 24 of an otherwise zero sector.
        std::memcpy(answer.data() + 24, &asked, sizeof asked);
        status = QM_STS_BUFFER_TOO_SMALL;
    } else {
        answer = config_answer_;
    }
    size_t at = 0;
    WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, std::min<uint64_t>(answer.size(), room),
                 [&](uint8_t* p, uint64_t n) {
                     std::memcpy(p, answer.data() + at, n);
                     at += n;
                 });
    return status;
}

void LowerBusFixture::Serve(QM_Ioc* block) {
    uint32_t status = QM_STS_SUCCESS;
    auto it = disks_.find(block->DevHandle.Internal);
    // A disk added under the configuration handle takes precedence over the built-in configuration
    // device.
    if (block->DevHandle.Internal == QM_CONFIG_DEVICE_HANDLE && it == disks_.end()) {
        status = ServeConfigDevice(block);
    } else if (it == disks_.end()) {
        status = QM_STS_DEVICE_NOT_FOUND;
    } else {
        Disk& d = it->second;
        // `end` is exclusive: with a failing range of 100 to 109, a request for 96 to 103 overlaps
        // and fails, while one starting at 110 does not.
        const uint64_t first = block->SectorStart, end = block->SectorStart + block->SectorCount;
        if (d.failStatus != 0)
            status = d.failStatus;
        else if (d.failCount != 0 && first < d.failFrom + d.failCount && d.failFrom < end)
            status = d.rangeStatus;
        else
            status = Transfer(d, block);
    }
    Request logged{block->DevHandle.Internal, block->DevHandle.RoutingPath, block->Flags, block->SectorStart,
                   block->SectorCount, status};
    // Walks the list again only to log its shape: the number of pieces and the address of the
    // first.
    WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset, uint64_t{block->SectorCount} * kSector,
                 [&](uint8_t* p, uint64_t) {
                     if (logged.elements++ == 0) logged.first = p;
                 });
    log_.push_back(logged);
    // The log entry and the count are settled before the callback, which may start another request
    // from within and must find both up to date. The block is not touched after it.
    outstanding_--;
    block->ReturnStatus = status;
    block->pCallback(block);
}

}  // namespace zd::test
