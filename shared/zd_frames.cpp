/*
 * Moves framed messages over a socket and decides whether a frame is well formed. A frame is a
 * fixed header followed by a body whose length the header gives. ZD_ReadFrame checks the header
 * before it sizes the body from it, but does not look inside the body; ZD_CheckFrame does that as
 * a separate step, so a caller runs it before using the lengths the body carries. In the other
 * direction ZD_WriteFrame builds the header and hands it, with the caller's pieces, to
 * ZD_WriteVector. No state is kept between calls.
 */
#include "zd_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr uint32_t kMaxSense = 255;  // sb_len_wr is one byte
constexpr int32_t kMaxErrno = 4095;  // a failure is -1 ... -4095, as system calls return them

// Expects the reply bit to be masked off already, as both the request and the reply of a kind
// share one number.
bool KnownKind(uint16_t kind) { return kind >= ZD_FRAME_OPEN && kind <= ZD_FRAME_STAT; }

}  // namespace

// Returns 0 for a code that is not listed, so 0 means "not supported here", not "no argument".
uint32_t ZD_IoctlArgLength(uint32_t code) {
    switch (code) {
        case ZD_HDIO_GETGEO:
            return sizeof(ZD_Geometry);
        case ZD_SCSI_IOCTL_GET_IDLUN:
            return 8;
        case ZD_SCSI_IOCTL_GET_BUS_NUMBER:
        case ZD_SG_GET_VERSION_NUM:
            return 4;
        default:
            return 0;
    }
}

// An upper bound for each kind and direction, not the exact size: ZD_CheckFrame works that out
// from the body's own fields. An unknown kind gets 0.
uint32_t ZD_FrameMaxBody(uint16_t kind) {
    const bool reply = (kind & ZD_FRAME_REPLY) != 0;
    switch (kind & ~ZD_FRAME_REPLY) {
        case ZD_FRAME_OPEN:
            return reply ? 0 : sizeof(ZD_OpenRequest);
        case ZD_FRAME_SG_IO:
            return reply ? sizeof(ZD_SgIoReply) + kMaxSense + ZD_FRAME_MAX_DATA
                         : sizeof(ZD_SgIoRequest) + ZD_FRAME_MAX_DATA;
        case ZD_FRAME_IOCTL:
            return sizeof(ZD_IoctlBody);
        case ZD_FRAME_READ:
            return reply ? ZD_FRAME_MAX_DATA : sizeof(ZD_TransferRequest);
        case ZD_FRAME_WRITE:
            return reply ? 0 : sizeof(ZD_TransferRequest) + ZD_FRAME_MAX_DATA;
        case ZD_FRAME_STAT:
            return reply ? sizeof(ZD_StatReply) : 0;
        default:
            return 0;
    }
}

// Needs only the header, so it can run before a single body byte is read.
ZD_FrameCheck ZD_CheckFrameHeader(const ZD_FrameHeader& h) {
    if (h.magic != ZD_FRAME_MAGIC || h.reserved != 0) return ZD_FrameCheck::kBadHeader;
    if (!KnownKind(h.kind & ~ZD_FRAME_REPLY)) return ZD_FrameCheck::kBadHeader;
    // This bounds the allocation in ZD_ReadFrame, which resizes the body to whatever length passes
    // here.
    if (h.length > ZD_FrameMaxBody(h.kind)) return ZD_FrameCheck::kBadHeader;
    // Requests carry no result.
    if ((h.kind & ZD_FRAME_REPLY) == 0 && h.result != 0) return ZD_FrameCheck::kBadHeader;
    // Anything lower is no errno: turned into one it would be negative (or overflow).
    if (h.result < -kMaxErrno) return ZD_FrameCheck::kBadHeader;
    return ZD_FrameCheck::kGood;
}

ZD_FrameCheck ZD_CheckFrame(const ZD_Frame& f) {
    const ZD_FrameCheck headerCheck = ZD_CheckFrameHeader(f.header);
    if (headerCheck != ZD_FrameCheck::kGood) return headerCheck;
    if (f.body.size() != f.header.length) return ZD_FrameCheck::kBadBody;
    const uint64_t size = f.body.size();
    const bool reply = (f.header.kind & ZD_FRAME_REPLY) != 0;
    const int32_t result = f.header.result;
    // A refusal of a request that could not be read carries nothing else.
    if (reply && result < 0 && size == 0) return ZD_FrameCheck::kGood;
    // Stays false when a case breaks out early because the body is shorter than its fixed part, so
    // that ends as kBadBody.
    bool good = false;
    switch (f.header.kind & ~ZD_FRAME_REPLY) {
        case ZD_FRAME_OPEN:
            good = size == (reply ? 0 : sizeof(ZD_OpenRequest));
            break;
        case ZD_FRAME_SG_IO:
            if (!reply) {
                if (size < sizeof(ZD_SgIoRequest)) break;
                const auto r = ZD_FixedPart<ZD_SgIoRequest>(f);
                // Either no data travels or all of it does: with dxfer_len 4096, a data_out_length
                // of 0 or 4096 passes and 512 fails.
                good = r.dxfer_len <= ZD_FRAME_MAX_DATA && (r.data_out_length == 0 || r.data_out_length == r.dxfer_len) &&
                       size == sizeof(ZD_SgIoRequest) + uint64_t(r.data_out_length);
            } else {
                if (size < sizeof(ZD_SgIoReply)) break;
                const auto r = ZD_FixedPart<ZD_SgIoReply>(f);
                // The lengths are bounded first and added in 64 bits, so a sum that wraps cannot
                // match the size by chance.
                good = r.sense_length <= kMaxSense && r.sense_length == r.sb_len_wr &&
                       r.data_in_length <= ZD_FRAME_MAX_DATA &&
                       size == sizeof(ZD_SgIoReply) + uint64_t(r.sense_length) + r.data_in_length;
            }
            break;
        case ZD_FRAME_IOCTL:
            good = size == sizeof(ZD_IoctlBody) && ZD_FixedPart<ZD_IoctlBody>(f).arg_length <= ZD_FRAME_IOCTL_ARG;
            break;
        case ZD_FRAME_READ:
            if (!reply) {
                good = size == sizeof(ZD_TransferRequest) &&
                       ZD_FixedPart<ZD_TransferRequest>(f).length <= ZD_FRAME_MAX_DATA;
            } else {
                // The result of a read is its byte count: 512 needs a body of exactly 512 bytes, 0
                // needs an empty one. A negative result with an empty body has already returned
                // above.
                good = size == (result > 0 ? uint64_t(result) : 0);
            }
            break;
        case ZD_FRAME_WRITE:
            if (!reply) {
                if (size < sizeof(ZD_TransferRequest)) break;
                const auto r = ZD_FixedPart<ZD_TransferRequest>(f);
                good = r.length <= ZD_FRAME_MAX_DATA && size == sizeof(ZD_TransferRequest) + uint64_t(r.length);
            } else {
                good = size == 0;
            }
            break;
        case ZD_FRAME_STAT:
            // The structure is present only in a reply whose result is 0.
            good = size == (reply && result == 0 ? sizeof(ZD_StatReply) : 0);
            break;
        default:
            break;
    }
    return good ? ZD_FrameCheck::kGood : ZD_FrameCheck::kBadBody;
}

