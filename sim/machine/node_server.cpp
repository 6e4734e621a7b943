/*
 * Serves one client by reading a request frame, answering it with a single reply frame and only
 * then reading the next, so calls on the open file never overlap within a connection. The loop
 * owns the file pointer and lends it to Answer, which fills it on a successful open and needs it
 * filled for the other kinds. When Answer returns false, or a frame cannot be taken, the loop ends
 * and the file is released.
 */
#include "node_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zdsim {

namespace {

// One request: its reply is written, or the connection is over (false).
bool Answer(int fd, NodeOpener& opener, std::unique_ptr<NodeFile>& file, const ZD_Frame& f) {
    const uint16_t kind = f.header.kind;
    const uint16_t replyKind = kind | ZD_FRAME_REPLY;
    if (kind == ZD_FRAME_OPEN) {
        // A second open is refused without touching the file already open, and the connection goes
        // on.
        if (file) return ZD_WriteFrame(fd, replyKind, -EINVAL, nullptr, 0);
        const auto r = ZD_FixedPart<ZD_OpenRequest>(f);
        int error = 0;
        file = opener.Open(ZD_ClientName(r), r.flags, &error);
        // A failed open must never look like success to the client: if the opener returned null
        // but left error at 0 or positive, -EIO is sent.
        return ZD_WriteFrame(fd, replyKind, file ? 0 : (error < 0 ? error : -EIO), nullptr, 0);
    }
    if (!file) return ZD_WriteFrame(fd, replyKind, -EBADF, nullptr, 0);
    switch (kind) {
        case ZD_FRAME_SG_IO: {
            const auto r = ZD_FixedPart<ZD_SgIoRequest>(f);
            ZD_SgIoReply a{};
            uint8_t sense[255] = {};
            std::vector<uint8_t> dataIn(r.dxfer_len);
            const int result = file->SgIo(r, f.body.data() + sizeof r, &a, sense, dataIn.data());
            const bool reading = r.dxfer_direction == -3 /* from the device */ || r.dxfer_direction == -4 /* both */;
            a.sense_length = a.sb_len_wr;
            // Only what the device moved goes back; the rest of the caller's buffer stays its own.
            const uint32_t resid = a.resid < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(a.resid), r.dxfer_len);
            // With dxfer_len 512 and resid 112, 400 bytes go back. A negative resid counts as 0
            // and one above dxfer_len is capped, so the subtraction cannot wrap. A failed call or
            // a pure write returns no data.
            a.data_in_length = result == 0 && reading ? r.dxfer_len - resid : 0;
            const ZD_Piece pieces[] = {{&a, sizeof a}, {sense, a.sense_length}, {dataIn.data(), a.data_in_length}};
            return ZD_WriteFrame(fd, replyKind, result, pieces, 3);
        }
        case ZD_FRAME_IOCTL: {
            auto body = ZD_FixedPart<ZD_IoctlBody>(f);
            // The argument travels only for the codes that have one, at its size.
            const uint32_t want = ZD_IoctlArgLength(body.code);
            // Length 0 stands for a null argument and passes for any code; otherwise the length
            // must match the code exactly.
            if (body.arg_length != 0 && body.arg_length != want) return ZD_WriteFrame(fd, replyKind, -EINVAL, nullptr, 0);
            std::memset(body.arg, 0, sizeof body.arg);
            const int result = file->Ioctl(body.code, body.arg, body.arg_length);
            const ZD_Piece piece = {&body, sizeof body};
            return ZD_WriteFrame(fd, replyKind, result, &piece, 1);
        }
        case ZD_FRAME_READ: {
            const auto r = ZD_FixedPart<ZD_TransferRequest>(f);
            std::vector<uint8_t> data(r.length);
            long result = file->Read(r.offset, r.length, data.data());
            // A count above the request would make the reply piece run past the end of data, so it
            // becomes an error.
            if (result > static_cast<long>(r.length)) result = -EIO;
            const ZD_Piece piece = {data.data(), result > 0 ? static_cast<size_t>(result) : 0};
            return ZD_WriteFrame(fd, replyKind, static_cast<int32_t>(result), &piece, 1);
        }
        case ZD_FRAME_WRITE: {
            const auto r = ZD_FixedPart<ZD_TransferRequest>(f);
            const long result = file->Write(r.offset, r.length, f.body.data() + sizeof r);
            return ZD_WriteFrame(fd, replyKind, static_cast<int32_t>(result), nullptr, 0);
        }
        case ZD_FRAME_STAT: {
            ZD_StatReply s{};
            const int result = file->Stat(&s);
            const ZD_Piece piece = {&s, result == 0 ? sizeof s : 0};
            return ZD_WriteFrame(fd, replyKind, result, &piece, 1);
        }
        default:
            // An unknown kind gets no reply; false ends the connection.
            return false;
    }
}

}  // namespace

void ServeNodeConnection(int fd, NodeOpener& opener) {
    std::unique_ptr<NodeFile> file;
    for (;;) {
        ZD_Frame f;
        const ZD_ReadStatus status = ZD_ReadFrame(fd, &f, ZD_Expect::kRequest);
        if (status == ZD_ReadStatus::kClosed || status == ZD_ReadStatus::kShort) break;
        // A frame that cannot be taken: refused when its header could be read, then the end.
        if (status == ZD_ReadStatus::kBadHeader || ZD_CheckFrame(f) != ZD_FrameCheck::kGood) {
            const uint16_t kind = f.header.kind;
            ZD_WriteFrame(fd, static_cast<uint16_t>(kind | ZD_FRAME_REPLY), -EINVAL, nullptr, 0);
            break;
        }
        if (!Answer(fd, opener, file, f)) break;
    }
    // The node's release runs here, before the caller gets fd back and can close it.
    file.reset();
}

}  // namespace zdsim
