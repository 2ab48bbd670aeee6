#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/security/Crypto.h"

#include <cstdint>
#include <span>
#include <string>

namespace kelderin {

enum class SecureSessionErrorKind {
    outOfOrder,         // a frame whose counter is not the next one expected
    counterExhausted,   // 2^64 frames in one direction: another would reuse a nonce
};

class SecureSessionError : public Error<SecureSessionErrorKind> {
public:
    explicit SecureSessionError(Kind kind)
        : Error(kind, kind == Kind::outOfOrder ? "sealed frame out of order" : "frame counter exhausted") {}
};

// The sealed channel after a handshake: one ChaCha20-Poly1305 key per direction and counter nonces, so
// frames open only exactly in the order they were sealed. A sealed frame is the 12-byte nonce (4 zero bytes,
// then the sender's counter, big-endian), the ciphertext and the 16-byte tag. Used on one queue only.
class SecureSession {
public:
    static constexpr std::size_t overhead = Crypto::ChaChaPoly::nonceSize + Crypto::ChaChaPoly::tagSize;

    SecureSession(Bytes peerIdentityKey, Bytes transcriptHash, ByteView sendKey, ByteView receiveKey);

    // Counts the frame only once it is sealed.
    Bytes seal(ByteView plaintext);
    // The same into a buffer the caller has ready, of exactly plaintext.size() + overhead bytes (else
    // CryptoError); plaintext may lie in it already, just after the nonce's room.
    void seal(ByteView plaintext, std::span<std::uint8_t> box);
    // The same, where the frame stands: box holds room for the nonce, the plaintext, then room for the tag,
    // and ends up holding the sealed frame. Saves a large frame's copy; throws CryptoError below 28 bytes.
    void sealInPlace(std::span<std::uint8_t> box);
    // Throws CryptoError (incorrectParameterSize below 28 bytes, authenticationFailure) or
    // SecureSessionError(outOfOrder); a refused frame leaves the counter where it was.
    Bytes open(ByteView sealed);
    // The same into a buffer the caller has ready, of exactly sealed.size() - overhead bytes (else CryptoError).
    void open(ByteView sealed, std::span<std::uint8_t> plaintext);
    // The same, where the frame stands: the plaintext takes the place of its ciphertext, just after the nonce,
    // and is returned. Saves a large frame's buffer.
    std::span<std::uint8_t> openInPlace(std::span<std::uint8_t> box);

    const Bytes& peerIdentityKey() const { return peerIdentityKey_; }
    // SHA-256 of the handshake transcript, which pairing binds its proof and link key to.
    const Bytes& transcriptHash() const { return transcriptHash_; }
    std::string peerDeviceID() const;
    std::uint64_t sendCounter() const { return sendCounter_; }
    std::uint64_t receiveCounter() const { return receiveCounter_; }

private:
    Bytes peerIdentityKey_;
    Bytes transcriptHash_;
    Crypto::ChaChaPoly sendCipher_;
    Crypto::ChaChaPoly receiveCipher_;
    std::uint64_t sendCounter_ = 0;
    std::uint64_t receiveCounter_ = 0;
};

}  // namespace kelderin
