// Image-backed lower bus for core-level tests.
#include "zd/lowerbus_fixture.h"

#include <fcntl.h>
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

constexpr uint32_t kSector = 512;

}  // namespace

LowerBusFixture* LowerBusFixture::current_ = nullptr;

LowerBusFixture::LowerBusFixture() {
    char pattern[] = "/tmp/zd_lowerbus_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    current_ = this;
}

LowerBusFixture::~LowerBusFixture() {
    for (auto& [handle, disk] : disks_)
        if (disk.fd >= 0) close(disk.fd);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (current_ == this) current_ = nullptr;
}

void LowerBusFixture::Install(QM_Init* init, uint32_t bus) {
    init->pLowerStartIo[bus - 1] = StartIo;
    if (init->LowerDriverCount < bus) init->LowerDriverCount = bus;
}

void LowerBusFixture::AddDisk(uint16_t handle, uint64_t sectors) {
    Disk disk;
    disk.path = dir_ + "/disk" + std::to_string(handle) + ".img";
    disk.fd = open(disk.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (disk.fd < 0 || ftruncate(disk.fd, static_cast<off_t>(sectors * kSector)) != 0)
        throw std::runtime_error("cannot create " + disk.path);
    disk.sectors = sectors;
    disks_[handle] = disk;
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

std::vector<uint8_t> LowerBusFixture::Read(uint16_t handle, uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(count) * kSector);
    const ssize_t n = pread(At(handle).fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector));
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short image read");
    return bytes;
}

void LowerBusFixture::Write(uint16_t handle, uint64_t sector, const std::vector<uint8_t>& bytes) {
    const ssize_t n = pwrite(At(handle).fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector));
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short image write");
}

void LowerBusFixture::Fail(uint16_t handle, uint32_t status) { At(handle).failStatus = status; }

void LowerBusFixture::FailRange(uint16_t handle, uint64_t sector, uint64_t count, uint32_t status) {
    Disk& d = At(handle);
    d.failFrom = sector;
    d.failCount = count;
    d.rangeStatus = status;
}

void LowerBusFixture::Heal(uint16_t handle) {
    Disk& d = At(handle);
    d.failStatus = 0;
    d.failCount = 0;
}

uint32_t LowerBusFixture::StartIo(QM_Ioc* block) {
    LowerBusFixture* self = current_;
    if (self == nullptr) std::abort();
    self->outstanding_++;
    if (self->outstanding_ > self->max_outstanding_) self->max_outstanding_ = self->outstanding_;
    if (self->deferred_)
        self->pending_.push_back(block);
    else
        self->Serve(block);
    return 1;
}

void LowerBusFixture::CompleteAll(bool newestFirst) {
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

uint32_t LowerBusFixture::Transfer(const Disk& disk, QM_Ioc* block) {
    if (block->SectorStart + block->SectorCount > disk.sectors) return QM_STS_IO_ERROR;
    const bool read = (block->Flags & QM_IOC_READ) != 0;
    off_t at = static_cast<off_t>(block->SectorStart * kSector);
    bool ok = true;
    const bool walked = WalkAddrList(block->pAddrList, block->AddrElement, block->AddrOffset,
                                 static_cast<uint64_t>(block->SectorCount) * kSector, [&](uint8_t* p, uint64_t n) {
                                     const ssize_t done = read ? pread(disk.fd, p, n, at) : pwrite(disk.fd, p, n, at);
                                     if (done != static_cast<ssize_t>(n)) ok = false;
                                     at += static_cast<off_t>(n);
                                 });
    return walked && ok ? QM_STS_SUCCESS : QM_STS_IO_ERROR;
}

void LowerBusFixture::Serve(QM_Ioc* block) {
    uint32_t status = QM_STS_SUCCESS;
    auto it = disks_.find(block->DevHandle.Internal);
    if (it == disks_.end()) {
        status = QM_STS_DEVICE_NOT_FOUND;
    } else {
        const Disk& d = it->second;
        const uint64_t first = block->SectorStart, end = block->SectorStart + block->SectorCount;
        if (d.failStatus != 0)
            status = d.failStatus;
        else if (d.failCount != 0 && first < d.failFrom + d.failCount && d.failFrom < end)
            status = d.rangeStatus;
        else
            status = Transfer(d, block);
    }
    log_.push_back({block->DevHandle.Internal, block->DevHandle.RoutingPath, block->Flags, block->SectorStart,
                    block->SectorCount, status});
    outstanding_--;
    block->ReturnStatus = status;
    block->pCallback(block);
}

}  // namespace zd::test
