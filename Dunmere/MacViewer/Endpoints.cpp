#include "Dunmere/MacViewer/Endpoints.h"

#include "Kelderin/routes/RouteKind.h"

#include <QHostAddress>

#include <charconv>

namespace dunmere::Endpoints {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::uint16_t> port(std::string_view text) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isIPv6(std::string_view host) {
    QHostAddress address;
    return address.setAddress(QString::fromUtf8(host.data(), qsizetype(host.size()))) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

}  // namespace

std::optional<viewer::HostPort> parseHostPort(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.starts_with(':')) return std::nullopt;
        const auto number = port(rest.substr(1));
        if (!number || !isIPv6(host)) return std::nullopt;
        return viewer::HostPort{std::string(host), *number};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto number = port(text.substr(colon + 1));
    if (!number) return std::nullopt;
    const auto host = trimmed(text.substr(0, colon));
    if (host.empty()) return std::nullopt;
    return viewer::HostPort{std::string(host), *number};
}

std::string label(const viewer::Endpoint& endpoint) {
    if (std::holds_alternative<viewer::ServiceEndpoint>(endpoint))
        return std::string(kelderin::RouteKind(kelderin::RouteKind::wifi).title());
    if (std::holds_alternative<viewer::WebSocketURL>(endpoint)) return std::string(kelderin::RouteKind::relayName);
    const auto& host = std::get<viewer::HostPort>(endpoint).host;
    QHostAddress address;
    if (address.setAddress(QString::fromStdString(host))) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return std::string(kelderin::RouteKind(kelderin::RouteKind::ipv4).title());
        return std::string(kelderin::RouteKind(kelderin::RouteKind::ipv6).title());
    }
    if (host.ends_with(duckDNSSuffix)) return "DuckDNS (IPv4)";
    return "IPv4 (" + host + ")";
}

}  // namespace dunmere::Endpoints
