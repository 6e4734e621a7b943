/*
 * Serves node connections on a Unix socket from inside the test process. One listener thread
 * accepts, and each connection gets a worker thread that runs ServeNodeConnection with the shared
 * opener. Descriptors stay open until the destructor, which wakes the listener through a pipe,
 * shuts the connections down and joins the workers before closing anything.
 */
#include "zd/socket_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zd::test {

SocketNodePeer::SocketNodePeer(const std::string& socketPath, zdsim::NodeOpener& opener)
    : path_(socketPath), opener_(opener) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    // The mode is narrowed before listen, so nobody can connect while the file still has its
    // default permissions.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot serve " + path_);
    const int lock = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::runtime_error("cannot create the lock file of " + path_);
    ::close(lock);
    // Started last, when the socket and the wake pipe it polls exist.
    listener_ = std::thread([this] { Listen(); });
}

SocketNodePeer::~SocketNodePeer() {
    ::write(wake_[1], "x", 1);
    // Once the listener is gone no connection or worker can be added, so the loops below see final
    // lists.
    listener_.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
}

void SocketNodePeer::Listen() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        accepted_++;
        std::lock_guard<std::mutex> g(mu_);
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] {
            zdsim::ServeNodeConnection(fd, opener_);
            ::shutdown(fd, SHUT_RDWR);
            ended_++;
        });
    }
}

}  // namespace zd::test
