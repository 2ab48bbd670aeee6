#include "Kelderin/security/SecureSession.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/DeviceIdentity.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kelderin {
namespace {

using Nonce = std::array<std::uint8_t, Crypto::ChaChaPoly::nonceSize>;

Nonce counterNonce(std::uint64_t counter) {
    Nonce nonce{};
    BigEndian::store(nonce.data() + 4, counter);
    return nonce;
}

}  // namespace

SecureSession::SecureSession(Bytes peerIdentityKey, Bytes transcriptHash, ByteView sendKey, ByteView receiveKey)
    : peerIdentityKey_(std::move(peerIdentityKey)),
      transcriptHash_(std::move(transcriptHash)),
      sendCipher_(sendKey),
      receiveCipher_(receiveKey) {}

Bytes SecureSession::seal(ByteView plaintext) {
    Bytes sealed(plaintext.size() + overhead);
    seal(plaintext, sealed);
    return sealed;
}

void SecureSession::sealInPlace(std::span<std::uint8_t> box) {
    if (box.size() < overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame shorter than 28 bytes");
    seal(box.subspan(Crypto::ChaChaPoly::nonceSize, box.size() - overhead), box);
}

void SecureSession::seal(ByteView plaintext, std::span<std::uint8_t> box) {
    if (box.size() != plaintext.size() + overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame of the wrong size");
    // Wrapping the counter would reuse a nonce under the same key.
    if (sendCounter_ == std::numeric_limits<std::uint64_t>::max())
        throw SecureSessionError(SecureSessionError::Kind::counterExhausted);
    const Nonce nonce = counterNonce(sendCounter_);
    std::copy(nonce.begin(), nonce.end(), box.begin());
    sendCipher_.seal(nonce, plaintext, {}, box.subspan(nonce.size()));
    ++sendCounter_;
}

Bytes SecureSession::open(ByteView sealed) {
    if (sealed.size() < overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame shorter than 28 bytes");
    Bytes plaintext(sealed.size() - overhead);
    open(sealed, {}, plaintext);
    return plaintext;
}

void SecureSession::open(ByteView sealed, std::span<std::uint8_t> head, std::span<std::uint8_t> body) {
    if (sealed.size() < overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame shorter than 28 bytes");
    const Nonce expected = counterNonce(receiveCounter_);
    if (!std::equal(expected.begin(), expected.end(), sealed.begin()))
        throw SecureSessionError(SecureSessionError::Kind::outOfOrder);
    if (receiveCounter_ == std::numeric_limits<std::uint64_t>::max())
        throw SecureSessionError(SecureSessionError::Kind::counterExhausted);
    receiveCipher_.open(expected, sealed.subspan(expected.size()), {}, head, body);
    ++receiveCounter_;
}

std::string SecureSession::peerDeviceID() const { return DeviceIdentity::fingerprint(peerIdentityKey_); }

}  // namespace kelderin
