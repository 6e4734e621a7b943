// The NBD server over memory storage: real clients (nbdinfo, nbdcopy), the handshake's
// options, many requests of one connection in flight and answered out of order, refusals,
// and seeded mutations of the request stream.  ZD_NBD_MUTATION_SEEDS=N runs more seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nbd_server.h"
#include "zd/program_run.h"
#include "zd/socket_peer.h"
#include "zd_frames.h"

namespace {

using namespace zdsim::nbd;
using Bytes = std::vector<uint8_t>;

// Memory storage.  Requests end on a worker thread, in arrival order, or, with a gate, all
// at once in reverse order when the gate's count has arrived.
class RamExport : public NbdExport {
public:
    explicit RamExport(uint64_t bytes) : data(bytes, 0), worker_([this] { Work(); }) {}
    ~RamExport() override {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }
    uint64_t Size() override { return data.size(); }
    void Read(uint64_t offset, uint32_t length, uint8_t* buffer, ReadDone done) override {
        Check(offset, length);
        Queue([=, this] {
            if (hold_reads) return done(0, std::make_unique<Held>(data.data() + offset, length, held));
            std::memcpy(buffer, data.data() + offset, length);
            done(0, nullptr);
        });
    }
    void Write(uint64_t offset, uint32_t length, const uint8_t* buffer, Done done) override {
        Check(offset, length);
        Queue([=, this] {
            std::memcpy(data.data() + offset, buffer, length);
            done(0);
        });
    }
    void Flush(Done done) override {
        Queue([=, this] {
            flushes++;
            done(fail_flush ? kErrIo : 0);
        });
    }

    // A read's bytes kept by the storage, in pieces of a few sizes; counted while held.
    class Held : public HeldBytes {
    public:
        Held(const uint8_t* bytes, uint32_t length, std::atomic<int>* count)
            : copy_(bytes, bytes + length), count_(count) {
            ++count_[0];
            ++count_[1];
        }
        ~Held() override { --count_[0]; }
        std::vector<iovec> Pieces() const override {
            std::vector<iovec> v;
            for (size_t at = 0, n = 512; at < copy_.size(); at += n, n = n == 512 ? 3584 : 512)
                v.push_back({const_cast<uint8_t*>(copy_.data()) + at, std::min(n, copy_.size() - at)});
            return v;
        }

    private:
        Bytes copy_;  // as the bytes stood when the read ended
        std::atomic<int>* count_;
    };

    Bytes data;
    std::atomic<int> calls{0}, flushes{0};
    bool hold_reads = false;      // reads answer with their bytes held
    std::atomic<int> held[2]{};  // reads' held bytes not yet let go; ever held
    std::atomic<int> max_waiting{0};
    bool fail_flush = false;
    size_t gate = 0;  // 0: no gate

private:
    void Check(uint64_t offset, uint32_t length) {
        calls++;
        EXPECT_EQ(offset % 512, 0u);
        EXPECT_EQ(length % 512, 0u);
        EXPECT_GT(length, 0u);
        EXPECT_LE(offset + length, data.size());
    }
    void Queue(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(std::move(work));
            max_waiting = std::max<int>(max_waiting, static_cast<int>(queue_.size()));
        }
        cv_.notify_all();
    }
    void Work() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stop_ || (!queue_.empty() && (gate == 0 || queue_.size() >= gate)); });
                if (queue_.empty()) return;
                if (gate != 0) {
                    batch.swap(queue_);
                    std::reverse(batch.begin(), batch.end());
                    gate = 0;
                } else {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            for (auto& w : batch) w();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread worker_;
};

// Serves `storage` as export "sda" on a Unix socket in a scratch directory.
class Server {
public:
    explicit Server(NbdExport& storage, const Limits& limits = {}) : storage_(storage), limits_(limits) {
        path = scratch.path() + "/sda.nbd";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
        thread_ = std::thread([this] { Accept(); });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    std::string Uri() const { return "nbd+unix:///sda?socket=" + path; }
    int served() const { return served_; }

    zd::test::ScratchDir scratch;
    std::string path;

private:
    void Accept() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            connections_.emplace_back([this, c] {
                Serve(c, "sda", storage_, limits_);
                ::close(c);
                served_++;
            });
        }
    }
    NbdExport& storage_;
    const Limits limits_;
    int fd_;
    std::thread thread_;
    std::vector<std::thread> connections_;
    std::atomic<int> served_{0};
};

