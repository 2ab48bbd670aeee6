#include "Kelderin/base/Json.h"
#include "Kelderin/routes/ConnectPlan.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kelderin;
using ConnectPlan::Blocked;
using ConnectPlan::Facts;
using ConnectPlan::Outcome;
using ConnectPlan::Step;
using Kind = LinkProblem::Kind;

namespace kelderin::ConnectPlan {
// Readable failures: "wifi 2, relay -" or "blocked 2".
void PrintTo(const Outcome& outcome, std::ostream* out) {
    if (const auto* blocked = std::get_if<Blocked>(&outcome)) {
        *out << "blocked " << int(blocked->kind);
        return;
    }
    for (const Step& step : std::get<std::vector<Step>>(outcome)) {
        *out << rawValue(step.route) << ' ';
        if (step.timeout) *out << *step.timeout << ", ";
        else *out << "-, ";
    }
}
}  // namespace kelderin::ConnectPlan

namespace {

// Facts spelled as letters, so a table row reads at a glance: w onWiFi, m macOnThisWiFi, k hasLinkKey,
// 6 hasIPv6, 4 hasIPv4, d directInAuto.
Facts facts(std::string_view set) {
    auto has = [set](char c) { return set.find(c) != std::string_view::npos; };
    return {has('w'), has('m'), has('k'), has('6'), has('4'), has('d')};
}

const std::optional<double> none;

}  // namespace

TEST(RouteKind, TitlesAndRawValuesMapBothWays) {
    for (RouteKind route : RouteKind::allCases()) {
        EXPECT_EQ(RouteKind::fromTitle(route.title()), route) << route.title();
        EXPECT_EQ(fromRawValue<RouteKind>(rawValue(route)), route) << rawValue(route);
    }
    EXPECT_EQ(RouteKind::fromTitle("Pontreve"), RouteKind::relay);
    EXPECT_EQ(RouteKind(RouteKind::relay).title(), RouteKind::relayName);
    EXPECT_EQ(RouteKind(RouteKind::wifi).title(), "Local Wi-Fi");
    EXPECT_EQ(RouteKind(RouteKind::ipv6).title(), "Direct IPv6");
    EXPECT_EQ(RouteKind(RouteKind::ipv4).title(), "IPv4");
    // Titles match exactly; raw values are not titles.
    for (std::string_view text : {"IPv6", "pontreve", "local wi-fi", "Local Wi-Fi ", "relay", ""})
        EXPECT_FALSE(RouteKind::fromTitle(text)) << text;
    EXPECT_FALSE(fromRawValue<RouteKind>("Wifi"));
    EXPECT_EQ(Json::encode(std::vector<RouteKind>{RouteKind::wifi, RouteKind::relay}), R"(["wifi","relay"])");
    EXPECT_EQ(Json::decode<RouteKind>(R"("ipv4")"), RouteKind::ipv4);
    EXPECT_THROW(Json::decode<RouteKind>(R"("IPv4")"), JsonError);
}

