#include "Kelderin/interaction/LineEdit.h"

#include "Kelderin/base/Unicode.h"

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

}  // namespace kelderin
