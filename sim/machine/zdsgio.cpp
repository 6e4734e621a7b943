// zdsgio: SCSI requests to a block node, as a person checking a node by hand would send
// them: INQUIRY, READ CAPACITY, the geometry, and READ/WRITE of blocks.  Works on the nodes
// zdsim serves (through $ZD_ROOT) and on real device nodes alike.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zd_devlayer.h"

namespace {

// Milliseconds, as sg_io_hdr_t expects: one minute for each command.
constexpr unsigned kTimeoutMs = 60000;

// Returns 2, the exit status for bad arguments; failures of the device or of a file exit with 1.
int Usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--lock] [--block-size N] NODE COMMAND\n"
                 "  NODE: a block node, e.g. zdcfg0 or /dev/sda (under $ZD_ROOT when set)\n"
                 "  inquiry               device type, vendor, product, revision\n"
                 "  capacity              last block, block size and size\n"
                 "  geometry              heads, sectors, cylinders, start\n"
                 "  read LBA COUNT [FILE] COUNT blocks from LBA, as hex or into FILE\n"
                 "  write LBA FILE        the blocks of FILE to LBA\n"
                 "  --lock                hold the node's lock while working\n"
                 "  --block-size N        bytes per block for read and write (default 512)\n"
                 "Numbers are decimal or 0x-prefixed hexadecimal.\n",
                 program);
    return 2;
}

// The whole text must be a number: "12k" fails because end stops at the k, and a value beyond 64
// bits fails through errno, which is cleared first since strtoull only sets it on error. A leading
// minus is refused because strtoull would accept "-1" and wrap it to the largest value.
bool ParseNumber(const char* text, uint64_t* value) {
    if (text == nullptr || *text == 0 || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 0);
    return errno == 0 && end != nullptr && *end == 0;
}