TEST(NbdClients, NbdinfoShowsTheSizeAndNbdcopyMovesDataBothWays) {
    RamExport storage(16u << 20);
    Server server(storage);
    const zd::test::ProgramRun info = zd::test::RunProgram({"nbdinfo", "--size", server.Uri()});
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(info.out, std::to_string(16u << 20) + "\n");

    zd::test::ScratchDir d;
    Bytes random(16u << 20);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i < random.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(random.data() + i, &v, 8);
    }
    {
        std::ofstream f(d.path() + "/in", std::ios::binary);
        f.write(reinterpret_cast<const char*>(random.data()), static_cast<std::streamsize>(random.size()));
    }
    ASSERT_EQ(zd::test::RunProgram({"nbdcopy", "--flush", d.path() + "/in", server.Uri()}).status, 0);
    EXPECT_TRUE(storage.data == random);
    ASSERT_EQ(zd::test::RunProgram({"nbdcopy", server.Uri(), d.path() + "/out"}).status, 0);
    std::ifstream f(d.path() + "/out", std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == random);
    EXPECT_GE(storage.flushes.load(), 1);  // asked to flush what it wrote
}

// A raw client on the wire.
class Client {
public:
    explicit Client(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    }
    ~Client() { ::close(fd); }
    void Put(const Bytes& b) { ASSERT_TRUE(ZD_WriteFull(fd, b.data(), b.size())); }
    Bytes Get(size_t n) {
        Bytes b(n);
        if (!ZD_ReadFull(fd, b.data(), n)) b.clear();
        return b;
    }
    // Greeting and client flags.
    void Hello(uint32_t flags = kFlagFixedNewstyle | kFlagNoZeroes) {
        const Bytes hello = Get(18);
        ASSERT_EQ(hello.size(), 18u);
        EXPECT_EQ(Be(hello, 0, 8), kNbdMagic);
        EXPECT_EQ(Be(hello, 8, 8), kOptMagic);
        EXPECT_EQ(Be(hello, 16, 2), 3u);
        Bytes f;
        P(&f, flags, 4);
        Put(f);
    }
    void Option(uint32_t option, const Bytes& data) {
        Bytes o;
        P(&o, kOptMagic, 8);
        P(&o, option, 4);
        P(&o, data.size(), 4);
        o.insert(o.end(), data.begin(), data.end());
        Put(o);
    }
    // One option reply: its type and data.
    std::pair<uint32_t, Bytes> Reply(uint32_t option) {
        const Bytes h = Get(20);
        if (h.size() != 20) return {0, {}};
        EXPECT_EQ(Be(h, 0, 8), kReplyMagic);
        EXPECT_EQ(Be(h, 8, 4), option);
        return {static_cast<uint32_t>(Be(h, 12, 4)), Get(Be(h, 16, 4))};
    }
    static Bytes GoData(const std::string& name) {
        Bytes d;
        P(&d, name.size(), 4);
        d.insert(d.end(), name.begin(), name.end());
        P(&d, 0, 2);
        return d;
    }
    // GO to "sda"; the export's size.
    uint64_t Go() {
        Hello();
        Option(kOptGo, GoData("sda"));
        uint64_t size = 0;
        for (;;) {
            auto [type, data] = Reply(kOptGo);
            if (type == kRepInfo && Be(data, 0, 2) == kInfoExport) size = Be(data, 2, 8);
            if (type != kRepInfo) {
                EXPECT_EQ(type, kRepAck);
                return size;
            }
        }
    }
    void Request(uint16_t type, uint64_t cookie, uint64_t offset, uint32_t length, uint16_t flags = 0,
                 const Bytes& payload = {}) {
        Bytes r;
        P(&r, kRequestMagic, 4);
        P(&r, flags, 2);
        P(&r, type, 2);
        P(&r, cookie, 8);
        P(&r, offset, 8);
        P(&r, length, 4);
        r.insert(r.end(), payload.begin(), payload.end());
        Put(r);
    }
    // A simple reply: error and cookie (data follows for successful reads).
    std::pair<uint32_t, uint64_t> Answer() {
        const Bytes h = Get(16);
        if (h.size() != 16) return {~0u, 0};
        EXPECT_EQ(Be(h, 0, 4), kSimpleReplyMagic);
        return {static_cast<uint32_t>(Be(h, 4, 4)), Be(h, 8, 8)};
    }

