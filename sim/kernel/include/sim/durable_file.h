// A file with a volatile write cache, for device models whose storage survives a crash of the
// machine (disk images, flash, EEPROM, non-volatile memory): writes stay in the process until
// Flush(); a crash (the process ends, or DiscardUnflushed) loses exactly what was not flushed.
#ifndef SIM_DURABLE_FILE_H
#define SIM_DURABLE_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

class DurableFile {
public:
    // Opens `path`, creating it sparse with `size` bytes when missing.  Aborts on failure.
    DurableFile(const std::string& path, uint64_t size);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    uint64_t size() const { return size_; }
    // False for a range outside the file.  Reads see unflushed writes.
    bool Read(uint64_t offset, void* dst, size_t bytes) const;
    bool Write(uint64_t offset, const void* src, size_t bytes);
    bool Flush();
    void DiscardUnflushed();
    size_t DirtyBlocks() const { return dirty_.size(); }

private:
    static constexpr size_t kBlock = 4096;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> dirty_;  // block number -> contents
};

}  // namespace sim

#endif
