// EEPROM/flash contents kept in files, and the JEDEC flash command state machine.
#include <sim/hw/flash.h>
#include <sim/hw/regs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim::hw {
namespace {

// Prints errno, so call it right after the failing system call, before anything else can change
// it. It aborts, so callers need no error path.
[[noreturn]] void Die(const char* what, const std::string& path) {
    std::fprintf(stderr, "sim/hw nvstore: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace

// The buffer starts as all fill bytes, so init only has to set what differs from a blank part.
NvStore::NvStore(std::string path, size_t size, uint8_t fill, const Init& init)
    : path_(std::move(path)), data_(size, fill) {
    // With no path nothing is opened, and Persist returns early on the negative fd_.
    if (path_.empty()) {
        created_ = true;
        if (init) init(data_);
        return;
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) Die("cannot open", path_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Die("cannot stat", path_);
    // A file just made by O_CREAT has length 0 and lands here, as does any file shorter than the
    // store; its contents are replaced by the fill and init image. A longer file is accepted, and
    // only its first size bytes are used.
    if (uint64_t(st.st_size) < size) {
        created_ = true;
        if (init) init(data_);
        Persist(0, size);
        return;
    }
    size_t got = 0;
    // pread may return fewer bytes than asked, so the loop resumes at got; a signal (EINTR) just
    // retries.
    while (got < size) {
        ssize_t r = ::pread(fd_, data_.data() + got, size - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) Die("cannot read", path_);
        got += size_t(r);
    }
}

NvStore::~NvStore() {
    if (fd_ >= 0) ::close(fd_);
}

// Writes data_[at, at + n) to the same offsets in the file, so callers change data_ first. The
// range must lie within the store.
void NvStore::Persist(size_t at, size_t n) {
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd_, data_.data() + at + done, n - done, off_t(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) Die("cannot write", path_);
        done += size_t(r);
    }
}

void NvStore::Write(size_t at, const uint8_t* src, size_t n) {
    std::memcpy(data_.data() + at, src, n);
    Persist(at, n);
}

void NvStore::Fill(size_t at, size_t n, uint8_t v) {
    std::memset(data_.data() + at, v, n);
    Persist(at, n);
}

void NvStore::And(size_t at, uint8_t v) {
    data_[at] &= v;
    Persist(at, 1);
}

// ---- flash -----------------------------------------------------------------------------

Flash::Flash(const FlashPart& part, std::string path, const NvStore::Init& init)
    : part_(part), store_(std::move(path), part.size, 0xFF, init) {
    // The chip decodes just enough address lines to recognise its unlock addresses.
    uint32_t m = 1;
    while (m <= part_.unlock1 || m <= part_.unlock2) m <<= 1;
    // The mask covers all bits up to the highest one set in either unlock address: if the larger
    // were 0x5555, m would stop at 0x8000 and the mask be 0x7FFF.
    decode_mask_ = m - 1;
}

// While busy, reads return status instead of data: the poll bit is the complement of the last data
// written, and the toggle bit flips on each read. Polling therefore changes state.
uint8_t Flash::Read(uint32_t addr, Nanos now) {
    if (busy(now)) {
        toggle_ = !toggle_;
        uint8_t dq7 = uint8_t(~busy_data_ & jedec::kDataPollBit);
        return uint8_t(dq7 | (toggle_ ? jedec::kToggleBit : 0));
    }
    if (id_mode_) return (addr & 1) ? part_.device : part_.maker;
    return store_[addr % part_.size];
}

void Flash::Write(uint32_t addr, uint8_t value, Nanos now) {
    if (busy(now)) return;  // the chip ignores the bus until the operation ends
    const uint32_t a = addr % part_.size;
    switch (step_) {
    case Step::kIdle:
        if (value == jedec::kReset) id_mode_ = false;
        else if (IsUnlock1(addr) && value == jedec::kUnlock1Data) step_ = Step::kUnlocked1;
        return;
    case Step::kUnlocked1:
        step_ = (IsUnlock2(addr) && value == jedec::kUnlock2Data) ? Step::kUnlocked2 : Step::kIdle;
        if (value == jedec::kReset) id_mode_ = false;
        return;
    // Dropping to idle first means an unrecognised command ends the sequence; only erase setup and
    // program move on.
    case Step::kUnlocked2:
        step_ = Step::kIdle;
        if (!IsUnlock1(addr)) return;
        switch (value) {
        case jedec::kIdEnter: id_mode_ = true; break;
        case jedec::kReset: id_mode_ = false; break;
        case jedec::kEraseSetup: step_ = Step::kErase0; break;
        case jedec::kProgram: step_ = Step::kProgram; break;
        default: break;
        }
        return;
    case Step::kErase0:
        step_ = (IsUnlock1(addr) && value == jedec::kUnlock1Data) ? Step::kErase1 : Step::kIdle;
        return;
    case Step::kErase1:
        step_ = (IsUnlock2(addr) && value == jedec::kUnlock2Data) ? Step::kErase2 : Step::kIdle;
        return;
    // A sector erase takes any address, since the address picks the sector; a chip erase must hit
    // the first unlock address.
    case Step::kErase2:
        step_ = Step::kIdle;
        if (value == jedec::kSectorErase) {
            // Rounds down to the sector start: 0x12345 with 0x1000-byte sectors gives 0x12000.
            const uint32_t base = a - a % part_.sector_size;
            store_.Fill(base, part_.sector_size, 0xFF);
            busy_until_ = now + part_.sector_erase;
        } else if (value == jedec::kChipErase && IsUnlock1(addr)) {
            store_.Fill(0, part_.size, 0xFF);
            busy_until_ = now + part_.chip_erase;
        } else {
            return;
        }
        // Erased bytes read 0xFF, so the poll bit stays 0 until the erase time has passed.
        busy_data_ = 0xFF;
        id_mode_ = false;
        return;
    case Step::kProgram:
        step_ = Step::kIdle;
        // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30. The store changes at once,
        // while busy_until_ hides the result from reads.
        store_.And(a, value);
        busy_data_ = value;
        busy_until_ = now + part_.program;
        id_mode_ = false;
        return;
    }
}

}  // namespace sim::hw
