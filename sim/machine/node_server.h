// The serving side of one socket node connection (zd_frames.h): the first frame opens the
// node, every later frame is one call on the open file, the end of the connection releases
// it.  What the calls do is behind NodeFile, so the protocol runs the same over the emulated
// machine and over a test's stand-in.
#ifndef SIM_MACHINE_NODE_SERVER_H
#define SIM_MACHINE_NODE_SERVER_H

#include <cstdint>
#include <memory>
#include <string>

#include "zd_frames.h"

namespace zdsim {

// One open file of a node.  Results follow the system-call convention (>= 0, or -errno).
// Destroying it releases the file (the node's release runs).
class NodeFile {
public:
    virtual ~NodeFile() = default;
    // `data_out` holds the bytes to the device (request.data_out_length of them); `sense` has
    // room for 255 bytes, `data_in` for request.dxfer_len.  Fills every output of `reply`
    // but the two lengths, which the server sets.
    virtual int SgIo(const ZD_SgIoRequest& request, const uint8_t* data_out, ZD_SgIoReply* reply, uint8_t* sense,
                     uint8_t* data_in) = 0;
    // `arg` holds `arg_length` bytes (ZD_IoctlArgLength of the code, or 0 for a null argument);
    // the call writes its answer over them.
    virtual int Ioctl(uint32_t code, uint8_t* arg, uint32_t arg_length) = 0;
    virtual long Read(uint64_t offset, uint32_t length, uint8_t* data) = 0;
    virtual long Write(uint64_t offset, uint32_t length, const uint8_t* data) = 0;
    virtual int Stat(ZD_StatReply* reply) = 0;
};

class NodeOpener {
public:
    virtual ~NodeOpener() = default;
    // Opens the node for `client` (its calls run under that name) with open(2) `flags`.
    // Null and *error set (negative errno) when the node's open refused.
    virtual std::unique_ptr<NodeFile> Open(const std::string& client, uint32_t flags, int* error) = 0;
};

// Serves the connection `fd` until the client closes it or sends a frame that cannot be read;
// then the file is released (after the request in progress, if any, has ended).  Does not
// close `fd`.
void ServeNodeConnection(int fd, NodeOpener& opener);

}  // namespace zdsim

#endif
