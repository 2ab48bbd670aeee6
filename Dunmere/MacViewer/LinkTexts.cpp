#include "Dunmere/MacViewer/LinkTexts.h"

#include "Kelderin/routes/RouteKind.h"

#include <algorithm>
#include <limits>

namespace dunmere::LinkTexts {

namespace {

using Kind = LinkProblem::Kind;

std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto part : parts) text += part;
    return text;
}

LinkProblem problem(Kind kind, std::initializer_list<std::string_view> parts) { return {kind, join(parts)}; }

}  // namespace

LinkProblem localNetwork(std::string_view errorDescription) {
    return problem(Kind::localNetwork, {"Can't search the network (", errorDescription,
                                        "). Check Settings → Privacy & Security → Local Network."});
}

LinkProblem blocked(Kind kind, std::string_view name, bool onWiFi) {
    switch (kind) {
    case Kind::notOnWiFi:
        if (onWiFi) return problem(kind, {name, " isn't on this Wi-Fi."});
        return problem(kind, {"iPhone isn't on Wi-Fi · pick ", kelderin::RouteKind::relayName, " or Automatic"});
    case Kind::needsRepair:
        return problem(kind, {name, " was paired before remote access. Pair it again to use ",
                              kelderin::RouteKind::relayName, "."});
    case Kind::noAddress:
        return problem(kind, {"No direct address for ", name, " yet. Connect once at home first."});
    default:
        return problem(kind, {"Can't connect to ", name, "."});
    }
}

LinkProblem unreachable(std::string_view name, const std::vector<std::string>& failedRoutes) {
    std::string tried;
    if (!failedRoutes.empty()) {
        tried = " (tried ";
        for (std::size_t i = 0; i < failedRoutes.size(); ++i) {
            if (i > 0) tried += ", ";
            tried += failedRoutes[i];
        }
        tried += ")";
    }
    return problem(Kind::unreachable, {"Couldn't reach ", name, tried, ". Check Ostrel Host is open on it."});
}

LinkProblem relayNotSetUp() {
    return problem(Kind::noAddress, {"Pontreve isn't set up on this computer: no relay address is configured."});
}

LinkProblem couldNotReach(std::string_view name) { return problem(Kind::unreachable, {"Couldn't reach ", name, "."}); }

LinkProblem notPublished(std::string_view name) {
    return problem(Kind::unreachable,
                   {name, " hasn't published an address to iCloud yet. Connect once at home first."});
}

LinkProblem addressCorrupted(std::string_view name) {
    return problem(Kind::unreachable, {name, "'s iCloud address looks corrupted."});
}

LinkProblem cloudUnreachable(std::string_view reason) {
    return problem(Kind::unreachable, {"Can't reach iCloud: ", reason, "."});
}

LinkProblem lost(std::string_view macName) {
    return problem(Kind::lost, {"Lost connection to ", macName, ". Tried Wi-Fi and ", kelderin::RouteKind::relayName,
                                " 8 times."});
}

LinkProblem macEnded(std::string_view reason) {
    return problem(Kind::macEnded, {"Mac ended the session (", reason, ")."});
}

LinkProblem notAPairingCode() { return {Kind::pairing, "That isn't a Ostrel pairing code."}; }
LinkProblem pastedCodeExpired() { return {Kind::pairing, "That pairing code has expired. Show a new one on the Mac."}; }
LinkProblem pairingCodeExpired() { return {Kind::pairing, "The pairing code expired. Show a new one on the Mac."}; }
LinkProblem noMacMatchesCode() {
    return {Kind::pairing, "No Mac on this Wi-Fi matches the pairing code. Not pairing."};
}
LinkProblem pairingFailed(std::string_view reason) { return problem(Kind::pairing, {"Pairing failed: ", reason, "."}); }

LinkProblem identityChanged(std::string_view name) {
    return problem(Kind::unknownMac, {name, "'s identity has changed. Swipe left on it under Paired Macs to delete it, "
                                            "then pair again."});
}

LinkProblem notPaired(std::string_view name) {
    return problem(Kind::unknownMac, {name, " isn't paired. Tap Scan pairing code."});
}

LinkProblem versionMismatch(std::string_view name) {
    return problem(Kind::versionMismatch, {name, " runs a different Ostrel version. Update Ostrel Host on the Mac and "
                                                 "this app, then connect again."});
}

std::string relayCloseText(std::string_view reason) {
    const auto digits = std::find_if(reason.begin(), reason.end(), [](char c) { return c < '0' || c > '9'; });
    const std::string_view code(reason.begin(), digits);
    const std::string relay(kelderin::RouteKind::relayName);
    if (code == "4001") return relay + " says another iPhone link is still open (busy)";
    if (code == "4004") return relay + " says the Mac isn't waiting (Mac offline)";
    if (code == "4008") return relay + " says the Mac didn't answer";
    if (code == "4029") return relay + " says too many tries this minute";
    return relay + ": " + std::string(reason);
}

std::string_view routeWord(std::string_view routeLabel) {
    const auto kind = kelderin::RouteKind::fromTitle(routeLabel);
    if (kind == kelderin::RouteKind::wifi) return "Wi-Fi";
    if (kind == kelderin::RouteKind::relay) return kelderin::RouteKind::relayName;
    return "Direct";
}

kelderin::LinkReport::Method linkMethod(std::string_view routeLabel) {
    using Method = kelderin::LinkReport::Method;
    const auto kind = kelderin::RouteKind::fromTitle(routeLabel);
    if (kind == kelderin::RouteKind::wifi) return Method::wifi;
    if (kind == kelderin::RouteKind::relay) return Method::relay;
    return Method::direct;
}

double linkQuality(kelderin::LinkReport::Method method, std::int64_t roundTripMs) {
    using Method = kelderin::LinkReport::Method;
    const double k = method == Method::wifi ? 1.0 : method == Method::direct ? 0.8 : 0.65;
    const double excess = std::max<double>(0, double(roundTripMs) - 20);
    return std::clamp((1.0 - excess / 500.0) * k, 0.05, 1.0);
}

std::string liveActivityLine(std::string_view routeLabel, std::optional<std::int64_t> roundTripMs, bool stale) {
    const std::string ms =
        stale || !roundTripMs ? std::string("— ms") : std::to_string((*roundTripMs + 5) / 10 * 10) + " ms";
    return std::string(routeWord(routeLabel)) + " · " + ms;
}

}  // namespace dunmere::LinkTexts
