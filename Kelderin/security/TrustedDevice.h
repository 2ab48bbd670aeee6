#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/Permissions.h"

#include <optional>
#include <string>

namespace kelderin {

// One paired peer as this device remembers it. The identity key, the name given at pairing and the pairing
// time are fixed; the link key, the peer's addresses, its wake facts and its permissions change through
// TrustStore::update.
class TrustedDevice {
public:
    // Wake facts and permissions start absent.
    TrustedDevice(Bytes publicKey, std::string name, Date added, std::optional<Bytes> linkKey = std::nullopt,
                  std::optional<std::string> remoteAddress = std::nullopt,
                  std::optional<std::string> remoteIPv6 = std::nullopt);

    // The peer's 65-byte X9.63 identity key: what makes two entries the same device.
    const Bytes& publicKey() const { return publicKey_; }
    // As the peer gave it; a remote session shows it with " (remote)" appended, never stored so.
    const std::string& name() const { return name_; }
    Date added() const { return added_; }

    // The device id of the identity key (16 lower-case hex digits).
    std::string id() const;
    // The stored permissions, or Permissions::standard when none were ever set.
    Permissions effectivePermissions() const { return permissions.value_or(Permissions::standard); }

    // The 32-byte key from the pairing that lets the peer reach this device from away. A secret: never log it.
    std::optional<Bytes> linkKey;
    std::optional<std::string> remoteAddress;  // host or address, ":", port
    std::optional<std::string> remoteIPv6;     // "[address]:port"
    std::optional<std::string> wakeHardware;   // hardware address for Wake-on-LAN
    std::optional<std::string> wakeIP;         // IPv4 address on its LAN
    std::optional<std::string> wakeBroadcast;  // that LAN's broadcast address
    std::optional<Permissions> permissions;

    // Keys are the field names; bytes in padded standard Base64, "added" in seconds since 2001, absent
    // optionals left out.
    Json::Out toJson() const;
    static TrustedDevice fromJson(const Json::Value& value);

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;

private:
    // Its JSON keys, one per member, private ones included.
    static constexpr auto jsonFields();

    Bytes publicKey_;
    std::string name_;
    Date added_;
};

}  // namespace kelderin
