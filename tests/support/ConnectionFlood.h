#pragma once

// Floods from many local addresses that the owner's phone (HostAdmissionRig.h) tries to get in through, for the
// host's flood and admission tests and benchmarks: idle connections, and connections that begin a first frame and
// stall. Needs root: the addresses live in a private network namespace where 10.99.0.0/16 and 2001:db8::/48 (and
// for the admission tests all of 2001:db8::/32 and fd00:1::/64) are local, so each is a source of its own to the host.

#include "support/HostAdmissionRig.h"

#include <QProcess>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// A child process that makes connections until told to stop, and then tells how many it made: a flood made in
// a process of its own, so that its sockets count against its own descriptors and its work never waits for the
// host's. It stops when told or when destroyed. Made inside the namespace.
class FloodProcess {
public:
    FloodProcess() = default;
    FloodProcess(const FloodProcess&) = delete;
    FloodProcess& operator=(const FloodProcess&) = delete;
    ~FloodProcess() { stop(); }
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

protected:
    // The child's side of the two pipes: `stop` turns readable when it is to stop; `ready` takes one byte once
    // it has warmed up and then the count.
    struct Child {
        int stop;
        int ready;
        void warmedUp() const { (void)!::write(ready, "r", 1); }
        [[noreturn]] void finish(long made) const {
            (void)!::write(ready, &made, sizeof made);
            ::_exit(0);
        }
    };
    // Forks a child that runs `loop(child)`, which never returns. Whatever the loop needs is made before: the
    // child of a threaded process allocates nothing.
    template <typename Loop>
    void start(Loop loop) {
        int ready[2], stop[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            loop(Child{stop[0], ready[1]});
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ready_ = ready[0];
        stop_ = stop[1];
    }
    static double seconds() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }

private:
    pid_t pid_ = -1;
    long made_ = 0;
    int ready_ = -1;
    int stop_ = -1;
};

// Begins a connection from 10.99.1.`source` to the host at 10.99.0.1:`port` without waiting for it; -1 when it
// cannot begin.
inline int dialFromLan(int source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a630100u | std::uint32_t(source));  // 10.99.1.source
    to.sin_addr.s_addr = htonl(0x0a630001u);                            // 10.99.0.1
    to.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS))
        return fd;
    ::close(fd);
    return -1;
}

// Idle connections at `perSecond`, to the LAN port from 10.99.1.1 to 10.99.1.`sources` and to the remote port from
// one address in each /64 of 2001:db8::/48 (in turns when both ports are given; a port of 0 is left out), that never
// send a byte. It holds the newest `held` of them open and is warmed up once it has made `warmUp`.
class Flood : public FloodProcess {
public:
    Flood(std::uint16_t lanPort, std::uint16_t remotePort, double perSecond, int held, int warmUp, int sources = 253) {
        start([=, ring = std::vector<int>(std::size_t(held), -1)](Child child) mutable {
            const double begin = seconds();
            for (long made = 0;; ++made) {
                const double wait = begin + double(made) / perSecond - seconds();
                pollfd told{child.stop, POLLIN, 0};
                if (::poll(&told, 1, wait > 0 ? int(wait * 1000) : 0) != 0) child.finish(made);
                int& slot = ring[std::size_t(made % held)];
                if (slot >= 0) ::close(slot);
                const bool remote = lanPort == 0 || (remotePort != 0 && made % 2 == 1);
                const long nth = lanPort != 0 && remotePort != 0 ? made / 2 : made;
                slot = remote ? idle6(std::uint16_t(nth), remotePort) : dialFromLan(int(nth % sources) + 1, lanPort);
                if (made + 1 == warmUp) child.warmedUp();
            }
        });
    }

private:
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
};

