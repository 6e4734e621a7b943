// Frames spoken on the Unix sockets that the emulated machine serves in place of block nodes
// ($ZD_ROOT/dev/<name>).  One connection is one open file of the node: the first frame opens
// it, every later frame is one system call on it, closing the connection releases it.
//
// Every frame is a header and a body.  Little-endian, fixed-width fields, no pointers; the
// body of each kind is a fixed part followed by the bytes its fixed part counts.  A request
// is answered by exactly one reply of the same kind with ZD_FRAME_REPLY set; `result` is the
// system call's result (>= 0, or a negative errno).  A request that cannot be read is
// answered with -EINVAL and no body, and the connection is closed.  A connection the machine
// cannot take is answered at once, before its open is read, with an OPEN reply of -EUSERS
// (too many connections) or -EAGAIN, and closed.
#ifndef ZD_FRAMES_H
#define ZD_FRAMES_H

#include <sys/uio.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "frames are laid out little-endian");

constexpr uint32_t ZD_FRAME_MAGIC = 0x5246445Au;  // "ZDFR"
constexpr uint16_t ZD_FRAME_REPLY = 0x8000u;
// Data carried by one frame (a transfer, SG_IO data either way).
constexpr uint32_t ZD_FRAME_MAX_DATA = 16u << 20;
constexpr uint32_t ZD_FRAME_IOCTL_ARG = 64;
constexpr uint32_t ZD_FRAME_CDB = 16;
constexpr uint32_t ZD_FRAME_CLIENT_NAME = 16;

enum ZD_FrameKind : uint16_t {
    ZD_FRAME_OPEN = 1,
    ZD_FRAME_SG_IO = 2,
    ZD_FRAME_IOCTL = 3,
    ZD_FRAME_READ = 4,
    ZD_FRAME_WRITE = 5,
    ZD_FRAME_STAT = 6,
};

#pragma pack(push, 1)

struct ZD_FrameHeader {
    uint32_t magic;   // ZD_FRAME_MAGIC
    uint16_t kind;    // ZD_FrameKind, | ZD_FRAME_REPLY in replies
    uint16_t reserved;
    uint32_t length;  // bytes of the body that follows
    int32_t result;   // replies: the call's result; requests: 0
};
static_assert(sizeof(ZD_FrameHeader) == 16);
static_assert(offsetof(ZD_FrameHeader, length) == 8 && offsetof(ZD_FrameHeader, result) == 12);

// OPEN: open(2) flags (Linux values) and the name the client's calls run under.
struct ZD_OpenRequest {
    uint32_t flags;
    char client[ZD_FRAME_CLIENT_NAME];  // NUL-padded, need not be terminated
};
static_assert(sizeof(ZD_OpenRequest) == 20);
// The OPEN reply has no body.

// SG_IO: the inputs of the request header; then `data_out_length` bytes to the device.
struct ZD_SgIoRequest {
    int32_t interface_id;
    int32_t dxfer_direction;
    uint8_t cmd_len;
    uint8_t mx_sb_len;
    uint16_t iovec_count;
    uint32_t dxfer_len;
    uint32_t timeout;
    uint32_t flags;
    int32_t pack_id;
    uint8_t cmd[ZD_FRAME_CDB];  // the first bytes of the command block
    uint32_t data_out_length;   // dxfer_len for transfers to the device, else 0
};
static_assert(sizeof(ZD_SgIoRequest) == 48);
static_assert(offsetof(ZD_SgIoRequest, cmd) == 28 && offsetof(ZD_SgIoRequest, data_out_length) == 44);

