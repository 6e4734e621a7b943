// Mail tests: an SMTP server on 127.0.0.1:25 (tests/service_mail/smtp_peer.py, aiosmtpd) run
// by the test, and the network namespace of its own that every mail test process runs in,
// so no mail, name lookup or connection leaves it.
#ifndef ZD_SMTP_PEER_H
#define ZD_SMTP_PEER_H

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zd {

// The server of one test: it records what it saw in <dir>/peer.log, one event a line
// ("ehlo tls=0", "mail sender=... recipients=..."), each message's data in
// <dir>/peer.log.data<N>; it ends when the test stops it.
class SmtpPeer {
public:
    SmtpPeer(const std::string& script, const std::string& mode, const std::string& dir,
             const std::vector<std::string>& extra = {})
        : mOut(dir + "/peer.log") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        std::vector<std::string> args = {"/usr/bin/python3", script, "--mode", mode, "--out", mOut};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The server's own complaints (a refused handshake, deprecations) go beside its record.
            const int err = open((dir + "/peer.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mStdin = in[1];
        std::string said;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') said += c;
        close(out[0]);
        mReady = said == "ready";
    }
    ~SmtpPeer() { Stop(); }
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    bool Ready() const { return mReady; }
    // Ends the server, so everything it saw is on file.
    void Stop() {
        if (mStdin >= 0) close(mStdin);
        mStdin = -1;
        if (mPid > 0) waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    std::vector<std::string> Events() {
        Stop();
        std::vector<std::string> events;
        std::ifstream in(mOut);
        std::string line;
        while (std::getline(in, line)) events.push_back(line);
        return events;
    }
    std::string Message(int n) const {
        std::ifstream in(mOut + ".data" + std::to_string(n));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string mOut;
    pid_t mPid = -1;
    int mStdin = -1;
    bool mReady = false;
};

// Runs this test program in a network namespace of its own: the first call re-executes
// the program under "unshare -rn" (marking the environment with `marker`); inside, it
// brings the loopback up.  False (after saying why) when the process is not alone on a
// network of nothing but the loopback.
inline bool InOwnNetwork(int argc, char** argv, const char* marker) {
    if (std::getenv(marker) == nullptr) {
        setenv(marker, "1", 1);
        std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        std::perror("unshare");
        return false;
    }
    bool only = false;
    if (struct if_nameindex* names = if_nameindex()) {
        only = true;
        for (struct if_nameindex* n = names; n->if_index != 0; ++n) only = only && std::strcmp(n->if_name, "lo") == 0;
        if_freenameindex(names);
    }
    bool up = false;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        struct ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        close(fd);
    }
    if (!only || !up) std::fprintf(stderr, "mail tests: not in a network namespace of their own; refusing to run\n");
    return only && up;
}

}  // namespace zd

#endif
