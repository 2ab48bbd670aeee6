#include "Kelderin/interaction/HomeCatalog.h"

#include "Kelderin/base/Unicode.h"

#include <algorithm>

namespace kelderin::HomeCatalog {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto end = text.find(separator);
        const auto piece = text.substr(0, end);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

}  // namespace

std::vector<HomeItem> search(const std::vector<HomeItem>& items, std::string_view query) {
    const auto words = split(query, ' ');
    if (words.empty()) return items;
    std::vector<std::string> foldedWords;
    for (const auto word : words) foldedWords.push_back(Unicode::folded(word));

    std::vector<HomeItem> matches;
    for (const auto& item : items) {
        std::string text = item.title + ' ' + item.section;
        for (const auto& keyword : item.keywords) {
            text += ' ';
            text += keyword;
        }
        const std::string foldedText = Unicode::folded(text);
        const auto contains = [&](const std::string& word) { return foldedText.find(word) != std::string::npos; };
        if (std::ranges::all_of(foldedWords, contains)) matches.push_back(item);
    }
    return matches;
}

std::vector<HomeItem> items(const std::vector<HomeItem>& items, const std::vector<std::string>& ids) {
    std::vector<HomeItem> named;
    for (const auto& id : ids) {
        const auto found = std::ranges::find(items, id, &HomeItem::id);
        if (found != items.end()) named.push_back(*found);
    }
    return named;
}

std::string toggle(std::string_view id, std::string_view list) {
    auto pieces = split(list, ',');
    if (const auto found = std::ranges::find(pieces, id); found != pieces.end())
        pieces.erase(found);
    else
        pieces.push_back(id);

    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += ',';
        joined += pieces[i];
    }
    return joined;
}

}  // namespace kelderin::HomeCatalog
