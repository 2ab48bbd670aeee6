#include "Dunmere/ui/HostPage.h"

#include <gtest/gtest.h>

using namespace dunmere::HostPage;

namespace {

TEST(HostPage, GreetingFollowsTheHour) {
    for (const auto& [hour, greeting] : std::vector<std::pair<int, std::string>>{
             {0, "Good morning"}, {11, "Good morning"}, {12, "Good afternoon"}, {17, "Good afternoon"},
             {18, "Good evening"}, {23, "Good evening"}}) {
        EXPECT_EQ(greetingForHour(hour), greeting) << hour;
    }
}

TEST(HostPage, SectionsFollowTheHostsState) {
    Facts fresh;
    EXPECT_EQ(sections(fresh), (std::vector<Section>{Section::statusCard, Section::statusChips, Section::onboarding,
                                                     Section::settings, Section::activity, Section::footer}));

    Facts busy{.screenOK = true, .axOK = true, .authorized = true, .hasTrusted = true, .hasFileOffer = true,
               .hasApproval = true, .hasInvite = true, .query = ""};
    EXPECT_EQ(sections(busy),
              (std::vector<Section>{Section::statusCard, Section::statusChips, Section::fileOffer, Section::approval,
                                    Section::files, Section::iphones, Section::settings, Section::activity,
                                    Section::footer}))
        << "an approval hides the pairing code; ready hides onboarding";

    Facts code = busy;
    code.hasApproval = false;
    code.hasFileOffer = false;
    code.authorized = false;
    code.hasHistory = true;
    const auto shown = sections(code);
    EXPECT_NE(std::find(shown.begin(), shown.end(), Section::pairingCode), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), Section::files), shown.end()) << "history keeps the files panel";

    Facts lastRemoved = busy;
    lastRemoved.hasTrusted = false;
    const auto afterRemoval = sections(lastRemoved);
    EXPECT_NE(std::find(afterRemoval.begin(), afterRemoval.end(), Section::onboarding), afterRemoval.end());
    EXPECT_EQ(std::find(afterRemoval.begin(), afterRemoval.end(), Section::iphones), afterRemoval.end());
}

TEST(HostPage, OnlyAQueryWithTextReplacesTheSections) {
    for (const auto& [query, results] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"   ", false}, {" \t ", false}, {"\n", true}, {"pair", true}, {"  x ", true}}) {
        Facts facts;
        facts.query = query;
        EXPECT_EQ(showsResults(facts), results) << '"' << query << '"';
        EXPECT_EQ(sections(facts).empty(), results);
    }
}

TEST(HostPage, ChipsShowWhatIsOn) {
    Facts facts{.screenOK = true, .relayEnabled = true, .stayAvailable = true, .query = ""};
    const auto chips = statusChips(facts);
    ASSERT_EQ(chips.size(), 5u);
    std::vector<std::pair<std::string, bool>> states;
    for (const auto& chip : chips) states.emplace_back(chip.title, chip.on);
    EXPECT_EQ(states, (std::vector<std::pair<std::string, bool>>{
                          {"Screen", true}, {"Control", false}, {"Away", false}, {"Pontreve", false}, {"Awake", true}}))
        << "Pontreve is off while Away is off";
    facts.remoteEnabled = true;
    EXPECT_TRUE(statusChips(facts)[3].on);
    EXPECT_EQ(statusChips(facts)[4].colour, Colour::awake);
}

TEST(HostPage, TrayTellsWhoIsThereAndWhatTheyDo) {
    struct Case {
        bool authorized;
        std::optional<std::string> name;
        bool controlling;
        bool streaming;
        TrayMenu menu;
        std::string_view symbol;
    };
    for (const Case& c : std::vector<Case>{
             {false, std::nullopt, false, false, {"No active session", false}, "iphone"},
             {false, "Ana", true, true, {"No active session", false}, "iphone"},
             {true, std::nullopt, true, false, {"No active session", false}, "hand.tap.fill"},
             {true, "Ana", true, true, {"Ana is controlling this Mac", true}, "hand.tap.fill"},
             {true, "Ana", false, true, {"Ana is viewing your screen", true}, "record.circle.fill"},
             {true, "Ana", false, false, {"Ana is connected", true}, "iphone.radiowaves.left.and.right"},
         }) {
        EXPECT_EQ(trayMenu(c.authorized, c.name, c.controlling, c.streaming), c.menu);
        EXPECT_EQ(traySymbol(c.authorized, c.controlling, c.streaming), c.symbol);
    }
    EXPECT_EQ(removeTitle(std::nullopt), "Remove this iPhone?");
    EXPECT_EQ(removeTitle("<b>A&B</b>"), "Remove <b>A&B</b>?");
}

}  // namespace
