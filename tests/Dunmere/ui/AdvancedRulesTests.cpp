#include "Dunmere/ui/AdvancedRules.h"

#include <gtest/gtest.h>

using namespace dunmere;
using namespace dunmere::AdvancedRules;
using Route = HostApi::Route;
using kelderin::ConnectionState;

namespace {

TEST(AdvancedRules, ConnectedLineOnlyForAConnectedPhoneWithAKnownRoute) {
    struct Case {
        std::optional<Route> route;
        ConnectionState state;
        std::optional<std::string> name;
        std::optional<ConnectedLine> expected;
    };
    const Case cases[] = {
        {Route::relay, ConnectionState::connected, "Ana's iPhone",
         ConnectedLine{"Ana's iPhone is connected through Pontreve", "lock.icloud"}},
        {Route::wifi, ConnectionState::connected, std::nullopt,
         ConnectedLine{"iPhone is connected through Home Wi-Fi", "wifi"}},
        {Route::direct, ConnectionState::connected, "Ben", ConnectedLine{"Ben is connected through Direct internet", "globe"}},
        // A name from the phone cannot reorder the line with a direction override.
        {Route::wifi, ConnectionState::connected, "Eve\u202E", ConnectedLine{"Eve is connected through Home Wi-Fi", "wifi"}},
        {Route::relay, ConnectionState::connecting, "Ana's iPhone", std::nullopt},
        {Route::relay, ConnectionState::idle, "Ana's iPhone", std::nullopt},
        {std::nullopt, ConnectionState::connected, "Ana's iPhone", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connectedLine(c.route, c.state, c.name), c.expected)
            << c.name.value_or("none") << " " << static_cast<int>(c.state);
    }
}

TEST(AdvancedRules, RouteRowsFollowListeningRemoteRelayAndAddress) {
    const std::string relayOff = "Off. Turn on \u201cUse Pontreve\u201d in Settings";
    const std::string remoteOff = "Off. Turn on \u201cAllow connecting when I'm away\u201d";
    const std::string notSetUp = "Not set up on this Mac: no relay address is configured";
    const std::string directOff = "Optional. Needs IPv6 or a router port (below). Pontreve covers this.";
    struct Case {
        RouteFacts facts;
        std::array<bool, 3> on;
        std::array<std::string, 3> details;
    };
    const Case cases[] = {
        {{true, true, true, "203.0.113.24:20000"},
         {true, true, true},
         {"iPhones on this Wi-Fi can find this Mac", "Works from anywhere, no router setup",
          "Reachable at 203.0.113.24:20000"}},
        {{false, true, false, std::nullopt},
         {false, false, false},
         {"Not visible on Wi-Fi yet", relayOff, directOff}},
        // Away access off: whatever the relay setting and an address left over, both away rows are off.
        {{true, false, true, "203.0.113.24:20000"}, {true, false, false}, {"iPhones on this Wi-Fi can find this Mac", remoteOff, directOff}},
        {{true, false, false, std::nullopt}, {true, false, false}, {"iPhones on this Wi-Fi can find this Mac", remoteOff, directOff}},
        // No relay address in this deployment: the relay row never claims to work, whatever the switches.
        {{true, true, true, std::nullopt, false},
         {true, false, false},
         {"iPhones on this Wi-Fi can find this Mac", notSetUp, directOff}},
        {{true, false, false, std::nullopt, false},
         {true, false, false},
         {"iPhones on this Wi-Fi can find this Mac", notSetUp, directOff}},
    };
    for (const Case& c : cases) {
        const auto rows = routeRows(c.facts);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(rows[i].title);
            EXPECT_EQ(rows[i].on, c.on[i]);
            EXPECT_EQ(rows[i].detail, c.details[i]);
        }
        EXPECT_EQ(rows[0].title, "Home Wi-Fi");
        EXPECT_EQ(rows[1].title, "Pontreve");
        EXPECT_EQ(rows[2].title, "Direct internet");
    }
}

TEST(AdvancedRules, ListeningAndAddressLines) {
    EXPECT_EQ(listeningLine(true, 41000), "Listening silently on port 41000");
    EXPECT_EQ(listeningLine(false, 41000), "Starting\u2026");
    EXPECT_EQ(publicAddressLine(std::string("203.0.113.24:41000")), "Public address: 203.0.113.24:41000");
    EXPECT_EQ(publicAddressLine(std::nullopt), std::nullopt);
    EXPECT_EQ(detectedIPv6(std::string("2600::1"), 41000), (Detected{"[2600::1]:41000", true}));
    EXPECT_EQ(detectedIPv6(std::nullopt, 41000), (Detected{"none on this network", false}));
    EXPECT_EQ(ipv6Placeholder(std::nullopt, 41000), "override, e.g. [2600:\u2026]:41000");
    EXPECT_EQ(ipv6Placeholder(std::string("[2600::1]:41000"), 41000), "[2600::1]:41000");
    EXPECT_EQ(overrideLine(std::string("[2600::1]:41000")), "Advertising override: [2600::1]:41000");
    EXPECT_EQ(overrideLine(std::nullopt), std::nullopt);
    EXPECT_NE(ipv6Help(41000).find("Open an inbound TCP pinhole for port 41000 to this address."), std::string::npos);
}

TEST(AdvancedRules, IPv6SaveNeedsMoreThanSpacesAndTabs) {
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"   ", false}, {" \t ", false}, {"[2600::1]", true}, {"  fe80::1 ", true}, {"\n", true},
    };
    for (const auto& [draft, enabled] : cases) EXPECT_EQ(ipv6SaveEnabled(draft), enabled) << '"' << draft << '"';
}

TEST(AdvancedRules, DynamicDNSSaveNeedsADomainAndATypedOrStoredToken) {
    struct Case {
        const char* domain;
        const char* token;
        bool stored;
        bool enabled;
    };
    const Case cases[] = {
        {"mymac", "", true, true},     // the stored token stays in use
        {"mymac", "", false, false},   // nothing to update with yet
        {"mymac", "abc", false, true},
        {" \t", "abc", true, false},   // a domain of spaces is none
        {"", "", true, false},
        {" mymac ", "abc", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ddnsSaveEnabled(c.domain, c.token, c.stored), c.enabled)
            << '"' << c.domain << "\" token \"" << c.token << "\" stored " << c.stored;
    }
    EXPECT_EQ(tokenPlaceholder(true), "token saved \u2014 enter to replace");
    EXPECT_EQ(tokenPlaceholder(false), "token");
}

TEST(AdvancedRules, ThisMacAndTheSecurityLink) {
    EXPECT_EQ(keyStorage(false), "Keychain");
    EXPECT_EQ(keyStorage(true), "Secure Enclave");
    EXPECT_EQ(securityLink("security@example.org"), "mailto:security@example.org?subject=SECURITY%20Ostrel");
    EXPECT_EQ(securityLink(""), "");
}

}  // namespace
