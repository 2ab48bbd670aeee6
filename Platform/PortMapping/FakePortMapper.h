#pragma once

#include "Platform/PortMapping/PortMapperApi.h"

#include <utility>
#include <vector>

namespace platform {

// For the host's tests: records what it was asked and reports whatever the test says the router did.
class FakePortMapper final : public PortMapperApi {
public:
    struct Request {
        std::uint16_t internalPort;
        std::uint16_t externalPort;
        bool operator==(const Request&) const = default;
    };

    void map(std::uint16_t internalPort, std::uint16_t externalPort) override {
        requests.push_back({internalPort, externalPort});
        running = true;
        if (failStart) {
            running = false;
            if (onChange) onChange(std::nullopt);
        }
    }
    void stop() override {
        if (running) ++stops;
        running = false;
    }

    // What the router answers; ignored, as a real late answer would be, while no request runs.
    void routerAnswers(std::optional<Mapping> mapping) {
        if (running && onChange) onChange(std::move(mapping));
    }

    std::vector<Request> requests;
    int stops = 0;
    bool running = false;
    // When set, map fails at once as a request that cannot start does.
    bool failStart = false;
};

}  // namespace platform
