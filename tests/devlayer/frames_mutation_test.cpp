// Seeded mutations of the frames both readers take from a socket: the requests zdsim's node
// server reads (checked against a model of what may reach the node), and the replies the
// device layer reads (nothing beyond the caller's buffers, a refusal or a sound answer).
// ZD_FRAME_MUTATION_SEEDS=N runs more seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "node_server.h"
#include "ram_node.h"
#include "zd/socket_peer.h"
#include "zd_devlayer.h"
#include "zd_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives 3 when the variable is unset, when atoi cannot read it, and when its value is zero or
// less.
int Seeds() {
    const char* s = std::getenv("ZD_FRAME_MUTATION_SEEDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

// Copies the object's bytes as they lie in memory, so T must be a plain structure whose layout is
// the wire layout, host byte order included.
template <typename T>
void Append(Bytes* out, const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), p, p + sizeof v);
}

// Takes the header's length from the body's real size, so a frame is consistent until Mutate
// touches it. Frames are appended, so one buffer can hold a whole stream.
void Frame(Bytes* out, uint16_t kind, const Bytes& body, int32_t result = 0) {
    ZD_FrameHeader h{ZD_FRAME_MAGIC, kind, 0, static_cast<uint32_t>(body.size()), result};
    Append(out, h);
    out->insert(out->end(), body.begin(), body.end());
}

// A valid request of a random kind (OPEN excluded), with little data.
void RandomRequest(std::mt19937& rng, Bytes* out) {
    Bytes body;
    switch (rng() % 5) {
        case 0: {
            ZD_SgIoRequest r{};
            r.interface_id = 'S';
            const bool write = rng() % 2;
            const uint32_t blocks = 1 + rng() % 4;
            r.dxfer_direction = write ? -2 : -3;
            r.cmd_len = 10;
            r.mx_sb_len = static_cast<uint8_t>(rng() % 40);
            r.dxfer_len = blocks * 512;
            // About one in four becomes an INQUIRY (0x12) but keeps the direction and length drawn
            // above, so an INQUIRY may also carry data to the device.
            r.cmd[0] = rng() % 4 == 0 ? 0x12 : (write ? 0x2a : 0x28);
            r.cmd[5] = static_cast<uint8_t>(rng() % 16);
            r.cmd[8] = static_cast<uint8_t>(blocks);
            r.data_out_length = write ? r.dxfer_len : 0;
            Append(&body, r);
            for (uint32_t i = 0; i < r.data_out_length; i++) body.push_back(static_cast<uint8_t>(rng()));
            Frame(out, ZD_FRAME_SG_IO, body);
            return;
        }
        case 1: {
            ZD_IoctlBody b{};
            const uint32_t codes[] = {ZD_HDIO_GETGEO, ZD_SCSI_IOCTL_GET_IDLUN, ZD_SG_GET_TIMEOUT, 0x1260};
            b.code = codes[rng() % 4];
            b.arg_length = ZD_IoctlArgLength(b.code);
            Append(&body, b);
            Frame(out, ZD_FRAME_IOCTL, body);
            return;
        }
        case 2: {
            // Starts at block 63 at most and takes up to 8 blocks, so the last block touched is
            // 70; the test's disk has 72.
            ZD_TransferRequest r{uint64_t(rng() % 64) * 512, static_cast<uint32_t>((1 + rng() % 8) * 512)};
            Append(&body, r);
            Frame(out, ZD_FRAME_READ, body);
            return;
        }
        case 3: {
            ZD_TransferRequest r{uint64_t(rng() % 64) * 512, static_cast<uint32_t>((1 + rng() % 4) * 512)};
            Append(&body, r);
            for (uint32_t i = 0; i < r.length; i++) body.push_back(static_cast<uint8_t>(rng()));
            Frame(out, ZD_FRAME_WRITE, body);
            return;
        }
        default:
            Frame(out, ZD_FRAME_STAT, body);
            return;
    }
}

// Frame starts within a stream, for mutations aimed at headers and fixed parts.
std::vector<size_t> FrameStarts(const Bytes& s) {
    std::vector<size_t> starts;
    size_t at = 0;
    // Follows the declared lengths, so a length changed by an earlier mutation can carry the walk
    // past the end or to bytes that are no header. An intact OPEN of 16 + 20 bytes puts the second
    // start at 36.
    while (at + sizeof(ZD_FrameHeader) <= s.size()) {
        starts.push_back(at);
        ZD_FrameHeader h;
        std::memcpy(&h, s.data() + at, sizeof h);
        at += sizeof h + h.length;
    }
    return starts;
}

