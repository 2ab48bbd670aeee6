#include "Kelderin/link/PeerConnection.h"

#include "Kelderin/base/BigEndian.h"

#include "Kelderin/link/ConnectionRecord.h"
#include "Kelderin/link/Framing.h"
#include "Kelderin/link/MemoryLink.h"
#include "Kelderin/protocol/MessageCodec.h"
#include "Kelderin/security/Stealth.h"
#include "support/Identity.h"

#include <gtest/gtest.h>

using namespace kelderin;
using testsupport::newIdentity;
using State = ConnectionState;
using Role = Handshake::Role;

namespace {

Bytes key(std::uint8_t fill, std::size_t size = 32) { return Bytes(size, fill); }

// A client written out by hand, to put exactly the frames a test needs in front of a host.
struct RawClient {
    explicit RawClient(const DeviceIdentity& identity) : handshake(Role::client, identity) {}
    Bytes helloFrame() { return Framing::encode(handshake.makeHello().encoded()); }
    // Takes the host's hello from the bytes it sent and derives the session.
    void finish(const std::vector<Bytes>& hostSent) {
        Bytes all;
        for (const auto& chunk : hostSent) append(all, chunk);
        FrameDecoder decoder(Framing::maxVideoFrame);
        const auto frames = decoder.push(all);
        ASSERT_FALSE(frames.empty());
        auto hello = HandshakeHello::decode(frames[0]).value();
        handshake.verify(hello);
        session.emplace(handshake.deriveSession(hello));
    }
    Bytes sealed(Bytes plaintext) { return Framing::encode(session->seal(plaintext)); }

    Handshake handshake;
    std::optional<SecureSession> session;
};

// A host written out by hand, to put exactly the frames a test needs in front of a client.
struct RawHost {
    explicit RawHost(const DeviceIdentity& identity) : handshake(Role::host, identity) {}
    // Answers the client's hello, read from the bytes it sent, with its own hello frame.
    Bytes answer(const std::vector<Bytes>& clientSent) {
        Bytes all;
        for (const auto& chunk : clientSent) append(all, chunk);
        FrameDecoder decoder(Framing::maxChannelFrame);
        const auto frames = decoder.push(all);
        if (frames.empty()) return {};
        auto hello = HandshakeHello::decode(frames[0]).value();
        handshake.verify(hello);
        Bytes own = Framing::encode(handshake.makeHello().encoded());
        session.emplace(handshake.deriveSession(hello));
        return own;
    }
    Bytes sealed(Bytes plaintext) { return Framing::encode(session->seal(plaintext)); }

    Handshake handshake;
    std::optional<SecureSession> session;
};

// A connection with everything it reports recorded; its queue and the main queue are one manual queue.
struct Side : testsupport::ConnectionRecord {
    Side(std::shared_ptr<MemoryLink> link, Role role, PeerConnection::Mode mode, std::shared_ptr<ManualQueue> queue,
         const Clock& clock)
        : link(std::move(link)), identity(newIdentity()) {
        connection = PeerConnection::create(this->link, role, identity, std::move(mode), {queue, queue, &clock});
        attach(*connection);
    }

    std::shared_ptr<MemoryLink> link;
    DeviceIdentity identity;
    std::shared_ptr<PeerConnection> connection;
};

class PeerConnectionTest : public ::testing::Test {
protected:
    PeerConnectionTest() : queue(std::make_shared<ManualQueue>(clock)) {}
    // Posted work holds its connection, and the connection its queue: run it all so both can go.
    void TearDown() override { queue->runPending(); }

    std::unique_ptr<Side> side(std::shared_ptr<MemoryLink> link, Role role, PeerConnection::Mode mode) {
        return std::make_unique<Side>(std::move(link), role, std::move(mode), queue, clock);
    }
    // A host and a client joined by a pair of memory links, started and run to the end of their handshake.
    std::pair<std::unique_ptr<Side>, std::unique_ptr<Side>> connectedPair(PeerConnection::Mode hostMode,
                                                                         PeerConnection::Mode clientMode) {
        auto [hostLink, clientLink] = MemoryLink::pair();
        auto host = side(hostLink, Role::host, std::move(hostMode));
        auto client = side(clientLink, Role::client, std::move(clientMode));
        host->connection->start();
        client->connection->start();
        queue->runPending();
        return {std::move(host), std::move(client)};
    }
    // A host over a fresh link, connected to a raw client that holds the session: where the tests of what a
    // host does with a peer's frames start.
    struct HostAndRawClient {
        std::shared_ptr<MemoryLink> link;
        std::unique_ptr<Side> host;
        RawClient raw;
    };
    std::unique_ptr<HostAndRawClient> connectedHost() {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto made = std::make_unique<HostAndRawClient>(
            HostAndRawClient{link, side(link, Role::host, PeerConnection::Open{}), RawClient(newIdentity())});
        made->host->connection->start();
        queue->runPending();
        link->inject(made->raw.helloFrame());
        queue->runPending();
        made->raw.finish(link->sent);
        return made;
    }
    PeerConnection::StealthHost stealthHost(std::vector<Bytes> keys) {
        return {[keys] { return keys; }, replay};
    }

