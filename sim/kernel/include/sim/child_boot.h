// One boot of the simulated machine is one process.  A test starts a boot in a child
// process, talks to it over a message channel, may kill it (a crash or power loss: the
// process ends, files keep what reached them) and starts the next boot on the same files.
#ifndef SIM_CHILD_BOOT_H
#define SIM_CHILD_BOOT_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Length-framed messages over a socket.
class Channel {
public:
    explicit Channel(int fd = -1) : fd_(fd) {}
    bool Send(std::string_view message);
    // Waits at most `timeout_ms` of wall time (a guard against a hung peer, not a measurement);
    // nothing on end of file, error or time-out.
    std::optional<std::string> Receive(int timeout_ms = 60000);
    int fd() const { return fd_; }
    void Close();

private:
    int fd_;
};

class ChildBoot {
public:
    // Forks; the child runs `body` with its end of the channel and exits with its result.
    // No machine may be booted in the calling process (its memory mappings are per process).
    static ChildBoot Start(const std::function<int(Channel&)>& body);
    ChildBoot(ChildBoot&& other) noexcept;
    ChildBoot& operator=(ChildBoot&& other) noexcept;
    ChildBoot(const ChildBoot&) = delete;
    ~ChildBoot();  // kills a child that is still running

    Channel& channel() { return channel_; }
    pid_t pid() const { return pid_; }
    void Kill();  // SIGKILL
    // Waits for the child; its exit code, or minus the signal that ended it.
    int Wait();

private:
    ChildBoot(pid_t pid, int fd) : pid_(pid), channel_(fd) {}
    pid_t pid_ = -1;
    Channel channel_;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace sim

#endif
