#pragma once

#include "Kelderin/base/RawValue.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace kelderin {

// A route to a paired Mac. Its JSON form is its raw value.
class RouteKind {
public:
    enum Value {
        wifi,   // the Mac's local service on this network
        ipv6,   // a direct IPv6 address
        ipv4,   // an IPv4 address or host name, usually a router port mapping
        relay,  // the relay service
    };

    // The relay's title, which the interface also uses on its own.
    static constexpr std::string_view relayName = "Pontreve";

    static constexpr std::array<RouteKind, 4> allCases() { return {wifi, ipv6, ipv4, relay}; }

    // The route whose title is exactly this text (letter case included), or nothing.
    static constexpr std::optional<RouteKind> fromTitle(std::string_view text) {
        for (RouteKind route : allCases())
            if (route.title() == text) return route;
        return std::nullopt;
    }

    constexpr RouteKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    constexpr std::string_view title() const {
        switch (value_) {
        case wifi: return "Local Wi-Fi";
        case ipv6: return "Direct IPv6";
        case ipv4: return "IPv4";
        case relay: return relayName;
        }
        return {};
    }

private:
    Value value_;
};

constexpr auto rawValues(RouteKind*) {
    return std::array{
        std::pair{RouteKind(RouteKind::wifi), std::string_view("wifi")},
        std::pair{RouteKind(RouteKind::ipv6), std::string_view("ipv6")},
        std::pair{RouteKind(RouteKind::ipv4), std::string_view("ipv4")},
        std::pair{RouteKind(RouteKind::relay), std::string_view("relay")},
    };
}

// The user's choice of route: one route only, or automatic, where the planner picks.
class RouteChoice {
public:
    static constexpr RouteChoice only(RouteKind route) { return RouteChoice(route); }
    static constexpr RouteChoice automatic() { return RouteChoice(std::nullopt); }

    // The route the user insists on; nothing when automatic.
    constexpr std::optional<RouteKind> onlyRoute() const { return route_; }

    friend constexpr bool operator==(const RouteChoice&, const RouteChoice&) = default;

private:
    explicit constexpr RouteChoice(std::optional<RouteKind> route) : route_(route) {}
    std::optional<RouteKind> route_;
};

}  // namespace kelderin
