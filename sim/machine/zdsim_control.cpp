/*
 * Holds both ends of the control line protocol: ParseControl turns a request line into a
 * ControlRequest, and SendControl carries a line to the socket under a root and collects the
 * answer. They share no state, only the line format and the path from ControlSocketPath. Both
 * report failure as false plus a readable text. SendControl does not check the line itself;
 * judging it is left to the serving side.
 */
#include "zdsim_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zdsim {

namespace {

// The three-digit cap comes before the range test, so "255" passes, "256" fails on its value and
// "0255" on its length. from_chars takes no sign or blank for an unsigned type, and ptr must reach
// the end, so "2x" fails.
bool Number(const std::string& text, uint64_t most, uint64_t* value) {
    if (text.empty() || text.size() > 3) return false;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    return ec == std::errc() && ptr == end && *value <= most;
}

}  // namespace

bool ParseControl(const std::string& line, ControlRequest* out, std::string* error) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Measured after the line feed is taken off, so 128 characters plus a line feed still pass.
    if (text.size() > kControlLineMax) {
        *error = "request too long";
        return false;
    }
    const size_t blank = text.find(' ');
    const std::string verb = text.substr(0, blank);
    ControlRequest r;
    if (verb == "pull") {
        r.verb = ControlVerb::kPull;
    } else if (verb == "plug") {
        r.verb = ControlVerb::kPlug;
    } else if (verb == "room" && blank == std::string::npos) {
        *out = ControlRequest{ControlVerb::kRoom, 0, 0};
        return true;
    } else {
        *error = verb == "room" ? "room takes nothing more" : "unknown request (pull C:P, plug C:P, room)";
        return false;
    }
    const std::string where = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    const size_t colon = where.find(':');
    uint64_t controller = 0, port = 0;
    if (colon == std::string::npos || !Number(where.substr(0, colon), 255, &controller) ||
        !Number(where.substr(colon + 1), 255, &port)) {
        *error = verb + " needs a controller and port, e.g. " + verb + " 0:2";
        return false;
    }
    r.controller = static_cast<size_t>(controller);
    r.port = static_cast<int>(port);
    *out = r;
    return true;
}

std::string ControlSocketPath(const std::string& root) { return root + "/var/run/zdsim.ctl"; }

bool SendControl(const std::string& root, const std::string& line, std::string* reply) {
    const std::string path = ControlSocketPath(root);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL copied below needs a place too, so a path that exactly fills sun_path is
    // refused.
    if (path.size() >= sizeof addr.sun_path) {
        *reply = "error: socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *reply = "error: no zdsim serves " + root + " (" + std::strerror(errno) + ")";
        if (fd >= 0) ::close(fd);
        return false;
    }
    const std::string request = line + "\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failed send does not return at once, because an answer may already be waiting to be
        // read.
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reply->clear();
    char buffer[256];
    // The answer ends when the peer closes the connection, not at a line feed.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    while (!reply->empty() && reply->back() == '\n') reply->pop_back();
    if (reply->empty()) *reply = "error: zdsim closed the request unanswered";
    return reply->compare(0, 2, "ok") == 0;
}

}  // namespace zdsim
