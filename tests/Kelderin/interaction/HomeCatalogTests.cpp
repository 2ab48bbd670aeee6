#include "Kelderin/interaction/HomeCatalog.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

std::vector<std::string> idsOf(const std::vector<HomeItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

}  // namespace

TEST(HomeCatalog, ItemsFollowTheOrderOfTheIds) {
    const std::vector<HomeItem> items{{"a", "A", "s", {}}, {"b", "B", "s", {}}, {"a", "second a", "s", {}}};
    const auto named = HomeCatalog::items(items, {"b", "x", "a", "b", "A"});
    EXPECT_EQ(idsOf(named), (std::vector<std::string>{"b", "a", "b"}))
        << "unknown and differently cased ids are skipped, a repeated id repeats";
    EXPECT_EQ(named[1].title, "A") << "the first item with the id";
}

TEST(HomeCatalog, ToggleAddsOrRemovesTheFirstMatchingId) {
    struct Case {
        std::string_view id, list, expected;
    };
    const Case cases[] = {
        {"b", "a,b,c", "a,c"},
        {"d", "a,b,c", "a,b,c,d"},
        {"a", "", "a"},
        {"b", "a,,b,b", "a,b"},     // empty pieces dropped, only the first match removed
        {"b", ",,b,", ""},
        {"b", "a, b", "a, b,b"},    // pieces are not trimmed
        {"B", "a,b", "a,b,B"},      // exact comparison
    };
    for (const auto& c : cases) EXPECT_EQ(HomeCatalog::toggle(c.id, c.list), c.expected) << c.id << " in " << c.list;
}

TEST(HomeCatalog, SearchNeedsEveryFoldedWordSomewhereInTheItem) {
    const std::vector<HomeItem> items{
        {"screen", "\u00c9cran partag\u00e9", "Mac", {"view", "display"}},
        {"files", "Files", "Transfer", {"send", "receive"}},
        {"terminal", "Terminal", "Mac", {"shell"}},
        {"blank", "", "", {}},
    };
    struct Case {
        std::string_view query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"ecran", {"screen"}},                // accents and capitals fold away
        {"\u00c9CRAN  mac", {"screen"}},      // two spaces between the words
        {"mac", {"screen", "terminal"}},      // a section match, in the given order
        {"SHELL", {"terminal"}},              // a keyword counts as much as the title
        {"mac display", {"screen"}},          // every word must match, each anywhere
        {"mac send", {}},
        {"ran par", {"screen"}},              // substrings, across the joining space too
        {"n p", {"screen"}},
        {"   ", {"screen", "files", "terminal", "blank"}},
        {"", {"screen", "files", "terminal", "blank"}},
        {"x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(idsOf(HomeCatalog::search(items, c.query)), c.ids) << c.query;
}
