#include "Kelderin/interaction/LineEdit.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/protocol/KeyCode.h"

#include <vector>

namespace kelderin {

LineEdit::LineEdit(std::string_view from, std::string_view to) {
    const std::vector<std::string_view> old = Unicode::characters(from);
    const std::vector<std::string_view> edited = Unicode::characters(to);

    std::size_t prefix = 0;
    while (prefix < old.size() && prefix < edited.size() &&
           Unicode::canonicallyEquivalent(old[prefix], edited[prefix]))
        ++prefix;
    // The suffix stops short of the prefix in both texts, so the two never overlap.
    std::size_t suffix = 0;
    while (suffix < old.size() - prefix && suffix < edited.size() - prefix &&
           Unicode::canonicallyEquivalent(old[old.size() - 1 - suffix], edited[edited.size() - 1 - suffix]))
        ++suffix;

    // The new middle is one run of `to`, from the byte where its first character starts.
    const auto offsetOf = [&](std::size_t character) {
        return character < edited.size() ? static_cast<std::size_t>(edited[character].data() - to.data())
                                         : to.size();
    };
    const std::size_t begin = offsetOf(prefix);
    text = std::string(to.substr(begin, offsetOf(edited.size() - suffix) - begin));
    left = right = static_cast<std::int64_t>(suffix);
    deletes = static_cast<std::int64_t>(old.size() - prefix - suffix);
}

std::vector<InputEvent> LineEdit::events() const {
    std::vector<InputEvent> out;
    const auto press = [&](std::uint16_t code, std::int64_t times) {
        for (std::int64_t i = 0; i < times; ++i) out.emplace_back(InputEvent::Key{code, Modifiers()});
    };
    press(KeyCode::left, left);
    press(KeyCode::deleteKey, deletes);
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view piece = Unicode::prefixCharacters(rest, InputEvent::maxTextCharacters);
        out.emplace_back(InputEvent::Text{std::string(piece)});
        rest.remove_prefix(piece.size());
    }
    press(KeyCode::right, right);
    return out;
}

}  // namespace kelderin
