#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelderin {

// One entry of a home screen; the entries themselves come from the caller.
struct HomeItem {
    std::string id;
    std::string title;
    std::string section;
    std::vector<std::string> keywords;

    friend bool operator==(const HomeItem&, const HomeItem&) = default;
};

namespace HomeCatalog {

// The items whose title, section and keywords contain every space-separated word of the query,
// ignoring case and accents, in their given order. A query with no words returns every item.
std::vector<HomeItem> search(const std::vector<HomeItem>& items, std::string_view query);

// The items named by ids, in the order of the ids; unknown ids are skipped, repeated ones repeat.
std::vector<HomeItem> items(const std::vector<HomeItem>& items, const std::vector<std::string>& ids);

// Adds id to, or removes its first occurrence from, a comma-separated list of ids (as a setting stores it).
std::string toggle(std::string_view id, std::string_view list);

}  // namespace HomeCatalog

}  // namespace kelderin
