#include "nbd_server.h"

#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zd_frames.h"  // ZD_ReadFull, ZD_WriteFull

namespace zdsim::nbd {

namespace {

// An option's data beyond this is no option this server knows.
constexpr uint32_t kMaxOptionBytes = 4096 + 64;

void Put16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
    Put16(out, static_cast<uint16_t>(v >> 16));
    Put16(out, static_cast<uint16_t>(v));
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v >> 32));
    Put32(out, static_cast<uint32_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

bool Send(int fd, const std::vector<uint8_t>& bytes) { return ZD_WriteFull(fd, bytes.data(), bytes.size()); }

bool OptionReply(int fd, uint32_t option, uint32_t type, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> out;
    Put64(&out, kReplyMagic);
    Put32(&out, option);
    Put32(&out, type);
    Put32(&out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return Send(fd, out);
}

uint16_t TransmissionFlags() { return kTransHasFlags | kTransSendFlush | kTransSendFua; }

bool NameMatches(const std::string& asked, const std::string& name) { return asked.empty() || asked == name; }

// The handshake; true when the client entered the transmission phase.
bool Handshake(int fd, const std::string& name, NbdExport& storage, const Limits& limits) {
    std::vector<uint8_t> hello;
    Put64(&hello, kNbdMagic);
    Put64(&hello, kOptMagic);
    Put16(&hello, kFlagFixedNewstyle | kFlagNoZeroes);
    if (!Send(fd, hello)) return false;
    uint8_t clientFlags[4];
    if (!ZD_ReadFull(fd, clientFlags, sizeof clientFlags)) return false;
    const uint32_t flags = Get32(clientFlags);
    if ((flags & ~uint32_t(kFlagFixedNewstyle | kFlagNoZeroes)) != 0 || (flags & kFlagFixedNewstyle) == 0) return false;
    const bool noZeroes = (flags & kFlagNoZeroes) != 0;

    for (;;) {
        uint8_t head[16];
        if (!ZD_ReadFull(fd, head, sizeof head) || Get64(head) != kOptMagic) return false;
        const uint32_t option = Get32(head + 8);
        const uint32_t length = Get32(head + 12);
        if (length > kMaxOptionBytes) return false;
        std::vector<uint8_t> data(length);
        if (!ZD_ReadFull(fd, data.data(), data.size())) return false;

        switch (option) {
            case kOptExportName: {
                if (!NameMatches(std::string(data.begin(), data.end()), name)) return false;
                std::vector<uint8_t> out;
                Put64(&out, storage.Size());
                Put16(&out, TransmissionFlags());
                if (!noZeroes) out.resize(out.size() + 124, 0);
                return Send(fd, out);
            }
            case kOptAbort:
                OptionReply(fd, option, kRepAck);
                return false;
            case kOptList: {
                if (length != 0) {
                    if (!OptionReply(fd, option, kRepErrInvalid)) return false;
                    break;
                }
                std::vector<uint8_t> entry;
                Put32(&entry, static_cast<uint32_t>(name.size()));
                entry.insert(entry.end(), name.begin(), name.end());
                if (!OptionReply(fd, option, kRepServer, entry) || !OptionReply(fd, option, kRepAck)) return false;
                break;
            }
            case kOptInfo:
            case kOptGo: {
                // u32 name length, the name, u16 count, count u16 information requests.
                bool valid = length >= 6;
                uint32_t nameLength = valid ? Get32(data.data()) : 0;
                valid = valid && uint64_t(nameLength) + 6 <= length;
                const uint16_t requests = valid ? Get16(data.data() + 4 + nameLength) : 0;
                valid = valid && uint64_t(nameLength) + 6 + 2ull * requests == length;
                if (!valid) {
                    if (!OptionReply(fd, option, kRepErrInvalid)) return false;
                    break;
                }
                const std::string asked(data.begin() + 4, data.begin() + 4 + nameLength);
                if (!NameMatches(asked, name)) {
                    if (!OptionReply(fd, option, kRepErrUnknown)) return false;
                    break;
                }
                std::vector<uint8_t> exportInfo;
                Put16(&exportInfo, kInfoExport);
                Put64(&exportInfo, storage.Size());
                Put16(&exportInfo, TransmissionFlags());
                std::vector<uint8_t> blockInfo;
                Put16(&blockInfo, kInfoBlockSize);
                Put32(&blockInfo, limits.block);
                Put32(&blockInfo, limits.preferred);
                Put32(&blockInfo, limits.max_request);
                if (!OptionReply(fd, option, kRepInfo, exportInfo) || !OptionReply(fd, option, kRepInfo, blockInfo) ||
                    !OptionReply(fd, option, kRepAck))
                    return false;
                if (option == kOptGo) return true;
                break;
            }
            default:
                if (!OptionReply(fd, option, kRepErrUnsup)) return false;
                break;
        }
    }
}

// A request's data: kept by the connection from one request to the next, grown when a request
// needs more and never cleared, since a write's payload or a read's bytes overwrite it whole.
class Payload {
public:
    void Resize(size_t n) {
        if (n > capacity_) {
            bytes_.reset(new uint8_t[n]);  // left uninitialised on purpose
            capacity_ = n;
        }
        size_ = n;
    }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// One request between its arrival and its reply.
struct Pending {
    uint64_t cookie = 0;
    bool read = false;
    bool silent = false;
    uint32_t error = 0;
    size_t held = 0;  // bytes counted against the connection's limit
    Payload data;
    std::unique_ptr<HeldBytes> bytes;  // a read's, when the storage keeps them
};

// The connection's transmission phase: the reader (the calling thread) starts requests, a
// writer thread sends the replies in the order the requests end.
class Transmission {
public:
    Transmission(int fd, NbdExport& storage, const Limits& limits)
        : fd_(fd), storage_(storage), limits_(limits), writer_([this] { WriteReplies(); }) {}

    ~Transmission() {
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return in_flight_ == 0; });
            done_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }

    void Run() {
        const uint64_t size = storage_.Size();
        for (;;) {
            uint8_t bytes[kRequestBytes];
            Request r;
            if (!ZD_ReadFull(fd_, bytes, sizeof bytes) || !DecodeRequest(bytes, &r)) return;
            uint32_t error = 0;
            const Verdict verdict = Judge(r, size, limits_, &error);
            if (verdict == Verdict::kClose || verdict == Verdict::kDisconnect) return;
            const bool moves = r.type == kCmdWrite || (r.type == kCmdRead && verdict == Verdict::kStart);
            const size_t length = moves ? r.length : 0;
            Admit(length);
            std::unique_ptr<Pending> p = Reuse();
            p->cookie = r.cookie;
            p->read = r.type == kCmdRead;
            p->data.Resize(length);
            p->held = length;
            // The payload goes straight into the request's buffer.
            if (r.type == kCmdWrite && !ZD_ReadFull(fd_, p->data.data(), p->data.size())) {
                Finish(std::move(p), true);
                return;
            }
            if (verdict == Verdict::kAnswerNow) {
                p->error = error;
                p->data.Resize(0);
                Finish(std::move(p));
                continue;
            }
            Pending* raw = p.release();
            auto done = [this, raw](int err) {
                raw->error = err == 0 ? 0 : static_cast<uint32_t>(err);
                Finish(std::unique_ptr<Pending>(raw));
            };
            switch (r.type) {
                case kCmdRead:
                    storage_.Read(r.offset, r.length, raw->data.data(),
                                  [raw, done](int err, std::unique_ptr<HeldBytes> held) {
                                      raw->bytes = std::move(held);
                                      done(err);
                                  });
                    break;
                case kCmdWrite:
                    if ((r.flags & kCmdFlagFua) != 0) {
                        // Written through: the reply waits for the flush behind the write.
                        storage_.Write(r.offset, r.length, raw->data.data(), [this, raw, done](int err) {
                            if (err != 0) return done(err);
                            storage_.Flush(done);
                        });
                    } else {
                        storage_.Write(r.offset, r.length, raw->data.data(), done);
                    }
                    break;
                default:
                    storage_.Flush(done);
                    break;
            }
        }
    }

private:
    // Waits for room among the requests in flight (a count, and bytes held for them).
    void Admit(size_t bytes) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] {
            return in_flight_ == 0 || (in_flight_ < limits_.max_in_flight && bytes_ + bytes <= limits_.max_bytes_in_flight);
        });
        in_flight_++;
        bytes_ += bytes;
    }

    // A finished request's record with its buffer, or a new one.  Requests in flight are bounded,
    // so the records and their buffers settle to the connection's working set.
    std::unique_ptr<Pending> Reuse() {
        std::unique_ptr<Pending> p;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!spare_.empty()) {
                p = std::move(spare_.back());
                spare_.pop_back();
                spare_bytes_ -= p->data.capacity();
            }
        }
        if (!p) return std::make_unique<Pending>();
        p->silent = false;
        p->error = 0;
        return p;
    }

    // Kept for a later request unless the kept buffers would outgrow what the connection may
    // hold in flight.  Called with mu_ held.
    void Keep(std::unique_ptr<Pending> p) {
        if (spare_.size() >= limits_.max_in_flight || spare_bytes_ + p->data.capacity() > limits_.max_bytes_in_flight)
            return;
        spare_bytes_ += p->data.capacity();
        spare_.push_back(std::move(p));
    }

    // The request has ended; its reply is due (`silent`: the stream broke, no reply).
    void Finish(std::unique_ptr<Pending> p, bool silent = false) {
        p->silent = silent;
        {
            std::lock_guard<std::mutex> g(mu_);
            ended_.push_back(std::move(p));
        }
        cv_.notify_all();
    }

    // The client is slow to take the reply being sent: the bytes the storage holds for it and
    // for the replies waiting behind it are copied into their requests' buffers and given
    // back, and what is left of this reply (`rest`, a head of `headBytes` and the read's
    // bytes) is sent from its buffer.
    void Unhold(Pending* p, size_t headBytes, iovec* rest, size_t n) {
        if (p->bytes) {
            Copy(p);
            size_t left = 0;
            for (size_t i = 0; i < n; i++) left += rest[i].iov_len;
            size_t at = headBytes + p->data.size() - left;  // in the reply
            for (size_t i = 0; i < n; at += rest[i].iov_len, i++)
                if (at >= headBytes) rest[i].iov_base = p->data.data() + (at - headBytes);
        }
        std::vector<Pending*> waiting;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (const auto& q : ended_)
                if (q->bytes) waiting.push_back(q.get());
        }
        // Only this thread sends them or lets them go.
        for (Pending* q : waiting) Copy(q);
    }
    static void Copy(Pending* p) {
        size_t at = 0;
        for (const iovec& v : p->bytes->Pieces()) {
            std::memcpy(p->data.data() + at, v.iov_base, v.iov_len);
            at += v.iov_len;
        }
        p->bytes.reset();
    }

    void WriteReplies() {
        bool connected = true;
        for (;;) {
            std::unique_ptr<Pending> p;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return !ended_.empty() || done_; });
                if (ended_.empty()) return;
                p = std::move(ended_.front());
                ended_.pop_front();
            }
            if (connected && !p->silent) {
                std::vector<uint8_t> head;
                Put32(&head, kSimpleReplyMagic);
                Put32(&head, p->error);
                Put64(&head, p->cookie);
                std::vector<iovec> reply = {{head.data(), head.size()}};
                if (p->read && p->error == 0) {
                    if (p->bytes) {
                        const std::vector<iovec> pieces = p->bytes->Pieces();
                        reply.insert(reply.end(), pieces.begin(), pieces.end());
                    } else {
                        reply.push_back({p->data.data(), p->data.size()});
                    }
                }
                connected = ZD_WriteVector(fd_, reply.data(), reply.size(), limits_.hold_ms,
                                           [&](iovec* rest, size_t n) { Unhold(p.get(), head.size(), rest, n); });
                // A client gone mid-stream: stop reading its requests too.
                if (!connected) ::shutdown(fd_, SHUT_RDWR);
            }
            p->bytes.reset();  // sent or not, the storage has them back
            {
                std::lock_guard<std::mutex> g(mu_);
                in_flight_--;
                bytes_ -= p->held;
                Keep(std::move(p));
            }
            cv_.notify_all();
        }
    }

    int fd_;
    NbdExport& storage_;
    const Limits limits_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint32_t in_flight_ = 0;
    size_t bytes_ = 0;
    std::deque<std::unique_ptr<Pending>> ended_;
    std::vector<std::unique_ptr<Pending>> spare_;  // finished records, buffers kept
    size_t spare_bytes_ = 0;
    bool done_ = false;
    std::thread writer_;
};

}  // namespace

