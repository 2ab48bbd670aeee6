// The host's admission over real loopback sockets: every 127.x address is a source of its own, so strangers
// and the owner's phone arrive from distinct addresses as they would from the internet.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "support/HostAdmissionRig.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

using kelderin::Bytes;
using kelderin::ConnectionState;
using kelderin::PeerConnection;
using testsupport::OwnerPhone;
using testsupport::waitFor;

const Bytes linkKey(32, 0x5a);

// A stranger's TCP connection from its own loopback address that never says a word.
std::unique_ptr<QTcpSocket> silent(const char* from, std::uint16_t port) {
    auto socket = std::make_unique<QTcpSocket>();
    EXPECT_TRUE(socket->bind(QHostAddress(from), 0)) << from;
    socket->connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(socket->waitForConnected(10000)) << from;
    return socket;
}

struct AdmissionOverSockets : ::testing::Test {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<dunmere::HostService> host;
    kelderin::DeviceIdentity owner = testsupport::newIdentity();

    void SetUp() override {
        host = testsupport::startSocketHost(fakes, owner, linkKey);
        ASSERT_TRUE(host->localPort());
        ASSERT_TRUE(waitFor([&] { return host->remoteListening(); }));
    }
    void TearDown() override {
        host.reset();
        // Let the connections' goodbyes and closes run.
        waitFor([] { return false; }, 300);
    }
    // One session of the owner's phone on the home network, from start to end; whether it was authorized.
    bool ownerSession() {
        OwnerPhone phone(owner, "127.0.0.1", *host->localPort(), std::nullopt, fakes.clock);
        EXPECT_TRUE(waitFor([&] { return phone.authorized || phone.ended; }));
        const bool authorized = phone.authorized;
        phone.connection->close("done");
        EXPECT_TRUE(waitFor([&] { return !host->authorized() && !host->peer(); }));
        return authorized;
    }
    // A stranger that connects from `from` and sends nothing, and whether the host took it among its arrivals
    // (else it closed it at once).
    std::pair<std::unique_ptr<QTcpSocket>, bool> silentArrival(const QHostAddress& from, quint16 port) {
        const auto before = host->arrivals();
        const auto newest = before.empty() ? nullptr : before.back();
        auto socket = testsupport::connectFrom(from, QHostAddress::LocalHost, port);
        EXPECT_TRUE(waitFor([&] {
            const auto now = host->arrivals();
            return (!now.empty() && now.back() != newest) || socket->state() == QAbstractSocket::UnconnectedState;
        })) << from.toString().toStdString();
        const bool taken = socket->state() != QAbstractSocket::UnconnectedState;
        return {std::move(socket), taken};
    }
    int count(const std::string& text) const {
        return int(std::count_if(host->log().begin(), host->log().end(),
                                 [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
};

}  // namespace

// Before: the first silent connection held the session slot for the whole 8 s handshake deadline and the
// owner's phone was turned away with "Rejected a second device".
TEST_F(AdmissionOverSockets, StrangersWhoNeverFinishTheirHandshakeDoNotKeepTheOwnerOut) {
    auto local = silent("127.0.0.2", *host->localPort());
    auto remote = silent("127.0.0.3", host->remotePort());
    ASSERT_TRUE(waitFor([&] { return host->arrivals().size() == 2; }));

    {
        OwnerPhone phone(owner, "127.0.0.1", *host->localPort(), std::nullopt, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return phone.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel");
        EXPECT_EQ(count("Rejected a second device"), 0);
    }
    ASSERT_TRUE(waitFor([&] { return !host->authorized(); }));

    OwnerPhone away(owner, "127.0.0.1", host->remotePort(), linkKey, fakes.clock);
    ASSERT_TRUE(waitFor([&] { return away.authorized; })) << host->log().back();
    EXPECT_EQ(host->peerName(), "Pixel (remote)");
    // The strangers still wait beside the session, costing it nothing; no stranger was named in the log.
    EXPECT_EQ(host->arrivals().size(), 2u);
    EXPECT_EQ(count("Remote connection in from"), 1);
    EXPECT_EQ(count("127.0.0.3"), 0);
}

// Before: one counter of 30 a minute for the whole host, so a flood from any address kept the owner's valid
// knock out for the rest of the minute.
TEST_F(AdmissionOverSockets, AFloodFromOneAddressSpendsOnlyThatAddresssAllowance) {
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(silent("127.0.0.4", host->remotePort()));
    // Thirty get through the limiter, of which the newest four wait beside each other; the host closes the rest.
    ASSERT_TRUE(waitFor([&] {
        return std::count_if(flood.begin(), flood.end(), [](const auto& socket) {
                   return socket->state() == QAbstractSocket::UnconnectedState;
               }) >= 36;
    }));
    OwnerPhone away(owner, "127.0.0.1", host->remotePort(), linkKey, fakes.clock);
    ASSERT_TRUE(waitFor([&] { return away.authorized; })) << host->log().back();
    EXPECT_EQ(host->peerName(), "Pixel (remote)");
}

// Before: a stranger whose open handshake completed became the session's peer before admission refused it, and
// an owner's phone that finished its own handshake meanwhile met "one session at a time".
TEST_F(AdmissionOverSockets, StrangersFinishingTheOpenHandshakeNeverTakeTheOwnersPlace) {
    // Each stranger redials from its own address as soon as the host has turned it away. What they do is tied
    // to `scope`, so nothing of it runs once the test is over.
    QObject scope;
    const QByteArray hello = testsupport::strangerHello(testsupport::newIdentity());
    int answered = 0;
    bool flooding = true;
    std::vector<std::unique_ptr<QTcpSocket>> strangers(8);
    std::function<void(std::size_t)> dial = [&](std::size_t i) {
        if (!flooding) return;
        if (strangers[i]) strangers[i].release()->deleteLater();
        strangers[i] = testsupport::connectFrom(QHostAddress(QString("127.0.0.%1").arg(10 + i)),
                                                QHostAddress::LocalHost, *host->localPort());
        QTcpSocket* socket = strangers[i].get();
        QObject::connect(socket, &QTcpSocket::readyRead, &scope, [&answered, socket] {
            if (socket->readAll().size() > 0 && !socket->property("answered").toBool()) {
                socket->setProperty("answered", true);
                ++answered;
            }
        });
        QObject::connect(
            socket, &QTcpSocket::disconnected, &scope,
            [&scope, &dial, i] { QTimer::singleShot(0, &scope, [&dial, i] { dial(i); }); }, Qt::SingleShotConnection);
        socket->write(hello);
    };
    for (std::size_t i = 0; i < strangers.size(); ++i) dial(i);

    int admitted = 0;
    const int tries = 20;
    for (int i = 0; i < tries; ++i) admitted += ownerSession();
    flooding = false;
    EXPECT_EQ(admitted, tries);
    EXPECT_EQ(count("one session at a time"), 0);
    // The strangers did finish their handshakes all along.
    EXPECT_GE(answered, tries);
}

// Before: a full pool dropped its oldest arrival for each newcomer, so a phone whose first bytes were still
// arriving was closed to make room for connections that had sent nothing (for longer than a phone's first byte
// takes).
TEST_F(AdmissionOverSockets, AnArrivalWhoseHandshakeHasBegunIsNeverDroppedForSilentOnes) {
    testsupport::SlowPath path(QHostAddress("127.0.0.1"), QHostAddress::LocalHost, *host->localPort(), 0, 1);
    OwnerPhone phone(owner, "127.0.0.1", path.port(), std::nullopt, fakes.clock);
    ASSERT_TRUE(waitFor([&] {
        const auto arrivals = host->arrivals();
        return arrivals.size() == 1 && arrivals.front()->heardFrom();
    }));
    const auto begun = host->arrivals().front();

    // Silent strangers, each from its own address: the pool fills and then turns over, always around the phone.
    std::vector<std::unique_ptr<QTcpSocket>> strangers;
    for (int i = 0; i < int(dunmere::HostService::maxArrivals) + 16; ++i) {
        auto [socket, taken] = silentArrival(QHostAddress(QString("127.0.1.%1").arg(1 + i)), *host->localPort());
        EXPECT_TRUE(taken) << i;
        strangers.push_back(std::move(socket));
        if (i + 2 == int(dunmere::HostService::maxArrivals)) fakes.clock.advance(dunmere::HostService::silentGrace);
    }
    const auto arrivals = host->arrivals();
    EXPECT_EQ(arrivals.size(), dunmere::HostService::maxArrivals);
    EXPECT_NE(std::find(arrivals.begin(), arrivals.end(), begun), arrivals.end());

    path.release();
    ASSERT_TRUE(waitFor([&] { return phone.authorized || phone.ended; }));
    EXPECT_TRUE(phone.authorized);
}