// SG_IO reply: every output of the request header; then `sense_length` sense bytes and
// `data_in_length` bytes from the device.
struct ZD_SgIoReply {
    uint8_t status;
    uint8_t masked_status;
    uint8_t msg_status;
    uint8_t sb_len_wr;
    uint16_t host_status;
    uint16_t driver_status;
    int32_t resid;
    uint32_t duration;
    uint32_t info;
    uint32_t sense_length;    // = sb_len_wr
    uint32_t data_in_length;  // dxfer_len - resid when data came back, else 0
};
static_assert(sizeof(ZD_SgIoReply) == 28);
static_assert(offsetof(ZD_SgIoReply, resid) == 8 && offsetof(ZD_SgIoReply, data_in_length) == 24);

// IOCTL: the code and its argument (in and out).  Arguments on the wire:
//   HDIO_GETGEO               ZD_Geometry
//   SCSI_IOCTL_GET_IDLUN      two u32 (id word, host unique id)
//   SCSI_IOCTL_GET_BUS_NUMBER one s32
//   SG_GET_VERSION_NUM        one s32
//   SG_GET_TIMEOUT            none (the result is the time-out)
// Every other code travels without an argument.
struct ZD_IoctlBody {
    uint32_t code;
    uint32_t arg_length;  // at most ZD_FRAME_IOCTL_ARG
    uint8_t arg[ZD_FRAME_IOCTL_ARG];
};
static_assert(sizeof(ZD_IoctlBody) == 72);

struct ZD_Geometry {
    uint8_t heads;
    uint8_t sectors;
    uint16_t cylinders;
    uint32_t start;
};
static_assert(sizeof(ZD_Geometry) == 8);

// READ and WRITE: a file-system transfer of whole sectors at a byte offset.  The WRITE
// request carries `length` bytes; the READ reply carries `result` bytes.
struct ZD_TransferRequest {
    uint64_t offset;
    uint32_t length;
};
static_assert(sizeof(ZD_TransferRequest) == 12);

// STAT reply (the request has no body).
struct ZD_StatReply {
    uint32_t block_device;  // 1: a block device
    uint32_t major;
    uint32_t minor;
    uint32_t reserved;
    uint64_t bytes;
};
static_assert(sizeof(ZD_StatReply) == 24);

#pragma pack(pop)

// Linux ioctl codes that carry an argument on the wire.
constexpr uint32_t ZD_HDIO_GETGEO = 0x0301;
constexpr uint32_t ZD_SCSI_IOCTL_GET_IDLUN = 0x5382;
constexpr uint32_t ZD_SCSI_IOCTL_GET_BUS_NUMBER = 0x5386;
constexpr uint32_t ZD_SG_GET_TIMEOUT = 0x2202;
constexpr uint32_t ZD_SG_GET_VERSION_NUM = 0x2282;
constexpr uint32_t ZD_SG_IO = 0x2285;

// Bytes of the argument an ioctl code carries on the wire (0: none).
uint32_t ZD_IoctlArgLength(uint32_t code);

// ---- reading and checking ---------------------------------------------------------------------

enum class ZD_FrameCheck {
    kGood,
    kBadHeader,  // wrong magic, unknown kind, a length above what any frame of it may carry, or a
                 // result that is no system-call result
    kBadBody,    // the body does not match its fixed part (counts, sizes)
};

// A received frame: its header and body.
struct ZD_Frame {
    ZD_FrameHeader header{};
    std::vector<uint8_t> body;
};

// The largest body a frame of `kind` (request or reply) may have; 0 for an unknown kind.
uint32_t ZD_FrameMaxBody(uint16_t kind);
// Checks a header as received.
ZD_FrameCheck ZD_CheckFrameHeader(const ZD_FrameHeader& header);
// Checks a whole frame: header, then the body against its kind's fixed part.
ZD_FrameCheck ZD_CheckFrame(const ZD_Frame& frame);

enum class ZD_ReadStatus {
    kFrame,      // a frame was read whole (still to be checked with ZD_CheckFrame)
    kClosed,     // the peer closed before a header began
    kShort,      // the peer closed (or the connection failed) inside a frame
    kBadHeader,  // the header was read but is not acceptable: the body was not read
};
// Reads one frame from a connected stream socket; its header must be a request's (server
// side) or a reply's (client side).  Interrupted reads are resumed, so a signal never
// abandons a frame half read.
enum class ZD_Expect { kRequest, kReply };
ZD_ReadStatus ZD_ReadFrame(int fd, ZD_Frame* frame, ZD_Expect expect);