// Damages the stream in place in one of six ways. The result may still be valid, for example when
// a cut falls between two frames, so for requests Model works out afterwards what must happen.
void Mutate(std::mt19937& rng, Bytes* s) {
    const std::vector<size_t> starts = FrameStarts(*s);
    if (starts.empty()) return;  // already cut before its first header
    const size_t frame = starts[rng() % starts.size()];
    const int kinds = 6;
    switch (rng() % kinds) {
        case 0:  // bits anywhere
            for (int i = 0, n = 1 + rng() % 4; i < n; i++) (*s)[rng() % s->size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:  // bits in a header or a fixed part
            for (int i = 0, n = 1 + rng() % 3; i < n; i++) {
                // 64 bytes cover the 16-byte header and the 48-byte fixed part of SG_IO. In a
                // shorter frame the flip may fall into the next one or past the end, hence the
                // check.
                const size_t at = frame + rng() % 64;
                if (at < s->size()) (*s)[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            break;
        case 2:  // the stream ends early
            s->resize(rng() % s->size());
            break;
        case 3: {  // a length field pushed around
            uint32_t length;
            std::memcpy(&length, s->data() + frame + 8, 4);
            // Off by one makes the reader take a byte of the next frame as body, or leave a body
            // byte as the start of a header. With an empty body, length - 1 wraps to 0xFFFFFFFF.
            // (16 << 20) + 49 is one byte over the largest SG_IO request.
            const uint32_t choices[] = {0, length + 1, length - 1, 16u << 20, (16u << 20) + 49, 0xFFFFFFFFu,
                                        static_cast<uint32_t>(rng())};
            length = choices[rng() % 7];
            std::memcpy(s->data() + frame + 8, &length, 4);
            break;
        }
        case 4: {  // a count inside the fixed part (dxfer_len, data_out_length, transfer length, arg_length)
            // Offsets count from the frame's start, with the 16-byte header first: 24 is body
            // offset 8, a transfer's length; 28 is body offset 12, dxfer_len; 60 is body offset
            // 44, data_out_length. Offset 12 hits the header's result.
            const size_t offsets[] = {12, 16, 24, 28, 44, 60};
            const size_t at = frame + offsets[rng() % 6];
            if (at + 4 <= s->size()) {
                const uint32_t choices[] = {0, 1, 512, 513, 16u << 20, (16u << 20) + 1, 0xFFFFFFFFu, 64, 65};
                const uint32_t v = choices[rng() % 9];
                std::memcpy(s->data() + at, &v, 4);
            }
            break;
        }
        default: {  // bytes inserted
            // Bytes after the insertion move, so the reader looks for its next header in the wrong
            // place. An insertion at the very end adds a tail read as a further header or part of
            // one.
            const size_t at = rng() % (s->size() + 1);
            Bytes junk(1 + rng() % 20);
            for (auto& b : junk) b = static_cast<uint8_t>(rng());
            s->insert(s->begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
            break;
        }
    }
}

// What the node server must do with a stream, written from the frame rules.
struct Expected {
    size_t replies = 0;
    size_t opens = 0;
    size_t calls = 0;  // calls reaching the open file
};

// Limits are plain numbers here, not sizes of the protocol's structures, so a change in those
// shows up as a mismatch. IOCTL is a code, arg_length and 64 argument bytes: 4 + 4 + 64 = 72.
uint64_t MaxRequestBody(uint16_t kind) {
    switch (kind) {
        case ZD_FRAME_OPEN: return 20;
        case ZD_FRAME_SG_IO: return 48 + (16u << 20);
        case ZD_FRAME_IOCTL: return 72;
        case ZD_FRAME_READ: return 12;
        case ZD_FRAME_WRITE: return 12 + (16u << 20);
        case ZD_FRAME_STAT: return 0;
        default: return 0;
    }
}

// A cut-off frame ends the walk without a reply; a bad header or body earns one reply and ends it;
// a good frame earns one reply and the walk goes on. OPEN, a valid READ and then a cut header give
// 2 replies, 1 open and 1 call.
Expected Model(const Bytes& s) {
    Expected e;
    size_t at = 0;
    bool opened = false;
    for (;;) {
        // at never passes s.size(), since a body is known to be there before it is skipped, so the
        // subtraction cannot wrap. A stream that ends between frames leaves 0 bytes and returns
        // here too.
        if (s.size() - at < 16) return e;
        ZD_FrameHeader h;
        std::memcpy(&h, s.data() + at, 16);
        at += 16;
        const bool known = h.kind >= 1 && h.kind <= 6;
        // The header is judged before the body is looked for: a READ declaring 13 bytes is refused
        // even if the stream ends right after its header.
        if (h.magic != ZD_FRAME_MAGIC || h.reserved != 0 || h.result != 0 || !known || h.length > MaxRequestBody(h.kind)) {
            e.replies++;
            return e;
        }
        if (s.size() - at < h.length) return e;
        const uint8_t* b = s.data() + at;
        const uint64_t n = h.length;
        at += h.length;
        // off + 4 must lie within the body, so the conditions below test n before they read a
        // field.
        auto u32 = [&](size_t off) {
            uint32_t v;
            std::memcpy(&v, b + off, 4);
            return v;
        };
        bool good = false;
        bool reaches = true;
        switch (h.kind) {
            case ZD_FRAME_OPEN: good = n == 20; break;
            case ZD_FRAME_SG_IO:
                // Data for the device is either absent or exactly dxfer_len long, and fills the
                // rest of the body. The sum is made in 64 bits: in 32 bits 48 + 0xFFFFFFFF would
                // wrap to 47.
                good = n >= 48 && u32(12) <= (16u << 20) && (u32(44) == 0 || u32(44) == u32(12)) && n == 48ull + u32(44);
                break;
            case ZD_FRAME_IOCTL: {
                good = n == 72 && u32(4) <= 64;
                // An ioctl with a well-formed body but an argument length that does not belong to
                // its code is answered without a call to the node, and the connection goes on.
                reaches = good && (u32(4) == 0 || u32(4) == ZD_IoctlArgLength(u32(0)));
                break;
            }
            case ZD_FRAME_READ: good = n == 12 && u32(8) <= (16u << 20); break;
            case ZD_FRAME_WRITE: good = n >= 12 && u32(8) <= (16u << 20) && n == 12ull + u32(8); break;
            default: good = n == 0; break;
        }
        e.replies++;
        if (!good) return e;
        if (h.kind == ZD_FRAME_OPEN) {
            // A second OPEN on the same connection is answered but opens nothing more. Requests
            // ahead of the first OPEN are answered too, without a call.
            if (!opened) e.opens++;
            opened = true;
        } else if (opened && reaches) {
            e.calls++;
        }
    }
}

// Feeds `stream` to a node server and reads every reply frame until it closes.
size_t Serve(const Bytes& stream, zd::test::RamNode& node) {
    // Server, writer and this reader run at the same time, because a stream or its replies may
    // exceed what the socket buffers hold; done in turn, each side could wait for the other.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    std::thread server([&] {
        zdsim::ServeNodeConnection(sv[1], node);
        ::shutdown(sv[1], SHUT_RDWR);
    });
    std::thread writer([&] {
        // The result is not checked, as the server may stop reading after a refusal. Closing only
        // the sending half ends the requests while replies still come back.
        ZD_WriteFull(sv[0], stream.data(), stream.size());
        ::shutdown(sv[0], SHUT_WR);
    });
    size_t replies = 0;
    for (;;) {
        ZD_Frame f;
        const ZD_ReadStatus st = ZD_ReadFrame(sv[0], &f, ZD_Expect::kReply);
        if (st == ZD_ReadStatus::kBadHeader) {
            // The refusal of a request whose kind is unknown names that kind.
            EXPECT_EQ(f.header.magic, ZD_FRAME_MAGIC);
            EXPECT_EQ(f.header.result, -EINVAL);
            // A refusal without a body leaves the next reply right behind this header, so reading
            // can go on.
            EXPECT_EQ(f.header.length, 0u);
            replies++;
            continue;
        }
        if (st != ZD_ReadStatus::kFrame) {
            EXPECT_EQ(st, ZD_ReadStatus::kClosed);
            break;
        }
        EXPECT_EQ(ZD_CheckFrame(f), ZD_FrameCheck::kGood);
        replies++;
    }
    writer.join();
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return replies;
}

// The header rules both readers rely on, at their edges.
TEST(FrameHeader, OnlySystemCallResultsAndKnownKindsPass) {
    struct Case {
        uint16_t kind;
        uint32_t length;
        int32_t result;
        bool good;
    };
    // Results from -4095 up pass, the range in which Linux system calls return errors; -4096 is
    // the first refused. The last two rows are the kinds just below and just above the known ones.
    const Case cases[] = {
        {ZD_FRAME_READ | ZD_FRAME_REPLY, 0, 0, true},
        {ZD_FRAME_READ | ZD_FRAME_REPLY, 0, -1, true},
        {ZD_FRAME_READ | ZD_FRAME_REPLY, 0, -4095, true},
        {ZD_FRAME_READ | ZD_FRAME_REPLY, 0, -4096, false},
        {ZD_FRAME_IOCTL | ZD_FRAME_REPLY, 72, INT32_MIN, false},
        {ZD_FRAME_OPEN | ZD_FRAME_REPLY, 0, INT32_MIN, false},
        {ZD_FRAME_READ | ZD_FRAME_REPLY, 16u << 20, INT32_MAX, true},
        {ZD_FRAME_READ | ZD_FRAME_REPLY, (16u << 20) + 1, 0, false},
        {ZD_FRAME_READ, 12, 0, true},
        {ZD_FRAME_READ, 12, -5, false},  // requests carry no result
        {ZD_FRAME_READ, 13, 0, false},
        {0, 0, 0, false},
        {ZD_FRAME_STAT + 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        const ZD_FrameHeader h{ZD_FRAME_MAGIC, c.kind, 0, c.length, c.result};
        EXPECT_EQ(ZD_CheckFrameHeader(h) == ZD_FrameCheck::kGood, c.good)
            << "kind " << c.kind << " length " << c.length << " result " << c.result;
    }
}

TEST(FrameMutation, TheNodeServerPassesOnlyWellFormedRequests) {
    constexpr int kMutants = 400;
    for (int seed = 1; seed <= Seeds(); seed++) {
        // One generator serves all mutants of a seed, so repeating a failed mutant means running
        // the earlier ones of its seed first.
        std::mt19937 rng(static_cast<uint32_t>(seed) * 7919u);
        for (int m = 0; m < kMutants; m++) {
            Bytes stream;
            ZD_OpenRequest open{};
            open.flags = O_RDWR;
            std::memcpy(open.client, "mutant", 6);
            Bytes body;
            Append(&body, open);
            Frame(&stream, ZD_FRAME_OPEN, body);
            for (int i = 0, n = 1 + rng() % 6; i < n; i++) RandomRequest(rng, &stream);
            for (int i = 0, n = 1 + rng() % 2; i < n; i++) Mutate(rng, &stream);
            const Expected want = Model(stream);
            zd::test::RamNode node(64 * 512 + 4096);
            const size_t replies = Serve(stream, node);
            ASSERT_EQ(replies, want.replies) << "seed " << seed << " mutant " << m;
            // The server thread has been joined inside Serve, so the node's records are read
            // without its mutex.
            ASSERT_EQ(node.opens.size(), want.opens) << "seed " << seed << " mutant " << m;
            ASSERT_EQ(node.calls.size(), want.calls) << "seed " << seed << " mutant " << m;
            ASSERT_EQ(node.releases, static_cast<int>(want.opens));
        }
    }
}

// A peer answering each request with a mutated form of the right answer.
class MutatingPeer {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns. The path with its closing null byte must fit into sun_path.
    MutatingPeer(const std::string& path, uint32_t seed) : rng_(seed) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
        thread_ = std::thread([this] { Run(); });
    }
    // Shutting the listening socket down makes a blocked accept4 fail, which ends Run; the
    // descriptor is closed only once the thread has stopped using it. Clients must have closed
    // their connections by then, or Run would still wait for a request.
    ~MutatingPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    void Run() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            for (;;) {
                ZD_Frame f;
                if (ZD_ReadFrame(c, &f, ZD_Expect::kRequest) != ZD_ReadStatus::kFrame) break;
                Bytes reply;
                Answer(f, &reply);
                // The reply to OPEN goes out undamaged, so that the call under test gets its turn
                // and receives the damaged one.
                if (f.header.kind == ZD_FRAME_OPEN) {
                    ZD_WriteFull(c, reply.data(), reply.size());
                    continue;
                }
                // One mutated answer per connection, then the end of the stream: a reply
                // promising more than it brings must not leave the client waiting.
                Mutate(rng_, &reply);
                ZD_WriteFull(c, reply.data(), reply.size());
                ::shutdown(c, SHUT_WR);
            }
            ::close(c);
        }
    }
    void Answer(const ZD_Frame& f, Bytes* out) {
        const uint16_t kind = f.header.kind | ZD_FRAME_REPLY;
        Bytes body;
        switch (f.header.kind) {
            case ZD_FRAME_OPEN:
                Frame(out, kind, body);
                return;
            case ZD_FRAME_SG_IO: {
                const auto r = ZD_FixedPart<ZD_SgIoRequest>(f);
                ZD_SgIoReply a{};
                a.sb_len_wr = a.sense_length = std::min<uint8_t>(r.mx_sb_len, 18);
                // -3 is the direction from the device; other requests get no data back. In the
                // body the sense bytes come first, then the data.
                a.data_in_length = r.dxfer_direction == -3 ? r.dxfer_len : 0;
                Append(&body, a);
                body.resize(body.size() + a.sense_length + a.data_in_length, 0x5C);
                Frame(out, kind, body);
                return;
            }
            case ZD_FRAME_IOCTL: {
                auto b = ZD_FixedPart<ZD_IoctlBody>(f);
                std::memset(b.arg, 0x11, sizeof b.arg);
                Append(&body, b);
                Frame(out, kind, body);
                return;
            }
            case ZD_FRAME_READ: {
                const auto r = ZD_FixedPart<ZD_TransferRequest>(f);
                body.assign(r.length, 0x77);
                Frame(out, kind, body, static_cast<int32_t>(r.length));
                return;
            }
            default: {
                ZD_StatReply s{1, 8, 0, 0, 1u << 20};
                Append(&body, s);
                Frame(out, kind, body);
                return;
            }
        }
    }

    int fd_;
    std::mt19937 rng_;
    std::thread thread_;
};

