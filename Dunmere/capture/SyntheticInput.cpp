#include "Dunmere/capture/SyntheticInput.h"

#include "Kelderin/base/RawValue.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/protocol/KeyCode.h"

#include <algorithm>
#include <array>
#include <ostream>

namespace dunmere::SyntheticInput {

using kelderin::Point;
using kelderin::Rect;

Point mapPoint(double x, double y, const Rect& bounds) {
    const Point p{bounds.minX() + x * bounds.width, bounds.minY() + y * bounds.height};
    return {std::min(p.x, bounds.maxX() - 1), std::min(p.y, bounds.maxY() - 1)};
}

Point limitToDisplay(Point point, const Rect& bounds) {
    return {std::min(bounds.maxX() - 1, std::max(bounds.minX(), point.x)),
            std::min(bounds.maxY() - 1, std::max(bounds.minY(), point.y))};
}

std::uint32_t keyFlags(std::uint16_t code, kelderin::Modifiers modifiers) {
    // Home, Page Up, Forward Delete, End, Page Down and F1 to F12.
    static constexpr std::array<std::uint16_t, 17> functionKeys{115, 116, 117, 119, 121, 122, 120, 99, 118,
                                                                96,  97,  98,  100, 101, 109, 103, 111};
    using namespace kelderin;
    std::uint32_t flags = 0;
    if (code == KeyCode::left || code == KeyCode::right || code == KeyCode::down || code == KeyCode::up)
        flags = KeyFlags::secondaryFn | KeyFlags::numericPad;
    else if (std::find(functionKeys.begin(), functionKeys.end(), code) != functionKeys.end())
        flags = KeyFlags::secondaryFn;
    if (modifiers.contains(Modifiers::command)) flags |= KeyFlags::command;
    if (modifiers.contains(Modifiers::shift)) flags |= KeyFlags::shift;
    if (modifiers.contains(Modifiers::option)) flags |= KeyFlags::option;
    if (modifiers.contains(Modifiers::control)) flags |= KeyFlags::control;
    return flags;
}

std::u32string characters(std::string_view text) {
    std::u32string scalars = kelderin::Unicode::scalars(text);
    std::u32string out;
    out.reserve(scalars.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] == U'\r') {
            out.push_back(U'\n');
            if (i + 1 < scalars.size() && scalars[i + 1] == U'\n') ++i;
        } else {
            out.push_back(scalars[i]);
        }
    }
    return out;
}

void appendPresses(Events& out, kelderin::InputEvent::Button button, int count, Point at) {
    for (int state = 1; state <= count; ++state) {
        out.push_back(Button{button, true, state, at});
        out.push_back(Button{button, false, state, at});
    }
}

std::ostream& operator<<(std::ostream& out, const Move& event) {
    return out << "move(" << event.at.x << ", " << event.at.y << ")";
}

std::ostream& operator<<(std::ostream& out, const Button& event) {
    out << kelderin::rawValue(event.button) << (event.down ? " down " : " up ") << event.clickState << " at ("
        << event.at.x << ", " << event.at.y << ")";
    if (event.flags) out << " flags 0x" << std::hex << event.flags << std::dec;
    return out;
}

std::ostream& operator<<(std::ostream& out, const Wheel& event) {
    static constexpr std::array<const char*, 7> phases{"",       " pan began",      " pan changed",      " pan ended",
                                                       " momentum begin", " momentum continue", " momentum end"};
    return out << "wheel(" << event.deltas.wheel1 << ", " << event.deltas.wheel2 << ")"
               << phases[static_cast<std::size_t>(event.phase)];
}

std::ostream& operator<<(std::ostream& out, const Key& event) {
    return out << "key " << event.code << (event.down ? " down" : " up") << " flags 0x" << std::hex << event.flags
               << std::dec;
}

std::ostream& operator<<(std::ostream& out, const Character& event) {
    return out << "U+" << std::hex << static_cast<std::uint32_t>(event.codePoint) << std::dec;
}

}  // namespace dunmere::SyntheticInput
