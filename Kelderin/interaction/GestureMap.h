#pragma once

#include <cstdint>

namespace kelderin::GestureMap {

// Press strength (a unitless reading, 0...1) at or above which a touch counts as a press.
inline constexpr double pressThreshold = 0.6;

// Largest wheel value a synthesized scroll event carries, either way.
inline constexpr double maxWheel = 10'000;

struct WheelDeltas {
    std::int32_t wheel1;  // vertical, from dy
    std::int32_t wheel2;  // horizontal, from dx
    friend bool operator==(const WheelDeltas&, const WheelDeltas&) = default;
};

// A NaN strength is no press.
bool isPress(double strength);

// Scroll deltas in points to the two whole wheel values of a scroll event: non-finite gives 0, the rest is
// clamped to +-maxWheel and rounded half away from zero.
WheelDeltas wheelDeltas(double dx, double dy);

}  // namespace kelderin::GestureMap
