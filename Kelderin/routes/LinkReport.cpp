#include "Kelderin/routes/LinkReport.h"

namespace kelderin {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

LinkReport LinkReport::make(Method method, std::optional<std::int64_t> roundTripMs, std::optional<std::int64_t> fps,
                            bool onWiFi, bool macOnThisWiFi, const std::vector<std::string>& unansweredRoutes,
                            std::int64_t sinceLastAnswerMs) {
    using Action = Issue::Action;
    std::vector<std::string> facts{std::string(rawValue(method))};
    if (roundTripMs) facts.push_back(std::to_string(*roundTripMs) + " ms");
    if (fps && *fps >= 1) facts.push_back(std::to_string(*fps) + " fps");

    std::vector<Issue> issues;
    if (sinceLastAnswerMs > quietMs)
        issues.push_back({"Your Mac hasn't answered for " + std::to_string(sinceLastAnswerMs / 1000) + " s.",
                          "Ostrel reconnects by itself if this keeps up.", std::nullopt});
    if (method != Method::wifi && onWiFi && macOnThisWiFi)
        issues.push_back({"Your Mac is on this Wi-Fi, but you're going through the internet.",
                          "Switch to Wi-Fi for the fastest picture.", Action::switchToWiFi});
    if (method == Method::relay && !unansweredRoutes.empty())
        issues.push_back({"No direct route to your Mac (" + joined(unansweredRoutes, ", ") +
                              " didn't answer), so it uses Pontreve.",
                          "That works anywhere. For less delay, turn on IPv6 on your home router or forward a port, "
                          "then add it under Advanced.",
                          Action::openAdvanced});
    if (roundTripMs && *roundTripMs > slowRoundTripMs)
        issues.push_back({"The connection is slow (" + std::to_string(*roundTripMs) + " ms).",
                          method == Method::wifi
                              ? "Move closer to the router, or check the Mac isn't on a busy network."
                              : "The picture lowers its quality to stay live. A stronger signal helps.",
                          std::nullopt});
    return {method, joined(facts, " \u00b7 "), std::move(issues)};
}

}  // namespace kelderin
