// The host's admission over real loopback sockets: every 127.x address is a source of its own, so strangers
// and the owner's phone arrive from distinct addresses as they would from the internet.
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "Kelderin/link/NWByteLink.h"
#include "support/Identity.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using kelderin::Bytes;
using kelderin::ConnectionState;
using kelderin::PeerConnection;
using testsupport::waitFor;

const Bytes linkKey(32, 0x5a);

// The owner's phone: the real client connection over a TCP link.
struct OwnerPhone {
    // The knock is stamped by the host's clock, which the test holds still.
    OwnerPhone(kelderin::DeviceIdentity identity, std::uint16_t port, std::optional<Bytes> key,
               const kelderin::Clock& clock) {
        PeerConnection::Mode mode = PeerConnection::Open{};
        if (key) mode = PeerConnection::StealthClient{*key};
        connection = PeerConnection::create(kelderin::NWByteLink::dial("127.0.0.1", port),
                                            kelderin::Handshake::Role::client, std::move(identity), mode,
                                            {nullptr, nullptr, &clock});
        connection->onState = [this](ConnectionState state) { states.push_back(state); };
        connection->onMessage = [this](const kelderin::RemoteMessage& message) {
            if (std::holds_alternative<kelderin::RemoteMessage::Authorized>(message.value)) authorized = true;
        };
        connection->start();
    }
    ~OwnerPhone() {
        connection->onState = nullptr;
        connection->onMessage = nullptr;
        connection->close("done");
    }
    std::shared_ptr<PeerConnection> connection;
    std::vector<ConnectionState> states;
    bool authorized = false;
};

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
        // Let the connections' goodbyes and closes run.
        waitFor([] { return false; }, 300);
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
        OwnerPhone phone(owner, *host->localPort(), std::nullopt, fakes.clock);
        ASSERT_TRUE(waitFor([&] { return phone.authorized; })) << host->log().back();
        EXPECT_EQ(host->peerName(), "Pixel");
        EXPECT_EQ(count("Rejected a second device"), 0);
    }
    ASSERT_TRUE(waitFor([&] { return !host->authorized(); }));

    OwnerPhone away(owner, host->remotePort(), linkKey, fakes.clock);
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
    OwnerPhone away(owner, host->remotePort(), linkKey, fakes.clock);
    ASSERT_TRUE(waitFor([&] { return away.authorized; })) << host->log().back();
    EXPECT_EQ(host->peerName(), "Pixel (remote)");
}
