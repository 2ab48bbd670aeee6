// A host and a client connection over real sockets: TCP, a Qt relay and a relay written with the npm
// "ws" package. Each connection runs on its own serial queue and reports on the main thread.
#include "Kelderin/link/PeerConnection.h"

#include "Kelderin/base/BigEndian.h"

#include "Kelderin/link/ConnectionRecord.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/RelayFixture.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/security/Stealth.h"
#include "support/Wait.h"
#include "support/Identity.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

using namespace kelderin;
using testsupport::newIdentity;
using testsupport::DescriptorServer;
using testsupport::waitFor;
using State = ConnectionState;
using Role = Handshake::Role;

namespace {

const Bytes linkKey(32, 0x4c);

// Records what a connection reports; the callbacks run on the main thread, like the test.
struct Live : testsupport::ConnectionRecord {
    Live(std::shared_ptr<ByteLink> link, Role role, PeerConnection::Mode mode)
        : identity(newIdentity()), connection(PeerConnection::create(std::move(link), role, identity, std::move(mode))) {
        attach(*connection);
        connection->start();
    }
    ~Live() { detach(*connection); }

    DeviceIdentity identity;
    std::shared_ptr<PeerConnection> connection;
};

VideoPacket videoPacket(std::size_t size) {
    VideoPacket packet;
    packet.isKeyframe = true;
    packet.timestampMicros = 7;
    packet.parameterSets = {Bytes{0x67, 0x42}, Bytes{0x68, 0xce}};
    packet.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) packet.data[i] = std::uint8_t(i % 253);
    return packet;
}

// Both connected, every kind of traffic each side may send crosses, and the host's bye ends both.
void converse(Live& host, Live& client) {
    ASSERT_TRUE(waitFor([&] { return host.last() == State::connected && client.last() == State::connected; }, 10000))
        << "host " << rawValue(host.last()) << ", client " << rawValue(client.last());
    EXPECT_EQ(host.connection->peerDeviceID(), client.identity.deviceID());
    EXPECT_EQ(client.connection->peerDeviceID(), host.identity.deviceID());
    EXPECT_EQ(host.connection->transcriptHash(), client.connection->transcriptHash());

    const VideoPacket big = videoPacket(2'500'000);  // many write chunks, each one relay message
    client.connection->send(RemoteMessage(RemoteMessage::Ping{1}));
    client.connection->sendChannel(Channel::files, Bytes(Channel::maxPayload, 9));
    host.connection->send(RemoteMessage(RemoteMessage::Clipboard{"from the host"}));
    host.connection->sendChannel(Channel::terminal, Bytes{1, 2, 3});
    host.connection->sendVideo(big);
    host.connection->sendVideo(videoPacket(100));
    ASSERT_TRUE(waitFor([&] {
        return host.messages.size() == 1 && host.channels.size() == 1 && client.messages.size() == 1 &&
               client.channels.size() == 1 && client.videos.size() == 2;
    }, 10000));
    EXPECT_EQ(host.messages[0], RemoteMessage(RemoteMessage::Ping{1}));
    EXPECT_EQ(host.channels[0].second, Bytes(Channel::maxPayload, 9));
    EXPECT_EQ(client.messages[0], RemoteMessage(RemoteMessage::Clipboard{"from the host"}));
    EXPECT_EQ(client.channels[0], (std::pair<Channel, Bytes>{Channel::terminal, Bytes{1, 2, 3}}));
    EXPECT_EQ(client.videos[0], big);
    EXPECT_EQ(client.videos[1], videoPacket(100));
    ASSERT_TRUE(waitFor([&] { return host.connection->videoBacklog() == 0; }));

    host.connection->close("host closing");
    ASSERT_TRUE(waitFor([&] { return host.states.size() == 4 && client.states.size() == 4; }));
    EXPECT_EQ(client.messages.back(), RemoteMessage(RemoteMessage::Bye{"host closing"}));
    const std::vector<State> lifetime{State::connecting, State::handshaking, State::connected, State::disconnected};
    EXPECT_EQ(host.states, lifetime);
    EXPECT_EQ(client.states, lifetime);
}