TEST(ConnectPlan, SingleRoutes) {
    struct Case {
        RouteKind route;
        std::string_view facts;
        Outcome expected;
    };
    const std::vector<Case> cases{
        {RouteKind::wifi, "wm", std::vector<Step>{{RouteKind::wifi, none}}},
        {RouteKind::wifi, "wk64d", Blocked{Kind::notOnWiFi}},  // on Wi-Fi, Mac not in sight
        {RouteKind::wifi, "mk", Blocked{Kind::notOnWiFi}},     // Mac in sight but this device off Wi-Fi
        {RouteKind::relay, "k", std::vector<Step>{{RouteKind::relay, none}}},
        {RouteKind::relay, "wm64d", Blocked{Kind::needsRepair}},
        {RouteKind::ipv6, "64d", Blocked{Kind::needsRepair}},  // an address does not stand in for the key
        {RouteKind::ipv6, "k4", Blocked{Kind::noAddress}},
        {RouteKind::ipv6, "k6", std::vector<Step>{{RouteKind::ipv6, none}}},  // directInAuto is for auto only
        {RouteKind::ipv4, "6d", Blocked{Kind::needsRepair}},
        {RouteKind::ipv4, "k6d", Blocked{Kind::noAddress}},
        {RouteKind::ipv4, "k4", std::vector<Step>{{RouteKind::ipv4, none}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectPlan::plan(RouteChoice::only(c.route), facts(c.facts)), c.expected)
            << rawValue(c.route) << " with " << c.facts;
}

TEST(ConnectPlan, Automatic) {
    const RouteKind wifi = RouteKind::wifi, ipv6 = RouteKind::ipv6, ipv4 = RouteKind::ipv4, relay = RouteKind::relay;
    const std::vector<std::pair<std::string_view, Outcome>> cases{
        {"wmk64d", std::vector<Step>{{wifi, 2.0}, {ipv6, 3.0}, {ipv4, 3.0}, {relay, none}}},
        {"wmk64", std::vector<Step>{{wifi, 2.0}, {relay, none}}},
        {"k6d", std::vector<Step>{{ipv6, 3.0}, {relay, none}}},
        {"k4d", std::vector<Step>{{ipv4, 3.0}, {relay, none}}},
        {"k64", std::vector<Step>{{relay, none}}},
        {"k", std::vector<Step>{{relay, none}}},
        {"wk64d", std::vector<Step>{{ipv6, 3.0}, {ipv4, 3.0}, {relay, none}}},  // on a Wi-Fi without the Mac
        {"wm", std::vector<Step>{{wifi, none}}},  // a plan of one step never times out
        {"wm64d", std::vector<Step>{{wifi, none}}},
        {"", Blocked{Kind::needsRepair}},
        {"w64d", Blocked{Kind::needsRepair}},
        {"m", Blocked{Kind::notOnWiFi}},  // the Mac is in sight, this device is not on its Wi-Fi
    };
    for (const auto& [set, expected] : cases)
        EXPECT_EQ(ConnectPlan::plan(RouteChoice::automatic(), facts(set)), expected) << set;
}

TEST(ConnectPlan, AutomaticWithAKeyEndsWithTheRelayAndDirectOnlyWhenAllowed) {
    // Every combination of the other five facts.
    for (int bits = 0; bits < 32; ++bits) {
        Facts f{bool(bits & 1), bool(bits & 2), true, bool(bits & 4), bool(bits & 8), bool(bits & 16)};
        const Outcome outcome = ConnectPlan::plan(RouteChoice::automatic(), f);
        ASSERT_TRUE(std::holds_alternative<std::vector<Step>>(outcome)) << bits;
        const auto& steps = std::get<std::vector<Step>>(outcome);
        EXPECT_EQ(steps.back(), (Step{RouteKind::relay, none})) << bits;
        for (const Step& step : steps) {
            if (!f.directInAuto) {
                EXPECT_TRUE(step.route == RouteKind::wifi || step.route == RouteKind::relay) << bits;
            }
            if (&step != &steps.back()) {
                EXPECT_TRUE(step.timeout) << bits;
            }
        }
    }
}

TEST(ConnectPlan, RetryPolicy) {
    EXPECT_TRUE(ConnectPlan::shouldRetry(false, 0));
    EXPECT_TRUE(ConnectPlan::shouldRetry(false, 7));
    EXPECT_FALSE(ConnectPlan::shouldRetry(false, 8));
    EXPECT_FALSE(ConnectPlan::shouldRetry(true, 0));
    EXPECT_FALSE(ConnectPlan::shouldRetry(true, 3));

    const std::vector<std::pair<int, double>> delays{{-1, 0.5}, {0, 0.5}, {1, 0.5}, {2, 1.5}, {3, 3.0},
                                                     {4, 4.5},  {5, 6.0}, {6, 6.0}, {1000, 6.0}};
    for (const auto& [attempt, seconds] : delays) EXPECT_DOUBLE_EQ(ConnectPlan::retryDelay(attempt), seconds) << attempt;
}

TEST(LinkProblem, FixPerKind) {
    using Fix = LinkProblem::Fix;
    const std::vector<std::pair<Kind, Fix>> fixes{
        {Kind::localNetwork, Fix::openSettings}, {Kind::notOnWiFi, Fix::retry},    {Kind::needsRepair, Fix::pairAgain},
        {Kind::noAddress, Fix::retry},           {Kind::unreachable, Fix::retry},   {Kind::lost, Fix::retry},
        {Kind::macEnded, Fix::retry},            {Kind::pairing, Fix::none},        {Kind::unknownMac, Fix::pairAgain},
        {Kind::relayDown, Fix::checkRelay},      {Kind::versionMismatch, Fix::none},
    };
    for (const auto& [kind, fix] : fixes) EXPECT_EQ((LinkProblem{kind, "text"}.fix()), fix) << int(kind);
}
