#include "Kelderin/base/Base64.h"
#include "Kelderin/security/Handshake.h"
#include "Kelderin/security/Labels.h"
#include "support/Identity.h"
#include "support/ThrownKind.h"

#include <gtest/gtest.h>

using testsupport::thrownKind;

using namespace kelderin;
using testsupport::newIdentity;

namespace {

struct Connected {
    DeviceIdentity clientIdentity = newIdentity();
    DeviceIdentity hostIdentity = newIdentity();
    Handshake client{Handshake::Role::client, clientIdentity};
    Handshake host{Handshake::Role::host, hostIdentity};
    HandshakeHello clientHello = client.start();
    Handshake::Response response = host.respond(clientHello);
    SecureSession clientSession = client.finish(response.hello);
    SecureSession& hostSession = response.session;
};

}  // namespace

TEST(Handshake, BothSidesEndWithTheSameTranscriptAndMatchingKeys) {
    Connected c;
    EXPECT_EQ(c.client.transcript(), c.host.transcript());
    const std::size_t expectedLength = 22 + 65 + 32 + c.clientHello.signature.size() + 65 + 32 +
                                       c.response.hello.signature.size();
    EXPECT_EQ(c.client.transcript().size(), expectedLength);
    EXPECT_EQ(toString(ByteView(c.client.transcript()).first(22)), Labels::transcriptSeed);
    EXPECT_EQ(c.clientSession.transcriptHash(), Crypto::sha256(c.client.transcript()));
    EXPECT_EQ(c.hostSession.transcriptHash(), c.clientSession.transcriptHash());

    EXPECT_EQ(c.clientSession.peerIdentityKey(), c.hostIdentity.publicKey());
    EXPECT_EQ(c.clientSession.peerDeviceID(), c.hostIdentity.deviceID());
    EXPECT_EQ(c.hostSession.peerDeviceID(), c.clientIdentity.deviceID());

    // Each direction has its own key: a frame opens only on the other side.
    const Bytes toHost = c.clientSession.seal(toBytes("to host"));
    const Bytes toClient = c.hostSession.seal(toBytes("to client"));
    EXPECT_EQ(c.hostSession.open(toHost), toBytes("to host"));
    EXPECT_EQ(c.clientSession.open(toClient), toBytes("to client"));
    Connected other;
    EXPECT_THROW(other.clientSession.open(other.clientSession.seal(toBytes("echo"))), CryptoError);
}

TEST(Handshake, SealingAndOpeningInPlaceMatchTheCopyingForms) {
    const Bytes key(32, 9);
    SecureSession copying({}, {}, key, key), inPlace({}, {}, key, key), ready({}, {}, key, key),
        opening({}, {}, key, key);
    Bytes plaintext(1000);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = std::uint8_t(i * 7);
    std::vector<Bytes> boxes;
    for (int frame = 0; frame < 2; ++frame) {  // the counter moves on in both
        Bytes box(12, 0xee);
        append(box, plaintext);
        box.resize(box.size() + 16, 0xee);
        inPlace.sealInPlace(box);
        Bytes readyBox(plaintext.size() + SecureSession::overhead);
        ready.seal(plaintext, readyBox);
        EXPECT_EQ(box, copying.seal(plaintext));
        EXPECT_EQ(readyBox, box);
        boxes.push_back(box);
    }
    Bytes wrongSize(plaintext.size() + SecureSession::overhead - 1);
    EXPECT_THROW(ready.seal(plaintext, wrongSize), CryptoError);
    EXPECT_EQ(ready.sendCounter(), 2u) << "a refused seal is not counted";
    Bytes tooShort(27);
    EXPECT_THROW(inPlace.sealInPlace(tooShort), CryptoError);
    EXPECT_THROW(opening.openInPlace(tooShort), CryptoError);
    EXPECT_EQ(inPlace.sendCounter(), 2u);

    Bytes early = boxes[1];
    EXPECT_THROW(opening.openInPlace(early), SecureSessionError) << "out of order";
    Bytes tampered = boxes[0];
    tampered[20] ^= 1;
    EXPECT_THROW(opening.openInPlace(tampered), CryptoError);
    EXPECT_EQ(Bytes(tampered.begin() + 12, tampered.end() - 16), Bytes(plaintext.size(), 0))
        << "nothing of a refused frame is left behind";
    for (Bytes box : boxes) {
        const auto opened = opening.openInPlace(box);
        EXPECT_EQ(opened.data(), box.data() + 12) << "the plaintext takes its ciphertext's place";
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
    }
    EXPECT_EQ(opening.receiveCounter(), 2u);
}

