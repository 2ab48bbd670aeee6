#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Json.h"

#include <cstdint>
#include <optional>

namespace kelderin {

// One side's signed hello. On the wire: a JSON object with "version" (a number) and "identityKey",
// "ephemeralKey", "signature" (padded standard Base64).
struct HandshakeHello {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    Bytes identityKey;   // X9.63 P-256 public key, 65 bytes
    Bytes ephemeralKey;  // raw X25519 public key, 32 bytes
    Bytes signature;     // DER ECDSA P-256 / SHA-256

    bool operator==(const HandshakeHello&) const = default;

    Json::Out toJson() const;
    static HandshakeHello fromJson(const Json::Value& value);

    // The JSON text as bytes, the payload of a frame, knock or reply.
    Bytes encoded() const;
    // Nothing for text that is not such an object (not JSON, a member missing or of the wrong type).
    static std::optional<HandshakeHello> decode(ByteView json);
};

}  // namespace kelderin
