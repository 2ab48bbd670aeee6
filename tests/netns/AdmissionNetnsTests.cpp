// The host's admission against sources a loopback address cannot stand for: neighbours in one IPv6 /64, and
// whole IPv4 /24s and IPv6 /48s. Runs in a network namespace of its own (tests/CMakeLists.txt) where
// 10.99.0.0/16, 2001:db8::/48 and fd00:1::/64 are local, so every address in them is a real source.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "support/HostAdmissionRig.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using testsupport::OwnerPhone;
using testsupport::waitFor;

struct AdmissionInNamespace : ::testing::Test {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    void SetUp() override {
        host = testsupport::startSocketHost(fakes, owner, kelderin::Bytes(32, 0x5a));
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        waitFor([] { return false; }, 300);  // the connections' goodbyes and closes
    }
    // Connects from `from` and reports whether the host took the connection among its arrivals (else it closed
    // it at once); the connection is then dropped again.
    bool taken(const QHostAddress& from, const QHostAddress& to, quint16 port) {
        const auto before = host->arrivals();
        const auto newest = before.empty() ? nullptr : before.back();
        auto socket = testsupport::connectFrom(from, to, port);
        EXPECT_TRUE(waitFor([&] {
            const auto now = host->arrivals();
            return (!now.empty() && now.back() != newest) || socket->state() == QAbstractSocket::UnconnectedState;
        })) << from.toString().toStdString();
        const bool kept = socket->state() != QAbstractSocket::UnconnectedState;
        socket->abort();
        EXPECT_TRUE(waitFor([&] { return host->arrivals().size() < before.size() + 1; }));
        return kept;
    }
};

}  // namespace

// Before: the pool kept four arrivals per /64, dropping the oldest, so neighbours on the same home network
// pushed the owner's phone out while its first bytes were still on their way.
TEST_F(AdmissionInNamespace, NeighboursInTheOwnersSlash64DoNotPushItsPhoneOut) {
    // The phone's bytes reach the host 25 ms late, and only once the neighbours have all arrived.
    testsupport::SlowPath path(QHostAddress("fd00:1::1"), QHostAddress::LocalHostIPv6, *host->localPort(), 25, 0);
    OwnerPhone phone(owner, "127.0.0.1", path.port(), std::nullopt, fakes.clock);
    ASSERT_TRUE(waitFor([&] { return host->arrivals().size() == 1; }));
    std::vector<std::unique_ptr<QTcpSocket>> neighbours;
    for (int i = 0; i < 12; ++i) {
        neighbours.push_back(testsupport::connectFrom(QHostAddress(QString("fd00:1::%1").arg(0x100 + i, 0, 16)),
                                                      QHostAddress::LocalHostIPv6, *host->localPort()));
    }
    ASSERT_TRUE(waitFor([&] { return host->arrivals().size() == 13 || phone.ended; }));
    path.release();
    ASSERT_TRUE(waitFor([&] { return phone.authorized || phone.ended; }));
    EXPECT_TRUE(phone.authorized);
}

// Before: the remote port counted each IPv4 address and each IPv6 /64 alone, so one subscriber's /48 (65,536
// /64s) or a /24 could send as many arrivals as 65,536 or 256 strangers.
TEST_F(AdmissionInNamespace, ARemoteNetworkSpendsOneAllowanceWhateverItsSourcesAndAnotherIsUntouched) {
    struct Row {
        const char* name;
        QString (*address)(int source);
        QHostAddress elsewhere;  // in another network
        QHostAddress listener;
    };
    const Row rows[] = {
        {"IPv4 /24", [](int source) { return QString("10.99.0.%1").arg(1 + source); }, QHostAddress("10.99.1.1"),
         QHostAddress::LocalHost},
        {"IPv6 /48", [](int source) { return QString("2001:db8:0:%1::1").arg(source, 0, 16); },
         QHostAddress("fd00:1::1"), QHostAddress::LocalHostIPv6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < dunmere::HostService::remoteNetworkLimit; ++i) {
            // Spread over seconds of the test's clock, so the port's overall rate is not what refuses them.
            fakes.clock.advance(0.05);
            ASSERT_TRUE(taken(QHostAddress(row.address(i)), row.listener, host->remotePort())) << i;
        }
        fakes.clock.advance(0.05);
        EXPECT_FALSE(taken(QHostAddress(row.address(200)), row.listener, host->remotePort()));
        EXPECT_TRUE(taken(row.elsewhere, row.listener, host->remotePort()));
        fakes.clock.advance(dunmere::HostService::remoteNetworkWindow);
        EXPECT_TRUE(taken(QHostAddress(row.address(201)), row.listener, host->remotePort()));
    }
}
