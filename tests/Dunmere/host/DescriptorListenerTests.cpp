// The listener over real loopback sockets: its connection budget, and what it does when the process runs out
// of descriptors.
#include "Dunmere/host/DescriptorListener.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using dunmere::DescriptorListener;
using kelderin::ConnectionBudget;
using testsupport::waitFor;

namespace {

struct Accepted {
    qintptr descriptor;
    ConnectionBudget::Token token;
};

std::unique_ptr<DescriptorListener> listenWith(std::shared_ptr<ConnectionBudget> budget,
                                               std::vector<Accepted>& accepted) {
    auto listener = std::make_unique<DescriptorListener>(std::move(budget));
    EXPECT_TRUE(listener->listen(QHostAddress::LocalHost, 0));
    listener->onConnection = [&accepted](qintptr descriptor, const QHostAddress&, ConnectionBudget::Token token) {
        accepted.push_back({descriptor, std::move(token)});
    };
    return listener;
}

int socketTo(std::uint16_t port, bool connectNow = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connectNow) {
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    return fd;
}

// Whether the far end closed the socket (it sends nothing first), waiting for it as long as `ms`.
bool closedByPeer(int fd, int ms) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, ms) != 1) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace

// The budget holds while tokens are held, whether the socket was taken or not; a returned token makes room.
TEST(DescriptorListener, PastItsBudgetClosesEachNewSocketAtOnceUntilATokenComesBack) {
    const auto budget = ConnectionBudget::create(2);
    std::vector<Accepted> accepted;
    auto listener = listenWith(budget, accepted);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(socketTo(listener->serverPort()));
    ASSERT_TRUE(waitFor([&] { return accepted.size() == 2 && listener->overBudget() == 2; }));
    EXPECT_EQ(budget->held(), 2u);
    EXPECT_TRUE(closedByPeer(clients[2], 10000));
    EXPECT_TRUE(closedByPeer(clients[3], 10000));
    EXPECT_FALSE(closedByPeer(clients[0], 0)) << "the sockets within the budget stay open";

    accepted[0].token.release();
    EXPECT_EQ(budget->held(), 1u);
    clients.push_back(socketTo(listener->serverPort()));
    ASSERT_TRUE(waitFor([&] { return accepted.size() == 3; }));
    EXPECT_EQ(budget->held(), 2u);
    EXPECT_EQ(listener->overBudget(), 2);
    for (const Accepted& a : accepted) ::close(int(a.descriptor));
    for (int fd : clients) ::close(fd);
}

TEST(ConnectionBudget, TakesAQuarterOfTheDescriptorsWithinItsFloorAndCeiling) {
    struct Case {
        std::size_t descriptors, limit;
    };
    for (const Case c : {Case{1024, 256}, Case{20'000, 4096}, Case{1'048'576, 4096}, Case{256, 128}, Case{0, 128}})
        EXPECT_EQ(ConnectionBudget::limitFor(c.descriptors), c.limit) << c.descriptors;
}

// Before: Qt stops accepting after a resource error, and the listener let it, so a host that once ran out of
// descriptors never took a connection again.
TEST(DescriptorListener, OutOfDescriptorsItRestsAndAcceptsAgainOnceSomeAreFree) {
    std::vector<Accepted> accepted;
    auto listener = listenWith(ConnectionBudget::create(8), accepted);
    std::vector<QAbstractSocket::SocketError> errors;
    QObject::connect(listener.get(), &QTcpServer::acceptError,
                     [&](QAbstractSocket::SocketError error) { errors.push_back(error); });
    const int client = socketTo(listener->serverPort(), /*connectNow=*/false);

    // Every descriptor this process may open is taken, below a limit lowered for the test.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    int highest = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
    ::close(highest);
    rlimit lowered = original;
    lowered.rlim_cur = rlim_t(highest + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::fcntl(client, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const bool refused = waitFor([&] { return !errors.empty(); });
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(refused);
    EXPECT_EQ(errors.front(), QAbstractSocket::SocketResourceError);

    ASSERT_TRUE(waitFor([&] { return accepted.size() == 1; })) << "the waiting connection is taken at last";
    EXPECT_TRUE(listener->isListening());
    const int later = socketTo(listener->serverPort());
    ASSERT_TRUE(waitFor([&] { return accepted.size() == 2; }));
    for (const Accepted& a : accepted) ::close(int(a.descriptor));
    ::close(client);
    ::close(later);
}
