#include "Kelderin/security/SecureSession.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/security/DeviceIdentity.h"

#include <algorithm>
#include <limits>

namespace kelderin {
namespace {

constexpr std::size_t counterAt = Crypto::ChaChaPoly::nonceSize - sizeof(std::uint64_t);

// The nonce where the frame starts: zeros, then the counter, big-endian.
void writeNonce(std::span<std::uint8_t> box, std::uint64_t counter) {
    std::fill_n(box.begin(), counterAt, std::uint8_t{0});
    BigEndian::store(box.data() + counterAt, counter);
}

// A sealed frame holds at least its nonce and its tag.
void requireFrame(std::size_t size) {
    if (size < SecureSession::overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame shorter than 28 bytes");
}

bool holdsNonce(ByteView sealed, std::uint64_t counter) {
    return std::all_of(sealed.begin(), sealed.begin() + counterAt, [](std::uint8_t byte) { return byte == 0; }) &&
           BigEndian::load<std::uint64_t>(sealed.data() + counterAt) == counter;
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
    requireFrame(box.size());
    seal(box.subspan(Crypto::ChaChaPoly::nonceSize, box.size() - overhead), box);
}

void SecureSession::seal(ByteView plaintext, std::span<std::uint8_t> box) {
    if (box.size() != plaintext.size() + overhead)
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed frame of the wrong size");
    // Wrapping the counter would reuse a nonce under the same key.
    if (sendCounter_ == std::numeric_limits<std::uint64_t>::max())
        throw SecureSessionError(SecureSessionError::Kind::counterExhausted);
    // Written in place, then read from there: the plaintext never lies in the nonce's room.
    writeNonce(box, sendCounter_);
    sendCipher_.seal(box.first(Crypto::ChaChaPoly::nonceSize), plaintext, {},
                     box.subspan(Crypto::ChaChaPoly::nonceSize));
    ++sendCounter_;
}

Bytes SecureSession::open(ByteView sealed) {
    requireFrame(sealed.size());
    Bytes plaintext(sealed.size() - overhead);
    open(sealed, plaintext);
    return plaintext;
}

std::span<std::uint8_t> SecureSession::openInPlace(std::span<std::uint8_t> box) {
    requireFrame(box.size());
    const auto plaintext = box.subspan(Crypto::ChaChaPoly::nonceSize, box.size() - overhead);
    open(box, plaintext);
    return plaintext;
}

void SecureSession::open(ByteView sealed, std::span<std::uint8_t> plaintext) {
    requireFrame(sealed.size());
    if (!holdsNonce(sealed, receiveCounter_)) throw SecureSessionError(SecureSessionError::Kind::outOfOrder);
    if (receiveCounter_ == std::numeric_limits<std::uint64_t>::max())
        throw SecureSessionError(SecureSessionError::Kind::counterExhausted);
    // The nonce checked is the one in the frame.
    receiveCipher_.open(sealed.first(Crypto::ChaChaPoly::nonceSize), sealed.subspan(Crypto::ChaChaPoly::nonceSize), {},
                        plaintext);
    ++receiveCounter_;
}

std::string SecureSession::peerDeviceID() const { return DeviceIdentity::fingerprint(peerIdentityKey_); }

}  // namespace kelderin