TEST(Handshake, SealedFramesCarryCounterNoncesAndOpenOnlyInOrder) {
    Connected c;
    const Bytes first = c.clientSession.seal(toBytes("one"));
    const Bytes second = c.clientSession.seal(toBytes("two"));
    EXPECT_EQ(first.size(), 3u + 28u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 12), Bytes(12, 0));
    Bytes secondNonce(12, 0);
    secondNonce.back() = 1;
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 12), secondNonce);
    EXPECT_EQ(c.clientSession.sendCounter(), 2u);

    auto sessionErrorOf = [&](ByteView sealed) {
        try {
            c.hostSession.open(sealed);
        } catch (const SecureSessionError& e) {
            return e.kind() == SecureSessionError::Kind::outOfOrder;
        } catch (...) {
        }
        return false;
    };
    EXPECT_TRUE(sessionErrorOf(second));
    Bytes corrupted = first;
    corrupted.back() ^= 1;
    EXPECT_THROW(c.hostSession.open(corrupted), CryptoError);
    Bytes highBytesSet = first;
    highBytesSet[0] = 1;
    EXPECT_TRUE(sessionErrorOf(highBytesSet));
    EXPECT_EQ(c.hostSession.receiveCounter(), 0u);

    EXPECT_EQ(c.hostSession.open(first), toBytes("one"));
    EXPECT_TRUE(sessionErrorOf(first));  // a replay
    EXPECT_EQ(c.hostSession.open(second), toBytes("two"));
    EXPECT_EQ(c.hostSession.receiveCounter(), 2u);

    try {
        c.hostSession.open(Bytes(27, 0));
        ADD_FAILURE() << "a 27-byte frame opened";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.kind(), CryptoError::Kind::incorrectParameterSize);
    }
}

TEST(Handshake, StepsOutOfOrderFailWithWrongOrder) {
    const DeviceIdentity identity = newIdentity();
    Handshake client(Handshake::Role::client, identity);
    Handshake host(Handshake::Role::host, identity);
    Handshake otherHost(Handshake::Role::host, identity);
    const HandshakeHello hostHello = otherHost.respond(Handshake(Handshake::Role::client, identity).start()).hello;

    EXPECT_EQ(thrownKind<HandshakeError>([&] { client.finish(hostHello); }), HandshakeError::Kind::wrongOrder);
    EXPECT_EQ(thrownKind<HandshakeError>([&] { host.start(); }), HandshakeError::Kind::wrongOrder);
    const HandshakeHello clientHello = client.start();
    EXPECT_EQ(thrownKind<HandshakeError>([&] { client.start(); }), HandshakeError::Kind::wrongOrder);
    EXPECT_EQ(thrownKind<HandshakeError>([&] { client.respond(clientHello); }), HandshakeError::Kind::wrongOrder);
    host.respond(clientHello);
    EXPECT_EQ(thrownKind<HandshakeError>([&] { host.respond(clientHello); }), HandshakeError::Kind::wrongOrder);
    EXPECT_EQ(thrownKind<HandshakeError>([&] { host.finish(clientHello); }), HandshakeError::Kind::wrongOrder);
}

