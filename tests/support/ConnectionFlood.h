#pragma once

// A flood of idle connections from many local addresses that the owner's phone (HostAdmissionRig.h) tries
// to get in through, for the host's flood test and benchmark. Needs root: the addresses live in a private network
// namespace where 10.99.0.0/16 and 2001:db8::/48 are local, so each is a source of its own to the host.

#include "support/HostAdmissionRig.h"

#include <QProcess>
#include <QString>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Runs a command to its end; the output when it failed.
inline std::optional<std::string> runTool(const QStringList& command) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1));
    const bool finished = tool.waitForFinished(30000);
    if (finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) return std::nullopt;
    return command.join(' ').toStdString() + ": " + tool.readAll().toStdString();
}

// A network namespace of its own where 10.99.0.0/16, 2001:db8::/48 (the flood's) and 2001:db8:1::/48 (the
// owner's network away from home) are local addresses, removed with it.
class FloodNamespace {
public:
    FloodNamespace() : name_("ostrel-flood-" + QString::number(::getpid())) {
        for (const QStringList& step :
             {QStringList{"ip", "netns", "add", name_}, {"ip", "-n", name_, "link", "set", "lo", "up"},
              {"ip", "-n", name_, "route", "add", "local", "10.99.0.0/16", "dev", "lo"},
              {"ip", "-n", name_, "-6", "route", "add", "local", "2001:db8::/48", "dev", "lo"},
              {"ip", "-n", name_, "-6", "route", "add", "local", "2001:db8:1::/48", "dev", "lo"}}) {
            if ((error_ = runTool(step))) return;
            made_ = true;
        }
    }
    ~FloodNamespace() {
        if (made_) runTool({"ip", "netns", "delete", name_});
    }
    // What failed while making it, if anything did.
    const std::optional<std::string>& error() const { return error_; }
    const QString& name() const { return name_; }

private:
    QString name_;
    bool made_ = false;
    std::optional<std::string> error_;
};

// While alive, this thread (and the threads and processes it starts) makes its sockets in the namespace.
class InNamespace {
public:
    explicit InNamespace(const QString& name) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = ::open(("/run/netns/" + name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        entered_ = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~InNamespace() {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    bool entered() const { return entered_; }

private:
    int home_;
    bool entered_ = false;
};

inline int threadCount() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator()));
}

// A child process that opens idle connections at `perSecond`, to the LAN port from 10.99.1.1 to 10.99.1.253
// and to the remote port from one address in each /64 of 2001:db8::/48 (in turns when both ports are given; a
// port of 0 is left out), and never sends a byte. It holds the newest `held` of them open, says when it has
// made `warmUp`, and stops when told or when destroyed, telling how many it made. Made inside the namespace.
class Flood {
public:
    Flood(std::uint16_t lanPort, std::uint16_t remotePort, double perSecond, int held, int warmUp) {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        // Made before the fork: the child of a threaded process allocates nothing.
        std::vector<int> ring(std::size_t(held), -1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const double start = seconds();
            for (long made = 0;; ++made) {
                const double wait = start + double(made) / perSecond - seconds();
                pollfd told{stop[0], POLLIN, 0};
                if (::poll(&told, 1, wait > 0 ? int(wait * 1000) : 0) != 0) {
                    (void)!::write(ready[1], &made, sizeof made);
                    ::_exit(0);
                }
                int& slot = ring[std::size_t(made % held)];
                if (slot >= 0) ::close(slot);
                const bool remote = lanPort == 0 || (remotePort != 0 && made % 2 == 1);
                const long nth = lanPort != 0 && remotePort != 0 ? made / 2 : made;
                slot = remote ? idle6(std::uint16_t(nth), remotePort) : idle4(int(nth % 253) + 1, lanPort);
                if (made + 1 == warmUp) (void)!::write(ready[1], "r", 1);
            }
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ready_ = ready[0];
        stop_ = stop[1];
    }
    ~Flood() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::close(stop_);
        // What is left after the warm-up mark is the count, written as it stops.
        char told[1 + sizeof made_]{};
        std::size_t got = 0;
        for (ssize_t n; got < sizeof told && (n = ::read(ready_, told + got, sizeof told - got)) > 0;) got += std::size_t(n);
        if (got >= sizeof made_) std::memcpy(&made_, told + got - sizeof made_, sizeof made_);
        ::close(ready_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }
    // How many connections it made, once stopped.
    long made() const { return made_; }
    // Whether it has made its first `warmUp` connections (without waiting).
    bool warmedUp() const {
        pollfd waiting{ready_, POLLIN, 0};
        return pid_ > 0 && ::poll(&waiting, 1, 0) == 1;
    }

private:
    static double seconds() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }
    static int idle4(int source, std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x0a630100u | std::uint32_t(source));  // 10.99.1.source
        to.sin_addr.s_addr = htonl(0x0a630001u);                            // 10.99.0.1
        to.sin_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }
    static int idle6(std::uint16_t subnet, std::uint16_t port) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
        sockaddr_in6 from{}, to{};
        from.sin6_family = to.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, "2001:db8::1", &from.sin6_addr);  // becomes 2001:db8:0:subnet::1
        from.sin6_addr.s6_addr[6] = std::uint8_t(subnet >> 8);
        from.sin6_addr.s6_addr[7] = std::uint8_t(subnet);
        ::inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
        to.sin6_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }

    pid_t pid_ = -1;
    long made_ = 0;
    int ready_ = -1;
    int stop_ = -1;
};

}  // namespace testsupport
