// A peer that serves socket nodes in the test's own process: a listening Unix socket per
// node, one thread per connection, each connection served by the bridge's node protocol
// (zdsim's ServeNodeConnection) over an opener the test supplies.  User-space code.
#ifndef ZD_TESTS_SOCKET_PEER_H
#define ZD_TESTS_SOCKET_PEER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_server.h"
#include "zd/scratch_dir.h"

namespace zd::test {

class SocketNodePeer {
public:
    // Serves `socketPath` (created, mode 0600; a lock file "<path>.lock" beside it).
    SocketNodePeer(const std::string& socketPath, zdsim::NodeOpener& opener);
    // Stops listening, ends every connection and waits for their threads.
    ~SocketNodePeer();
    // Connections accepted so far.
    int Accepted() const { return accepted_.load(); }
    // Connections whose service has ended.
    int Ended() const { return ended_.load(); }

private:
    void Listen();

    std::string path_;
    zdsim::NodeOpener& opener_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread listener_;
    std::mutex mu_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
};

}  // namespace zd::test

#endif
