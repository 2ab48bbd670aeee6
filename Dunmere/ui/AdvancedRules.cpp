#include "Dunmere/ui/AdvancedRules.h"

#include "Dunmere/ui/CardText.h"

namespace dunmere::AdvancedRules {

using Route = HostApi::Route;

std::optional<ConnectedLine> connectedLine(const std::optional<Route>& route, kelderin::ConnectionState state,
                                           const std::optional<std::string>& peerName) {
    if (!route || state != kelderin::ConnectionState::connected) return std::nullopt;
    const std::string name = peerName ? HostPage::shownName(*peerName) : std::string("iPhone");
    return ConnectedLine{name + " is connected through " + std::string(kelderin::rawValue(*route)),
                         HostPage::routeSymbol(*route)};
}

std::array<RouteRow, 3> routeRows(const RouteFacts& facts) {
    const bool relayOn = facts.remoteEnabled && facts.relayEnabled && facts.relaySetUp;
    const bool directOn = facts.remoteEnabled && facts.remoteAddress.has_value();
    return {
        RouteRow{Route::wifi, facts.listening, "Home Wi-Fi",
                 facts.listening ? "iPhones on this Wi-Fi can find this Mac" : "Not visible on Wi-Fi yet"},
        RouteRow{Route::relay, relayOn, "Pontreve",
                 relayOn                ? "Works from anywhere, no router setup"
                 : !facts.relaySetUp   ? "Not set up on this Mac: no relay address is configured"
                 : facts.remoteEnabled ? "Off. Turn on \u201cUse Pontreve\u201d in Settings"
                                       : "Off. Turn on \u201cAllow connecting when I'm away\u201d"},
        RouteRow{Route::direct, directOn, "Direct internet",
                 directOn ? "Reachable at " + *facts.remoteAddress
                          : "Optional. Needs IPv6 or a router port (below). Pontreve covers this."},
    };
}

std::string listeningLine(bool remoteListening, std::uint16_t port) {
    return remoteListening ? "Listening silently on port " + std::to_string(port) : "Starting\u2026";
}

std::optional<std::string> publicAddressLine(const std::optional<std::string>& remoteAddress) {
    if (!remoteAddress) return std::nullopt;
    return "Public address: " + *remoteAddress;
}

Detected detectedIPv6(const std::optional<std::string>& address, std::uint16_t port) {
    if (!address) return {"none on this network", false};
    return {"[" + *address + "]:" + std::to_string(port), true};
}

std::string ipv6Help(std::uint16_t port) {
    return "Leave the override blank to advertise the detected address. Set it only if your router pinhole targets "
           "a different global IPv6. Open an inbound TCP pinhole for port " +
           std::to_string(port) + " to this address.";
}

std::string ipv6Placeholder(const std::optional<std::string>& manualIPv6, std::uint16_t port) {
    if (manualIPv6) return *manualIPv6;
    return "override, e.g. [2600:\u2026]:" + std::to_string(port);
}

std::optional<std::string> overrideLine(const std::optional<std::string>& manualIPv6) {
    if (!manualIPv6) return std::nullopt;
    return "Advertising override: " + *manualIPv6;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool ipv6SaveEnabled(std::string_view draft) { return !trimmed(draft).empty(); }

bool ddnsSaveEnabled(std::string_view domain, std::string_view typedToken, bool tokenStored) {
    return !trimmed(domain).empty() && (!typedToken.empty() || tokenStored);
}

std::string_view tokenPlaceholder(bool tokenStored) {
    return tokenStored ? "token saved \u2014 enter to replace" : "token";
}

std::string duckDNSHelp() {
    return "Free at " + std::string(duckDNSSite) +
           ": sign in, create a subdomain, copy its token. The phone will dial the name, so it keeps working after "
           "your IP changes.";
}

std::string_view keyStorage(bool hardwareKey) { return hardwareKey ? "Secure Enclave" : "Keychain"; }

std::string securityLink(std::string_view address) {
    if (address.empty()) return {};
    return "mailto:" + std::string(address) + "?subject=SECURITY%20Ostrel";
}

}  // namespace dunmere::AdvancedRules
