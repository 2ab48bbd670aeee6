#include "Kelderin/routes/ConnectPlan.h"

#include <algorithm>

namespace kelderin::ConnectPlan {
namespace {

constexpr double wifiTimeout = 2.0;
constexpr double directTimeout = 3.0;

Outcome onlyRoute(RouteKind route, const Facts& facts) {
    const std::vector<Step> single{{route, std::nullopt}};
    switch (route) {
    case RouteKind::wifi:
        if (facts.onWiFi && facts.macOnThisWiFi) return single;
        return Blocked{LinkProblem::Kind::notOnWiFi};
    case RouteKind::relay:
        if (facts.hasLinkKey) return single;
        return Blocked{LinkProblem::Kind::needsRepair};
    case RouteKind::ipv6:
    case RouteKind::ipv4:
        if (!facts.hasLinkKey) return Blocked{LinkProblem::Kind::needsRepair};
        if (!(route == RouteKind::ipv6 ? facts.hasIPv6 : facts.hasIPv4)) return Blocked{LinkProblem::Kind::noAddress};
        return single;
    }
    return Blocked{LinkProblem::Kind::noAddress};
}

Outcome automatic(const Facts& facts) {
    std::vector<Step> steps;
    if (facts.onWiFi && facts.macOnThisWiFi) steps.push_back({RouteKind::wifi, wifiTimeout});
    if (facts.hasLinkKey) {
        if (facts.directInAuto) {
            if (facts.hasIPv6) steps.push_back({RouteKind::ipv6, directTimeout});
            if (facts.hasIPv4) steps.push_back({RouteKind::ipv4, directTimeout});
        }
        steps.push_back({RouteKind::relay, std::nullopt});
    }
    if (steps.empty())
        return Blocked{facts.macOnThisWiFi ? LinkProblem::Kind::notOnWiFi : LinkProblem::Kind::needsRepair};
    // The last attempt runs until the dialer's own deadline.
    steps.back().timeout = std::nullopt;
    return steps;
}

}  // namespace

Outcome plan(RouteChoice choice, const Facts& facts) {
    if (auto route = choice.onlyRoute()) return onlyRoute(*route, facts);
    return automatic(facts);
}

bool shouldRetry(bool stop, int attempt) { return attempt < maxAttempts && !stop; }

double retryDelay(int attempt) {
    if (attempt < 2) return 0.5;
    return std::min((attempt - 1) * 1.5, 6.0);
}

}  // namespace kelderin::ConnectPlan
