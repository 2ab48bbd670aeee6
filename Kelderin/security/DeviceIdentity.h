#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/security/Crypto.h"
#include "Kelderin/security/KeyStore.h"

#include <memory>
#include <string>

namespace kelderin {

enum class DeviceIdentityErrorKind {
    // A stored hardware-bound key ("E" blob): this machine has no secure element that could use it.
    enclaveUnavailable,
};

class DeviceIdentityError : public Error<DeviceIdentityErrorKind> {
public:
    explicit DeviceIdentityError(Kind kind) : Error(kind, "hardware-bound key unavailable") {}
};

// This device's long-term P-256 signing identity. Its public key, in the 65-byte X9.63 form, is what the
// handshake carries; the fingerprint of that key is the device id.
class DeviceIdentity {
public:
    // The stored blob is a tag byte, "S" (software key: the 32-byte private scalar follows) or "E" (a
    // hardware-bound key handle). Loads the identity, or makes and saves a new one when nothing usable is
    // stored. A software blob that does not decode throws (the stored key is never silently replaced); so
    // does a save that fails. There is no secure element on Linux, so preferEnclave only ever falls back to a
    // software key.
    static DeviceIdentity load(KeyStore& store, bool preferEnclave);

    bool isEnclave() const { return false; }
    const Bytes& publicKey() const { return key_->publicKey(); }
    std::string deviceID() const { return fingerprint(publicKey()); }

    // The first 8 bytes of SHA-256 of the bytes, as 16 lower-case hex digits.
    static std::string fingerprint(ByteView publicKey);

    // ECDSA P-256 with SHA-256 over the bytes, in DER form.
    Bytes sign(ByteView data) const { return key_->sign(data); }
    // False for anything that does not check out, including keys and signatures that cannot be decoded.
    static bool verify(ByteView signature, ByteView signedData, ByteView publicKey) {
        return Crypto::p256Verify(signature, signedData, publicKey);
    }

    static constexpr std::uint8_t softwareTag = 'S';
    static constexpr std::uint8_t enclaveTag = 'E';

private:
    explicit DeviceIdentity(std::shared_ptr<const Crypto::P256SigningKey> key) : key_(std::move(key)) {}
    // Shared and immutable, so copies are cheap and signing may run on any connection's queue.
    std::shared_ptr<const Crypto::P256SigningKey> key_;
};

}  // namespace kelderin
