#include "Dunmere/MacViewer/LinkTexts.h"

#include <gtest/gtest.h>

namespace LinkTexts = dunmere::LinkTexts;
using kelderin::LinkProblem;
using Kind = kelderin::LinkProblem::Kind;
using Method = kelderin::LinkReport::Method;

TEST(ClientServiceTexts, EveryProblemTextWithItsKind) {
    struct Row {
        LinkProblem problem;
        Kind kind;
        const char* text;
    };
    const Row rows[] = {
        {LinkTexts::localNetwork("Permission denied"), Kind::localNetwork,
         "Can't search the network (Permission denied). Check Settings → Privacy & Security → Local Network."},
        {LinkTexts::blocked(Kind::notOnWiFi, "Studio", true), Kind::notOnWiFi, "Studio isn't on this Wi-Fi."},
        {LinkTexts::blocked(Kind::notOnWiFi, "Studio", false), Kind::notOnWiFi,
         "iPhone isn't on Wi-Fi · pick Pontreve or Automatic"},
        {LinkTexts::blocked(Kind::needsRepair, "Studio", true), Kind::needsRepair,
         "Studio was paired before remote access. Pair it again to use Pontreve."},
        {LinkTexts::blocked(Kind::noAddress, "Studio", true), Kind::noAddress,
         "No direct address for Studio yet. Connect once at home first."},
        {LinkTexts::blocked(Kind::relayDown, "Studio", true), Kind::relayDown, "Can't connect to Studio."},
        {LinkTexts::unreachable("Studio", {"Local Wi-Fi", "Pontreve"}), Kind::unreachable,
         "Couldn't reach Studio (tried Local Wi-Fi, Pontreve). Check Ostrel Host is open on it."},
        {LinkTexts::unreachable("Studio", {}), Kind::unreachable,
         "Couldn't reach Studio. Check Ostrel Host is open on it."},
        {LinkTexts::couldNotReach("Studio"), Kind::unreachable, "Couldn't reach Studio."},
        {LinkTexts::notPublished("Studio"), Kind::unreachable,
         "Studio hasn't published an address to iCloud yet. Connect once at home first."},
        {LinkTexts::addressCorrupted("Studio"), Kind::unreachable, "Studio's iCloud address looks corrupted."},
        {LinkTexts::cloudUnreachable("offline"), Kind::unreachable, "Can't reach iCloud: offline."},
        {LinkTexts::lost("Studio"), Kind::lost, "Lost connection to Studio. Tried Wi-Fi and Pontreve 8 times."},
        {LinkTexts::macEnded("ended on Mac"), Kind::macEnded, "Mac ended the session (ended on Mac)."},
        {LinkTexts::notAPairingCode(), Kind::pairing, "That isn't a Ostrel pairing code."},
        {LinkTexts::pastedCodeExpired(), Kind::pairing, "That pairing code has expired. Show a new one on the Mac."},
        {LinkTexts::pairingCodeExpired(), Kind::pairing, "The pairing code expired. Show a new one on the Mac."},
        {LinkTexts::noMacMatchesCode(), Kind::pairing, "No Mac on this Wi-Fi matches the pairing code. Not pairing."},
        {LinkTexts::pairingFailed("declined"), Kind::pairing, "Pairing failed: declined."},
        {LinkTexts::identityChanged("Studio"), Kind::unknownMac,
         "Studio's identity has changed. Swipe left on it under Paired Macs to delete it, then pair again."},
        {LinkTexts::notPaired("Studio"), Kind::unknownMac, "Studio isn't paired. Tap Scan pairing code."},
        {LinkTexts::versionMismatch("Studio"), Kind::versionMismatch,
         "Studio runs a different Ostrel version. Update Ostrel Host on the Mac and this app, then connect again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.problem.kind, row.kind);
        EXPECT_EQ(row.problem.text, row.text);
    }
}

TEST(ClientServiceTexts, TheRelaysCloseCodeOnlyCountsAsALeadingRunOfDigits) {
    const std::pair<const char*, const char*> rows[] = {
        {"4001", "Pontreve says another iPhone link is still open (busy)"},
        {"4004 mac offline", "Pontreve says the Mac isn't waiting (Mac offline)"},
        {"4008 no answer", "Pontreve says the Mac didn't answer"},
        {"4029", "Pontreve says too many tries this minute"},
        {"40041 later", "Pontreve: 40041 later"},
        {"code 4004", "Pontreve: code 4004"},
        {"The network connection was lost.", "Pontreve: The network connection was lost."},
        {"", "Pontreve: "},
    };
    for (const auto& [reason, text] : rows) EXPECT_EQ(LinkTexts::relayCloseText(reason), text) << reason;
}

TEST(ClientServiceTexts, RouteLabelsReadAsWordsAndMethods) {
    struct Row {
        const char* label;
        const char* word;
        Method method;
    };
    const Row rows[] = {
        {"Local Wi-Fi", "Wi-Fi", Method::wifi},
        {"Pontreve", "Pontreve", Method::relay},
        {"Direct IPv6", "Direct", Method::direct},
        {"IPv4", "Direct", Method::direct},
        {"IPv4 (Studio)", "Direct", Method::direct},
        {"pontreve", "Direct", Method::direct},  // titles match exactly
        {"", "Direct", Method::direct},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(LinkTexts::routeWord(row.label), row.word);
        EXPECT_EQ(LinkTexts::linkMethod(row.label), row.method);
    }
}

TEST(ClientServiceTexts, LinkQualityFallsWithTheRoundTripAndTheRoute) {
    struct Row {
        Method method;
        std::int64_t roundTrip;
        double quality;
    };
    const Row rows[] = {
        {Method::wifi, 0, 1.0},     {Method::wifi, 20, 1.0},      {Method::wifi, 270, 0.5},
        {Method::wifi, 520, 0.05},  {Method::direct, 520, 0.05},  {Method::relay, 520, 0.05},
        {Method::relay, 9000, 0.05}, {Method::relay, 20, 0.65},   {Method::direct, 20, 0.8},
        {Method::direct, 270, 0.4},
    };
    for (const auto& row : rows)
        EXPECT_DOUBLE_EQ(LinkTexts::linkQuality(row.method, row.roundTrip), row.quality) << row.roundTrip;
}

TEST(ClientServiceTexts, LiveActivityLineRoundsTheRoundTripToTenMilliseconds) {
    struct Row {
        const char* route;
        std::optional<std::int64_t> roundTrip;
        bool stale;
        const char* line;
    };
    const Row rows[] = {
        {"Local Wi-Fi", 44, false, "Wi-Fi · 40 ms"},
        {"Local Wi-Fi", 45, false, "Wi-Fi · 50 ms"},
        {"Pontreve", 4, false, "Pontreve · 0 ms"},
        {"Pontreve", std::nullopt, false, "Pontreve · — ms"},
        {"IPv4", 120, true, "Direct · — ms"},
    };
    for (const auto& row : rows) EXPECT_EQ(LinkTexts::liveActivityLine(row.route, row.roundTrip, row.stale), row.line);
}
