#include "Kelderin/interaction/PointerCurve.h"

#include <algorithm>
#include <cmath>

namespace kelderin::PointerCurve {

double gain(double dx, double dy, double scale) {
    const double speed = std::hypot(dx, dy);
    return (std::min(speed / speedDivisor, speedCap) + baseGain) * scale;
}

std::pair<double, double> scaled(double dx, double dy, double scale) {
    const double g = gain(dx, dy, scale);
    return {dx * g, dy * g};
}

std::pair<double, double> move(double x, double y, double dx, double dy, double scale, double width,
                               double height) {
    const auto [sx, sy] = scaled(dx, dy, scale);
    return {std::clamp(x + sx / std::max(width, 1.0), 0.0, 1.0),
            std::clamp(y + sy / std::max(height, 1.0), 0.0, 1.0)};
}

}  // namespace kelderin::PointerCurve
