#include "Kelderin/security/DeviceIdentity.h"

#include "Kelderin/base/Hex.h"

namespace kelderin {
namespace {
// Wipes a copy of a private key however the scope is left.
struct WipeOnExit {
    Bytes& secret;
    ~WipeOnExit() { Crypto::cleanse(secret); }
};
}  // namespace

DeviceIdentity DeviceIdentity::load(KeyStore& store, bool /*preferEnclave*/) {
    if (std::optional<Bytes> blob = store.load(); blob && !blob->empty()) {
        WipeOnExit wipe{*blob};
        switch (blob->front()) {
        case softwareTag:
            return DeviceIdentity(
                std::make_shared<const Crypto::P256SigningKey>(Crypto::P256SigningKey::fromRaw(ByteView(*blob).subspan(1))));
        case enclaveTag:
            throw DeviceIdentityError(DeviceIdentityError::Kind::enclaveUnavailable);
        default:
            // An unknown tag counts as no identity at all and is replaced below.
            break;
        }
    }
    // There is no secure element here, so a preferred hardware key is always refused and the identity is
    // made in software, as for any refused hardware key.
    auto key = std::make_shared<const Crypto::P256SigningKey>(Crypto::P256SigningKey::generate());
    Bytes blob;
    WipeOnExit wipe{blob};
    blob.reserve(1 + Crypto::P256SigningKey::rawSize);
    blob.push_back(softwareTag);
    {
        Bytes raw = key->rawRepresentation();
        WipeOnExit wipeRaw{raw};
        append(blob, raw);
    }
    store.save(blob);
    return DeviceIdentity(std::move(key));
}

std::string DeviceIdentity::fingerprint(ByteView publicKey) {
    return Hex::encode(ByteView(Crypto::sha256(publicKey)).first(8));
}

}  // namespace kelderin
