#include "Dunmere/ui/CardText.h"

#include <gtest/gtest.h>

using namespace dunmere;
using namespace dunmere::HostPage;

namespace {

TEST(CardText, CountdownTruncatesAndStopsAtZero) {
    for (const auto& [remaining, text] : std::vector<std::pair<double, std::string>>{
             {95.4, "Expires in 1:35 \u00B7 works once"},
             {120.0, "Expires in 2:00 \u00B7 works once"},
             {60.0, "Expires in 1:00 \u00B7 works once"},
             {59.999, "Expires in 0:59 \u00B7 works once"},
             {9.7, "Expires in 0:09 \u00B7 works once"},
             {1.0, "Expires in 0:01 \u00B7 works once"},
             {0.4, "Expires in 0:00 \u00B7 works once"},
             {0.0, "Expires in 0:00 \u00B7 works once"},
             {-0.5, "Expires in 0:00 \u00B7 works once"},
             {-75.0, "Expires in 0:00 \u00B7 works once"},
             {std::nan(""), "Expires in 0:00 \u00B7 works once"},
         }) {
        EXPECT_EQ(inviteCountdown(remaining), text) << remaining;
    }
}

TEST(CardText, StatusLineFirstMatchWins) {
    const std::optional<std::string> ana = "Ana's iPhone";
    struct Case {
        StatusFacts facts;
        StatusLine line;
    };
    for (const auto& [facts, line] : std::vector<Case>{
             {{.authorized = true, .peerName = ana, .controlling = true, .streaming = true},
              {"hand.tap.fill", StatusColour::red, "Ana's iPhone is controlling this Mac", ""}},
             {{.authorized = true, .peerName = ana, .streaming = true},
              {"record.circle.fill", StatusColour::red, "Ana's iPhone is viewing your screen", ""}},
             {{.authorized = true, .peerName = ana, .screenOK = true},
              {"checkmark.circle.fill", StatusColour::green, "Ana's iPhone is connected", ""}},
             // Authorized but the name not known yet: the permission lines.
             {{.authorized = true, .peerName = std::nullopt, .controlling = true, .screenOK = true, .axOK = true, .hasTrusted = true},
              {"checkmark.circle.fill", StatusColour::green, "Ready", "Open Ostrel on your iPhone and tap Connect."}},
             {{.peerName = std::nullopt, .screenOK = true, .axOK = true},
              {"iphone.badge.plus", StatusColour::blue, "Pair your iPhone", "One last step."}},
             // Permissions come before pairings.
             {{.peerName = std::nullopt, .screenOK = true, .hasTrusted = true},
              {"exclamationmark.circle.fill", StatusColour::orange, "Almost ready", "Finish the steps below."}},
             {{.peerName = ana, .axOK = true},
              {"exclamationmark.circle.fill", StatusColour::orange, "Almost ready", "Finish the steps below."}},
             // A disguised name reads as what it is.
             {{.authorized = true, .peerName = std::string("Ana\u202Egnp.exe")},
              {"checkmark.circle.fill", StatusColour::green, "Anagnp.exe is connected", ""}},
         }) {
        EXPECT_EQ(statusLine(facts), line) << line.title;
    }
    EXPECT_TRUE(offersEnd(kelderin::ConnectionState::connected));
    EXPECT_FALSE(offersEnd(kelderin::ConnectionState::connecting));
    EXPECT_FALSE(offersEnd(kelderin::ConnectionState::idle));
}

TEST(CardText, RouteTexts) {
    EXPECT_EQ(routeLabel(HostApi::Route::wifi), "Connected through Home Wi-Fi");
    EXPECT_EQ(routeLabel(HostApi::Route::direct), "Connected through Direct internet");
    EXPECT_EQ(routeLabel(HostApi::Route::relay), "Connected through Pontreve");
    EXPECT_EQ(routeSymbol(HostApi::Route::relay), "lock.icloud");
    EXPECT_EQ(routeHeadline(std::nullopt), "How your iPhone connects");
    EXPECT_EQ(routeHeadline(std::string("Ana")), "How Ana connects");
}

TEST(CardText, ActivityKindSearchesTheWholeLowerCasedLineProblemsFirst) {
    for (const auto& [line, kind] : std::vector<std::pair<std::string, ActivityKind>>{
             {"10:02:11  Connection failed", ActivityKind::problem},
             {"10:02:11  Session authorized for Ana's iPhone", ActivityKind::information},
             {"10:02:11  Saved report.pdf", ActivityKind::success},
             {"10:02:11  iPhone disconnected", ActivityKind::success},
             {"10:02:11  Paired with Ana, then an error", ActivityKind::problem},
             {"10:02:11  PAIRING DENIED", ActivityKind::problem},
             {"10:02:11  Link LOST", ActivityKind::problem},
             {"10:02:11  Allowed Ana", ActivityKind::success},
             {"10:02:11  Listening on port 20000", ActivityKind::information},
             {"", ActivityKind::information},
         }) {
        EXPECT_EQ(activityKind(line), kind) << line;
    }
    EXPECT_EQ(activitySymbol(ActivityKind::problem), "exclamationmark.triangle.fill");
    EXPECT_EQ(activityColour(ActivityKind::success), Colour::ok);
    EXPECT_EQ(activityColour(ActivityKind::information), Colour::accent);
}

TEST(CardText, ActivityShowsTheLastFiveLinesInLogOrder) {
    std::vector<std::string> log;
    EXPECT_TRUE(activityLines(log).empty());
    log = {"one", "two"};
    EXPECT_EQ(activityLines(log), log);
    log.clear();
    for (int i = 1; i <= 12; ++i) log.push_back("line " + std::to_string(i));
    EXPECT_EQ(activityLines(log), (std::vector<std::string>{"line 8", "line 9", "line 10", "line 11", "line 12"}));
}

TEST(CardText, OfferAndApprovalTextsShowPhoneNamesPlain) {
    EXPECT_EQ(fileOfferHeadline(std::nullopt), "Your iPhone wants to send you a file");
    EXPECT_EQ(fileOfferHeadline(std::string("Ana\u200E")), "Ana wants to send you a file");
    EXPECT_EQ(fileOfferDetail("report.pdf", 4'200'000), "report.pdf \u00B7 4.2 MB");
    EXPECT_EQ(approvalHeadline("Ana\u202E\u0007's iPhone"), "\u201CAna's iPhone\u201D wants to control this Mac");
    EXPECT_EQ(inviteHeadline(true), "Let someone help: they scan this, or paste the link");
    EXPECT_EQ(inviteHeadline(false), "Scan with Ostrel on your iPhone");
}

}  // namespace