    FakeClock clock;
    std::shared_ptr<ManualQueue> queue;
    std::shared_ptr<ReplayGuard> replay = std::make_shared<ReplayGuard>(4096);
};

const std::vector<State> connectedStates{State::connecting, State::handshaking, State::connected};

VideoPacket videoPacket(std::size_t size) {
    VideoPacket packet;
    packet.isKeyframe = true;
    packet.timestampMicros = 42;
    packet.parameterSets = {Bytes{0x67, 1}, Bytes{0x68, 2}};
    packet.data = Bytes(size, 0xab);
    return packet;
}

}  // namespace

TEST_F(PeerConnectionTest, OpenHandshakeConnectsAndCarriesEveryKindOfTrafficUntilBye) {
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    EXPECT_EQ(host->states, connectedStates);
    EXPECT_EQ(client->states, connectedStates);
    EXPECT_EQ(host->connection->peerDeviceID(), client->identity.deviceID());
    EXPECT_EQ(client->connection->peerDeviceID(), host->identity.deviceID());
    // Already set when the owner sees `connected`.
    EXPECT_EQ(host->deviceIDWhenConnected, client->identity.deviceID());
    EXPECT_EQ(client->deviceIDWhenConnected, host->identity.deviceID());
    EXPECT_EQ(client->connection->peerIdentityKey(), host->identity.publicKey());
    ASSERT_TRUE(host->connection->transcriptHash());
    EXPECT_EQ(host->connection->transcriptHash()->size(), 32u);
    EXPECT_EQ(host->connection->transcriptHash(), client->connection->transcriptHash());
    EXPECT_EQ(host->connection->matchedLinkKey(), std::nullopt);

    client->connection->send(RemoteMessage(RemoteMessage::Ping{7}));
    host->connection->send(RemoteMessage(RemoteMessage::Clipboard{"copied"}));
    client->connection->sendChannel(Channel::files, Bytes(Channel::maxPayload, 3));
    host->connection->sendChannel(Channel::audio, Bytes{1, 2});
    host->connection->sendVideo(videoPacket(PeerConnection::writeChunk * 2 + 17));
    queue->runPending();
    EXPECT_EQ(host->messages, std::vector{RemoteMessage(RemoteMessage::Ping{7})});
    EXPECT_EQ(client->messages, std::vector{RemoteMessage(RemoteMessage::Clipboard{"copied"})});
    ASSERT_EQ(host->channels.size(), 1u);
    EXPECT_EQ(host->channels[0].first, Channel::files);
    EXPECT_EQ(host->channels[0].second, Bytes(Channel::maxPayload, 3));
    ASSERT_EQ(client->channels.size(), 1u);
    EXPECT_EQ(client->channels[0], (std::pair<Channel, Bytes>{Channel::audio, Bytes{1, 2}}));
    EXPECT_EQ(client->videos, std::vector{videoPacket(PeerConnection::writeChunk * 2 + 17)});
    EXPECT_EQ(host->connection->videoBacklog(), 0);

    client->connection->close("done");
    queue->runPending();
    EXPECT_EQ(host->messages.back(), RemoteMessage(RemoteMessage::Bye{"done"}));
    EXPECT_EQ(host->states.back(), State::disconnected);
    EXPECT_EQ(client->states.back(), State::disconnected);
    EXPECT_EQ(host->states.size(), 4u);
    EXPECT_EQ(client->states.size(), 4u);
    EXPECT_TRUE(host->link->cancelled && client->link->cancelled);
    EXPECT_EQ(host->failure, std::nullopt);
    EXPECT_EQ(host->connection->failure(), std::nullopt) << "a disconnection is no failure";

    // After the end nothing goes out.
    const auto sent = client->link->sent.size();
    client->connection->send(RemoteMessage(RemoteMessage::Ping{8}));
    client->connection->close("again");
    queue->runPending();
    EXPECT_EQ(client->link->sent.size(), sent);
}

