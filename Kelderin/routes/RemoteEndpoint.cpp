#include "Kelderin/routes/RemoteEndpoint.h"

#include "Kelderin/base/Unicode.h"

#include <arpa/inet.h>

#include <algorithm>

namespace kelderin::RemoteEndpoint {
namespace {

// inet_pton reads a C string: an embedded NUL would hide whatever follows it.
bool parses(int family, std::string_view text, void* out) {
    if (text.find('\0') != std::string_view::npos) return false;
    return inet_pton(family, std::string(text).c_str(), out) == 1;
}

// Decimal digits only, 1...65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (!isValidPort(value)) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> usable(std::optional<std::uint16_t> defaultPort) {
    if (defaultPort && *defaultPort == 0) return std::nullopt;
    return defaultPort;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
    IPv6Bytes bytes{};
    if (!parses(AF_INET6, text, bytes.data())) return std::nullopt;
    return bytes;
}

bool isGlobalIPv6(std::string_view text) {
    const auto bytes = parseIPv6(text);
    return bytes && ((*bytes)[0] & 0xe0) == 0x20;
}

std::optional<std::string> normalizedIPv6(std::string_view text, std::optional<std::uint16_t> defaultPort) {
    const std::string_view trimmed = Unicode::trimWhitespace(text);
    if (trimmed.empty()) return std::nullopt;
    std::string_view address = trimmed;
    std::optional<std::uint16_t> port = usable(defaultPort);
    if (trimmed.front() == '[') {
        const std::size_t close = trimmed.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address = trimmed.substr(1, close - 1);
        const std::string_view rest = trimmed.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = parsePort(rest.substr(1));
        }
    }
    if (!port) return std::nullopt;
    address = address.substr(0, address.find('%'));
    if (!isGlobalIPv6(address)) return std::nullopt;
    std::string out = "[";
    out.append(address).append("]:").append(std::to_string(*port));
    return out;
}

std::optional<std::string> normalizedHostPort(std::string_view text, std::optional<std::uint16_t> defaultPort) {
    const std::string_view trimmed = Unicode::trimWhitespace(text);
    if (trimmed.empty() || trimmed.find(' ') != std::string_view::npos) return std::nullopt;
    std::string_view host = trimmed;
    std::optional<std::uint16_t> port = usable(defaultPort);
    switch (std::count(trimmed.begin(), trimmed.end(), ':')) {
    case 0: break;
    case 1: {
        const std::size_t colon = trimmed.find(':');
        host = trimmed.substr(0, colon);
        port = parsePort(trimmed.substr(colon + 1));
        break;
    }
    default: return std::nullopt;
    }
    if (!port || !isValidHostname(host)) return std::nullopt;
    return std::string(host) + ":" + std::to_string(*port);
}

bool isValidHostname(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    in_addr ipv4{};
    if (parses(AF_INET, text, &ipv4)) return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        if (!isValidLabel(text.substr(start, dot - start))) return false;
        if (dot == text.size()) break;
        start = dot + 1;
    }
    return std::any_of(text.begin(), text.end(), isLetter);
}

}  // namespace kelderin::RemoteEndpoint
