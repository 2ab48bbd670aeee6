#include "Kelderin/routes/LinkDelay.h"
#include "Kelderin/routes/LinkReport.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(LinkDelay, AnswersSettleTheirPingAndEveryOlderOne) {
    LinkDelay delay;
    for (std::int64_t t : {100, 200, 300, 400}) delay.sent(t);
    delay.received(300, 380);  // the third answer also clears the first two
    EXPECT_EQ(delay.waiting, std::vector<std::int64_t>{400});
    EXPECT_EQ(delay.lastMs, 80);
    EXPECT_EQ(delay.bestMs, 80);

    delay.received(300, 500);  // duplicate
    delay.received(250, 500);  // never sent
    EXPECT_EQ(delay.lastMs, 80);
    EXPECT_EQ(delay.waiting, std::vector<std::int64_t>{400});

    delay.received(400, 520);  // slower: best stays
    EXPECT_EQ(delay.lastMs, 120);
    EXPECT_EQ(delay.bestMs, 80);
    EXPECT_TRUE(delay.waiting.empty());

    delay.sent(600);
    delay.received(600, 590);  // an echo after now counts as no delay
    EXPECT_EQ(delay.lastMs, 0);
    EXPECT_EQ(delay.bestMs, 0);
}

TEST(LinkDelay, KeepsThirtyOutstandingPings) {
    LinkDelay delay;
    for (std::int64_t t = 1; t <= 31; ++t) delay.sent(t);
    ASSERT_EQ(delay.waiting.size(), 30u);
    EXPECT_EQ(delay.waiting.front(), 2);
    delay.received(1, 50);  // the pushed-out ping's answer is ignored
    EXPECT_FALSE(delay.lastMs);
    EXPECT_EQ(delay.waiting.size(), 30u);
}

