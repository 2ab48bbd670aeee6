#include "Kelderin/interaction/TypingPrefill.h"

#include "Kelderin/base/Unicode.h"

#include <algorithm>

namespace kelderin::TypingPrefill {

namespace {

constexpr std::string_view longText = "Long text: not loaded";

bool fitsMultiLine(std::string_view value) {
    if (Unicode::characterCount(value) > maxMultiLine) return false;
    // CR LF is one character, so only a lone line feed splits.
    const auto characters = Unicode::characters(value);
    const auto lineFeeds = std::count(characters.begin(), characters.end(), "\n");
    return static_cast<std::size_t>(lineFeeds) + 1 <= maxLines;
}

}  // namespace

Result decide(std::optional<std::string_view> role, std::optional<std::string_view> value, bool caretAtEnd) {
    if (role == secureRole) return Result::skip("Password field: not shown");
    if (!value) return Result::skip("");
    if (value->empty()) return Result::load("");
    if (!caretAtEnd) return Result::skip("Caret is mid-text on the Mac: not loaded");

    const bool singleLine = role && std::find(singleLineRoles.begin(), singleLineRoles.end(), *role) !=
                                        singleLineRoles.end();
    const bool fits = singleLine ? Unicode::characterCount(*value) <= maxSingleLine : fitsMultiLine(*value);
    return fits ? Result::load(std::string(*value)) : Result::skip(std::string(longText));
}

}  // namespace kelderin::TypingPrefill
