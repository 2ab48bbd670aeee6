#include "Kelderin/interaction/GestureMap.h"

#include <algorithm>
#include <cmath>

namespace kelderin::GestureMap {

namespace {

std::int32_t wheelValue(double delta) {
    if (!std::isfinite(delta)) return 0;
    return static_cast<std::int32_t>(std::round(std::clamp(delta, -maxWheel, maxWheel)));
}

}  // namespace

bool isPress(double strength) {
    return strength >= pressThreshold;
}

WheelDeltas wheelDeltas(double dx, double dy) {
    return {wheelValue(dy), wheelValue(dx)};
}

}  // namespace kelderin::GestureMap