    static uint64_t Be(const Bytes& b, size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && at + i < b.size(); i++) v = v << 8 | b[at + i];
        return v;
    }
    static void P(Bytes* b, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++) b->push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
    }

    int fd;
};

TEST(NbdProtocol, ThirtyTwoRequestsOfOneConnectionAreInFlightTogether) {
    RamExport storage(1u << 20);
    for (size_t i = 0; i < storage.data.size(); i++) storage.data[i] = static_cast<uint8_t>(i / 512);
    storage.gate = 32;  // nothing ends before 32 requests have arrived
    Server server(storage);
    Client c(server.path);
    ASSERT_EQ(c.Go(), 1u << 20);
    for (uint64_t k = 1; k <= 32; k++) c.Request(kCmdRead, k, k * 4096, 512);
    std::vector<uint64_t> order;
    for (int i = 0; i < 32; i++) {
        auto [error, cookie] = c.Answer();
        ASSERT_EQ(error, 0u);
        const Bytes data = c.Get(512);
        ASSERT_EQ(data.size(), 512u);
        EXPECT_EQ(data[0], static_cast<uint8_t>(cookie * 8)) << cookie;  // block k*8 of the pattern
        order.push_back(cookie);
    }
    EXPECT_EQ(storage.max_waiting.load(), 32);
    EXPECT_EQ(order.front(), 32u);  // answered as they ended, not as they came
    std::sort(order.begin(), order.end());
    for (uint64_t k = 1; k <= 32; k++) EXPECT_EQ(order[k - 1], k);
    c.Request(kCmdDisc, 99, 0, 0);
    EXPECT_TRUE(c.Get(1).empty());  // the server closes after DISC
}

TEST(NbdProtocol, RefusalsAnswerWithoutTouchingTheStorage) {
    RamExport storage(1u << 20);
    Server server(storage);
    Client c(server.path);
    ASSERT_EQ(c.Go(), 1u << 20);
    struct Case {
        uint16_t type, flags;
        uint64_t offset;
        uint32_t length;
        uint32_t error;
    };
    const Case cases[] = {
        {kCmdRead, 0, (1u << 20) - 512, 1024, kErrInval},  // past the end
        {kCmdRead, 0, ~0ull - 511, 1024, kErrInval},       // offset + length wraps
        {kCmdRead, 0, 100, 512, kErrInval},                // not on a block
        {kCmdRead, 0, 0, 100, kErrInval},
        {kCmdRead, 0, 0, (32u << 20) + 512, kErrInval},    // larger than a request may be
        {kCmdRead, 0x40, 0, 512, kErrInval},               // unknown flag
        {kCmdWrite, 0, 1u << 20, 512, kErrNoSpc},          // past the end
        {kCmdWrite, 0, 512, 1000, kErrInval},
        {4 /* TRIM */, 0, 0, 512, kErrInval},
        {6 /* WRITE_ZEROES */, 0, 0, 512, kErrInval},
        {kCmdFlush, 0, 0, 512, kErrInval},
        {kCmdRead, 0, 0, 0, 0},                            // nothing to move
    };
    uint64_t cookie = 1;
    for (const Case& k : cases) {
        Bytes payload(k.type == kCmdWrite ? k.length : 0, 0xAA);
        c.Request(k.type, cookie, k.offset, k.length, k.flags, payload);
        auto [error, got] = c.Answer();
        EXPECT_EQ(error, k.error) << "type " << k.type << " offset " << k.offset << " length " << k.length;
        EXPECT_EQ(got, cookie);
        cookie++;
    }
    EXPECT_EQ(storage.calls.load(), 0);
    // The stream stayed in step: a good request after all of them.
    c.Request(kCmdWrite, 500, 4096, 512, kCmdFlagFua, Bytes(512, 0x3C));
    EXPECT_EQ(c.Answer(), std::make_pair(0u, uint64_t(500)));
    EXPECT_EQ(storage.data[4096], 0x3C);
    EXPECT_EQ(storage.flushes.load(), 1);  // FUA: written through
    storage.fail_flush = true;
    c.Request(kCmdFlush, 501, 0, 0);
    EXPECT_EQ(c.Answer(), std::make_pair(kErrIo, uint64_t(501)));
    // A write too large to take closes the connection.
    c.Request(kCmdWrite, 502, 0, (32u << 20) + 512);
    EXPECT_TRUE(c.Get(1).empty());
}

