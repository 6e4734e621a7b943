// An NBD server for one export per connection: the fixed newstyle handshake (options
// EXPORT_NAME, GO, INFO, LIST, ABORT), then simple replies to READ, WRITE (FUA honoured),
// FLUSH and DISC, with many requests of one connection in flight at once and answered as
// they end.  The storage is behind NbdExport, so the protocol knows nothing of the machine.
#ifndef SIM_MACHINE_NBD_SERVER_H
#define SIM_MACHINE_NBD_SERVER_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zdsim::nbd {

// Wire constants (big-endian on the wire).
constexpr uint64_t kNbdMagic = 0x4e42444d41474943ull;    // "NBDMAGIC"
constexpr uint64_t kOptMagic = 0x49484156454F5054ull;    // "IHAVEOPT"
constexpr uint64_t kReplyMagic = 0x0003e889045565a9ull;  // option replies
constexpr uint32_t kRequestMagic = 0x25609513u;
constexpr uint32_t kSimpleReplyMagic = 0x67446698u;

constexpr uint16_t kFlagFixedNewstyle = 1, kFlagNoZeroes = 2;
constexpr uint32_t kOptExportName = 1, kOptAbort = 2, kOptList = 3, kOptInfo = 6, kOptGo = 7;
constexpr uint32_t kRepAck = 1, kRepServer = 2, kRepInfo = 3;
constexpr uint32_t kRepErrUnsup = 0x80000001u, kRepErrInvalid = 0x80000003u, kRepErrUnknown = 0x80000006u;
constexpr uint16_t kInfoExport = 0, kInfoBlockSize = 3;
constexpr uint16_t kTransHasFlags = 1, kTransSendFlush = 4, kTransSendFua = 8;
constexpr uint16_t kCmdRead = 0, kCmdWrite = 1, kCmdDisc = 2, kCmdFlush = 3;
constexpr uint16_t kCmdFlagFua = 1;
constexpr uint32_t kErrIo = 5, kErrNoMem = 12, kErrInval = 22, kErrNoSpc = 28;

constexpr size_t kRequestBytes = 28;

// A read's bytes left where the storage keeps them: the connection sends the reply from there
// and then drops this, which gives them back (a client slow to take its replies has them
// copied out first: Limits::hold_ms).
class HeldBytes {
public:
    virtual ~HeldBytes() = default;
    // In order, `length` bytes together.
    virtual std::vector<iovec> Pieces() const = 0;
};

// The storage of one export.  Each call starts one operation and calls `done` exactly once,
// from any thread, with 0 or a positive errno; `data` stays valid until then.  A read fills
// `data`, or hands the bytes over held (with 0).
class NbdExport {
public:
    using Done = std::function<void(int error)>;
    using ReadDone = std::function<void(int error, std::unique_ptr<HeldBytes> held)>;
    virtual ~NbdExport() = default;
    virtual uint64_t Size() = 0;
    virtual void Read(uint64_t offset, uint32_t length, uint8_t* data, ReadDone done) = 0;
    virtual void Write(uint64_t offset, uint32_t length, const uint8_t* data, Done done) = 0;
    virtual void Flush(Done done) = 0;
};

struct Limits {
    uint32_t max_in_flight = 64;     // requests of one connection started and not answered
    uint32_t block = 512;            // offsets and lengths must be multiples of this
    uint32_t preferred = 4096;
    uint32_t max_request = 32u << 20;
    size_t max_bytes_in_flight = 64u << 20;  // data held for the requests in flight
    // A reply whose bytes the storage holds (HeldBytes) waits this long for a client that
    // takes nothing before they are copied out and given back; -1: as long as it takes.
    int hold_ms = 20;
};

// One transmission-phase request as it arrived.
struct Request {
    uint16_t flags = 0;
    uint16_t type = 0;
    uint64_t cookie = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
};
// Decodes the 28 request bytes; false when the magic is wrong.
bool DecodeRequest(const uint8_t* bytes, Request* request);

// What the server does with a decoded request.
enum class Verdict {
    kStart,       // hand it to the export
    kAnswerNow,   // answer with `error` at once without touching the export (a WRITE's payload is read and dropped)
    kDisconnect,  // DISC: end after the requests in flight are answered
    kClose,       // unreadable stream: close now
};
Verdict Judge(const Request& request, uint64_t size, const Limits& limits, uint32_t* error);

// Serves one connection: handshake, then requests until DISC, the end of the stream or a
// request that cannot be read.  Returns when every request it started has ended.  Does not
// close `fd`.  `name` is the export's name; an empty name asks for the default export.
void Serve(int fd, const std::string& name, NbdExport& storage, const Limits& limits = {});

}  // namespace zdsim::nbd

#endif