// End of file counts as failure, just like an error, and the buffer may then be partly filled.
// Zero bytes succeed without a read.
bool ZD_ReadFull(int fd, void* buffer, size_t bytes) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        const ssize_t n = ::read(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool ZD_WriteFull(int fd, const void* buffer, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (bytes > 0) {
        // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(fd, p, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

ZD_ReadStatus ZD_ReadFrame(int fd, ZD_Frame* frame, ZD_Expect expect) {
    frame->body.clear();
    auto* p = reinterpret_cast<uint8_t*>(&frame->header);
    size_t got = 0;
    while (got < sizeof(ZD_FrameHeader)) {
        const ssize_t n = ::read(fd, p + got, sizeof(ZD_FrameHeader) - got);
        if (n < 0 && errno == EINTR) continue;
        // A close between frames is a normal end; one inside the header is a cut frame. An error
        // before the first byte also reports kClosed.
        if (n <= 0) return got == 0 ? ZD_ReadStatus::kClosed : ZD_ReadStatus::kShort;
        got += static_cast<size_t>(n);
    }
    const bool reply = (frame->header.kind & ZD_FRAME_REPLY) != 0;
    if (ZD_CheckFrameHeader(frame->header) != ZD_FrameCheck::kGood || reply != (expect == ZD_Expect::kReply))
        return ZD_ReadStatus::kBadHeader;
    frame->body.resize(frame->header.length);
    if (!ZD_ReadFull(fd, frame->body.data(), frame->body.size())) return ZD_ReadStatus::kShort;
    return ZD_ReadStatus::kFrame;
}

bool ZD_WriteFrame(int fd, uint16_t kind, int32_t result, const ZD_Piece* pieces, size_t count) {
    // One less than the iovec array below, whose first slot is the header's.
    constexpr size_t kMaxPieces = 7;
    if (count > kMaxPieces) return false;
    uint64_t length = 0;
    for (size_t i = 0; i < count; i++) length += pieces[i].bytes;
    if (length > UINT32_MAX) return false;
    // Zeroing also clears the reserved field, which ZD_CheckFrameHeader requires to be 0.
    ZD_FrameHeader h{};
    h.magic = ZD_FRAME_MAGIC;
    h.kind = kind;
    h.length = static_cast<uint32_t>(length);
    h.result = result;
    iovec iov[kMaxPieces + 1];
    size_t n = 0;
    iov[n++] = {&h, sizeof h};
    for (size_t i = 0; i < count; i++)
        if (pieces[i].bytes != 0) iov[n++] = {const_cast<void*>(pieces[i].data), pieces[i].bytes};
    return ZD_WriteVector(fd, iov, n);
}

// Advances the caller's iov entries as bytes go out, so the array is used up afterwards. A
// negative stall_ms means a blocking send.
bool ZD_WriteVector(int fd, iovec* iov, size_t count, int stall_ms,
                    const std::function<void(iovec* rest, size_t count)>& stalled) {
    // One message when the socket takes it; the rest piece by piece.
    size_t first = 0;
    for (;;) {
        while (first < count && iov[first].iov_len == 0) first++;
        if (first == count) return true;
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (stall_ms >= 0 ? MSG_DONTWAIT : 0));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && stall_ms >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, stall_ms);
            // Runs after every stall_ms without room in the socket, then the send is tried again;
            // the callback sees only what is still unsent.
            if (ready == 0 && stalled) stalled(iov + first, count - first);
            if (ready < 0 && errno != EINTR) return false;
            continue;
        }
        if (sent <= 0) return false;
        // Example: entries of 16 and 100 bytes with 50 sent. The first is dropped, 34 remain, and
        // the second moves on by 34 with 66 bytes left.
        while (first < count && static_cast<size_t>(sent) >= iov[first].iov_len) {
            sent -= static_cast<ssize_t>(iov[first].iov_len);
            first++;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= static_cast<size_t>(sent);
        }
    }
}

std::string ZD_ClientName(const ZD_OpenRequest& request) {
    // The name may fill the whole field without a terminating zero, so the search stops at the
    // field's size.
    return std::string(request.client, strnlen(request.client, sizeof request.client));
}
