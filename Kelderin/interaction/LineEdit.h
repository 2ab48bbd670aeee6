#pragma once

#include "Kelderin/protocol/InputEvent.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelderin {

// The smallest edit that turns the loaded text into the edited one, made with the caret at the end of the
// text: press Left Arrow `left` times, Delete `deletes` times, type `text`, then Right Arrow `right` times.
// Counts are user-perceived characters; characters compare by canonical equivalence.
struct LineEdit {
    std::int64_t left = 0;
    std::int64_t deletes = 0;
    std::string text;
    std::int64_t right = 0;

    LineEdit(std::int64_t left, std::int64_t deletes, std::string text, std::int64_t right)
        : left(left), deletes(deletes), text(std::move(text)), right(right) {}
    LineEdit(std::string_view from, std::string_view to);

    // The key and text events that perform the edit; a text event carries at most
    // InputEvent::maxTextCharacters characters.
    std::vector<InputEvent> events() const;

    friend bool operator==(const LineEdit&, const LineEdit&) = default;
};

}  // namespace kelderin
