#include "Kelderin/security/Handshake.h"

#include "Kelderin/security/Labels.h"

namespace kelderin {
namespace {

const char* describe(HandshakeError::Kind kind) {
    switch (kind) {
    case HandshakeError::Kind::badVersion: return "handshake: unsupported version";
    case HandshakeError::Kind::badKey: return "handshake: key of the wrong length";
    case HandshakeError::Kind::badSignature: return "handshake: signature does not verify";
    case HandshakeError::Kind::wrongOrder: return "handshake: step out of order";
    }
    return "handshake error";
}

// The longest DER signature of P-256, which is appended to the signed part once it is made or checked.
constexpr std::size_t maxSignatureSize = 72;

// transcript ‖ identity key ‖ ephemeral key: what a hello's signature covers.
Bytes signedPart(const Bytes& transcript, ByteView identityKey, ByteView ephemeralKey) {
    Bytes out;
    out.reserve(transcript.size() + identityKey.size() + ephemeralKey.size() + maxSignatureSize);
    append(out, transcript);
    append(out, identityKey);
    append(out, ephemeralKey);
    return out;
}

}  // namespace

HandshakeError::HandshakeError(Kind kind) : Error(kind, describe(kind)) {}

Handshake::Handshake(Role role, DeviceIdentity identity)
    : role_(role),
      identity_(std::move(identity)),
      ephemeral_(Crypto::X25519PrivateKey::generate()),
      transcript_(toBytes(Labels::transcriptSeed)) {}

HandshakeHello Handshake::start() {
    if (role_ != Role::client || sentHello_) throw HandshakeError(HandshakeError::Kind::wrongOrder);
    return makeHello();
}

Handshake::Response Handshake::respond(const HandshakeHello& clientHello) {
    if (role_ != Role::host || sentHello_) throw HandshakeError(HandshakeError::Kind::wrongOrder);
    verify(clientHello);
    HandshakeHello hello = makeHello();
    return {std::move(hello), deriveSession(clientHello)};
}

SecureSession Handshake::finish(const HandshakeHello& hostHello) {
    if (role_ != Role::client || !sentHello_) throw HandshakeError(HandshakeError::Kind::wrongOrder);
    verify(hostHello);
    return deriveSession(hostHello);
}

HandshakeHello Handshake::makeHello() {
    Bytes ephemeralKey = ephemeral_.publicKey();
    Bytes signedBytes = signedPart(transcript_, identity_.publicKey(), ephemeralKey);
    // Signing may throw; the transcript changes only once it succeeded.
    Bytes signature = identity_.sign(signedBytes);
    append(signedBytes, signature);
    transcript_ = std::move(signedBytes);
    sentHello_ = true;
    return {HandshakeHello::currentVersion, identity_.publicKey(), std::move(ephemeralKey), std::move(signature)};
}

void Handshake::verify(const HandshakeHello& hello) {
    if (hello.version != HandshakeHello::currentVersion) throw HandshakeError(HandshakeError::Kind::badVersion);
    // Lengths first, so a malformed hello costs no signature work.
    if (hello.ephemeralKey.size() != Crypto::X25519PrivateKey::keySize ||
        hello.identityKey.size() != Crypto::P256SigningKey::publicKeySize)
        throw HandshakeError(HandshakeError::Kind::badKey);
    Bytes signedBytes = signedPart(transcript_, hello.identityKey, hello.ephemeralKey);
    if (!DeviceIdentity::verify(hello.signature, signedBytes, hello.identityKey))
        throw HandshakeError(HandshakeError::Kind::badSignature);
    append(signedBytes, hello.signature);
    transcript_ = std::move(signedBytes);
}

SecureSession Handshake::deriveSession(const HandshakeHello& hello) const {
    Bytes shared = ephemeral_.sharedSecret(hello.ephemeralKey);
    Bytes salt = Crypto::sha256(transcript_);
    Bytes clientToHost = Crypto::hkdfSha256(shared, salt, asBytes(Labels::clientToHost), 32);
    Bytes hostToClient = Crypto::hkdfSha256(shared, salt, asBytes(Labels::hostToClient), 32);
    const bool client = role_ == Role::client;
    SecureSession session(hello.identityKey, std::move(salt), client ? clientToHost : hostToClient,
                          client ? hostToClient : clientToHost);
    for (Bytes* secret : {&shared, &clientToHost, &hostToClient}) Crypto::cleanse(*secret);
    return session;
}

}  // namespace kelderin