// INQUIRY text fields have a fixed width and need no terminator, so the length comes from the
// caller. The text is cut at the first NUL; padding blanks stay.
std::string Text(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// One SG_IO request; prints why when it failed.
bool Command(int fd, const std::vector<uint8_t>& cdb, int direction, void* data, unsigned length) {
    uint8_t sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    // Without data the direction must say so, whatever the caller passed.
    h.dxfer_direction = length == 0 ? SG_DXFER_NONE : direction;
    h.cmd_len = static_cast<unsigned char>(cdb.size());
    h.cmdp = const_cast<unsigned char*>(cdb.data());
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    h.dxfer_len = length;
    h.dxferp = data;
    h.timeout = kTimeoutMs;
    // A successful ioctl only means that the request was carried through. Whether the command
    // itself worked is told by the three status fields checked below.
    if (ZD_Ioctl(fd, SG_IO, &h) < 0) {
        std::fprintf(stderr, "zdsgio: SG_IO: %s\n", std::strerror(errno));
        return false;
    }
    // The mask drops bits 0 and 7 of the SCSI status byte. CHECK CONDITION, 0x02, survives it and
    // counts as a failure, usually with sense bytes that say why.
    if ((h.status & 0x7e) == 0 && h.host_status == 0 && h.driver_status == 0) return true;
    std::fprintf(stderr, "zdsgio: command 0x%02x failed: status 0x%02x, host 0x%02x, driver 0x%02x", cdb[0],
                 h.status, h.host_status, h.driver_status);
    if (h.sb_len_wr > 0) {
        std::fprintf(stderr, ", sense");
        for (unsigned i = 0; i < h.sb_len_wr; i++) std::fprintf(stderr, " %02x", sense[i]);
    }
    std::fprintf(stderr, "\n");
    return false;
}

// Big-endian, as SCSI command blocks need: 0x12345678 is stored as 12 34 56 78. Bits above the low
// 32 are dropped silently, so the range must be checked before, which TransferFits does for the
// LBA.
void Put32(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// The reverse of Put32 for up to 8 bytes: each step shifts the earlier bytes up, so 00 00 02 00
// gives 512.
uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

int Inquiry(int fd) {
    uint8_t d[36] = {};
    // The fifth command byte is the allocation length, 36 bytes, which covers the standard fields
    // up to the revision at offset 32. The low five bits of the first answer byte are the device
    // type.
    if (!Command(fd, {0x12, 0, 0, 0, sizeof d, 0}, SG_DXFER_FROM_DEV, d, sizeof d)) return 1;
    std::printf("type %u, vendor \"%s\", product \"%s\", revision \"%s\"\n", d[0] & 0x1f, Text(d + 8, 8).c_str(),
                Text(d + 16, 16).c_str(), Text(d + 32, 4).c_str());
    return 0;
}

// Asks with READ CAPACITY(10) first, whose answer is a 4-byte last block and a 4-byte block size.
// The device reports the last block, not the count, hence the + 1 when printing: last block 7 with
// 512-byte blocks is 8 blocks and 4096 bytes.
int Capacity(int fd) {
    uint8_t d[12] = {};
    if (!Command(fd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, d, 8)) return 1;
    uint64_t last = Get(d, 4);
    uint64_t size = Get(d + 4, 4);
    // All ones means that the last block does not fit 32 bits. The 16-byte form is then asked,
    // with service action 0x10 and allocation length 12 in the command block; its answer has an
    // 8-byte last block, so the block size moves to offset 8.
    if (last == 0xFFFFFFFFu) {
        std::vector<uint8_t> cdb(16, 0);
        cdb[0] = 0x9e;
        cdb[1] = 0x10;
        cdb[13] = sizeof d;
        if (!Command(fd, cdb, SG_DXFER_FROM_DEV, d, sizeof d)) return 1;
        last = Get(d, 8);
        size = Get(d + 8, 4);
    }
    std::printf("last block %" PRIu64 ", block size %" PRIu64 ", %" PRIu64 " blocks, %" PRIu64 " bytes\n", last, size,
                last + 1, (last + 1) * size);
    return 0;
}

// The one command that sends no SCSI request: the kernel's driver answers this ioctl, so its
// errors come through errno alone.
int Geometry(int fd) {
    hd_geometry g{};
    if (ZD_Ioctl(fd, HDIO_GETGEO, &g) < 0) {
        std::fprintf(stderr, "zdsgio: HDIO_GETGEO: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("heads %u, sectors %u, cylinders %u, start %lu\n", g.heads, g.sectors, g.cylinders, g.start);
    return 0;
}

// Builds READ(10) or WRITE(10): the LBA in bytes 2 to 5 and the block count in bytes 7 and 8, so
// 300 blocks become 01 2c. Larger values would be cut to fit, so callers run TransferFits first.
std::vector<uint8_t> Transfer10(bool write, uint64_t lba, uint64_t count) {
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = write ? 0x2a : 0x28;
    Put32(&cdb[2], lba);
    cdb[7] = static_cast<uint8_t>(count >> 8);
    cdb[8] = static_cast<uint8_t>(count);
    return cdb;
}

bool TransferFits(uint64_t lba, uint64_t count, uint64_t blockSize) {
    // The first limits are the field widths of the 10-byte command. Testing count before the
    // product also keeps the product from overflowing, as main caps the block size at 65536. At
    // 512 bytes per block the 16 MB limit is reached with 32768 blocks.
    if (lba > 0xFFFFFFFFu || count == 0 || count > 0xFFFF || count * blockSize > (16u << 20)) {
        std::fprintf(stderr, "zdsgio: LBA up to 0xFFFFFFFF, 1 to 65535 blocks and at most 16 MB per command\n");
        return false;
    }
    return true;
}

int Read(int fd, uint64_t lba, uint64_t count, uint64_t blockSize, const char* file) {
    // Must come before the buffer is allocated, since count is still whatever the user typed.
    if (!TransferFits(lba, count, blockSize)) return 2;
    std::vector<uint8_t> data(count * blockSize);
    if (!Command(fd, Transfer10(false, lba, count), SG_DXFER_FROM_DEV, data.data(), static_cast<unsigned>(data.size())))
        return 1;
    if (file != nullptr) {
        FILE* out = std::fopen(file, "wb");
        // The result of fclose counts too, because buffered bytes may reach the file only then and
        // a full disk would show there first.
        if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "zdsgio: cannot write %s: %s\n", file, std::strerror(errno));
            return 1;
        }
        return 0;
    }
    // Sixteen bytes a line; the offset printed counts from the start of the data read, not from
    // the start of the device.
    for (size_t at = 0; at < data.size(); at += 16) {
        std::printf("%08zx ", at);
        for (size_t i = at; i < at + 16 && i < data.size(); i++) std::printf(" %02x", data[i]);
        std::printf("\n");
    }
    return 0;
}

// Reads the whole file before anything is sent, so a file of the wrong size leaves the device
// untouched. The block count comes from the file size.
int Write(int fd, uint64_t lba, uint64_t blockSize, const char* file) {
    std::vector<uint8_t> data;
    FILE* in = std::fopen(file, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "zdsgio: cannot read %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.insert(data.end(), buffer, buffer + n);
    std::fclose(in);
    // A 700-byte file with 512-byte blocks leaves a remainder of 188 and is refused rather than
    // padded. An empty file divides evenly, so it needs its own test.
    if (data.empty() || data.size() % blockSize != 0) {
        std::fprintf(stderr, "zdsgio: %s holds %zu bytes, not a whole number of %" PRIu64 "-byte blocks\n", file,
                     data.size(), blockSize);
        return 1;
    }
    const uint64_t count = data.size() / blockSize;
    if (!TransferFits(lba, count, blockSize)) return 2;
    return Command(fd, Transfer10(true, lba, count), SG_DXFER_TO_DEV, data.data(), static_cast<unsigned>(data.size()))
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool lock = false;
    uint64_t blockSize = 512;
    int i = 1;
    // Options end at the first argument without a leading "--", so they must stand before NODE.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        if (std::strcmp(argv[i], "--lock") == 0) {
            lock = true;
        } else if (std::strcmp(argv[i], "--block-size") == 0 && i + 1 < argc && ParseNumber(argv[i + 1], &blockSize) &&
                   blockSize > 0 && blockSize <= 65536) {
            i++;
        } else {
            return Usage(argv[0]);
        }
    }
    if (argc - i < 2) return Usage(argv[0]);
    std::string node = argv[i];
    // A bare name such as zdcfg0 becomes /dev/zdcfg0; anything with a slash is taken as a path.
    if (node.find('/') == std::string::npos) node = "/dev/" + node;
    const std::string command = argv[i + 1];
    char** rest = argv + i + 2;
    const int restCount = argc - i - 2;

    uint64_t lba = 0, count = 0;
    // The command line is settled in full before the node is opened. The parsing happens inside
    // the test: lba and count are filled as it runs, and the argument count is checked first so
    // that rest is not read past its end.
    const bool known = ((command == "inquiry" || command == "capacity" || command == "geometry") && restCount == 0) ||
                       (command == "read" && (restCount == 2 || restCount == 3) && ParseNumber(rest[0], &lba) &&
                        ParseNumber(rest[1], &count)) ||
                       (command == "write" && restCount == 2 && ParseNumber(rest[0], &lba));
    if (!known) return Usage(argv[0]);

    // Opened for writing even for commands that only read, so the node must permit both.
    const int fd = ZD_Open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "zdsgio: cannot open %s: %s\n", ZD_RootPath(node.c_str()).c_str(), std::strerror(errno));
        return 1;
    }
    if (lock) {
        int r;
        // Waits until the lock is free; a signal that interrupts the wait starts it again.
        while ((r = ZD_Flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
        }
        if (r < 0) {
            std::fprintf(stderr, "zdsgio: cannot lock %s: %s\n", node.c_str(), std::strerror(errno));
            ZD_Close(fd);
            return 1;
        }
    }
    int status;
    if (command == "inquiry")
        status = Inquiry(fd);
    else if (command == "capacity")
        status = Capacity(fd);
    else if (command == "geometry")
        status = Geometry(fd);
    else if (command == "read")
        status = Read(fd, lba, count, blockSize, restCount == 3 ? rest[2] : nullptr);
    else
        status = Write(fd, lba, blockSize, rest[1]);
    ZD_Close(fd);
    return status;
}
