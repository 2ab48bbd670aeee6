#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Whether the focused text field's current text may be loaded into the phone's editor, or why not.
// Lengths are user-perceived characters.
namespace kelderin::TypingPrefill {

inline constexpr std::array<std::string_view, 3> singleLineRoles{"AXTextField", "AXSearchField", "AXComboBox"};
inline constexpr std::string_view secureRole = "AXSecureTextField";
inline constexpr std::size_t maxSingleLine = 2'000;
inline constexpr std::size_t maxMultiLine = 1'000;
inline constexpr std::size_t maxLines = 20;

struct Result {
    enum class Kind { load, skip };

    Kind kind;
    std::string text;  // the text to load, or the reason shown to the user (may be empty)

    static Result load(std::string text) { return {Kind::load, std::move(text)}; }
    static Result skip(std::string reason) { return {Kind::skip, std::move(reason)}; }

    friend bool operator==(const Result&, const Result&) = default;
};

// role: the focused element's accessibility role (a secure field passes its subrole secureRole);
// value: its text; caretAtEnd: the insertion point is at the end of the text with nothing selected.
Result decide(std::optional<std::string_view> role, std::optional<std::string_view> value, bool caretAtEnd);

}  // namespace kelderin::TypingPrefill