// Strangers that each send a whole hello (`hello`, framed) to the LAN port at 10.99.0.1 and then wait, reading
// whatever comes: `places` connections from 10.99.1.1 to 10.99.1.`sources` in turn, each made again as soon as the
// host ends it. Warmed up once every place has had its first connection.
class HelloFlood : public FloodProcess {
public:
    HelloFlood(std::uint16_t port, int places, int sources, const QByteArray& hello) {
        const std::size_t n = std::size_t(places);
        start([=, fds = std::vector<int>(n, -1), sent = std::vector<bool>(n, false),
               polled = std::vector<pollfd>(n + 1), bytes = std::vector<char>(hello.begin(), hello.end()),
               sink = std::vector<char>(4096)](Child child) mutable {
            long made = 0;
            for (;;) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (fds[i] >= 0) continue;
                    fds[i] = dialFromLan(int(i) % sources + 1, port);
                    sent[i] = false;
                    if (fds[i] >= 0 && ++made == long(n)) child.warmedUp();
                }
                polled[0] = {child.stop, POLLIN, 0};
                for (std::size_t i = 0; i < n; ++i)
                    polled[1 + i] = {fds[i], short(sent[i] ? POLLIN | POLLRDHUP : POLLOUT), 0};
                if (::poll(polled.data(), nfds_t(n + 1), 50) < 0) continue;
                if (polled[0].revents) child.finish(made);
                for (std::size_t i = 0; i < n; ++i) {
                    const short events = polled[1 + i].revents;
                    if (fds[i] < 0 || !events) continue;
                    bool over = events & (POLLERR | POLLHUP);
                    if (!over && !sent[i] && (events & POLLOUT)) {
                        over = ::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size());
                        sent[i] = true;
                    } else if (!over && (events & (POLLIN | POLLRDHUP))) {
                        // Whatever the host says is read and dropped; its end is the place's end.
                        over = ::recv(fds[i], sink.data(), sink.size(), MSG_DONTWAIT) <= 0;
                    }
                    if (!over) continue;
                    ::close(fds[i]);
                    fds[i] = -1;
                }
            }
        });
    }
};