PeerConnection::Mode hostMode(bool stealth, std::shared_ptr<ReplayGuard> replay) {
    if (!stealth) return PeerConnection::Open{};
    return PeerConnection::StealthHost{[] { return std::vector<Bytes>{Bytes(32, 1), linkKey}; }, std::move(replay)};
}

PeerConnection::Mode clientMode(bool stealth) {
    if (!stealth) return PeerConnection::Open{};
    return PeerConnection::StealthClient{linkKey};
}

}  // namespace

TEST(PeerConnectionLoopback, HostAndClientConverseOverTcpOpenlyAndBehindTheKnock) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "open");
        DescriptorServer server;
        auto replay = std::make_shared<ReplayGuard>(4096);
        Live client(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr), Role::client, clientMode(stealth));
        ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
        Live host(NWByteLink::accepted(server.descriptors[0]), Role::host, hostMode(stealth, replay));
        converse(host, client);
        EXPECT_EQ(host.connection->matchedLinkKey(), stealth ? std::optional(linkKey) : std::nullopt);
    }
}

TEST(PeerConnectionLoopback, HostAndClientConverseThroughRelaysBehindTheKnock) {
    testsupport::RelayFixture qtRelay;
    testsupport::NodeRelay nodeRelay;
    const auto nodeURL = nodeRelay.url("room");
    ASSERT_TRUE(nodeURL) << "the node relay did not start (run scripts/deps.sh)";
    for (const QUrl& url : {qtRelay.url("room"), *nodeURL}) {
        SCOPED_TRACE(url.toString().toStdString());
        Live host(WebSocketByteLink::create(url), Role::host, hostMode(true, std::make_shared<ReplayGuard>(4096)));
        Live client(WebSocketByteLink::create(url), Role::client, clientMode(true));
        converse(host, client);
    }
}

TEST(PeerConnectionLoopback, ASilentHostSendsNoByteToAStranger) {
    Handshake stranger(Role::client, newIdentity());
    const Bytes hello = stranger.makeHello().encoded();
    const std::pair<const char*, Bytes> cases[] = {
        {"plain hello", Framing::encode(hello)},
        {"garbage", Bytes(64, 0xee)},
        {"knock under an unknown key", Framing::encode(Stealth::knock(hello, Bytes(32, 0x77), Clock::system().now()))},
    };
    for (const auto& [name, bytes] : cases) {
        DescriptorServer server;
        QTcpSocket raw;
        raw.connectToHost("127.0.0.1", server.serverPort());
        ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1 && raw.state() == QAbstractSocket::ConnectedState; }));
        Live host(NWByteLink::accepted(server.descriptors[0]), Role::host, hostMode(true, std::make_shared<ReplayGuard>(4096)));
        ASSERT_TRUE(waitFor([&] { return host.last() == State::handshaking; })) << name;
        raw.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        QByteArray answer;
        const bool closed = waitFor([&] {
            answer += raw.readAll();
            return raw.state() == QAbstractSocket::UnconnectedState;
        });
        answer += raw.readAll();
        EXPECT_TRUE(closed) << name;
        EXPECT_TRUE(answer.isEmpty()) << name << ": " << answer.size() << " bytes came back";
        EXPECT_TRUE(waitFor([&] { return host.last() == State::failed; })) << name;
    }
}

