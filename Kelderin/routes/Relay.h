#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/RawValue.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelderin {
class WebSocketByteLink;
}

// Where two paired devices meet on the relay service: a room named after their shared link key, and one
// WebSocket address per role in it. The relay only ever sees the room name, never the key.
namespace kelderin::Relay {

enum class Role {
    wait,   // the host's parked socket, waiting for a peer
    phone,  // the dialing peer
    mac,    // the host's socket opened to meet a waiting peer
};

constexpr auto rawValues(Role*) {
    return std::array{
        std::pair{Role::wait, std::string_view("wait")},
        std::pair{Role::phone, std::string_view("phone")},
        std::pair{Role::mac, std::string_view("mac")},
    };
}

// The relay's base URL is a setting: a WebSocket URL without a path ("wss://relay.example.net"). Where the
// relay runs is deployment configuration, so the setting starts empty and then no relay address is made.
inline constexpr std::string_view defaultBaseURL = "";

// Whether the base URL can make addresses: a wss URL with a host, whose certificate the socket verifies; or
// a ws URL whose host is this machine (localhost, 127.0.0.0/8, ::1), as for tests or a relay run beside
// the host. Plain ws to anywhere else would show the relay's traffic and room names to the network.
// Only a plain host name or address is taken (letters, digits, '-', '.', '_', or an IPv6 address in
// brackets), with an optional port.
bool isSetUp(std::string_view baseURL);

// The room of a pairing: HMAC-SHA256 under the link key over the relay-room label, as 64 lower-case
// hexadecimal digits. Both devices hold the same key, so both compute the same room.
std::string roomID(ByteView linkKey);

// The room's WebSocket address for a role: the base URL with "v1", the room and the role appended to its
// path (".../v1/<room>/wait"), scheme and host in lower case. Nothing when the relay is not set up.
std::optional<std::string> url(std::string_view baseURL, std::string_view room, Role role);

// A link to the room for a role, at url's address; null when the relay is not set up. It dials with the
// WebSocket defaults (protocol version 13, pings answered by the socket itself, the system's TLS settings
// for wss) once started.
std::shared_ptr<WebSocketByteLink> makeLink(std::string_view baseURL, std::string_view room, Role role);

}  // namespace kelderin::Relay
