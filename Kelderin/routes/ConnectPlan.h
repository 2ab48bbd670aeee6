#pragma once

#include "Kelderin/routes/LinkProblem.h"
#include "Kelderin/routes/RouteKind.h"

#include <optional>
#include <variant>
#include <vector>

// Turns the user's route choice and what is known about the situation into the attempts to make, in
// order, or into the problem that stops every attempt. Pure: the dialer gathers the facts and runs the steps.
namespace kelderin::ConnectPlan {

struct Facts {
    bool onWiFi = false;          // this device is on a Wi-Fi network
    bool macOnThisWiFi = false;   // the Mac's local service is in sight on it
    bool hasLinkKey = false;      // the pairing holds a link key, which every remote route needs
    bool hasIPv6 = false;         // an IPv6 endpoint of the Mac is known
    bool hasIPv4 = false;         // an IPv4 or host-name endpoint is known
    bool directInAuto = false;    // the user allows the direct internet routes in automatic mode

    friend bool operator==(const Facts&, const Facts&) = default;
};

struct Step {
    RouteKind route;
    // Seconds this attempt may take before the next step is tried; the last step has none.
    std::optional<double> timeout;

    friend bool operator==(const Step&, const Step&) = default;
};

struct Blocked {
    LinkProblem::Kind kind;
    friend bool operator==(const Blocked&, const Blocked&) = default;
};

// The steps to attempt in order, or why nothing can be tried.
using Outcome = std::variant<std::vector<Step>, Blocked>;

// How many times a client that redials on its own tries at most.
inline constexpr int maxAttempts = 8;

Outcome plan(RouteChoice choice, const Facts& facts);

// True while the attempt number is below maxAttempts and nobody asked to stop.
bool shouldRetry(bool stop, int attempt);
// Seconds to wait before an attempt: 0.5 for attempts below 2, then 1.5 s more per attempt, at most 6.
double retryDelay(int attempt);

}  // namespace kelderin::ConnectPlan
