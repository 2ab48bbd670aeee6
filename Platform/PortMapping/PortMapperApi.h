#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Asks the home router to forward a TCP port to this computer and reports what it granted. PortMapper is the
// real one (NAT-PMP); FakePortMapper stands in for it in the host's tests.
class PortMapperApi {
public:
    struct Mapping {
        // The router's public IPv4 address in dotted decimal, absent when the router did not report one.
        std::optional<std::string> publicAddress;
        // The public port the router forwards.
        std::uint16_t externalPort = 0;

        bool operator==(const Mapping&) const = default;
    };

    virtual ~PortMapperApi() = default;

    // Starts mapping `externalPort` on the router to `internalPort` here, ending any running request first.
    // A request that cannot start calls onChange with nothing before map returns.
    virtual void map(std::uint16_t internalPort, std::uint16_t externalPort) = 0;
    // Ends the running request and removes its mapping from the router; never calls onChange.
    virtual void stop() = 0;

    // On the main queue: every grant or change of the mapping, and nothing on any failure.
    std::function<void(std::optional<Mapping>)> onChange;
};

}  // namespace platform