TEST(LinkDelay, EstimateGrowsWithTheOldestUnansweredPing) {
    LinkDelay delay;
    EXPECT_EQ(delay.current(5000), std::nullopt);
    EXPECT_FALSE(delay.isSlow(5000));

    delay.sent(10'000);
    EXPECT_EQ(delay.current(11'000), std::nullopt);  // 1000 ms is still within the grace
    EXPECT_FALSE(delay.isSlow(11'000));
    EXPECT_EQ(delay.current(11'001), 1001);
    EXPECT_TRUE(delay.isSlow(11'001));

    delay.received(10'000, 10'040);
    EXPECT_EQ(delay.current(99'999), 40);  // nothing outstanding: the last round trip
    delay.sent(20'000);
    delay.sent(20'100);
    EXPECT_EQ(delay.current(20'010), 40);   // the last round trip while the ping is young
    EXPECT_EQ(delay.current(20'300), 300);  // then the age of the oldest ping
}

TEST(LinkDelay, SlowAboveBestPlusMarginOrTheFloor) {
    struct Case {
        std::optional<std::int64_t> best;
        std::int64_t last;
        bool slow;
    };
    const std::vector<Case> cases{
        {20, 170, false}, {20, 171, true},                   // best 20: bound 170
        {std::nullopt, 150, false}, {std::nullopt, 151, true},  // no best: bound 150
        {0, 150, false}, {0, 151, true},
        {100, 250, false}, {100, 251, true},
    };
    for (const Case& c : cases) {
        LinkDelay delay;
        delay.bestMs = c.best;
        delay.lastMs = c.last;
        EXPECT_EQ(delay.isSlow(0), c.slow) << c.best.value_or(-1) << ' ' << c.last;
    }
}

TEST(LinkReport, Summary) {
    using M = LinkReport::Method;
    struct Case {
        M method;
        std::optional<std::int64_t> roundTrip;
        std::optional<std::int64_t> fps;
        std::string summary;
    };
    const std::vector<Case> cases{
        {M::wifi, 38, 60, "Wi-Fi \u00b7 38 ms \u00b7 60 fps"},
        {M::direct, std::nullopt, std::nullopt, "Direct internet"},
        {M::relay, 0, 0, "Pontreve \u00b7 0 ms"},  // a frame rate of 0 is not shown
        {M::relay, std::nullopt, 1, "Pontreve \u00b7 1 fps"},
    };
    for (const Case& c : cases) {
        const LinkReport report = LinkReport::make(c.method, c.roundTrip, c.fps, false, false, {}, 0);
        EXPECT_EQ(report.summary, c.summary);
        EXPECT_EQ(report.method, c.method);
        EXPECT_TRUE(report.issues.empty()) << c.summary;
    }
}

TEST(LinkReport, Issues) {
    using M = LinkReport::Method;
    using Action = LinkReport::Issue::Action;
    const LinkReport::Issue silence{"Your Mac hasn't answered for 4 s.", "Ostrel reconnects by itself if this keeps up.",
                                    std::nullopt};
    const LinkReport::Issue sameWiFi{"Your Mac is on this Wi-Fi, but you're going through the internet.",
                                     "Switch to Wi-Fi for the fastest picture.", Action::switchToWiFi};
    const LinkReport::Issue noDirect{
        "No direct route to your Mac (Direct IPv6, IPv4 didn't answer), so it uses Pontreve.",
        "That works anywhere. For less delay, turn on IPv6 on your home router or forward a port, then add it under "
        "Advanced.",
        Action::openAdvanced};
    const LinkReport::Issue slowRemote{"The connection is slow (251 ms).",
                                       "The picture lowers its quality to stay live. A stronger signal helps.",
                                       std::nullopt};
    const LinkReport::Issue slowWiFi{"The connection is slow (251 ms).",
                                     "Move closer to the router, or check the Mac isn't on a busy network.", std::nullopt};
    const std::vector<std::string> tried{"Direct IPv6", "IPv4"};

    struct Case {
        const char* name;
        LinkReport report;
        std::vector<LinkReport::Issue> issues;
    };
    const std::vector<Case> cases{
        {"all four, in order", LinkReport::make(M::relay, 251, 30, true, true, tried, 4999), {silence, sameWiFi, noDirect, slowRemote}},
        {"silence of exactly 4000 ms", LinkReport::make(M::relay, 250, 30, false, true, tried, 4000), {noDirect}},
        {"slow on Wi-Fi", LinkReport::make(M::wifi, 251, 30, true, true, tried, 0), {slowWiFi}},
        {"direct, Mac in sight", LinkReport::make(M::direct, 251, 30, true, true, tried, 4001), {silence, sameWiFi, slowRemote}},
        {"Mac in sight but not on Wi-Fi", LinkReport::make(M::direct, std::nullopt, 30, false, true, {}, 0), {}},
        {"on Wi-Fi, Mac not in sight", LinkReport::make(M::direct, std::nullopt, 30, true, false, {}, 0), {}},
        {"relay with nothing tried", LinkReport::make(M::relay, 40, 30, false, false, {}, 0), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.report.issues, c.issues) << c.name;

    const auto single = LinkReport::make(M::relay, std::nullopt, std::nullopt, false, false, {"IPv4"}, 12'999);
    ASSERT_EQ(single.issues.size(), 2u);
    EXPECT_EQ(single.issues[0].problem, "Your Mac hasn't answered for 12 s.");
    EXPECT_EQ(single.issues[1].problem, "No direct route to your Mac (IPv4 didn't answer), so it uses Pontreve.");

    // Names are joined exactly as given, a blank one included.
    const auto blankFirst = LinkReport::make(M::relay, std::nullopt, std::nullopt, false, false, {"", "IPv4"}, 0);
    ASSERT_EQ(blankFirst.issues.size(), 1u);
    EXPECT_EQ(blankFirst.issues[0].problem, "No direct route to your Mac (, IPv4 didn't answer), so it uses Pontreve.");
}
