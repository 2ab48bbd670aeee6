#pragma once

#include "Kelderin/base/RawValue.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelderin {

// How the touch indicator over the remote screen looks. Stored as JSON in a setting; a missing key
// takes its default and anything unreadable gives the whole default look.
struct TouchLook {
    enum class Style { glow, ring, dot, none };
    enum class Background { black, gradient, aurora, grid, photo };

    Style style = Style::glow;
    std::optional<double> hue;  // 0...1; absent cycles the colour
    double size = 64;
    bool trail = true;
    bool ripple = true;
    bool reactToSound = false;
    Background background = Background::black;
    bool showOnScreen = true;

    // Never fails: text that is not a readable look gives the default look.
    static TouchLook fromJson(std::string_view json);
    // Empty when a number cannot be written (not finite).
    std::string json() const;

    // The fixed hue, or one that goes round the hue circle once every 4 units of t.
    double currentHue(double t, double offset) const;
    // The indicator's scale for a sound level: up to 1.6 at full level when reacting to sound.
    double soundScale(double level) const;

    friend bool operator==(const TouchLook&, const TouchLook&) = default;
};

// Also the lists of all cases, in order.
constexpr auto rawValues(TouchLook::Style*) {
    using enum TouchLook::Style;
    return std::array{std::pair{glow, std::string_view("glow")}, std::pair{ring, std::string_view("ring")},
                      std::pair{dot, std::string_view("dot")}, std::pair{none, std::string_view("none")}};
}

constexpr auto rawValues(TouchLook::Background*) {
    using enum TouchLook::Background;
    return std::array{std::pair{black, std::string_view("black")}, std::pair{gradient, std::string_view("gradient")},
                      std::pair{aurora, std::string_view("aurora")}, std::pair{grid, std::string_view("grid")},
                      std::pair{photo, std::string_view("photo")}};
}

}  // namespace kelderin
