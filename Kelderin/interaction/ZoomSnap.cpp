#include "Kelderin/interaction/ZoomSnap.h"

#include <algorithm>
#include <cmath>

namespace kelderin::ZoomSnap {

namespace {

constexpr double rubberStiffness = 0.35;
constexpr double maxAmount = 6;
constexpr double deadZone = 0.5;
constexpr double stepRate = 0.12;

double shiftInto(double position, double extent, double margin) {
    if (position < margin) return margin - position;
    if (position > extent - margin) return (extent - margin) - position;
    return 0;
}

}  // namespace

double rubberBand(double value, double limit) {
    if (value <= limit) return value;
    return limit * (1 + rubberStiffness * std::log(value / limit));
}

double step(double zoom, double amount, double maximum) {
    amount = std::clamp(amount, -maxAmount, maxAmount);
    if (std::abs(amount) > deadZone) zoom *= std::exp(stepRate * amount);
    return std::min(maximum, std::max(1.0, zoom));
}

Snapped snap(double zoom, std::span<const double> presets) {
    for (double preset : presets)
        if (preset > 0 && std::abs(zoom / preset - 1) <= tolerance) return {preset, true};
    return {zoom, false};
}

Shift marginShift(double x, double y, double width, double height, double margin) {
    return {shiftInto(x, width, margin), shiftInto(y, height, margin)};
}

}  // namespace kelderin::ZoomSnap
