#pragma once

#include <span>

namespace kelderin {

// The arithmetic of a zoom gesture on the remote screen image, in points of the viewing area.
namespace ZoomSnap {

// How close, relative to a preset, a zoom must come to snap to it.
inline constexpr double tolerance = 0.08;

// value up to limit; past it, growth slows logarithmically so the user feels resistance.
double rubberBand(double value, double limit);

// The zoom after a gesture of the given amount (clamped to -6...6, with a dead zone of 0.5),
// kept within 1...maximum.
double step(double zoom, double amount, double maximum);

struct Snapped {
    double value;
    bool snapped;
};
// The first positive preset within the tolerance of zoom, or zoom itself.
Snapped snap(double zoom, std::span<const double> presets);

struct Shift {
    double dx;
    double dy;
};
// The shift that brings (x, y) back to at least margin from every edge of 0...width x 0...height;
// when the area is narrower than two margins the low edge wins.
Shift marginShift(double x, double y, double width, double height, double margin);

}  // namespace ZoomSnap

}  // namespace kelderin
