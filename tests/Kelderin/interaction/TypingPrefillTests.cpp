#include "Kelderin/interaction/LineEdit.h"
#include "Kelderin/interaction/TypingPrefill.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace kelderin;
using TypingPrefill::Result;

namespace kelderin {
void PrintTo(const LineEdit& edit, std::ostream* out) {
    *out << "{left " << edit.left << ", deletes " << edit.deletes << ", text \"" << edit.text << "\", right "
         << edit.right << "}";
}
void PrintTo(const Result& result, std::ostream* out) {
    *out << (result.kind == Result::Kind::load ? "load \"" : "skip \"") << result.text << "\"";
}
}  // namespace kelderin

namespace {

const Result longText = Result::skip("Long text: not loaded");

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// `count` characters in `lines` lines: lines - 1 line feeds, the rest letters.
std::string textOfLines(std::size_t count, std::size_t lines) {
    return repeated("x\n", lines - 1) + repeated("x", count - 2 * (lines - 1));
}

}  // namespace

TEST(TypingPrefill, DecidesInTheOrderSecureAbsentEmptyCaretLength) {
    const std::string area1000x20 = textOfLines(1000, 20);
    const std::string area1001 = textOfLines(1001, 20);
    const std::string area21Lines = textOfLines(41, 21);
    const std::string crlf = repeated("x\r\n", 30);  // 60 characters, one line
    const std::string letters1001 = repeated("a", 1001);
    const std::string letters2000 = repeated("a", 2000);
    const std::string letters2001 = repeated("a", 2001);
    const std::string flags2000 = repeated("\U0001F1E9\U0001F1EA", 2000);  // 16,000 bytes, 2,000 characters
    const struct {
        const char* name;
        std::optional<std::string_view> role;
        std::optional<std::string_view> value;
        bool caretAtEnd;
        Result result;
    } cases[] = {
        {"secure with text", "AXSecureTextField", "hunter2", true, Result::skip("Password field: not shown")},
        {"secure and empty", "AXSecureTextField", "", true, Result::skip("Password field: not shown")},
        {"secure without a value", "AXSecureTextField", std::nullopt, false, Result::skip("Password field: not shown")},
        {"no value", "AXTextField", std::nullopt, true, Result::skip("")},
        {"empty loads with the caret anywhere", "AXTextArea", "", false, Result::load("")},
        {"caret mid-text", "AXTextField", "hello", false, Result::skip("Caret is mid-text on the Mac: not loaded")},
        {"text field", "AXTextField", "hello", true, Result::load("hello")},
        {"search field at its limit", "AXSearchField", letters2000, true, Result::load(letters2000)},
        {"combo box over its limit", "AXComboBox", letters2001, true, longText},
        {"single-line roles count characters, not bytes", "AXTextField", flags2000, true, Result::load(flags2000)},
        {"single-line roles have no line limit", "AXTextField", area21Lines, true, Result::load(area21Lines)},
        {"a role is matched exactly", "axtextfield", letters1001, true, longText},
        {"text area at both limits", "AXTextArea", area1000x20, true, Result::load(area1000x20)},
        {"text area with 21 lines", "AXTextArea", area21Lines, true, longText},
        {"text area with 1,001 characters", "AXTextArea", area1001, true, longText},
        {"CR LF does not split lines", "AXTextArea", crlf, true, Result::load(crlf)},
        {"no role follows the multi-line limits", std::nullopt, area21Lines, true, longText},
        {"no role, short text", std::nullopt, "a\nb", true, Result::load("a\nb")},
    };
    for (const auto& c : cases) EXPECT_EQ(TypingPrefill::decide(c.role, c.value, c.caretAtEnd), c.result) << c.name;
}

TEST(LineEdit, FindsTheSmallestEditAtTheEndAnchoredCaret) {
    const struct {
        std::string from, to;
        LineEdit edit;
    } cases[] = {
        {"hello", "help", {0, 2, "p", 0}},
        {"cat", "cart", {1, 0, "r", 1}},
        {"aaa", "aa", {0, 1, "", 0}},
        {"aa", "aaa", {0, 0, "a", 0}},
        {"same", "same", {0, 0, "", 0}},
        {"", "new", {0, 0, "new", 0}},
        {"old", "", {0, 3, "", 0}},
        {"abcdef", "aXYef", {2, 3, "XY", 2}},
        {"abab", "ab", {0, 2, "", 0}},  // prefix and suffix never overlap
        // Counts are characters: a flag and a ZWJ family are one each.
        {"a\U0001F1E9\U0001F1EAb", "ab", {1, 1, "", 1}},
        {"x", "x\U0001F468\u200D\U0001F469\u200D\U0001F467", {0, 0, "\U0001F468\u200D\U0001F469\u200D\U0001F467", 0}},
        // A combining mark changes the character it joins.
        {"cafe", "cafe\u0301", {0, 1, "e\u0301", 0}},
        // Canonically equivalent characters are equal: precomposed and decomposed e-acute.
        {"caf\u00e9", "cafe\u0301!", {0, 0, "!", 0}},
        {"\u00e9t\u00e9", "e\u0301te\u0301", {0, 0, "", 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(LineEdit(c.from, c.to), c.edit) << c.from << " -> " << c.to;
}

TEST(LineEdit, PressesLeftDeletesTypesInPiecesOfAtMost256CharactersAndPressesRight) {
    const auto key = [](std::uint16_t code) { return InputEvent(InputEvent::Key{code, Modifiers()}); };
    const auto text = [](std::string t) { return InputEvent(InputEvent::Text{std::move(t)}); };

    EXPECT_EQ(LineEdit("abcdef", "aXYef").events(),
              (std::vector<InputEvent>{key(123), key(123), key(51), key(51), key(51), text("XY"), key(124),
                                       key(124)}));
    EXPECT_TRUE(LineEdit("same", "same").events().empty());
    EXPECT_EQ(LineEdit("aaa", "aa").events(), (std::vector<InputEvent>{key(51)}));

    // 600 characters of several bytes each: 256, 256 and 88, cut between characters.
    const std::string flag = "\U0001F1E9\U0001F1EA";
    const auto events = LineEdit(0, 0, repeated(flag, 600), 0).events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], text(repeated(flag, 256)));
    EXPECT_EQ(events[1], text(repeated(flag, 256)));
    EXPECT_EQ(events[2], text(repeated(flag, 88)));
    for (const auto& event : events) EXPECT_TRUE(event.isValid());
}
