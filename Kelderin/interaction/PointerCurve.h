#pragma once

#include <utility>

// Pointer acceleration of a trackpad-style control: a finger's movement is scaled by a gain that grows
// with its speed, from baseGain x scale at rest to (speedCap + baseGain) x scale.
namespace kelderin::PointerCurve {

inline constexpr double speedDivisor = 6;
inline constexpr double speedCap = 3;
inline constexpr double baseGain = 1.6;

double gain(double dx, double dy, double scale);

// The movement multiplied by its gain.
std::pair<double, double> scaled(double dx, double dy, double scale);

// The normalised position (x, y) moved by the scaled movement, where width and height are the screen's
// extent in the unit of the deltas (below 1 counts as 1); each axis stays within 0...1.
std::pair<double, double> move(double x, double y, double dx, double dy, double scale, double width,
                               double height);

}  // namespace kelderin::PointerCurve