// Buffers of exactly the size the caller gives, so any write past them is caught.
TEST(FrameMutation, TheDeviceLayerNeverWritesPastTheCallersBuffers) {
    zd::test::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() + "/dev");
    ::setenv("ZD_ROOT", scratch.path().c_str(), 1);
    constexpr int kMutants = 150;
    for (int seed = 1; seed <= Seeds(); seed++) {
        // A socket file stays behind when its peer ends, and bind fails on an existing one, so
        // each seed has a path of its own.
        const std::string path = scratch.path() + "/dev/mut" + std::to_string(seed);
        // The peer draws from its own generator on its own thread, so the timing of the threads
        // does not change either sequence of draws.
        MutatingPeer peer(path, static_cast<uint32_t>(seed) * 104729u);
        const std::string node = "/dev/mut" + std::to_string(seed);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (int m = 0; m < kMutants; m++) {
            // A new connection for each mutant, as the peer ends the stream after one damaged
            // reply.
            const int fd = ZD_Open(node.c_str(), O_RDWR);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            // Cleared so that the checks at the end do not see an older errno.
            errno = 0;
            bool failed = false;
            switch (rng() % 4) {
                case 0: {
                    const unsigned senseRoom = rng() % 32;
                    const unsigned length = 512 * (1 + rng() % 4);
                    auto sense = std::make_unique<uint8_t[]>(senseRoom + 1);
                    auto data = std::make_unique<uint8_t[]>(length);
                    uint8_t cdb[10] = {0x28};
                    sg_io_hdr_t h{};
                    h.interface_id = 'S';
                    h.dxfer_direction = SG_DXFER_FROM_DEV;
                    h.cmd_len = 10;
                    h.cmdp = cdb;
                    h.mx_sb_len = static_cast<unsigned char>(senseRoom);
                    h.sbp = sense.get();
                    h.dxfer_len = length;
                    h.dxferp = data.get();
                    const int r = ZD_Ioctl(fd, SG_IO, &h);
                    failed = r == -1;
                    if (r == 0) {
                        EXPECT_LE(h.sb_len_wr, senseRoom);
                    }
                    break;
                }
                case 1: {
                    hd_geometry g;
                    failed = ZD_Ioctl(fd, HDIO_GETGEO, &g) == -1;
                    break;
                }
                case 2: {
                    const size_t length = 512 * (1 + rng() % 8);
                    auto data = std::make_unique<uint8_t[]>(length);
                    const ssize_t r = ZD_Pread(fd, data.get(), length, 0);
                    failed = r == -1;
                    EXPECT_TRUE(r == -1 || (r >= 0 && static_cast<size_t>(r) <= length)) << r;
                    break;
                }
                default: {
                    struct stat st;
                    failed = ZD_Fstat(fd, &st) == -1;
                    break;
                }
            }
            // A failure is reported with an errno, whatever the reply held.
            if (failed) {
                EXPECT_GT(errno, 0);
                EXPECT_LE(errno, 4095);
            }
            // Ends the connection, which frees the peer for the next one. errno has been checked
            // by now, as closing may change it.
            ZD_Close(fd);
        }
    }
    ::unsetenv("ZD_ROOT");
}

}  // namespace
