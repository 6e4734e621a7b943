/*
 * Plays a block node in memory: opening it yields a file whose calls are recorded and then
 * answered from a vector of 512-byte blocks. Each file refers back to its node and shares the
 * node's disk, records and mutex, so the node must outlive it. A call is recorded before it is
 * judged, so refused calls count too. An SG_IO call can also be held on the condition variable
 * until a test clears the hold, and the end of a file is counted and wakes whoever waits on that
 * variable.
 */
#include "ram_node.h"

#include <cerrno>

namespace zd::test {

namespace {

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

class RamFile : public zdsim::NodeFile {
public:
    explicit RamFile(RamNode& node) : node_(node) {}
    ~RamFile() override {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.releases++;
        node_.cv.notify_all();
    }

    int SgIo(const ZD_SgIoRequest& r, const uint8_t* out, ZD_SgIoReply* a, uint8_t* sense, uint8_t* in) override {
        std::unique_lock<std::mutex> lk(node_.mu);
        RamNodeCall call{ZD_FRAME_SG_IO, r.cmd[0], 0, r.dxfer_len, std::vector<uint8_t>(out, out + r.data_out_length)};
        node_.calls.push_back(call);
        node_.held++;
        node_.cv.notify_all();
        // Waiting gives the mutex up, so a test can look at held, call Release or send other
        // requests meanwhile. With hold unset the call passes straight through. held is raised
        // before the notification, so a woken test sees this request counted.
        node_.cv.wait(lk, [&] { return !node_.hold; });
        node_.held--;
        if (r.interface_id != 'S') return -EINVAL;
        if (r.cmd_len == 0 || r.cmd_len > 16) return -EINVAL;
        const uint8_t op = r.cmd[0];
        if (op == 0x12) {
            uint8_t d[36] = {3};
            std::memcpy(d + 8, "QUILLMAR", 8);
            std::memcpy(d + 16, "Configuration   ", 16);
            std::memcpy(d + 32, "V1.1", 4);
            if (r.dxfer_len > 0) std::memcpy(in, d, std::min<uint32_t>(r.dxfer_len, sizeof d));
            // The residue is what was asked for less what was given: 96 bytes asked leave 60, as
            // the answer has 36.
            a->resid = r.dxfer_len > sizeof d ? static_cast<int32_t>(r.dxfer_len - sizeof d) : 0;
            return 0;
        }
        if (op == 0x25) {
            // The answer is the last block's address, not the block count: 1 MiB has 2048 blocks
            // and gives 2047, bytes 00 00 07 ff, followed by the block size 512 as 00 00 02 00.
            // The disk must hold at least one block.
            const uint32_t last = static_cast<uint32_t>(node_.disk.size() / 512 - 1);
            const uint8_t d[8] = {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), 0, 0, 2, 0};
            if (r.dxfer_len > 0) std::memcpy(in, d, std::min<uint32_t>(r.dxfer_len, sizeof d));
            return 0;
        }
        if (op == 0x28 || op == 0x2a) {
            const uint64_t at = uint64_t(Be32(r.cmd + 2)) * 512;
            const uint64_t bytes = uint64_t(r.cmd[7] << 8 | r.cmd[8]) * 512;
            // The block count in the command must agree with dxfer_len, and the transfer must end
            // within the disk. Both figures are 64-bit, so their sum cannot wrap.
            if (bytes != r.dxfer_len || at + bytes > node_.disk.size()) return -EIO;
            if (bytes == 0)
                return 0;
            if (op == 0x28)
                std::memcpy(in, node_.disk.data() + at, bytes);
            else
                std::memcpy(node_.disk.data() + at, out, bytes);
            return 0;
        }
        // Anything else: CHECK CONDITION, ILLEGAL REQUEST, invalid command operation code.
        uint8_t s[18] = {0xf0, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0};
        // Sense data is cut to the room the request offers, and sb_len_wr reports the cut length.
        const uint8_t n = std::min<uint8_t>(r.mx_sb_len, sizeof s);
        std::memcpy(sense, s, n);
        a->status = 2;
        a->masked_status = 1;
        a->driver_status = 0x08;
        a->sb_len_wr = n;
        a->info = 1;
        a->duration = 7;
        return 0;
    }

    int Ioctl(uint32_t code, uint8_t* arg, uint32_t length) override {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.calls.push_back({ZD_FRAME_IOCTL, code, 0, length, {}});
        switch (code) {
            case ZD_HDIO_GETGEO: {
                if (length == 0) return -EINVAL;
                // Cylinders are blocks divided by 64 * 32 = 2048, so a disk of 1 MiB has one and a
                // smaller disk has none.
                const ZD_Geometry geo = {64, 32, static_cast<uint16_t>(node_.disk.size() / 512 / 2048), 0};
                std::memcpy(arg, &geo, sizeof geo);
                return 0;
            }
            case ZD_SCSI_IOCTL_GET_IDLUN: {
                if (length == 0) return -EFAULT;
                const uint32_t words[2] = {0x00000010u, 0x11u};
                std::memcpy(arg, words, sizeof words);
                return 0;
            }
            case ZD_SCSI_IOCTL_GET_BUS_NUMBER:
            case ZD_SG_GET_VERSION_NUM: {
                if (length == 0) return -EFAULT;
                const int32_t v = code == ZD_SG_GET_VERSION_NUM ? 30527 : 2;
                std::memcpy(arg, &v, sizeof v);
                return 0;
            }
            case ZD_SG_GET_TIMEOUT:
                return 7500;
            default:
                return -ENOTTY;
        }
    }

    long Read(uint64_t offset, uint32_t length, uint8_t* data) override {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.calls.push_back({ZD_FRAME_READ, 0, offset, length, {}});
        if (offset % 512 != 0 || length % 512 != 0) return -EINVAL;
        if (offset >= node_.disk.size()) return 0;
        // A transfer across the end is shortened: on a disk of 36864 bytes, 2048 bytes from offset
        // 35840 come back as 1024.
        const uint64_t n = std::min<uint64_t>(length, node_.disk.size() - offset);
        if (n > 0) std::memcpy(data, node_.disk.data() + offset, n);
        return static_cast<long>(n);
    }

    long Write(uint64_t offset, uint32_t length, const uint8_t* data) override {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.calls.push_back({ZD_FRAME_WRITE, 0, offset, length, std::vector<uint8_t>(data, data + length)});
        if (offset % 512 != 0 || length % 512 != 0) return -EINVAL;
        if (offset >= node_.disk.size()) return -ENOSPC;
        const uint64_t n = std::min<uint64_t>(length, node_.disk.size() - offset);
        if (n > 0) std::memcpy(node_.disk.data() + offset, data, n);
        return static_cast<long>(n);
    }

    int Stat(ZD_StatReply* s) override {
        std::lock_guard<std::mutex> g(node_.mu);
        node_.calls.push_back({ZD_FRAME_STAT, 0, 0, 0, {}});
        s->block_device = 1;
        s->major = node_.major;
        s->minor = node_.minor;
        s->bytes = node_.disk.size();
        return 0;
    }

private:
    RamNode& node_;
};

}  // namespace

std::unique_ptr<zdsim::NodeFile> RamNode::Open(const std::string& client, uint32_t flags, int* error) {
    std::lock_guard<std::mutex> g(mu);
    opens.push_back(client + " " + std::to_string(flags));
    if (open_error != 0) {
        *error = open_error;
        return nullptr;
    }
    return std::make_unique<RamFile>(*this);
}

}  // namespace zd::test
