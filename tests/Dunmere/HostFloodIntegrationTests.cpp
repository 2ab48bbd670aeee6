// The host under a flood of idle connections from many sources, over real sockets in a private network
// namespace (needs root, as scripts/test-services.sh does) where 10.99.0.0/16 and 2001:db8::/48 are local:
// every address there is a source of its own, as a crowd of LAN neighbours or IPv6 subscribers would be.
// The flood runs in a child process, so its sockets count against its own descriptors and not the host's.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "Kelderin/link/NWByteLink.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace {

using kelderin::Bytes;
using kelderin::ConnectionState;
using kelderin::PeerConnection;
using testsupport::waitFor;

const Bytes linkKey(32, 0x5a);

bool run(const QStringList& command) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1));
    const bool finished = tool.waitForFinished(30000);
    const bool ok = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    EXPECT_TRUE(ok) << command.join(' ').toStdString() << ": " << tool.readAll().toStdString();
    return ok;
}

// While alive, this thread (and the threads and processes it starts) makes its sockets in the namespace.
class InNamespace {
public:
    explicit InNamespace(const QString& name) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = ::open(("/run/netns/" + name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(target, 0) << name.toStdString();
        EXPECT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
    }
    ~InNamespace() {
        EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
        ::close(home_);
    }

private:
    int home_;
};

int threadCount() {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The owner's phone: the real client connection over a TCP link, dialling from the namespace it is made in.
struct OwnerPhone {
    OwnerPhone(kelderin::DeviceIdentity identity, const QString& host, std::uint16_t port, std::optional<Bytes> key,
               const kelderin::Clock& clock) {
        PeerConnection::Mode mode = PeerConnection::Open{};
        if (key) mode = PeerConnection::StealthClient{*key};
        connection = PeerConnection::create(kelderin::NWByteLink::dial(host, port), kelderin::Handshake::Role::client,
                                            std::move(identity), mode, {nullptr, nullptr, &clock});
        connection->onMessage = [this](const kelderin::RemoteMessage& message) {
            if (std::holds_alternative<kelderin::RemoteMessage::Authorized>(message.value)) authorized = true;
        };
        connection->start();
    }
    ~OwnerPhone() {
        connection->onMessage = nullptr;
        connection->close("done");
    }
    std::shared_ptr<PeerConnection> connection;
    bool authorized = false;
};

// A child process that opens idle connections, alternately to the LAN port from 10.99.1.1 to 10.99.1.253 and
// to the remote port from one address in each /64 of 2001:db8::/48, one every `pauseMs`, and never sends a
// byte. It holds the newest `held` of them open, says when it has made `warmUp`, and stops when told.
class Flood {
public:
    Flood(std::uint16_t lanPort, std::uint16_t remotePort, int pauseMs, int held, int warmUp) {
        int ready[2], stop[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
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
            for (int made = 0;; ++made) {
                pollfd told{stop[0], POLLIN, 0};
                if (::poll(&told, 1, pauseMs) != 0) ::_exit(0);
                int& slot = ring[std::size_t(made % held)];
                if (slot >= 0) ::close(slot);
                slot = made % 2 ? idle6(std::uint16_t(made / 2), remotePort) : idle4(made / 2 % 253 + 1, lanPort);
                if (made + 1 == warmUp) (void)!::write(ready[1], "r", 1);
            }
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ready_ = ready[0];
        stop_ = stop[1];
    }
    ~Flood() {
        ::close(stop_);
        ::close(ready_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Whether it has made its first `warmUp` connections (without waiting).
    bool warmedUp() {
        pollfd waiting{ready_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

private:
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
        ::inet_pton(AF_INET6, "2001:db8::1", &from.sin6_addr);  // 2001:db8:0:subnet::1
        from.sin6_addr.s6_addr[6] = std::uint8_t(subnet >> 8);
        from.sin6_addr.s6_addr[7] = std::uint8_t(subnet);
        ::inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
        to.sin6_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }

    pid_t pid_ = -1;
    int ready_ = -1;
    int stop_ = -1;
};

struct HostUnderFlood : ::testing::Test {
    QString ns = "ostrel-flood-" + QString::number(::getpid());
    bool made = false;
    rlimit original{};
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        ASSERT_TRUE(run({"ip", "netns", "add", ns}));
        made = true;
        ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
        ASSERT_TRUE(run({"ip", "-n", ns, "route", "add", "local", "10.99.0.0/16", "dev", "lo"}));
        ASSERT_TRUE(run({"ip", "-n", ns, "-6", "route", "add", "local", "2001:db8::/48", "dev", "lo"}));
        // A desktop session's usual descriptor limit.
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        rlimit desktop = original;
        desktop.rlim_cur = std::min<rlim_t>(1024, original.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);

        InNamespace inside(ns);
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::Any, 0));
        fakes.defaults->set("remotePort", std::int64_t(probe.serverPort()));
        probe.close();
        dunmere::HostEnvironment env = fakes.environment();
        env.mainQueue = kelderin::Queue::sharedMain();
        env.peerQueue = nullptr;
        env.remoteAccess = std::make_shared<dunmere::RemoteAccess>(std::string(), env.mainQueue, fakes.clock);
        host = std::make_unique<dunmere::HostService>(env);
        host->trust().add(kelderin::TrustedDevice(owner.publicKey(), "Pixel", kelderin::Date::now(fakes.clock), linkKey));
        host->start();
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        waitFor([] { return kelderin::SerialQueue::running() == 0; }, 5000);
        ::setrlimit(RLIMIT_NOFILE, &original);
        if (made) run({"ip", "netns", "delete", ns});
    }
};

}  // namespace

// Before: every idle connection held a socket thread and a queue thread of its own until the host dropped it,
// 64 waiting arrivals alone making over a hundred threads (and with them descriptors, until a flood fast enough
// killed the host for want of one).
TEST_F(HostUnderFlood, IdleConnectionsFromManySourcesCostNoThreadsAndTheOwnerStillGetsIn) {
    const int before = threadCount();
    Flood flood(*host->localPort(), host->remotePort(), /*pauseMs=*/2, /*held=*/900, /*warmUp=*/600);
    int most = before;
    const auto watch = [&] {
        most = std::max(most, threadCount());
        return false;
    };
    ASSERT_TRUE(waitFor([&] { return watch() || flood.warmedUp(); }, 60000));
    // The pool of arrivals is full of strangers waiting beside each other, from both ports.
    ASSERT_TRUE(waitFor([&] { return watch() || host->arrivals().size() >= 32; }));

    {
        InNamespace inside(ns);
        OwnerPhone home(owner, "10.99.200.1", *host->localPort(), std::nullopt, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return watch() || home.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel");
    }
    ASSERT_TRUE(waitFor([&] { return watch() || !host->authorized(); }));
    {
        InNamespace inside(ns);
        OwnerPhone away(owner, "2001:db8:0:ffff::1", host->remotePort(), linkKey, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return watch() || away.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel (remote)");
    }
    watch();
    // Two shared threads serve every stranger; the owner's session brings four (its phone's two and its own).
    EXPECT_LE(most, before + 12) << "threads before the flood: " << before;
}
