#pragma once

#include "Kelderin/base/Date.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/base/UUID.h"
#include "Kelderin/routes/RouteKind.h"
#include "Platform/Bonjour/ServiceBrowser.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The small value types of the viewer service; ClientService names each of them as its own nested type.
namespace dunmere::viewer {

// The route the viewer's user asks for.
class Route {
public:
    enum Value { automatic, wifi, relay, ipv6, ipv4 };

    constexpr Route(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // As the dial texts say it: "Connecting to <mac> over <title>…".
    constexpr std::string_view title() const {
        switch (value_) {
        case automatic: return "Automatic";
        case wifi: return "Wi-Fi";
        case relay: return kelderin::RouteKind::relayName;
        case ipv6:
        case ipv4: return "Direct";
        }
        return {};
    }

    constexpr kelderin::RouteChoice choice() const {
        switch (value_) {
        case automatic: return kelderin::RouteChoice::automatic();
        case wifi: return kelderin::RouteChoice::only(kelderin::RouteKind::wifi);
        case relay: return kelderin::RouteChoice::only(kelderin::RouteKind::relay);
        case ipv6: return kelderin::RouteChoice::only(kelderin::RouteKind::ipv6);
        case ipv4: return kelderin::RouteChoice::only(kelderin::RouteKind::ipv4);
        }
        return kelderin::RouteChoice::automatic();
    }

private:
    Value value_;
};

// One question an agent on the Mac asks.
struct AgentAsk {
    std::string id;
    std::string title;
    std::string body;
    friend bool operator==(const AgentAsk&, const AgentAsk&) = default;
};

// One point of the health history; disk is the used fraction of the disk, link the link quality.
struct HealthSample {
    kelderin::Date at;
    double cpu = 0;
    double memory = 0;
    std::optional<double> disk;
    std::optional<double> link;
    friend bool operator==(const HealthSample&, const HealthSample&) = default;
};

// A service the local-network browser found: what a dial resolves.
using ServiceEndpoint = platform::FoundService;

// A host and port as the user or the Mac wrote it: an IPv4 or IPv6 literal (without brackets) or a name.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// A WebSocket address (the relay's).
struct WebSocketURL {
    std::string url;
    friend bool operator==(const WebSocketURL&, const WebSocketURL&) = default;
};

// Where a dial goes.
using Endpoint = std::variant<ServiceEndpoint, HostPort, WebSocketURL>;

// A dial target: a Mac seen on the local network (identified by its name), or a paired Mac's remote address.
struct FoundMac {
    std::string name;
    Endpoint endpoint;
    const std::string& id() const { return name; }
    friend bool operator==(const FoundMac&, const FoundMac&) = default;
};

// The summary of the last session with one Mac.
struct LastSession {
    kelderin::Date end;
    std::int64_t minutes = 0;
    std::string route;

    kelderin::Json::Out toJson() const;
    static LastSession fromJson(const kelderin::Json::Value& value);
    friend bool operator==(const LastSession&, const LastSession&) = default;
};

// One time a signed-in session dropped.
struct Drop {
    kelderin::Date at;
    std::string mac;
    std::string reason;

    kelderin::Json::Out toJson() const;
    static Drop fromJson(const kelderin::Json::Value& value);
    friend bool operator==(const Drop&, const Drop&) = default;
};

// Where the Mac's pointer is, as the Mac last reported it.
struct MacPointer {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const MacPointer&, const MacPointer&) = default;
};

// One alert from the Mac.
struct PhoneAlert {
    kelderin::UUID id;
    std::string source;
    std::string title;
    std::string body;
    kelderin::Date date;
    friend bool operator==(const PhoneAlert&, const PhoneAlert&) = default;
};

inline std::size_t combineHash(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace dunmere::viewer

template <>
struct std::hash<dunmere::viewer::Drop> {
    std::size_t operator()(const dunmere::viewer::Drop& drop) const noexcept {
        using dunmere::viewer::combineHash;
        std::size_t seed = std::hash<double>{}(drop.at.sinceReference);
        seed = combineHash(seed, std::hash<std::string>{}(drop.mac));
        return combineHash(seed, std::hash<std::string>{}(drop.reason));
    }
};

template <>
struct std::hash<dunmere::viewer::ServiceEndpoint> {
    std::size_t operator()(const dunmere::viewer::ServiceEndpoint& endpoint) const noexcept {
        using dunmere::viewer::combineHash;
        std::size_t seed = std::hash<std::string>{}(endpoint.name);
        seed = combineHash(seed, std::hash<std::string>{}(endpoint.type));
        seed = combineHash(seed, std::hash<std::string>{}(endpoint.domain));
        return combineHash(seed, std::hash<int>{}(endpoint.interfaceIndex));
    }
};

template <>
struct std::hash<dunmere::viewer::HostPort> {
    std::size_t operator()(const dunmere::viewer::HostPort& endpoint) const noexcept {
        return dunmere::viewer::combineHash(std::hash<std::string>{}(endpoint.host), endpoint.port);
    }
};

template <>
struct std::hash<dunmere::viewer::WebSocketURL> {
    std::size_t operator()(const dunmere::viewer::WebSocketURL& endpoint) const noexcept {
        return std::hash<std::string>{}(endpoint.url);
    }
};

template <>
struct std::hash<dunmere::viewer::FoundMac> {
    std::size_t operator()(const dunmere::viewer::FoundMac& mac) const noexcept {
        return dunmere::viewer::combineHash(std::hash<std::string>{}(mac.name),
                                            std::hash<dunmere::viewer::Endpoint>{}(mac.endpoint));
    }
};
