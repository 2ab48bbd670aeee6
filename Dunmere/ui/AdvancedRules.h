#pragma once

#include "Dunmere/HostApi.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the Advanced sheet says and allows, as pure functions of what it reads of the host and of the two texts
// being typed; the sheet's widgets only draw what these answer.
namespace dunmere::AdvancedRules {

// "<name> is connected through <route>" with the route's symbol; only for a connected phone whose route is known.
struct ConnectedLine {
    std::string text;
    std::string_view symbol;
    friend bool operator==(const ConnectedLine&, const ConnectedLine&) = default;
};
std::optional<ConnectedLine> connectedLine(const std::optional<HostApi::Route>& route, kelderin::ConnectionState state,
                                           const std::optional<std::string>& peerName);

// One way a phone can reach this computer, with whether it works right now.
struct RouteRow {
    HostApi::Route route;
    bool on = false;
    std::string title;
    std::string detail;
    friend bool operator==(const RouteRow&, const RouteRow&) = default;
};
struct RouteFacts {
    bool listening = false;
    bool remoteEnabled = false;
    bool relayEnabled = false;
    std::optional<std::string> remoteAddress;
    // This deployment names a relay; without one the relay row never reads as working.
    bool relaySetUp = true;
};
// Home Wi-Fi, Pontreve, Direct internet, in that order.
std::array<RouteRow, 3> routeRows(const RouteFacts& facts);

// "Listening silently on port <port>" once the away listener is up, "Starting…" before.
std::string listeningLine(bool remoteListening, std::uint16_t port);
// "Public address: <address>", only with an address.
std::optional<std::string> publicAddressLine(const std::optional<std::string>& remoteAddress);

// The "Detected" value: "[<address>]:<port>", or "none on this network" (shown secondary) without an address.
struct Detected {
    std::string text;
    bool found = false;
    friend bool operator==(const Detected&, const Detected&) = default;
};
Detected detectedIPv6(const std::optional<std::string>& address, std::uint16_t port);
std::string ipv6Help(std::uint16_t port);
// The stored override when there is one, else the example with this computer's port.
std::string ipv6Placeholder(const std::optional<std::string>& manualIPv6, std::uint16_t port);
// "Advertising override: <override>", only with an override.
std::optional<std::string> overrideLine(const std::optional<std::string>& manualIPv6);

// The text without spaces and tabs at either end (line breaks stay).
std::string_view trimmed(std::string_view text);
// Save is offered for any draft that is more than spaces and tabs.
bool ipv6SaveEnabled(std::string_view draft);
// Save needs a domain, and either a typed token or one already stored.
bool ddnsSaveEnabled(std::string_view domain, std::string_view typedToken, bool tokenStored);
std::string_view tokenPlaceholder(bool tokenStored);

inline constexpr std::string_view duckDNSSite = "duckdns.org";
std::string duckDNSHelp();
// Linux identities are software keys held in the keyring.
std::string_view keyStorage(bool hardwareKey);
// "mailto:<address>?subject=SECURITY%20Ostrel"; empty without an address.
std::string securityLink(std::string_view address);

}  // namespace dunmere::AdvancedRules