TEST(NbdProtocol, HandshakeOptions) {
    RamExport storage(8u << 20);
    Server server(storage);
    {
        Client c(server.path);
        c.Hello();
        c.Option(kOptList, {});
        auto [type, data] = c.Reply(kOptList);
        EXPECT_EQ(type, kRepServer);
        EXPECT_EQ(Client::Be(data, 0, 4), 3u);
        EXPECT_EQ(std::string(data.begin() + 4, data.end()), "sda");
        EXPECT_EQ(c.Reply(kOptList).first, kRepAck);
        c.Option(99, {1, 2, 3});
        EXPECT_EQ(c.Reply(99).first, kRepErrUnsup);
        c.Option(kOptGo, Client::GoData("sdb"));
        EXPECT_EQ(c.Reply(kOptGo).first, kRepErrUnknown);
        c.Option(kOptGo, {0, 0, 0, 9, 's'});  // name runs past the option
        EXPECT_EQ(c.Reply(kOptGo).first, kRepErrInvalid);
        c.Option(kOptInfo, Client::GoData("sda"));
        bool sawBlockSize = false;
        for (;;) {
            auto [t, d] = c.Reply(kOptInfo);
            if (t != kRepInfo) {
                EXPECT_EQ(t, kRepAck);
                break;
            }
            if (Client::Be(d, 0, 2) == kInfoBlockSize) {
                sawBlockSize = true;
                EXPECT_EQ(Client::Be(d, 2, 4), 512u);
            }
        }
        EXPECT_TRUE(sawBlockSize);
        c.Option(kOptAbort, {});
        EXPECT_EQ(c.Reply(kOptAbort).first, kRepAck);
        EXPECT_TRUE(c.Get(1).empty());
    }
    for (const bool zeroes : {true, false}) {  // the old way in, with and without the 124 zero bytes
        Client c(server.path);
        c.Hello(zeroes ? kFlagFixedNewstyle : kFlagFixedNewstyle | kFlagNoZeroes);
        c.Option(kOptExportName, {'s', 'd', 'a'});
        const Bytes answer = c.Get(10 + (zeroes ? 124 : 0));
        ASSERT_EQ(answer.size(), 10u + (zeroes ? 124 : 0));
        EXPECT_EQ(Client::Be(answer, 0, 8), 8u << 20);
        EXPECT_EQ(Client::Be(answer, 8, 2), unsigned(kTransHasFlags | kTransSendFlush | kTransSendFua));
        c.Request(kCmdRead, 7, 0, 512);
        EXPECT_EQ(c.Answer(), std::make_pair(0u, uint64_t(7)));
        EXPECT_EQ(c.Get(512).size(), 512u);
    }
    {
        Client c(server.path);  // an unknown export by EXPORT_NAME: closed at once
        c.Hello();
        c.Option(kOptExportName, {'s', 'd', 'b'});
        EXPECT_TRUE(c.Get(1).empty());
    }
    {
        Client c(server.path);  // unknown client flags: closed
        c.Hello(0x80 | kFlagFixedNewstyle);
        EXPECT_TRUE(c.Get(1).empty());
    }
}

