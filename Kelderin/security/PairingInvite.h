#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelderin {

class DeviceIdentity;

// A one-time offer to pair with this host, shown as a link (and a QR image of it). The secret proves the
// joining device read the link; the key hash lets it make sure it reached the host that showed it.
struct PairingInvite {
    static constexpr double lifetime = 120.0;  // seconds
    static constexpr std::size_t secretSize = 16;
    static constexpr std::size_t hostKeyHashSize = 16;
    static constexpr std::size_t maxNameCharacters = 64;

    Bytes secret;
    Bytes hostKeyHash;
    std::string hostName;
    Date expires;

    PairingInvite(Bytes secret, Bytes hostKeyHash, std::string hostName, Date expires);
    // A fresh random secret for this device's identity, expiring `lifetime` seconds after `now`. The name is
    // the one linkName makes of hostName, so the other side can always read the link.
    PairingInvite(const DeviceIdentity& identity, std::string_view hostName, Date now);

    // The name a link can carry: hostName as valid UTF-8, cut to maxNameCharacters user-perceived
    // characters, or "Mac" when that leaves nothing.
    static std::string linkName(std::string_view hostName);
    static constexpr std::string_view defaultHostName = "Mac";

    // The first 16 bytes of SHA-256 of a 65-byte identity public key.
    static Bytes hostKeyHashOf(ByteView publicKey);

    bool isExpired(Date now) const { return now >= expires; }

    // farlink://pair?v=2&s=<secret>&k=<key hash>&n=<host name>&e=<expiry, whole seconds since 1970>, the
    // bytes in unpadded Base64URL and every value byte outside the unreserved set percent-encoded, so any
    // URL parser reads the name back exactly ("+" included, which form decoding would turn into a space).
    std::string url() const;
    // Nothing for anything but a well-formed link of this version. The expiry is not checked here.
    static std::optional<PairingInvite> fromURL(std::string_view url);

    friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

}  // namespace kelderin