bool DecodeRequest(const uint8_t* b, Request* r) {
    if (Get32(b) != kRequestMagic) return false;
    r->flags = Get16(b + 4);
    r->type = Get16(b + 6);
    r->cookie = Get64(b + 8);
    r->offset = Get64(b + 16);
    r->length = Get32(b + 24);
    return true;
}

Verdict Judge(const Request& r, uint64_t size, const Limits& limits, uint32_t* error) {
    *error = 0;
    switch (r.type) {
        case kCmdDisc:
            return Verdict::kDisconnect;
        case kCmdWrite:
            // A payload this large is not read into memory: the stream cannot go on.
            if (r.length > limits.max_request) return Verdict::kClose;
            break;
        default:
            break;
    }
    if ((r.flags & ~kCmdFlagFua) != 0) *error = kErrInval;
    switch (r.type) {
        case kCmdRead:
        case kCmdWrite: {
            if (*error != 0) break;
            if (r.length > limits.max_request || r.offset % limits.block != 0 || r.length % limits.block != 0)
                *error = kErrInval;
            else if (r.offset > size || r.length > size - r.offset)
                *error = r.type == kCmdWrite ? kErrNoSpc : kErrInval;
            else if (r.length == 0)
                return Verdict::kAnswerNow;  // nothing to move
            break;
        }
        case kCmdFlush:
            if (r.offset != 0 || r.length != 0) *error = kErrInval;
            break;
        default:
            *error = kErrInval;
            break;
    }
    return *error != 0 ? Verdict::kAnswerNow : Verdict::kStart;
}

void Serve(int fd, const std::string& name, NbdExport& storage, const Limits& limits) {
    if (!Handshake(fd, name, storage, limits)) return;
    std::optional<Transmission> t;
    try {
        t.emplace(fd, storage, limits);
    } catch (const std::system_error&) {
        return;  // no thread for its replies: the connection ends here, the server goes on
    }
    t->Run();
}

}  // namespace zdsim::nbd