// Strangers that each send a whole hello (`hello`, framed) to the LAN port at 10.99.0.1, `perSecond` of them, from
// 10.99.1.1 to 10.99.1.`sources` in turn: each then holds its connection, reading whatever comes, until the host ends
// it, or closes it `closeAfterMs` after its hello. At most `held` are open at once (beyond, the oldest is closed).
// Warmed up once it has made `sources` connections.
class PacedHellos : public FloodProcess {
public:
    PacedHellos(std::uint16_t port, double perSecond, int sources, const QByteArray& hello,
                std::optional<int> closeAfterMs, int held = 4096) {
        struct Place {
            int fd = -1;
            bool sent = false;
            double closeAt = 0;
        };
        const std::size_t n = std::size_t(held);
        start([=, places = std::vector<Place>(n), polled = std::vector<pollfd>(n + 1),
               bytes = std::vector<char>(hello.begin(), hello.end()), sink = std::vector<char>(4096)](Child child) mutable {
            const double begin = seconds();
            long made = 0;
            for (;;) {
                double now = seconds();
                // The connections due by now, a few at a time, so that the rest are looked after meanwhile.
                for (int burst = 0; burst < 64 && made < long((now - begin) * perSecond); ++burst) {
                    Place& place = places[std::size_t(made % long(n))];
                    if (place.fd >= 0) ::close(place.fd);
                    place = {dialFromLan(int(made % sources) + 1, port), false, 0};
                    if (++made == sources) child.warmedUp();
                }
                polled[0] = {child.stop, POLLIN, 0};
                for (std::size_t i = 0; i < n; ++i)
                    polled[1 + i] = {places[i].fd, short(places[i].sent ? POLLIN | POLLRDHUP : POLLOUT), 0};
                if (::poll(polled.data(), nfds_t(n + 1), 1) < 0) continue;
                if (polled[0].revents) child.finish(made);
                now = seconds();
                for (std::size_t i = 0; i < n; ++i) {
                    Place& place = places[i];
                    if (place.fd < 0) continue;
                    const short events = polled[1 + i].revents;
                    bool over = events & (POLLERR | POLLHUP);
                    if (!over && !place.sent && (events & POLLOUT)) {
                        over = ::send(place.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size());
                        place.sent = true;
                        if (closeAfterMs) place.closeAt = now + *closeAfterMs / 1000.0;
                    } else if (!over && (events & (POLLIN | POLLRDHUP))) {
                        // Whatever the host says is read and dropped; its end is the connection's end.
                        over = ::recv(place.fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0;
                    }
                    if (!over && place.closeAt > 0 && now >= place.closeAt) over = true;
                    if (!over) continue;
                    ::close(place.fd);
                    place.fd = -1;
                }
            }
        });
    }
};

// Where the connections of an attack on the arrival pool come from, one address each, in a network namespace where
// 10.99.0.0/16, 2001:db8::/32 and fd00:1::/64 are local: on the home network's port 16 addresses with four
// connections each, 64 addresses, or 64 addresses of the owner's /64 (fd00:1::/64); on the remote port 64 addresses
// in eight IPv4 /24s, or 64 /64s in eight IPv6 /48s, each network within its allowance.
enum class AttackSources { sixteenAddresses, addresses, ownersSlash64, eightSlash24s, eightSlash48s };

inline std::vector<QHostAddress> attackSources(AttackSources kind, int connections = 64) {
    std::vector<QHostAddress> sources;
    for (int i = 0; i < connections; ++i) {
        switch (kind) {
        case AttackSources::sixteenAddresses: sources.emplace_back(QString("10.99.1.%1").arg(1 + i % 16)); break;
        case AttackSources::addresses: sources.emplace_back(QString("10.99.1.%1").arg(1 + i)); break;
        case AttackSources::ownersSlash64: sources.emplace_back(QString("fd00:1::%1").arg(0x100 + i, 0, 16)); break;
        case AttackSources::eightSlash24s:
            sources.emplace_back(QString("10.99.%1.%2").arg(10 + i % 8).arg(1 + i / 8));
            break;
        case AttackSources::eightSlash48s: sources.emplace_back(QString("2001:db8:%1:%2::1").arg(i % 8).arg(i / 8)); break;
        }
    }
    return sources;
}

// Where a connection from `from` reaches a host in the namespace: its loopback of the same family.
inline QHostAddress loopbackFor(const QHostAddress& from) {
    return from.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
}

// Connections that each send the start of a first frame, the length of a 300-byte frame and a few bytes of it, and
// then stall, or send one more byte every `trickleMs`: one from each of `sources` to the port on the loopback of
// their family, each made again `redialMs` after the host lets go of it. The frame never completes within the
// host's deadline. Warmed up once every source has its first connection.
class FirstFrameAttack : public FloodProcess {
public:
    FirstFrameAttack(const std::vector<QHostAddress>& sources, quint16 port, int trickleMs, int redialMs) {
        const bool v6 = loopbackFor(sources.front()).protocol() == QAbstractSocket::IPv6Protocol;
        std::vector<sockaddr_storage> from(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) fill(sources[i], 0, from[i]);
        sockaddr_storage to{};
        fill(loopbackFor(sources.front()), port, to);
        const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const std::size_t n = sources.size();
        start([=, fds = std::vector<int>(n, -1), due = std::vector<double>(n, 0),
               polled = std::vector<pollfd>(n + 1)](Child child) mutable {
            static const char begin[] = {0, 0, 1, 44, 0x7b, 0x7b, 0x7b, 0x7b, 0x7b, 0x7b};
            long made = 0;
            double trickleAt = seconds() + trickleMs / 1000.0;
            for (;;) {
                double now = seconds();
                for (std::size_t i = 0; i < n; ++i) {
                    if (fds[i] >= 0 || due[i] > now) continue;
                    fds[i] = dial(from[i], to, length);
                    if (fds[i] < 0) {
                        due[i] = now + 0.1;
                        continue;
                    }
                    ::send(fds[i], begin, sizeof begin, MSG_NOSIGNAL);
                    if (++made == long(n)) child.warmedUp();
                }
                if (trickleMs > 0 && now >= trickleAt) {
                    for (const int fd : fds)
                        if (fd >= 0) ::send(fd, begin + 4, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    trickleAt = now + trickleMs / 1000.0;
                }
                double wake = trickleMs > 0 ? trickleAt : now + 0.05;
                for (std::size_t i = 0; i < n; ++i)
                    if (fds[i] < 0) wake = std::min(wake, due[i]);
                polled[0] = {child.stop, POLLIN, 0};
                for (std::size_t i = 0; i < n; ++i) polled[1 + i] = {fds[i], POLLIN | POLLRDHUP, 0};
                if (::poll(polled.data(), nfds_t(n + 1), std::max(0, int((wake - now) * 1000))) < 0) continue;
                if (polled[0].revents) child.finish(made);
                now = seconds();
                // The host never answers a frame that has not arrived: anything to read is its end.
                for (std::size_t i = 0; i < n; ++i) {
                    if (fds[i] < 0 || !polled[1 + i].revents) continue;
                    ::close(fds[i]);
                    fds[i] = -1;
                    due[i] = now + redialMs / 1000.0;
                }
            }
        });
    }

private:
    static void fill(const QHostAddress& address, quint16 port, sockaddr_storage& out) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto* in = reinterpret_cast<sockaddr_in6*>(&out);
            in->sin6_family = AF_INET6;
            in->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&in->sin6_addr, bytes.c, 16);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&out);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
        }
    }
    static int dial(const sockaddr_storage& from, const sockaddr_storage& to, socklen_t length) {
        const bool v6 = to.ss_family == AF_INET6;
        const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), length) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0)
            return fd;
        ::close(fd);
        return -1;
    }
};

}  // namespace testsupport
