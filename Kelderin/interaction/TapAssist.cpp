#include "Kelderin/interaction/TapAssist.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelderin::TapAssist {

namespace {

bool isTarget(const Rect& rect) {
    return rect.width > 0 && rect.height > 0 && rect.width <= maxTarget.width && rect.height <= maxTarget.height;
}

struct Nearby {
    Rect rect;
    double distance;
};

}  // namespace

double distance(Point point, const Rect& rect) {
    const double dx = std::max({0.0, rect.minX() - point.x, point.x - rect.maxX()});
    const double dy = std::max({0.0, rect.minY() - point.y, point.y - rect.maxY()});
    return std::sqrt(dx * dx + dy * dy);
}

std::optional<Point> assist(Hit hit, std::span<const Rect> candidates, Point point, double radius) {
    if (hit != Hit::background || !(radius > 0)) return std::nullopt;

    std::vector<Nearby> nearby;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Rect& rect = candidates[i];
        if (!isTarget(rect)) continue;
        // The same frame found twice (an element and its twin in the tree) is one target, not a tie.
        const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::find(candidates.begin(), first, rect) != first) continue;
        const double d = distance(point, rect);
        if (d <= radius) nearby.push_back({rect, d});
    }
    std::stable_sort(nearby.begin(), nearby.end(),
                     [](const Nearby& a, const Nearby& b) { return a.distance < b.distance; });

    if (nearby.empty()) return std::nullopt;
    if (nearby.size() >= 2 && nearby[1].distance - nearby[0].distance < std::max(radius * 0.25, 4.0))
        return std::nullopt;
    return nearby[0].rect.centre();
}

}  // namespace kelderin::TapAssist