// A client gone with requests in flight: the server ends them and serves the next client.
TEST(NbdProtocol, AClientGoneMidStreamLeavesTheServerServing) {
    RamExport storage(4u << 20);
    storage.gate = 16;
    Server server(storage);
    {
        Client c(server.path);
        c.Go();
        for (uint64_t k = 0; k < 15; k++) c.Request(kCmdRead, k, k * 512, 512);
        c.Request(kCmdWrite, 15, 0, 4096, 0, Bytes(4096, 1));
    }  // closed before any answer
    while (server.served() < 1) std::this_thread::yield();
    Client d(server.path);
    ASSERT_EQ(d.Go(), 4u << 20);
    d.Request(kCmdRead, 1, 0, 512);
    EXPECT_EQ(d.Answer(), std::make_pair(0u, uint64_t(1)));
    EXPECT_EQ(d.Get(512), Bytes(512, 1));
}

// Reads whose bytes the storage holds: sent from where they are held and let go once sent; a
// client that takes nothing has them copied out and let go while it waits; a client gone
// mid-reply lets them go too.  Each is let go exactly once, and every reply carries its own
// bytes.
TEST(NbdProtocol, HeldReadBytesAreSentThenLetGoOnce) {
    struct Case {
        const char* name;
        int hold_ms;
        bool client_waits;   // takes no reply until every read's bytes are let go
        bool client_leaves;  // closes before taking any reply
    };
    const Case cases[] = {
        {"prompt client", -1, false, false},
        {"client taking nothing", 1, true, false},
        {"client gone mid-reply", -1, false, true},
    };
    constexpr int kReads = 6;
    constexpr uint32_t kLength = 1u << 20;  // together far more than the socket takes
    constexpr uint64_t kSize = 8u << 20;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RamExport storage(kSize);
        std::mt19937_64 rng(7);
        for (size_t i = 0; i < kSize; i += 8) {
            const uint64_t v = rng();
            std::memcpy(storage.data.data() + i, &v, 8);
        }
        storage.hold_reads = true;
        Limits limits;
        limits.hold_ms = k.hold_ms;
        Server server(storage, limits);
        // Offsets off the held pieces' edges, so that a reply is cut inside a piece.
        const auto offset = [](uint64_t i) { return i * kLength + i * 1536; };
        {
            Client c(server.path);
            ASSERT_EQ(c.Go(), kSize);
            for (uint64_t i = 0; i < kReads; i++) c.Request(kCmdRead, i, offset(i), kLength);
            if (k.client_leaves) continue;
            if (k.client_waits) {
                while (storage.held[1] < kReads || storage.held[0] > 0) std::this_thread::yield();
            }
            for (int i = 0; i < kReads; i++) {
                auto [error, cookie] = c.Answer();
                ASSERT_EQ(error, 0u);
                ASSERT_LT(cookie, uint64_t(kReads));
                const auto at = storage.data.begin() + static_cast<std::ptrdiff_t>(offset(cookie));
                EXPECT_TRUE(c.Get(kLength) == Bytes(at, at + kLength)) << "cookie " << cookie;
            }
            c.Request(kCmdDisc, 99, 0, 0);
            EXPECT_TRUE(c.Get(1).empty());
        }
        while (server.served() < 1) std::this_thread::yield();
        EXPECT_EQ(storage.held[0].load(), 0);
        if (k.client_leaves) {
            EXPECT_GE(storage.held[1].load(), 1);  // the first was started before anything could fail
        } else {
            EXPECT_EQ(storage.held[1].load(), kReads);
        }
    }
}