TEST(Handshake, RefusesBadHellosWithoutTouchingTheTranscript) {
    const DeviceIdentity clientIdentity = newIdentity();
    Handshake client(Handshake::Role::client, clientIdentity);
    const HandshakeHello good = client.start();

    Bytes offCurve = good.identityKey;
    offCurve.back() ^= 1;
    Bytes badSignature = good.signature;
    badSignature[badSignature.size() - 2] ^= 1;
    const struct {
        const char* name;
        HandshakeHello hello;
        HandshakeError::Kind error;
    } cases[] = {
        {"version 1", {1, good.identityKey, good.ephemeralKey, good.signature}, HandshakeError::Kind::badVersion},
        {"version 3", {3, good.identityKey, good.ephemeralKey, good.signature}, HandshakeError::Kind::badVersion},
        {"64-byte identity key", {2, Bytes(good.identityKey.begin(), good.identityKey.end() - 1), good.ephemeralKey,
                                  good.signature}, HandshakeError::Kind::badKey},
        {"33-byte ephemeral key", {2, Bytes(64, 4), Bytes(33, 1), good.signature}, HandshakeError::Kind::badKey},
        {"identity key off the curve", {2, offCurve, good.ephemeralKey, good.signature},
         HandshakeError::Kind::badSignature},
        {"altered signature", {2, good.identityKey, good.ephemeralKey, badSignature},
         HandshakeError::Kind::badSignature},
        {"raw 64-byte signature", {2, good.identityKey, good.ephemeralKey, Bytes(64, 1)},
         HandshakeError::Kind::badSignature},
        {"another ephemeral key", {2, good.identityKey, Bytes(32, 9), good.signature},
         HandshakeError::Kind::badSignature},
    };
    Handshake host(Handshake::Role::host, newIdentity());
    const Bytes seed = host.transcript();
    for (const auto& c : cases) {
        EXPECT_EQ(thrownKind<HandshakeError>([&] { host.respond(c.hello); }), c.error) << c.name;
        EXPECT_EQ(host.transcript(), seed) << c.name;
        EXPECT_FALSE(host.sentHello());
    }
    // The host is still good for the genuine hello.
    auto response = host.respond(good);
    SecureSession session = client.finish(response.hello);
    EXPECT_EQ(response.session.open(session.seal(toBytes("ok"))), toBytes("ok"));
}

TEST(Handshake, AReplayedClientHelloGetsASessionNobodyCanUse) {
    Connected original;
    // Someone replays the recorded client hello to a new host handshake: it verifies, since the client's
    // signature covers only the seed and the client's own keys ...
    Handshake host(Handshake::Role::host, original.hostIdentity);
    auto replayed = host.respond(original.clientHello);
    // ... but the host's fresh ephemeral key gives keys that only the real client's ephemeral key could derive.
    EXPECT_THROW(original.clientSession.open(replayed.session.seal(toBytes("secret"))), CryptoError);
    Handshake attacker(Handshake::Role::client, newIdentity());
    attacker.start();
    EXPECT_THROW(attacker.finish(replayed.hello), HandshakeError);
}

