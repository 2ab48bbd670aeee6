#include "Dunmere/ui/SettingsSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

using namespace dunmere::SettingsSearch;

namespace {

std::vector<std::string> titles(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& item : items) out.push_back(item.title);
    return out;
}

// One paired device named Work iPhone, and an authorized session with it.
State session() {
    State state;
    state.authorized = true;
    state.peerName = "Work iPhone";
    state.deviceNames = {"Work iPhone"};
    state.remoteEnabled = true;
    state.screenOK = true;
    return state;
}

TEST(SettingsSearch, TheCatalogueFollowsTheStateInItsOrder) {
    State state = session();
    state.deviceNames.push_back("Old iPad");
    const std::vector<Item> items = searchCatalogue(state);
    ASSERT_EQ(items.size(), 16u);
    EXPECT_EQ(titles(items), (std::vector<std::string>{
                                 "Pair a new iPhone", "Let someone help me", "Away from home", "Pontreve",
                                 "Keep this Mac awake", "Screen Recording permission", "Accessibility permission",
                                 "Control another Mac", "Advanced: router, addresses, activity log",
                                 "How Ostrel works", "Privacy", "Send feedback", "Send a file to iPhone",
                                 "End session", "Work iPhone", "Old iPad"}));
    EXPECT_EQ(items[2].detail, "On");
    EXPECT_EQ(items[3].detail, "Off");
    EXPECT_EQ(items[5].detail, "Allowed");
    EXPECT_EQ(items[6].detail, "Needed");
    EXPECT_EQ(items[12].detail, "Work iPhone");
    EXPECT_EQ(items[15], (Item{"Old iPad", "Paired iPhone \u00b7 click to remove", "iphone", Action::removeDevice, 1}));

    State alone;
    alone.authorized = false;
    const auto few = searchCatalogue(alone);
    ASSERT_EQ(few.size(), 12u) << "no session, no devices: the list ends with feedback";
    EXPECT_EQ(few.back().title, "Send feedback");
    state.peerName.reset();
    EXPECT_EQ(searchCatalogue(state)[13].detail, "") << "no peer name: an empty detail";
}

TEST(SettingsSearch, TheFilterLowerCasesTrimsAndMatchesTitleOrDetail) {
    struct Case {
        const char* query;
        std::vector<std::string> found;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"  PAIR ", {"Pair a new iPhone", "Work iPhone"}},
             {"help", {"Let someone help me", "How Ostrel works"}},
             {"screen", {"Screen Recording permission", "Control another Mac"}},
             {"iphone", {"Pair a new iPhone", "Send a file to iPhone", "End session", "Work iPhone"}},
             {"\tAWAY\u00a0", {"Away from home"}},
             {"PONTREVE", {"Pontreve"}},
             // A line break is not white space: it stays in the query and matches nothing.
             {"pair\n", {}},
             {"zebra", {}},
         }) {
        EXPECT_EQ(titles(searchResults(session(), c.query)), c.found) << c.query;
    }
    // A query of white space only would match every item: the page never asks (it shows the sections).
    EXPECT_EQ(searchResults(session(), "\u00a0").size(), searchCatalogue(session()).size());
}

TEST(SettingsSearch, WebAndMailItemsKeepTheQueryAndTheNoMatchLineQuotesItAsTyped) {
    for (Action action : {Action::openHelp, Action::openPrivacy, Action::sendFeedback}) {
        EXPECT_FALSE(clearsQuery(action));
    }
    for (Action action : {Action::pair, Action::toggleRemote, Action::askScreen, Action::sendFile,
                          Action::endSession, Action::removeDevice, Action::showAdvanced}) {
        EXPECT_TRUE(clearsQuery(action));
    }
    EXPECT_EQ(noMatchLine("  Zebra"), "Nothing matches \u201c  Zebra\u201d.");
}

}  // namespace

namespace {

TEST(SettingsSearch, OnlyPagesAndAddressesTheBuildHasCanAct) {
    State state = session();
    const Action pages[] = {Action::openHelp, Action::openPrivacy, Action::sendFeedback};
    for (Action action : pages) EXPECT_FALSE(canAct(state, action)) << static_cast<int>(action);
    state.hasPrivacy = true;
    EXPECT_TRUE(canAct(state, Action::openPrivacy));
    EXPECT_FALSE(canAct(state, Action::openHelp)) << "each page on its own";
    EXPECT_FALSE(canAct(state, Action::sendFeedback));
    state.hasHelp = state.hasFeedback = true;
    for (Action action : pages) EXPECT_TRUE(canAct(state, action)) << static_cast<int>(action);
    // Everything else acts whatever the build's addresses.
    for (const Item& item : searchCatalogue(session())) {
        if (std::find(std::begin(pages), std::end(pages), item.action) == std::end(pages)) {
            EXPECT_TRUE(canAct(session(), item.action)) << item.title;
        }
    }
}

}  // namespace