int Seeds() {
    const char* s = std::getenv("ZD_NBD_MUTATION_SEEDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

// What the server must do with a request stream, from the protocol's rules: answers and
// storage calls until the stream ends, breaks or disconnects.
struct Expected {
    size_t answers = 0, calls = 0;
    size_t reply_bytes = 0;  // simple replies and the data of successful reads
};
Expected Model(const Bytes& s, uint64_t size) {
    Expected e;
    size_t at = 0;
    while (s.size() - at >= 28) {
        const uint64_t magic = Client::Be(s, at, 4), flags = Client::Be(s, at + 4, 2), type = Client::Be(s, at + 6, 2);
        const uint64_t offset = Client::Be(s, at + 16, 8), length = Client::Be(s, at + 24, 4);
        at += 28;
        if (magic != kRequestMagic || type == kCmdDisc) return e;
        if (type == kCmdWrite) {
            if (length > (32u << 20)) return e;
            if (s.size() - at < length) return e;
            at += length;
        }
        e.answers++;
        const bool rw = type == kCmdRead || type == kCmdWrite;
        const bool ok = (flags & ~1ull) == 0 &&
                        ((rw && length <= (32u << 20) && offset % 512 == 0 && length % 512 == 0 && offset <= size &&
                          length <= size - offset && length > 0) ||
                         (type == kCmdFlush && offset == 0 && length == 0));
        if (ok) e.calls += (type == kCmdWrite && (flags & 1)) ? 2 : 1;
        e.reply_bytes += 16 + (ok && type == kCmdRead ? length : 0);
    }
    return e;
}

// The connection keeps its request buffers from one request to the next: seeded runs of
// writes and reads of mixed sizes (a large buffer then serving small requests, and the other
// way round), several in flight, refused writes whose payload is still read, against a shadow
// of the export.  ZD_NBD_SOAK_SEEDS=N runs more seeds.
TEST(NbdSoak, ReusedRequestBuffersCarryEachRequestsOwnBytes) {
    const char* env = std::getenv("ZD_NBD_SOAK_SEEDS");
    const int seeds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 3;
    constexpr uint64_t kSize = 4u << 20;
    for (int seed = 1; seed <= seeds; seed++) {
        std::mt19937 rng(static_cast<uint32_t>(seed) * 40503u);
        RamExport storage(kSize);
        Bytes shadow(kSize, 0);
        Server server(storage);
        Client c(server.path);
        ASSERT_EQ(c.Go(), kSize);
        const uint32_t sizes[] = {512, 4096, 65536, 1u << 20, 1536, 131072 + 512};
        uint64_t cookie = 0;
        for (int batch = 0; batch < 40; batch++) {
            struct Sent {
                uint16_t type;
                uint32_t length;
                uint32_t error;
                Bytes want;
            };
            std::map<uint64_t, Sent> sent;
            const int n = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < n; i++) {
                const uint32_t length = sizes[rng() % std::size(sizes)];
                const uint64_t offset = (rng() % ((kSize - length) / 512 + 1)) * 512;
                ++cookie;
                const uint32_t kind = rng() % 5;
                if (kind < 2) {
                    Bytes payload(length);
                    for (auto& b : payload) b = static_cast<uint8_t>(rng());
                    c.Request(kCmdWrite, cookie, offset, length, 0, payload);
                    std::copy(payload.begin(), payload.end(), shadow.begin() + static_cast<std::ptrdiff_t>(offset));
                    sent[cookie] = {kCmdWrite, length, 0, {}};
                } else if (kind < 4) {
                    // Storage ends requests in arrival order: a read sees every write sent before it.
                    c.Request(kCmdRead, cookie, offset, length);
                    sent[cookie] = {kCmdRead, length, 0,
                                    Bytes(shadow.begin() + static_cast<std::ptrdiff_t>(offset),
                                          shadow.begin() + static_cast<std::ptrdiff_t>(offset + length))};
                } else {
                    // Past the end: refused, its payload read and dropped, nothing written.
                    c.Request(kCmdWrite, cookie, kSize - 512, length + 512, 0, Bytes(length + 512, 0xee));
                    sent[cookie] = {kCmdWrite, length, kErrNoSpc, {}};
                }
            }
            for (int i = 0; i < n; i++) {
                auto [error, got] = c.Answer();
                ASSERT_TRUE(sent.count(got)) << "seed " << seed << ": an answer for cookie " << got;
                const Sent& s = sent[got];
                ASSERT_EQ(error, s.error) << "seed " << seed << " cookie " << got;
                if (s.type == kCmdRead) {
                    const Bytes data = c.Get(s.length);
                    ASSERT_TRUE(data == s.want) << "seed " << seed << " cookie " << got << ": " << s.length << " bytes";
                }
                sent.erase(got);
            }
        }
        c.Request(kCmdDisc, ++cookie, 0, 0);
        EXPECT_TRUE(c.Get(1).empty());
        EXPECT_TRUE(storage.data == shadow) << "seed " << seed;
    }
}

TEST(NbdMutation, TheRequestReaderStartsOnlyRequestsWithinTheExport) {
    constexpr int kMutants = 300;
    const uint64_t size = 64 * 1024;
    for (int seed = 1; seed <= Seeds(); seed++) {
        std::mt19937 rng(static_cast<uint32_t>(seed) * 2654435761u);
        for (int m = 0; m < kMutants; m++) {
            Bytes stream;
            for (int i = 0, n = 1 + rng() % 8; i < n; i++) {
                const uint16_t type = static_cast<uint16_t>(rng() % 3 == 0 ? kCmdWrite : (rng() % 5 == 0 ? kCmdFlush : kCmdRead));
                const uint32_t length = type == kCmdFlush ? 0 : static_cast<uint32_t>(512 * (1 + rng() % 8));
                const uint64_t offset = type == kCmdFlush ? 0 : 512 * (rng() % 100);
                Client::P(&stream, kRequestMagic, 4);
                Client::P(&stream, rng() % 4 == 0 ? kCmdFlagFua : 0, 2);
                Client::P(&stream, type, 2);
                Client::P(&stream, i, 8);
                Client::P(&stream, offset, 8);
                Client::P(&stream, length, 4);
                if (type == kCmdWrite) stream.resize(stream.size() + length, static_cast<uint8_t>(i));
            }
            for (int i = 0, n = 1 + rng() % 3; i < n; i++) {
                switch (rng() % 4) {
                    case 0:
                        stream[rng() % stream.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                    case 1: {  // a field of some request head
                        const size_t heads = std::max<size_t>(1, stream.size() / 28);
                        const size_t at = 28 * (rng() % heads) + rng() % 28;
                        if (at < stream.size()) stream[at] = static_cast<uint8_t>(rng());
                        break;
                    }
                    case 2:
                        stream.resize(rng() % (stream.size() + 1));
                        break;
                    default:
                        stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(rng() % (stream.size() + 1)),
                                      static_cast<uint8_t>(rng()));
                        break;
                }
                if (stream.empty()) break;
            }
            const Expected want = Model(stream, size);
            RamExport storage(size);
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            // The handshake as a client would send it, then the mutated requests.
            Bytes input;
            Client::P(&input, kFlagFixedNewstyle | kFlagNoZeroes, 4);
            Client::P(&input, kOptMagic, 8);
            Client::P(&input, kOptGo, 4);
            const Bytes go = Client::GoData("sda");
            Client::P(&input, go.size(), 4);
            input.insert(input.end(), go.begin(), go.end());
            input.insert(input.end(), stream.begin(), stream.end());
            std::thread server([&] {
                Serve(sv[1], "sda", storage);
                ::shutdown(sv[1], SHUT_RDWR);
            });
            std::thread writer([&] {
                ZD_WriteFull(sv[0], input.data(), input.size());
                ::shutdown(sv[0], SHUT_WR);
            });
            Bytes output;
            uint8_t buf[65536];
            ssize_t n;
            while ((n = ::read(sv[0], buf, sizeof buf)) > 0) output.insert(output.end(), buf, buf + n);
            writer.join();
            server.join();
            ::close(sv[0]);
            ::close(sv[1]);
            // The handshake's answers, then exactly the replies the rules call for.
            size_t at = 18;  // greeting
            while (at + 20 <= output.size() && Client::Be(output, at, 8) == kReplyMagic) at += 20 + Client::Be(output, at + 16, 4);
            ASSERT_EQ(output.size() - at, want.reply_bytes) << "seed " << seed << " mutant " << m;
            if (at + 16 <= output.size()) {
                ASSERT_EQ(Client::Be(output, at, 4), kSimpleReplyMagic);
            }
            ASSERT_EQ(static_cast<size_t>(storage.calls.load() + storage.flushes.load()), want.calls)
                << "seed " << seed << " mutant " << m;
        }
    }
}

}  // namespace
