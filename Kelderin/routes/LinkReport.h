#pragma once

#include "Kelderin/base/RawValue.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelderin {

// A one-line summary of the viewer's current connection and up to four plain-language issues with it.
struct LinkReport {
    enum class Method { wifi, direct, relay };

    struct Issue {
        // A button the viewer shows beside the issue.
        enum class Action {
            switchToWiFi,  // move the connection to the local Wi-Fi route
            openAdvanced,  // open the host's advanced network settings
        };

        std::string problem;
        std::string fix;
        std::optional<Action> action;

        friend bool operator==(const Issue&, const Issue&) = default;
    };

    // The report's round-trip threshold, independent of LinkDelay's.
    static constexpr std::int64_t slowRoundTripMs = 250;
    // Silence up to this long is not worth mentioning.
    static constexpr std::int64_t quietMs = 4000;

    Method method;
    std::string summary;  // "Wi-Fi · 38 ms · 60 fps"
    std::vector<Issue> issues;

    // `unansweredRoutes` are the names of the routes tried before that did not answer, as the viewer keeps
    // them; `sinceLastAnswerMs` is how long ago the Mac last answered.
    static LinkReport make(Method method, std::optional<std::int64_t> roundTripMs, std::optional<std::int64_t> fps,
                           bool onWiFi, bool macOnThisWiFi, const std::vector<std::string>& unansweredRoutes,
                           std::int64_t sinceLastAnswerMs);

    friend bool operator==(const LinkReport&, const LinkReport&) = default;
};

constexpr auto rawValues(LinkReport::Method*) {
    using M = LinkReport::Method;
    return std::array{
        std::pair{M::wifi, std::string_view("Wi-Fi")},
        std::pair{M::direct, std::string_view("Direct internet")},
        std::pair{M::relay, std::string_view("Pontreve")},
    };
}

}  // namespace kelderin