// The peer on the other end is not ours: rebuild its side from the wire layout alone (the transcript as
// seed, client identity, ephemeral and signature, then the host's three; salt = SHA-256 of it; one HKDF
// key per direction; counter nonces), so a key schedule that drifted on both of our sides alike still fails.
TEST(Handshake, AHandMadePeerFollowingTheWireLayoutGetsTheSameKeys) {
    const Bytes seed = toBytes("ostrel-handshake-v2-ts");
    const DeviceIdentity peerIdentity = newIdentity();
    const Crypto::X25519PrivateKey peerEphemeral = Crypto::X25519PrivateKey::generate();
    const Bytes peerEphemeralKey = peerEphemeral.publicKey();
    auto cat = [](std::initializer_list<ByteView> parts) {
        Bytes out;
        for (ByteView part : parts) append(out, part);
        return out;
    };
    auto sessionKey = [&](ByteView ourEphemeralKey, ByteView transcript, std::string_view label) {
        return Crypto::hkdfSha256(peerEphemeral.sharedSecret(ourEphemeralKey), Crypto::sha256(transcript),
                                  asBytes(label), 32);
    };
    // Our side seals its first frame under `ours` and opens the peer's first frame sealed under `theirs`.
    auto exchange = [](SecureSession& session, const Bytes& ours, const Bytes& theirs) {
        const Bytes sealed = session.seal(toBytes("to the peer"));
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 12), Bytes(12, 0));
        EXPECT_EQ(Crypto::ChaChaPoly(ours).openCombined(sealed, {}), toBytes("to the peer"));
        const Bytes reply = Crypto::ChaChaPoly(theirs).sealCombined(Bytes(12, 0), toBytes("to us"), {});
        EXPECT_EQ(session.open(reply), toBytes("to us"));
    };

    {
        SCOPED_TRACE("our client, their host");
        Handshake client(Handshake::Role::client, newIdentity());
        const HandshakeHello hello = client.start();
        const Bytes clientPart = cat({seed, hello.identityKey, hello.ephemeralKey});
        ASSERT_TRUE(DeviceIdentity::verify(hello.signature, clientPart, hello.identityKey));
        const Bytes hostSigned = cat({clientPart, hello.signature, peerIdentity.publicKey(), peerEphemeralKey});
        const Bytes hostSignature = peerIdentity.sign(hostSigned);
        SecureSession session = client.finish({2, peerIdentity.publicKey(), peerEphemeralKey, hostSignature});
        const Bytes transcript = cat({hostSigned, hostSignature});
        EXPECT_EQ(session.transcriptHash(), Crypto::sha256(transcript));
        exchange(session, sessionKey(hello.ephemeralKey, transcript, "ostrel-c2h-key"),
                 sessionKey(hello.ephemeralKey, transcript, "ostrel-h2c-key"));
    }
    {
        SCOPED_TRACE("their client, our host");
        const Bytes clientSigned = cat({seed, peerIdentity.publicKey(), peerEphemeralKey});
        const Bytes clientSignature = peerIdentity.sign(clientSigned);
        Handshake host(Handshake::Role::host, newIdentity());
        auto response = host.respond({2, peerIdentity.publicKey(), peerEphemeralKey, clientSignature});
        const HandshakeHello& hello = response.hello;
        const Bytes transcript =
            cat({clientSigned, clientSignature, hello.identityKey, hello.ephemeralKey, hello.signature});
        const ByteView hostSigned = ByteView(transcript).first(transcript.size() - hello.signature.size());
        ASSERT_TRUE(DeviceIdentity::verify(hello.signature, hostSigned, hello.identityKey));
        EXPECT_EQ(response.session.transcriptHash(), Crypto::sha256(transcript));
        exchange(response.session, sessionKey(hello.ephemeralKey, transcript, "ostrel-h2c-key"),
                 sessionKey(hello.ephemeralKey, transcript, "ostrel-c2h-key"));
    }
}

TEST(HandshakeHello, TravelsAsJsonWithFourMembers) {
    const HandshakeHello hello{2, Bytes(65, 0xfb), Bytes(32, 0xff), Bytes{0x30, 0x01, 0x02}};
    const Bytes json = hello.encoded();
    const std::string text = toString(json);
    const std::string identity = Base64::encode(hello.identityKey);
    ASSERT_NE(identity.find('/'), std::string::npos);
    // "/" is written as "\/", as the peers' encoder does.
    auto escaped = [](const Bytes& bytes) {
        std::string out;
        for (char ch : Base64::encode(bytes)) out += ch == '/' ? std::string("\\/") : std::string(1, ch);
        return out;
    };
    EXPECT_EQ(text, "{\"version\":2,\"identityKey\":\"" + escaped(hello.identityKey) + "\",\"ephemeralKey\":\"" +
                        escaped(hello.ephemeralKey) + "\",\"signature\":\"MAEC\"}");
    EXPECT_EQ(HandshakeHello::decode(json), hello);

    // Key order does not matter and unknown members are ignored.
    const std::string reordered =
        "{\"signature\":\"MAEC\",\"extra\":[1],\"ephemeralKey\":\"" + Base64::encode(hello.ephemeralKey) +
        "\",\"identityKey\":\"" + identity + "\",\"version\":2}";
    EXPECT_EQ(HandshakeHello::decode(asBytes(reordered)), hello);

    for (std::string_view bad : {
             R"({"identityKey":"AA==","ephemeralKey":"AA==","signature":"AA=="})",
             R"({"version":"2","identityKey":"AA==","ephemeralKey":"AA==","signature":"AA=="})",
             R"({"version":2.5,"identityKey":"AA==","ephemeralKey":"AA==","signature":"AA=="})",
             R"({"version":2,"identityKey":"AA","ephemeralKey":"AA==","signature":"AA=="})",
             R"({"version":2,"identityKey":null,"ephemeralKey":"AA==","signature":"AA=="})",
             R"([2])",
             "not json",
         })
        EXPECT_EQ(HandshakeHello::decode(asBytes(bad)), std::nullopt) << bad;
}
