// Real sockets across network namespaces (needs root, as scripts/test-services.sh does): the host in one
// namespace, a peer on its subnet, and a peer behind a router two veth hops away.
#include "Dunmere/host/LocalListener.h"

#include "support/Wait.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using dunmere::LocalListener;

namespace {

bool run(const QStringList& command) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1));
    const bool finished = tool.waitForFinished(30000);
    const bool ok = finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    EXPECT_TRUE(ok) << command.join(' ').toStdString() << ": " << tool.readAll().toStdString();
    return ok;
}

// While alive, this thread makes its sockets (and reads its interfaces) in the named network namespace.
class InNamespace {
public:
    explicit InNamespace(const QString& name)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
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

// host (198.51.100.2/24) -- router (198.51.100.1 | 203.0.113.1) -- far peer (203.0.113.2/24)
struct RoutedNetwork : ::testing::Test {
    QString id = QString::number(::getpid());
    QString host = "ostrel-ll-host-" + id, router = "ostrel-ll-rtr-" + id, far = "ostrel-ll-far-" + id;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        for (const auto& ns : {host, router, far}) {
            ASSERT_TRUE(run({"ip", "netns", "add", ns}));
            made_.push_back(ns);
            ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
        }
        ASSERT_TRUE(run({"ip", "link", "add", "h0", "netns", host, "type", "veth", "peer", "name", "r0", "netns",
                         router}));
        ASSERT_TRUE(run({"ip", "link", "add", "r1", "netns", router, "type", "veth", "peer", "name", "f0", "netns",
                         far}));
        ASSERT_TRUE(run({"ip", "-n", host, "addr", "add", "198.51.100.2/24", "dev", "h0"}));
        ASSERT_TRUE(run({"ip", "-n", router, "addr", "add", "198.51.100.1/24", "dev", "r0"}));
        ASSERT_TRUE(run({"ip", "-n", router, "addr", "add", "203.0.113.1/24", "dev", "r1"}));
        ASSERT_TRUE(run({"ip", "-n", far, "addr", "add", "203.0.113.2/24", "dev", "f0"}));
        for (const auto& [ns, link] : {std::pair{host, "h0"}, {router, "r0"}, {router, "r1"}, {far, "f0"}})
            ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", link, "up"}));
        ASSERT_TRUE(run({"ip", "-n", host, "route", "add", "default", "via", "198.51.100.1"}));
        ASSERT_TRUE(run({"ip", "-n", far, "route", "add", "default", "via", "203.0.113.1"}));
        ASSERT_TRUE(run({"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    }
    void TearDown() override {
        for (const auto& ns : made_) run({"ip", "netns", "delete", ns});
    }

    // A listener in the host's namespace that judges peers by the host's own interfaces.
    std::unique_ptr<LocalListener> listen() {
        InNamespace inside(host);
        const auto subnets = dunmere::LocalAddress::interfaceSubnets();
        auto listener = std::make_unique<LocalListener>([subnets] { return subnets; });
        EXPECT_EQ(listener->listen(), std::nullopt);
        return listener;
    }

    // Connects from a namespace to the host's address; the kernel completes the handshake before any accept.
    int connectFrom(const QString& ns, std::uint16_t port) {
        int fd;
        {
            InNamespace inside(ns);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        return fd;
    }

    // What the host sent before it closed: the bytes, or "<open>" when it did not close within the wait.
    static std::string readUntilClosed(int fd) {
        std::string received;
        for (;;) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) != 1) return "<open>";
            char buffer[256];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return received;  // closed (or reset)
            received.append(buffer, std::size_t(got));
        }
    }

private:
    std::vector<QString> made_;
};

}  // namespace

TEST_F(RoutedNetwork, APeerBehindARouterIsClosedWithNothingSent) {
    auto listener = listen();
    int accepted = 0;
    listener->onAccepted = [&](qintptr descriptor, const QHostAddress&, kelderin::ConnectionBudget::Token) {
        ++accepted;
        ::close(int(descriptor));
    };
    const int fd = connectFrom(far, listener->port());
    ASSERT_TRUE(testsupport::waitFor([&] { return listener->refused() == 1; }));
    EXPECT_EQ(readUntilClosed(fd), "");
    EXPECT_EQ(accepted, 0);
    ::close(fd);
}

TEST_F(RoutedNetwork, PeersOnTheHostsSubnetReachTheAdmissionPath) {
    auto listener = listen();
    std::vector<qintptr> accepted;
    listener->onAccepted = [&](qintptr descriptor, const QHostAddress&, kelderin::ConnectionBudget::Token) {
        accepted.push_back(descriptor);
    };
    const int neighbour = connectFrom(router, listener->port());  // 198.51.100.1, on the host's own link
    const int self = connectFrom(host, listener->port());
    ASSERT_TRUE(testsupport::waitFor([&] { return accepted.size() == 2; }));
    EXPECT_EQ(listener->refused(), 0);
    // The receiver owns the descriptors: the peers stay connected until it lets go.
    pollfd waiting{neighbour, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0);
    for (const auto descriptor : accepted) ::close(int(descriptor));
    EXPECT_EQ(readUntilClosed(neighbour), "");
    ::close(neighbour);
    ::close(self);
}
