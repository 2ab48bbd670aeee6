#include "Dunmere/ui/SectionRules.h"

#include <gtest/gtest.h>

using namespace dunmere;
using namespace dunmere::SectionRules;
using kelderin::Permissions;
using Colour = HostPage::Colour;

namespace {

kelderin::TrustedDevice device(std::uint8_t seed, bool linkKey) {
    kelderin::Bytes key(65, seed);
    key[0] = 4;
    kelderin::TrustedDevice made(key, "Phone", kelderin::Date{});
    if (linkKey) made.linkKey = kelderin::Bytes(32, seed);
    return made;
}

TEST(SectionRules, DeviceStatusConnectedFirstThenLinkKeyThenPaired) {
    const auto withKey = device(1, true);
    const auto withoutKey = device(2, false);
    const std::string other = device(3, true).id();
    struct Case {
        const kelderin::TrustedDevice& device;
        std::optional<std::string> peerID;
        Caption expected;
    };
    const Case cases[] = {
        {withKey, withKey.id(), {"Connected now", Colour::ok}},
        {withoutKey, withoutKey.id(), {"Connected now", Colour::ok}},
        {withoutKey, std::nullopt, {"Home Wi-Fi only \u00b7 pair again for away", Colour::problem}},
        {withoutKey, other, {"Home Wi-Fi only \u00b7 pair again for away", Colour::problem}},
        {withKey, std::nullopt, {"Paired", std::nullopt}},
        {withKey, other, {"Paired", std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deviceStatus(c.device, c.peerID), c.expected) << c.expected.text << " " << c.peerID.value_or("none");
    }
}

TEST(SectionRules, PairingButtonsOnlyWithNothingPending) {
    EXPECT_TRUE(showsPairingButtons(false, false));
    EXPECT_FALSE(showsPairingButtons(true, false));
    EXPECT_FALSE(showsPairingButtons(false, true));
    EXPECT_FALSE(showsPairingButtons(true, true));
}

TEST(SectionRules, SwitchesMoveOnlyTheirOwnBit) {
    struct Case {
        Permissions start;
        Permissions bit;
        bool on;
        std::uint32_t stored;
    };
    const Case cases[] = {
        {Permissions::standard, Permissions::terminal, true, 31},  // sound (8) stays though it has no switch
        {Permissions::standard, Permissions::screen, false, 14},
        {Permissions(127), Permissions::files, false, 123},       // console and viewdrive untouched
        {Permissions(96), Permissions::control, true, 98},
        {Permissions(31), Permissions::terminal, true, 31},
        {Permissions(8), Permissions::terminal, false, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withPermission(c.start, c.bit, c.on).rawValue(), c.stored)
            << c.start.rawValue() << " " << c.bit.rawValue() << " " << c.on;
    }
    std::vector<std::uint32_t> bits;
    for (const AccessRow& row : accessRows()) bits.push_back(row.bit.rawValue());
    EXPECT_EQ(bits, (std::vector<std::uint32_t>{1, 2, 4, 16}));
}

TEST(SectionRules, PopoverReadsTheDeviceAgainByIdElseItsOwnCopy) {
    auto stale = device(1, false);
    auto fresh = stale;
    fresh.permissions = Permissions(31);
    const std::vector<kelderin::TrustedDevice> list{device(2, true), fresh};
    EXPECT_EQ(current(list, stale).permissions, Permissions(31));
    EXPECT_EQ(&current({device(2, true)}, stale), &stale) << "gone from the list: the row's copy";
}

TEST(SectionRules, SendingNeedsAuthorizationAndTheFilesPermission) {
    EXPECT_TRUE(maySendFiles(true, Permissions::standard));
    EXPECT_FALSE(maySendFiles(false, Permissions::standard));
    EXPECT_FALSE(maySendFiles(true, Permissions(11)));
    EXPECT_EQ(historyTitle(45), "History (45)");
    EXPECT_EQ(preparingText("a.txt"), "Getting a.txt ready\u2026");
}

TEST(SectionRules, RelativeDateInEnglish) {
    kelderin::FakeClock clock(1'797'413'400.0);
    const kelderin::Date now = kelderin::Date::now(clock);
    const auto ago = [&](double seconds) { return relativeDate(kelderin::Date{now.sinceReference - seconds}, now); };
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "just now"},           {59, "just now"},          {60, "1 minute ago"},     {150, "2 minutes ago"},
        {3599, "59 minutes ago"},  {3600, "1 hour ago"},      {3 * 3600 + 5, "3 hours ago"},
        {86399, "23 hours ago"},   {86400, "yesterday"},      {2 * 86400, "2 days ago"},
        {7 * 86400, "last week"},  {15 * 86400, "2 weeks ago"}, {45 * 86400, "last month"},
        {100 * 86400, "3 months ago"}, {400 * 86400, "last year"}, {800 * 86400, "2 years ago"},
        {-7200, "in 2 hours"},     {-30, "in a moment"},      {-86400, "tomorrow"},
    };
    for (const Case& c : cases) EXPECT_EQ(ago(c.seconds), c.text) << c.seconds;
}

TEST(SectionRules, SettingsRowsRelayAndWakeHint) {
    using R = SettingsRow;
    struct Case {
        bool remote;
        std::optional<bool> wake;
        bool stayAvailable;
        std::vector<R> rows;
    };
    const std::vector<R> three{R::keepAwake, R::stayAvailable, R::remoteEnabled};
    const auto plus = [&](std::vector<R> more) {
        auto rows = three;
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    const Case cases[] = {
        {true, std::nullopt, false, plus({R::relayEnabled})},
        {false, std::nullopt, false, three},
        {true, false, false, plus({R::wakeHint, R::relayEnabled})},
        {false, false, false, plus({R::wakeHint})},
        {true, false, true, plus({R::relayEnabled})},
        {true, true, false, plus({R::relayEnabled})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settingsRows(c.remote, c.wake, c.stayAvailable), c.rows)
            << c.remote << " " << (c.wake ? (*c.wake ? "true" : "false") : "unknown") << " " << c.stayAvailable;
    }
}

TEST(SectionRules, FeedbackIsAMailLinkWithTheSubject) {
    EXPECT_EQ(feedbackLink("beta@example.org"), "mailto:beta@example.org?subject=Ostrel%20beta%20feedback");
    EXPECT_EQ(feedbackLink(""), "");
}

}  // namespace