// Writes a whole frame: header (magic and length filled in here) and the pieces of its body.
// Interrupted writes are resumed; never raises SIGPIPE.  False when the connection failed.
struct ZD_Piece {
    const void* data;
    size_t bytes;
};
bool ZD_WriteFrame(int fd, uint16_t kind, int32_t result, const ZD_Piece* pieces, size_t count);

// Reads or writes exactly `bytes`, resuming after signals; false on end of stream or error.
bool ZD_ReadFull(int fd, void* buffer, size_t bytes);
bool ZD_WriteFull(int fd, const void* buffer, size_t bytes);
// Writes the pieces whole and in order, in as few messages as the socket takes (the entries
// are used up on the way); never raises SIGPIPE.  False when the connection failed.  With
// `stall_ms` >= 0, `stalled` is called whenever the socket has taken nothing for that long,
// with the entries not yet sent (the first one's start moved past what was sent); it may
// point them elsewhere, lengths unchanged.
bool ZD_WriteVector(int fd, iovec* iov, size_t count, int stall_ms = -1,
                    const std::function<void(iovec* rest, size_t count)>& stalled = nullptr);

// The fixed part of a body, copied out (the body must hold it: check the frame first).
template <typename T>
T ZD_FixedPart(const ZD_Frame& frame) {
    T value{};
    if (frame.body.size() >= sizeof(T)) __builtin_memcpy(&value, frame.body.data(), sizeof(T));
    return value;
}

// The fields of an SG_IO request header (the system's sg_io_hdr, or the kernel stand-in's of
// the same shape) to and from their wire forms.  Pointers, the command block and the data
// lengths are the caller's business.
template <typename Header>
void ZD_SgIoInputs(const Header& h, ZD_SgIoRequest* r) {
    r->interface_id = h.interface_id;
    r->dxfer_direction = h.dxfer_direction;
    r->cmd_len = h.cmd_len;
    r->mx_sb_len = h.mx_sb_len;
    r->iovec_count = h.iovec_count;
    r->dxfer_len = h.dxfer_len;
    r->timeout = h.timeout;
    r->flags = h.flags;
    r->pack_id = h.pack_id;
}
template <typename Header>
void ZD_SgIoInputs(const ZD_SgIoRequest& r, Header* h) {
    h->interface_id = r.interface_id;
    h->dxfer_direction = r.dxfer_direction;
    h->cmd_len = r.cmd_len;
    h->mx_sb_len = r.mx_sb_len;
    h->iovec_count = r.iovec_count;
    h->dxfer_len = r.dxfer_len;
    h->timeout = r.timeout;
    h->flags = r.flags;
    h->pack_id = r.pack_id;
}
// Every output but sb_len_wr, whose value depends on the sense the receiver keeps.
template <typename Header>
void ZD_SgIoOutputs(const Header& h, ZD_SgIoReply* a) {
    a->status = h.status;
    a->masked_status = h.masked_status;
    a->msg_status = h.msg_status;
    a->host_status = h.host_status;
    a->driver_status = h.driver_status;
    a->resid = h.resid;
    a->duration = h.duration;
    a->info = h.info;
}
template <typename Header>
void ZD_SgIoOutputs(const ZD_SgIoReply& a, Header* h) {
    h->status = a.status;
    h->masked_status = a.masked_status;
    h->msg_status = a.msg_status;
    h->host_status = a.host_status;
    h->driver_status = a.driver_status;
    h->resid = a.resid;
    h->duration = a.duration;
    h->info = a.info;
}

// The client name of an OPEN request as text (up to the first NUL).
std::string ZD_ClientName(const ZD_OpenRequest& request);

#endif
