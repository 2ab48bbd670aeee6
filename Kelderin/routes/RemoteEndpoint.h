#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checks and normalizes the addresses a user types for direct internet access. Addresses parse as
// inet_pton(3) parses them: "1.2.3" is not an IPv4 address.
namespace kelderin::RemoteEndpoint {

using IPv6Bytes = std::array<std::uint8_t, 16>;

// 1...65535.
bool isValidPort(std::int64_t port);

// The 16 bytes of an IPv6 address in text form, or nothing. Takes no brackets, zone or port.
std::optional<IPv6Bytes> parseIPv6(std::string_view text);

// Whether the text is an IPv6 address in the global unicast range 2000::/3.
bool isGlobalIPv6(std::string_view text);

// A typed global IPv6 address as "[address]:port", the address kept as written. Takes "address" (with the
// default port) or "[address]" (the default port) or "[address]:port"; white space around it and a zone
// ("%en0") are dropped. Nothing for anything else, for a port outside 1...65535, and when the default port
// is needed but missing or 0.
std::optional<std::string> normalizedIPv6(std::string_view text, std::optional<std::uint16_t> defaultPort);

// A typed "host" (with the default port) or "host:port" as "host:port". Nothing when the host is not a
// valid host name or IPv4 address, for a port outside 1...65535, and when the default port is needed but
// missing or 0.
std::optional<std::string> normalizedHostPort(std::string_view text, std::optional<std::uint16_t> defaultPort);

// An IPv4 address, or a DNS name of at most 253 characters whose dot-separated labels are 1 to 63 ASCII
// letters, digits and inner hyphens, with at least one letter somewhere.
bool isValidHostname(std::string_view text);

}  // namespace kelderin::RemoteEndpoint