TEST_F(PeerConnectionTest, AStreamTakesFramesWholeAndARelayLinkInChunksWhoseLastCompletionLowersTheBacklog) {
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    auto before = host->link->sent.size();
    host->connection->sendVideo(videoPacket(300'000));
    queue->runPending();
    ASSERT_EQ(host->link->sent.size(), before + 1) << "a byte stream does not keep cuts: the frame goes whole";
    EXPECT_GT(host->link->sent.back().size(), 300'000u);

    host->link->keepsBoundaries = true;
    host->link->holdCompletions = true;
    before = host->link->sent.size();
    host->connection->sendVideo(videoPacket(300'000));
    EXPECT_EQ(host->connection->videoBacklog(), 1) << "counted on the caller's thread";
    queue->runPending();
    std::vector<std::size_t> chunks;
    for (auto i = before; i < host->link->sent.size(); ++i) chunks.push_back(host->link->sent[i].size());
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], PeerConnection::writeChunk);
    EXPECT_EQ(chunks[1], PeerConnection::writeChunk);
    EXPECT_EQ(client->videos, std::vector(2, videoPacket(300'000))) << "the receiver joins the chunks";
    EXPECT_EQ(host->connection->videoBacklog(), 1) << "the write has not finished";
    host->link->releaseCompletions();
    queue->runPending();
    EXPECT_EQ(host->connection->videoBacklog(), 0);
}

TEST_F(PeerConnectionTest, OversizedOutgoingDataIsDroppedAndVideoFromAClientIsNeverSent) {
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    const auto hostSent = host->link->sent.size(), clientSent = client->link->sent.size();
    host->connection->sendChannel(Channel::terminal, Bytes(Channel::maxPayload + 1));
    host->connection->sendVideo(videoPacket(VideoPacket::maxSize));  // over the cap once headed
    client->connection->sendVideo(videoPacket(10));
    EXPECT_EQ(host->connection->videoBacklog(), 0);
    queue->runPending();
    EXPECT_EQ(host->link->sent.size(), hostSent);
    EXPECT_EQ(client->link->sent.size(), clientSent);
    EXPECT_EQ(host->last(), State::connected);
    EXPECT_EQ(client->last(), State::connected);
}

TEST_F(PeerConnectionTest, VideoBeforeTheHandshakeRaisesAndLowersTheBacklogAndSendsNothing) {
    auto link = std::make_shared<MemoryLink>();
    auto host = side(link, Role::host, PeerConnection::Open{});
    host->connection->start();
    host->connection->sendVideo(videoPacket(10));
    EXPECT_EQ(host->connection->videoBacklog(), 1);
    queue->runPending();
    EXPECT_EQ(host->connection->videoBacklog(), 0);
    EXPECT_TRUE(link->sent.empty());
}

TEST_F(PeerConnectionTest, StealthHandshakeOpensUnderTheMatchingLinkKey) {
    // A short key in the list is skipped, not an error.
    auto [host, client] = connectedPair(stealthHost({key(1, 31), key(1), key(2), key(3)}),
                                        PeerConnection::StealthClient{key(2)});
    EXPECT_EQ(host->states, connectedStates);
    EXPECT_EQ(client->states, connectedStates);
    EXPECT_EQ(host->connection->matchedLinkKey(), key(2));
    client->connection->send(RemoteMessage(RemoteMessage::Ping{1}));
    queue->runPending();
    EXPECT_EQ(host->messages, std::vector{RemoteMessage(RemoteMessage::Ping{1})});
}

TEST_F(PeerConnectionTest, ASilentHostAnswersNothingToAnythingButAValidKnock) {
    RawClient raw(newIdentity());
    const Bytes plainHello = raw.helloFrame();
    using F = PeerConnection::Failure;
    const std::tuple<const char*, Bytes, F> cases[] = {
        {"plain hello", plainHello, F::unknownKey},
        {"garbage", Framing::encode(Bytes(200, 0x5a)), F::unknownKey},
        {"too short for a knock", Framing::encode(Bytes(20, 0x5a)), F::badKnock},
        {"knock under an unknown key", Framing::encode(Stealth::knock(RawClient(newIdentity()).handshake.makeHello().encoded(), key(9), clock.now())), F::unknownKey},
        {"knock too old", Framing::encode(Stealth::knock(RawClient(newIdentity()).handshake.makeHello().encoded(), key(1), clock.now() - 91)), F::badKnock},
    };
    for (const auto& [name, frame, cause] : cases) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto host = side(link, Role::host, stealthHost({key(1)}));
        host->connection->start();
        queue->runPending();
        link->inject(frame);
        queue->runPending();
        EXPECT_TRUE(link->sent.empty()) << name;
        EXPECT_TRUE(link->cancelled) << name;
        EXPECT_EQ(host->last(), State::failed) << name;
        EXPECT_EQ(host->failure, cause) << name;
    }

    // The same valid knock twice: the second is a replay and gets nothing.
    const Bytes knock = Framing::encode(Stealth::knock(RawClient(newIdentity()).handshake.makeHello().encoded(), key(1), clock.now()));
    std::vector<std::size_t> answers;
    std::vector<std::optional<F>> failures;
    for (int i = 0; i < 2; ++i) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto host = side(link, Role::host, stealthHost({key(1)}));
        host->connection->start();
        queue->runPending();
        link->inject(knock);
        queue->runPending();
        answers.push_back(link->sent.size());
        failures.push_back(host->failure);
    }
    EXPECT_EQ(answers, (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(failures, (std::vector<std::optional<F>>{std::nullopt, F::badKnock}));
}

TEST_F(PeerConnectionTest, MismatchedModesFailBothSides) {
    // A knock is not JSON to an open host; a plain hello does not open as a reply.
    auto [openHost, stealthClient] = connectedPair(PeerConnection::Open{}, PeerConnection::StealthClient{key(1)});
    EXPECT_EQ(openHost->last(), State::failed);
    EXPECT_EQ(openHost->failure, PeerConnection::Failure::badHello);
    EXPECT_TRUE(openHost->link->sent.empty());
    EXPECT_EQ(stealthClient->last(), State::failed);

    auto link = std::make_shared<MemoryLink>();
    link->readyOnStart = true;
    auto client = side(link, Role::client, PeerConnection::StealthClient{key(1)});
    client->connection->start();
    queue->runPending();
    ASSERT_EQ(link->sent.size(), 1u);
    link->inject(Framing::encode(Handshake(Role::host, newIdentity()).makeHello().encoded()));
    queue->runPending();
    EXPECT_EQ(client->last(), State::failed);
    EXPECT_EQ(client->failure, PeerConnection::Failure::badTag) << "the hello does not open as a reply";
}

TEST_F(PeerConnectionTest, HelloAndASealedFrameInOneChunkAreHandledInOrder) {
    auto [hostLink, clientLink] = MemoryLink::pair();
    clientLink->paused = true;
    auto host = side(hostLink, Role::host, PeerConnection::Open{});
    auto client = side(clientLink, Role::client, PeerConnection::Open{});
    host->connection->start();
    client->connection->start();
    queue->runPending();
    ASSERT_EQ(host->last(), State::connected);
    host->connection->send(RemoteMessage(RemoteMessage::Ping{5}));
    queue->runPending();
    clientLink->resume();
    queue->runPending();
    EXPECT_EQ(client->states, connectedStates);
    EXPECT_EQ(client->messages, std::vector{RemoteMessage(RemoteMessage::Ping{5})});
}

TEST_F(PeerConnectionTest, AHostRefusesAnyFrameItShouldNeverGet) {
    using F = PeerConnection::Failure;
    const std::tuple<const char*, std::function<Bytes(RawClient&)>, F> cases[] = {
        {"video to a host", [](RawClient& c) { return c.sealed(Bytes{1, 0, 0}); }, F::unexpectedFrame},
        {"kind 7", [](RawClient& c) { return c.sealed(Bytes{7, 1}); }, F::unexpectedFrame},
        {"empty plaintext", [](RawClient& c) { return c.sealed(Bytes{}); }, F::unexpectedFrame},
        {"channel data over the cap", [](RawClient& c) {
             Bytes plaintext(Channel::maxPayload + 1 + 1, 0);
             plaintext[0] = Channel::files;
             return c.sealed(plaintext);
         }, F::unexpectedFrame},
        {"a frame that is not sealed", [](RawClient&) { return Framing::encode(Bytes(40, 0)); }, F::badTag},
        {"a replayed frame", [](RawClient& c) {
             Bytes first = c.sealed(Bytes{Channel::files, 1});
             Bytes both = first;
             append(both, first);
             return both;
         }, F::unexpectedFrame},
        {"frames out of order", [](RawClient& c) {
             Bytes first = c.sealed(Bytes{Channel::files, 1});
             Bytes both = c.sealed(Bytes{Channel::files, 2});
             append(both, first);
             return both;
         }, F::unexpectedFrame},
    };
    for (const auto& [name, makeFrame, cause] : cases) {
        const auto connected = connectedHost();
        auto& [link, host, raw] = *connected;
        ASSERT_EQ(host->last(), State::connected) << name;
        link->inject(makeFrame(raw));
        queue->runPending();
        EXPECT_EQ(host->last(), State::failed) << name;
        EXPECT_EQ(host->failure, cause) << name;
        EXPECT_TRUE(link->cancelled) << name;
        EXPECT_LE(host->channels.size(), 1u) << name;
    }
}

TEST_F(PeerConnectionTest, AMessageThatDoesNotDecodeIsDroppedAndTheConnectionStays) {
    const auto connected = connectedHost();
    auto& [link, host, raw] = *connected;
    Bytes unknown{0};
    append(unknown, asBytes(R"({"fromANewerPeer":{}})"));
    Bytes ping{0};
    append(ping, MessageCodec::encode(RemoteMessage(RemoteMessage::Ping{3})));
    link->inject(raw.sealed(unknown));
    link->inject(raw.sealed(ping));
    queue->runPending();
    EXPECT_EQ(host->last(), State::connected);
    EXPECT_EQ(host->messages, std::vector{RemoteMessage(RemoteMessage::Ping{3})});
}

TEST_F(PeerConnectionTest, AHostFailsOnAnOversizedHeaderBeforeThePayloadArrives) {
    for (const auto& [announced, fails] : std::vector<std::pair<std::uint32_t, bool>>{
             {Framing::maxChannelFrame, false}, {Framing::maxChannelFrame + 1, true}, {300'000, true}}) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto host = side(link, Role::host, PeerConnection::Open{});
        host->connection->start();
        queue->runPending();
        Bytes header;
        BigEndian::append(header, announced);
        link->inject(header);
        queue->runPending();
        EXPECT_EQ(host->last() == State::failed, fails) << announced;
        if (fails) {
            EXPECT_EQ(host->failure, PeerConnection::Failure::oversizedFrame) << announced;
        }
    }
}

TEST_F(PeerConnectionTest, AnotherProtocolVersionIsMarkedBeforeFailing) {
    auto link = std::make_shared<MemoryLink>();
    link->readyOnStart = true;
    auto host = side(link, Role::host, PeerConnection::Open{});
    bool markedWhenFailed = false;
    host->connection->onState = [&](State state) {
        host->states.push_back(state);
        if (state == State::failed) markedWhenFailed = host->connection->versionMismatch();
    };
    host->connection->start();
    queue->runPending();
    Handshake peer(Role::client, newIdentity());
    HandshakeHello hello = peer.makeHello();
    hello.version = 3;
    link->inject(Framing::encode(hello.encoded()));
    queue->runPending();
    EXPECT_EQ(host->last(), State::failed);
    EXPECT_TRUE(markedWhenFailed);
    EXPECT_EQ(host->connection->failure(), PeerConnection::Failure::versionMismatch);
}

TEST_F(PeerConnectionTest, AHelloThatIsNoneOrIsSignedByAnotherKeyFailsWithItsCause) {
    using F = PeerConnection::Failure;
    const std::pair<const char*, std::function<Bytes()>> cases[] = {
        {"not JSON", [] { return Framing::encode(toBytes("{nope")); }},
        {"signed by another key", [] {
             HandshakeHello hello = Handshake(Role::client, newIdentity()).makeHello();
             hello.identityKey = newIdentity().publicKey();
             return Framing::encode(hello.encoded());
         }},
        {"an identity key of the wrong length", [] {
             HandshakeHello hello = Handshake(Role::client, newIdentity()).makeHello();
             hello.identityKey.pop_back();
             return Framing::encode(hello.encoded());
         }},
    };
    const F causes[] = {F::badHello, F::badSignature, F::badHello};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto host = side(link, Role::host, PeerConnection::Open{});
        host->connection->start();
        queue->runPending();
        link->inject(cases[i].second());
        queue->runPending();
        EXPECT_EQ(host->last(), State::failed) << cases[i].first;
        EXPECT_EQ(host->failure, causes[i]) << cases[i].first;
        EXPECT_TRUE(link->sent.empty()) << cases[i].first;
    }
}

TEST_F(PeerConnectionTest, AClientRefusesFramesAHostShouldNeverSend) {
    const std::pair<const char*, std::function<Bytes(RawHost&)>> cases[] = {
        {"kind 7", [](RawHost& h) { return h.sealed(Bytes{7, 1}); }},
        {"a malformed video packet", [](RawHost& h) { return h.sealed(Bytes{1, 0x01, 0, 0}); }},
        {"a video packet over its cap", [](RawHost& h) {
             Bytes plaintext{1};
             VideoPacket packet = videoPacket(VideoPacket::maxSize);
             Bytes encoded;
             packet.encode(encoded);
             append(plaintext, encoded);
             return h.sealed(plaintext);
         }},
    };
    for (const auto& [name, makeFrame] : cases) {
        auto link = std::make_shared<MemoryLink>();
        link->readyOnStart = true;
        auto client = side(link, Role::client, PeerConnection::Open{});
        RawHost raw(newIdentity());
        client->connection->start();
        queue->runPending();
        link->inject(raw.answer(link->sent));
        queue->runPending();
        ASSERT_EQ(client->last(), State::connected) << name;
        const Bytes frame = makeFrame(raw);
        ASSERT_LE(frame.size(), Framing::headerSize + Framing::maxVideoFrame) << name << ": it must pass the framing";
        link->inject(frame);
        queue->runPending();
        EXPECT_EQ(client->last(), State::failed) << name;
        EXPECT_EQ(client->failure, PeerConnection::Failure::unexpectedFrame) << name;
        EXPECT_TRUE(client->videos.empty()) << name;
        EXPECT_TRUE(link->cancelled) << name;
    }
}

TEST_F(PeerConnectionTest, AMessageThatCannotBeEncodedFailsTheConnectionAndSendsNothing) {
    MacHealth notANumber;
    notANumber.cpu = std::nan("");
    const std::pair<const char*, RemoteMessage> cases[] = {
        {"a NaN", RemoteMessage(RemoteMessage::Health{notANumber})},
        {"over 65,536 bytes", RemoteMessage(RemoteMessage::Clipboard{std::string(MessageCodec::maxBytes, 'x')})},
    };
    for (const auto& [name, message] : cases) {
        auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
        const auto sent = host->link->sent.size();
        host->connection->send(message);
        queue->runPending();
        EXPECT_EQ(host->link->sent.size(), sent) << name;
        EXPECT_EQ(host->last(), State::failed) << name;
        EXPECT_EQ(host->failure, PeerConnection::Failure::unencodable) << name;
        EXPECT_EQ(client->last(), State::disconnected) << name << ": the peer sees the link end";
    }
}

TEST_F(PeerConnectionTest, EndsByLinkEventsAsTheHandshakeStandsAndFollowsViabilityOnTheClientOnly) {
    using LinkEvent = std::function<void(MemoryLink&)>;
    const LinkEvent linkFailed = [](MemoryLink& l) { l.report(ByteLinkState::failed); };
    const LinkEvent streamEnded = [](MemoryLink& l) { l.end(std::nullopt); };
    const LinkEvent receiveError = [](MemoryLink& l) { l.end("reset"); };
    const LinkEvent notViable = [](MemoryLink& l) { l.setViable(false); };
    const LinkEvent waiting = [](MemoryLink& l) { l.report(ByteLinkState::waiting); };
    struct Case {
        const char* name;
        LinkEvent event;
        std::optional<State> hostBefore, hostAfter, clientBefore, clientAfter;  // none: no end
    };
    const Case cases[] = {
        {"link failed", linkFailed, State::failed, State::disconnected, State::failed, State::disconnected},
        {"end of stream", streamEnded, State::failed, State::disconnected, State::failed, State::disconnected},
        {"receive error", receiveError, State::failed, State::disconnected, State::failed, State::disconnected},
        {"path not viable", notViable, std::nullopt, std::nullopt, State::failed, State::failed},
        {"link waiting", waiting, std::nullopt, std::nullopt, State::failed, State::failed},
    };
    for (const auto& c : cases) {
        for (bool afterHandshake : {false, true}) {
            for (Role role : {Role::host, Role::client}) {
                // Before: the link is ready and the handshake waits for the peer's hello.
                auto [hostLink, clientLink] = MemoryLink::pair();
                if (!afterHandshake) (role == Role::host ? hostLink : clientLink)->detach();
                auto host = side(hostLink, Role::host, PeerConnection::Open{});
                auto client = side(clientLink, Role::client, PeerConnection::Open{});
                auto& subject = role == Role::host ? *host : *client;
                subject.connection->start();
                if (afterHandshake) (role == Role::host ? *client : *host).connection->start();
                queue->runPending();
                const State reached = afterHandshake ? State::connected : State::handshaking;
                ASSERT_EQ(subject.last(), reached);
                c.event(*subject.link);
                queue->runPending();
                const auto expected = role == Role::host ? (afterHandshake ? c.hostAfter : c.hostBefore)
                                                         : (afterHandshake ? c.clientAfter : c.clientBefore);
                const std::string what = std::string(c.name) + (afterHandshake ? " after" : " before") +
                                         (role == Role::host ? " (host)" : " (client)");
                EXPECT_EQ(subject.last(), expected.value_or(reached)) << what;
                if (subject.last() == State::failed) {
                    EXPECT_EQ(subject.failure, PeerConnection::Failure::linkFailed) << what;
                }
            }
        }
    }
}

TEST_F(PeerConnectionTest, DeadlinesEndOnlyAnUnfinishedHandshake) {
    struct Case {
        Role role;
        std::optional<double> connectDeadline;
        double expected;
    };
    for (const Case c : {Case{Role::client, 3.0, 3.0}, Case{Role::client, std::nullopt, 10.0},
                         Case{Role::host, 3.0, 8.0}}) {
        auto link = std::make_shared<MemoryLink>();  // never becomes ready
        auto subject = side(link, c.role, PeerConnection::Open{});
        subject->connection->connectDeadline = c.connectDeadline;
        subject->connection->start();
        queue->advance(c.expected - 0.001);
        EXPECT_EQ(subject->last(), State::connecting) << c.expected;
        queue->advance(0.001);
        EXPECT_EQ(subject->last(), State::failed) << c.expected;
        EXPECT_EQ(subject->failure, PeerConnection::Failure::deadline) << c.expected;
        EXPECT_TRUE(link->cancelled);
    }
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    queue->advance(3600);
    EXPECT_EQ(host->last(), State::connected) << "no idle time-out after the handshake";
    EXPECT_EQ(client->last(), State::connected);
}

TEST_F(PeerConnectionTest, CloseEndsOnceWhetherTheByeIsWrittenOrTheFallbackFiresFirst) {
    {
        auto link = std::make_shared<MemoryLink>();
        auto subject = side(link, Role::client, PeerConnection::Open{});
        subject->connection->start();
        subject->connection->close("before");
        queue->runPending();
        EXPECT_EQ(subject->states, (std::vector{State::connecting, State::failed}));
        EXPECT_EQ(subject->failure, PeerConnection::Failure::closed);
        EXPECT_TRUE(link->sent.empty());
    }
    for (bool writeCompletes : {true, false}) {
        auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
        client->link->holdCompletions = true;
        client->link->detach();  // the host's own reaction to the bye would end the client first
        const auto sent = client->link->sent.size();
        client->connection->close("bye now");
        queue->runPending();
        EXPECT_EQ(client->link->sent.size(), sent + 1) << "the bye";
        EXPECT_EQ(client->last(), State::connected) << "waits for the write";
        if (writeCompletes) {
            client->link->releaseCompletions();
            queue->runPending();
        } else {
            queue->advance(0.999);
            EXPECT_EQ(client->last(), State::connected);
            queue->advance(0.001);
        }
        EXPECT_EQ(client->states, (std::vector{State::connecting, State::handshaking, State::connected, State::disconnected}));
        client->link->releaseCompletions();
        queue->advance(2);
        EXPECT_EQ(client->states.size(), 4u) << "the other path finds it closed";
    }
}

TEST_F(PeerConnectionTest, ACloseReasonThatCannotBeEncodedStillDisconnects) {
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    const auto sent = client->link->sent.size();
    client->connection->close(std::string(MessageCodec::maxBytes, 'r'));
    queue->runPending();
    EXPECT_EQ(client->link->sent.size(), sent) << "no bye";
    EXPECT_EQ(client->last(), State::disconnected);
    EXPECT_EQ(client->states.size(), 4u);
    EXPECT_TRUE(client->link->cancelled);
    EXPECT_EQ(host->last(), State::disconnected);
}

// A viewer window that closes calls close and lets go of its connection at once: the bye still goes out,
// and the connection ends only once it is written, or when the fallback fires.
TEST_F(PeerConnectionTest, ACloseKeepsTheConnectionAliveUntilItsByeIsWrittenOrTheFallbackEndsIt) {
    for (bool writeCompletes : {true, false}) {
        auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
        client->link->holdCompletions = true;
        client->link->detach();
        const auto sent = client->link->sent.size();
        std::weak_ptr<PeerConnection> watch = client->connection;
        client->connection->close("window closed");
        client->connection.reset();
        queue->runPending();
        EXPECT_EQ(client->link->sent.size(), sent + 1) << "the bye";
        EXPECT_FALSE(watch.expired()) << "alive while its bye is on the way";
        if (writeCompletes) {
            client->link->releaseCompletions();
            queue->runPending();
        } else {
            queue->advance(1.0);
        }
        EXPECT_EQ(client->last(), State::disconnected) << writeCompletes;
        EXPECT_TRUE(client->link->cancelled) << writeCompletes;
        client->link->releaseCompletions();
        queue->advance(2);
        EXPECT_TRUE(watch.expired()) << writeCompletes;
        EXPECT_EQ(client->states.size(), 4u);
    }
    // Undetached, the peer reads the bye of a connection its owner already let go.
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    client->connection->close("window closed");
    client->connection.reset();
    queue->runPending();
    ASSERT_FALSE(host->messages.empty());
    EXPECT_EQ(host->messages.back(), RemoteMessage(RemoteMessage::Bye{"window closed"}));
    EXPECT_EQ(client->last(), State::disconnected);
}

TEST_F(PeerConnectionTest, AStateGoesToTheCallbackSetWhenItIsDelivered) {
    auto subject = side(std::make_shared<MemoryLink>(), Role::client, PeerConnection::Open{});
    std::vector<State> replaced;
    subject->connection->onState = [&](State state) { replaced.push_back(state); };
    subject->connection->start();
    subject->connection->close("y");
    subject->connection->onState = nullptr;  // as the host does for a connection it replaces
    queue->runPending();
    EXPECT_TRUE(replaced.empty());
    EXPECT_TRUE(subject->link->cancelled);
}

// The host's arrival pool tells a handshake that stalls from one still arriving by when its first byte came.
TEST_F(PeerConnectionTest, TheFirstByteIsStampedWhenItArrivesAndLaterBytesLeaveTheStamp) {
    auto link = std::make_shared<MemoryLink>();
    link->readyOnStart = true;
    auto host = side(link, Role::host, PeerConnection::Open{});
    host->connection->start();
    queue->runPending();
    clock.advance(3);
    EXPECT_EQ(host->connection->firstHeardAt(), std::nullopt);
    EXPECT_FALSE(host->connection->heardFrom());

    const Bytes hello = RawClient(newIdentity()).helloFrame();
    const double first = clock.monotonic();
    link->inject(Bytes(hello.begin(), hello.begin() + 6));
    queue->runPending();
    clock.advance(1.5);
    link->inject(Bytes(hello.begin() + 6, hello.begin() + 7));
    queue->runPending();
    EXPECT_EQ(host->connection->firstHeardAt(), first);
    EXPECT_TRUE(host->connection->heardFrom());
    EXPECT_EQ(host->last(), State::handshaking);
}

// A host whose peer sends and reads nothing would answer into the link without end: it reads no further while
// the answers wait past their mark, and reads on once the peer has read them. A client never waits on its own
// backlog, so the two ends never wait on each other.
TEST_F(PeerConnectionTest, AHostReadsNoFurtherWhileItsPeerLeavesTheAnswersUnreadAndAClientNeverWaitsOnItsOwn) {
    auto [host, client] = connectedPair(PeerConnection::Open{}, PeerConnection::Open{});
    const std::size_t answer = 32'000;
    host->connection->onMessage = [&host = *host, answer](const RemoteMessage& message) {
        host.messages.push_back(message);
        host.connection->sendChannel(Channel::terminal, Bytes(answer, 1));
    };
    host->link->holdCompletions = true;
    const std::size_t asked = ByteLink::maxUnsent / answer + 50;  // past the link's cap, were all answered
    for (std::size_t i = 0; i < asked; ++i) client->connection->send(RemoteMessage(RemoteMessage::Ping{std::uint64_t(i)}));
    queue->runPending();
    EXPECT_FALSE(host->link->receiving());
    EXPECT_LT(host->messages.size(), asked);
    EXPECT_GT(host->link->unsent(), PeerConnection::readHighWater);
    // Past the mark come only the answers to what was read before it: requests its owner had not yet taken.
    const std::size_t untaken = PeerConnection::heldHighWater / PeerConnection::heldItemCost + 1;
    EXPECT_LE(host->link->unsent(), PeerConnection::readHighWater + untaken * (answer + 100));
    EXPECT_EQ(host->last(), State::connected) << "the link's cap was reached";

    host->link->holdCompletions = false;
    host->link->releaseCompletions();
    queue->runPending();
    ASSERT_EQ(host->messages.size(), asked);
    EXPECT_EQ(host->messages.back(), RemoteMessage(RemoteMessage::Ping{std::uint64_t(asked - 1)}));
    EXPECT_TRUE(host->link->receiving());

    client->link->holdCompletions = true;
    for (std::size_t i = 0; i < PeerConnection::readHighWater / (200 << 10) + 2; ++i)
        client->connection->sendChannel(Channel::files, Bytes(200 << 10, 2));
    host->connection->send(RemoteMessage(RemoteMessage::Clipboard{"still read"}));
    queue->runPending();
    EXPECT_GT(client->link->unsent(), PeerConnection::readHighWater);
    EXPECT_EQ(client->messages.back(), RemoteMessage(RemoteMessage::Clipboard{"still read"}));
    EXPECT_TRUE(client->link->receiving());
    client->link->holdCompletions = false;
    client->link->releaseCompletions();
}

// What arrives waits on the main queue until the owner takes it: while the owner lags, no more is read than
// the mark allows, and reading goes on, in order, once it has been taken.
TEST_F(PeerConnectionTest, AConnectionReadsNoFurtherWhileItsOwnerHasNotTakenWhatArrivedAndReadsOnOnceItHas) {
    auto main = std::make_shared<ManualQueue>(clock);
    auto link = std::make_shared<MemoryLink>();
    link->readyOnStart = true;
    testsupport::ConnectionRecord record;
    auto host = PeerConnection::create(link, Role::host, newIdentity(), PeerConnection::Open{}, {queue, main, &clock});
    record.attach(*host);
    host->start();
    queue->runPending();
    RawClient raw(newIdentity());
    link->inject(raw.helloFrame());
    queue->runPending();
    main->runPending();
    raw.finish(link->sent);
    ASSERT_EQ(record.last(), State::connected);

    const std::size_t piece = 64 << 10;
    const std::size_t pieces = 4 * PeerConnection::heldHighWater / piece;
    for (std::size_t i = 0; i < pieces; ++i) {
        Bytes plaintext(1 + piece, std::uint8_t(i));
        plaintext[0] = Channel(Channel::files).rawValue();
        link->inject(raw.sealed(plaintext));
    }
    queue->runPending();
    EXPECT_FALSE(link->receiving());
    main->runPending();
    const std::size_t cost = piece + PeerConnection::heldItemCost;
    EXPECT_GE(record.channels.size(), PeerConnection::heldHighWater / cost);
    EXPECT_LE(record.channels.size(), PeerConnection::heldHighWater / cost + 1);

    while (queue->runPending() + main->runPending() > 0) {
    }
    ASSERT_EQ(record.channels.size(), pieces);
    EXPECT_EQ(record.channels.back().second, Bytes(piece, std::uint8_t(pieces - 1)));
    EXPECT_TRUE(link->receiving());
}

// Answers the owner made and the connection's queue has not yet sealed hold memory as surely as the link's backlog:
// they count in unsent, each with its item's cost, whatever their kind, so the read stop sees a flood of the smallest
// answers (pongs) as it sees channel data.
TEST_F(PeerConnectionTest, WhatWaitsOnTheConnectionsOwnQueueCountsAsUnsentWhateverItsKind) {
    auto own = std::make_shared<ManualQueue>(clock);
    auto link = std::make_shared<MemoryLink>();
    link->readyOnStart = true;
    testsupport::ConnectionRecord record;
    auto host = PeerConnection::create(link, Role::host, newIdentity(), PeerConnection::Open{}, {own, queue, &clock});
    record.attach(*host);
    host->start();
    own->runPending();
    RawClient raw(newIdentity());
    link->inject(raw.helloFrame());
    own->runPending();
    queue->runPending();
    ASSERT_EQ(record.last(), State::connected);

    const std::size_t answers = 1000;
    for (std::size_t i = 0; i < answers; ++i) host->send(RemoteMessage(RemoteMessage::Pong{i}));
    EXPECT_GE(host->unsent(), answers * PeerConnection::postedItemCost) << "pongs";
    const std::size_t afterPongs = host->unsent();
    for (std::size_t i = 0; i < answers; ++i) host->sendChannel(Channel::terminal, Bytes(8, 1));
    EXPECT_GE(host->unsent() - afterPongs, answers * PeerConnection::postedItemCost) << "channel data";
    own->runPending();
    EXPECT_EQ(host->unsent(), link->unsent()) << "all of it handed to the link";
    EXPECT_EQ(record.last(), State::connected);
    testsupport::ConnectionRecord::detach(*host);
}

// A host's owner may screen a peer the moment its handshake completes, on the connection's own thread: one it turns
// away is told why and let go without its owner's queue running at all, and the owner then hears it end, never
// connected.
TEST_F(PeerConnectionTest, APeerTheScreenTurnsAwayIsToldWhyWithoutWaitingForItsOwnersQueue) {
    auto main = std::make_shared<ManualQueue>(clock);
    auto [hostLink, clientLink] = MemoryLink::pair();
    testsupport::ConnectionRecord record;
    auto host = PeerConnection::create(hostLink, Role::host, newIdentity(), PeerConnection::Open{}, {queue, main, &clock});
    record.attach(*host);
    std::vector<std::pair<std::string, Bytes>> screened;
    host->screen = [&](const std::string& deviceID, ByteView identityKey, const std::optional<Bytes>& linkKey)
        -> std::optional<PeerConnection::Refusal> {
        EXPECT_FALSE(linkKey);
        screened.emplace_back(deviceID, Bytes(identityKey.begin(), identityKey.end()));
        return PeerConnection::Refusal{"not paired with this Mac", "Rejected unpaired device"};
    };
    auto client = side(clientLink, Role::client, PeerConnection::Open{});
    host->start();
    client->connection->start();
    queue->runPending();

    ASSERT_EQ(screened.size(), 1u);
    EXPECT_EQ(screened[0].second, client->identity.publicKey());
    EXPECT_EQ(screened[0].first, client->identity.deviceID());
    EXPECT_EQ(client->messages, std::vector{RemoteMessage(RemoteMessage::Bye{"not paired with this Mac"})});
    EXPECT_EQ(client->last(), State::disconnected);
    EXPECT_TRUE(record.states.empty()) << "nothing reached the owner yet";

    main->runPending();
    EXPECT_EQ(record.states, (std::vector{State::connecting, State::handshaking, State::disconnected}));
    ASSERT_TRUE(host->refusal());
    EXPECT_EQ(host->refusal()->note, "Rejected unpaired device");
    EXPECT_EQ(host->peerDeviceID(), client->identity.deviceID());
    testsupport::ConnectionRecord::detach(*host);
}
