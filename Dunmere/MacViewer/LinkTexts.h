#pragma once

#include "Kelderin/routes/LinkProblem.h"
#include "Kelderin/routes/LinkReport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every problem line the viewer composes, the relay's refusal texts, the route words of its log steps and the
// numbers of its link report: pure functions, so each text is tested as it stands.
namespace dunmere::LinkTexts {

using kelderin::LinkProblem;

// The browser could not run.
LinkProblem localNetwork(std::string_view errorDescription);
// A plan that cannot start; onWiFi picks between the two notOnWiFi texts.
LinkProblem blocked(LinkProblem::Kind kind, std::string_view name, bool onWiFi);
// Every route of the plan failed; failedRoutes are the labels of the routes tried.
LinkProblem unreachable(std::string_view name, const std::vector<std::string>& failedRoutes);
// The relay route was wanted and no relay address is configured.
LinkProblem relayNotSetUp();
// A failed dial to an unpaired Mac with no invite pending.
LinkProblem couldNotReach(std::string_view name);
// The cloud address lookup.
LinkProblem notPublished(std::string_view name);
LinkProblem addressCorrupted(std::string_view name);
LinkProblem cloudUnreachable(std::string_view reason);
// The redials of a lost session are used up.
LinkProblem lost(std::string_view macName);
// The Mac's bye.
LinkProblem macEnded(std::string_view reason);
// Pairing: a pasted link, the pairing dial and the Mac's refusal.
LinkProblem notAPairingCode();
LinkProblem pastedCodeExpired();
LinkProblem pairingCodeExpired();
LinkProblem noMacMatchesCode();
LinkProblem pairingFailed(std::string_view reason);
// The identity check.
LinkProblem identityChanged(std::string_view name);
LinkProblem notPaired(std::string_view name);
LinkProblem versionMismatch(std::string_view name);

// The relay's close reason ("4004 mac offline", or a transport error's description) in the user's words: the
// leading run of digits picks the text.
std::string relayCloseText(std::string_view reason);

// The word of a route label in log steps and the live line: "Wi-Fi", "Pontreve" or "Direct" (also for a label
// that is no route title).
std::string_view routeWord(std::string_view routeLabel);
// The report's method of a route label: wifi, relay, else direct.
kelderin::LinkReport::Method linkMethod(std::string_view routeLabel);

// The link value of a health sample, 0.05 to 1.0.
double linkQuality(kelderin::LinkReport::Method method, std::int64_t roundTripMs);
// "Pontreve · 40 ms": the round trip rounded to the nearest 10 ms, halves up; "— ms" when stale or unknown.
std::string liveActivityLine(std::string_view routeLabel, std::optional<std::int64_t> roundTripMs, bool stale);

}  // namespace dunmere::LinkTexts