TEST(PeerConnectionLoopback, AHeaderOverTheHostsLimitEndsTheConnectionBeforeThePayload) {
    DescriptorServer server;
    QTcpSocket raw;
    raw.connectToHost("127.0.0.1", server.serverPort());
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
    Live host(NWByteLink::accepted(server.descriptors[0]), Role::host, PeerConnection::Open{});
    ASSERT_TRUE(waitFor([&] { return host.last() == State::handshaking; }));
    Bytes header;
    BigEndian::append(header, std::uint32_t(300'000));
    raw.write(reinterpret_cast<const char*>(header.data()), 4);
    ASSERT_TRUE(waitFor([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(waitFor([&] { return host.last() == State::failed; }));
}

TEST(PeerConnectionLoopback, APeerThatStallsBeforeTheHandshakeIsEndedByTheDeadline) {
    // Real sockets on the main thread, and a manual queue for the connection's timers.
    FakeClock clock;
    auto queue = std::make_shared<ManualQueue>(clock);
    DescriptorServer server;
    QTcpSocket raw;
    raw.connectToHost("127.0.0.1", server.serverPort());
    ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
    auto connection = PeerConnection::create(server.descriptors[0], Role::host, newIdentity(), PeerConnection::Open{},
                                             {queue, queue, &clock});
    std::vector<State> states;
    connection->onState = [&](State state) { states.push_back(state); };
    connection->start();
    ASSERT_TRUE(waitFor([&] {
        queue->runPending();
        return !states.empty() && states.back() == State::handshaking;
    }));
    raw.write("\0\0", 2);  // half a header, then nothing
    waitFor([&] {
        queue->runPending();
        return false;
    }, 50);
    queue->advance(PeerConnection::hostConnectDeadline - 0.01);
    EXPECT_EQ(states.back(), State::handshaking);
    queue->advance(0.01);
    EXPECT_EQ(states.back(), State::failed);
    ASSERT_TRUE(waitFor([&] {
        queue->runPending();
        return raw.state() == QAbstractSocket::UnconnectedState;
    }));
    queue->runPending();
}

// Quitting ends every connection with no bye: the owner just lets go, with traffic still in flight. The peer
// sees the end, and the dropped connections go; their sockets and queue threads go with them, which the
// sanitizer build checks at exit.
TEST(PeerConnectionLoopback, AConnectionDroppedWithoutCloseEndsThePeerAndLeavesNothingBehind) {
    enum class Drop { host, client, both };
    for (Drop drop : {Drop::host, Drop::client, Drop::both}) {
        SCOPED_TRACE(int(drop));
        DescriptorServer server;
        auto client = std::make_unique<Live>(NWByteLink::dial("127.0.0.1", server.serverPort(), nullptr),
                                             Role::client, PeerConnection::Open{});
        ASSERT_TRUE(waitFor([&] { return server.descriptors.size() == 1; }));
        auto host = std::make_unique<Live>(NWByteLink::accepted(server.descriptors[0]), Role::host, PeerConnection::Open{});
        ASSERT_TRUE(waitFor([&] { return host->last() == State::connected && client->last() == State::connected; }, 10000));
        // Traffic still in flight when the owner lets go.
        host->connection->sendChannel(Channel::files, Bytes(Channel::maxPayload, 3));
        client->connection->sendChannel(Channel::files, Bytes(Channel::maxPayload, 4));

        std::vector<std::weak_ptr<PeerConnection>> dropped;
        auto let = [&](std::unique_ptr<Live>& live) {
            dropped.push_back(live->connection);
            live.reset();
        };
        if (drop != Drop::client) let(host);
        if (drop != Drop::host) let(client);
        if (Live* survivor = host ? host.get() : client.get()) {
            EXPECT_TRUE(waitFor([&] { return survivor->last() == State::disconnected; }));
            EXPECT_TRUE(std::none_of(survivor->messages.begin(), survivor->messages.end(), [](const RemoteMessage& m) {
                return std::holds_alternative<RemoteMessage::Bye>(m.value);
            }));
        }
        EXPECT_TRUE(waitFor([&] {
            return std::all_of(dropped.begin(), dropped.end(), [](const auto& weak) { return weak.expired(); });
        }));
    }
}
