#pragma once

#include "Dunmere/MacViewer/ViewerRecords.h"

#include <optional>
#include <string>
#include <string_view>

// Reading the addresses a paired Mac reported and naming dial targets in the route log: pure functions.
namespace dunmere::Endpoints {

// The DuckDNS domain of host names the host keeps up to date (with its leading dot; letter case counts).
inline constexpr std::string_view duckDNSSuffix = ".duckdns.org";

// "host:port", "[IPv6]:port" or "IPv6:port" (split at the last colon), blanks around it trimmed; nothing for a
// text without a port, with a port out of range, with an empty host or with a bracketed host that is no IPv6
// literal.
std::optional<viewer::HostPort> parseHostPort(std::string_view text);

// The route label of a dial target: the route titles for the local service, the relay, IPv4 and IPv6
// literals; "DuckDNS (IPv4)" or "IPv4 (<name>)" for host names.
std::string label(const viewer::Endpoint& endpoint);

}  // namespace dunmere::Endpoints
