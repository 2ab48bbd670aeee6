#pragma once

#include "Kelderin/base/Geometry.h"

#include <optional>
#include <span>

// Moves a tap that landed on empty background onto a small control close by, but only when the choice is
// clear. Pure geometry on rectangles in screen points.
namespace kelderin::TapAssist {

// Larger elements are never snap targets: they are big enough to hit, or they are containers.
inline constexpr Size maxTarget{220, 80};

// What the hit test found at the tapped point.
enum class Hit {
    control,     // an actionable element is already under the point
    protected_,  // content a tap must not be moved away from: text, web content, lists, tables
    background,  // nothing of interest: the only case that is assisted
};

// Distance from the point to the nearest point of the rectangle; 0 inside or on its border.
double distance(Point point, const Rect& rect);

// The centre of the one candidate clearly nearest the point within the radius, or nothing when the tap
// stays where it is.
std::optional<Point> assist(Hit hit, std::span<const Rect> candidates, Point point, double radius);

}  // namespace kelderin::TapAssist
