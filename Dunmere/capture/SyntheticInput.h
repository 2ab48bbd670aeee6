#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/interaction/GestureMap.h"
#include "Kelderin/protocol/InputEvent.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The input the injector decides to synthesize, before any platform sees it: one record per event, in posting
// order. Points are display pixels in the screen's coordinates (top-left origin, y down).
namespace dunmere::SyntheticInput {

struct Move {
    kelderin::Point at;
    friend bool operator==(const Move&, const Move&) = default;
};

// One button going down or up; clickState counts the presses of a multiple click (1, 2, 3). Flags (KeyFlags)
// name modifiers held around the press, as a shift-click's. The pointer goes to `at` by a Move before it.
struct Button {
    kelderin::InputEvent::Button button;
    bool down;
    int clickState;
    kelderin::Point at;
    std::uint32_t flags = 0;
    friend bool operator==(const Button&, const Button&) = default;
};

// Where a scroll stands in a two-finger pan and the coasting after it. X11 has no scroll phases: only the
// deltas reach the screen, so a phase-only scroll (zero deltas) posts nothing there.
enum class WheelPhase { none, panBegan, panChanged, panEnded, momentumBegin, momentumContinue, momentumEnd };

// One scroll in whole pixels, the two wheels of GestureMap.wheelDeltas.
struct Wheel {
    kelderin::GestureMap::WheelDeltas deltas;
    WheelPhase phase = WheelPhase::none;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};

// One key going down or up, by macOS virtual key code, with the phone's event flags (KeyFlags).
struct Key {
    bool down;
    std::uint16_t code;
    std::uint32_t flags;
    friend bool operator==(const Key&, const Key&) = default;
};

// One code point to type whatever key the host's layout needs for it.
struct Character {
    char32_t codePoint;
    friend bool operator==(const Character&, const Character&) = default;
};

using Event = std::variant<Move, Button, Wheel, Key, Character>;
using Events = std::vector<Event>;

// The flags a key event carries: the function-key and keypad marks, and the four modifiers.
namespace KeyFlags {
inline constexpr std::uint32_t shift = 0x20000;
inline constexpr std::uint32_t control = 0x40000;
inline constexpr std::uint32_t option = 0x80000;
inline constexpr std::uint32_t command = 0x100000;
inline constexpr std::uint32_t numericPad = 0x200000;
inline constexpr std::uint32_t secondaryFn = 0x800000;
}  // namespace KeyFlags

// A normalised point (0...1 from the top-left) on a display: minX + x × width, minY + y × height, kept on the
// display's last pixel column and row, so x = 1 or y = 1 never lands on the neighbouring display.
kelderin::Point mapPoint(double x, double y, const kelderin::Rect& bounds);
// A point kept within minX...maxX − 1 and minY...maxY − 1, where relative motion may take the pointer.
kelderin::Point limitToDisplay(kelderin::Point point, const kelderin::Rect& bounds);

// The flags of a key: the arrows carry secondaryFn | numericPad, the function and navigation keys secondaryFn,
// then each held modifier adds its own flag.
std::uint32_t keyFlags(std::uint16_t code, kelderin::Modifiers modifiers);

// The code points a text types, in order: whole code points (a pair of UTF-16 surrogates is never split),
// CR LF and a lone CR as one newline.
std::u32string characters(std::string_view text);

// Down and up, count times, with click states 1...count.
void appendPresses(Events& out, kelderin::InputEvent::Button button, int count, kelderin::Point at);

// Readable records in test failures.
std::ostream& operator<<(std::ostream& out, const Move& event);
std::ostream& operator<<(std::ostream& out, const Button& event);
std::ostream& operator<<(std::ostream& out, const Wheel& event);
std::ostream& operator<<(std::ostream& out, const Key& event);
std::ostream& operator<<(std::ostream& out, const Character& event);

}  // namespace dunmere::SyntheticInput
