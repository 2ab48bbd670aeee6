#include "Kelderin/interaction/EdgePush.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kelderin {

EdgePush::Trigger EdgePush::feed(Point wanted, Point clamped, const Rect& bounds) {
    // The pointer lives on whole points: the last one inside is max - 1.
    const std::array<std::pair<ScreenEdge, double>, 4> overshoots{{
        {ScreenEdge::left, bounds.minX() - wanted.x},
        {ScreenEdge::right, wanted.x - (bounds.maxX() - 1)},
        {ScreenEdge::top, bounds.minY() - wanted.y},
        {ScreenEdge::bottom, wanted.y - (bounds.maxY() - 1)},
    }};
    // The largest overshoot; on a tie the earlier edge wins.
    std::optional<std::pair<ScreenEdge, double>> past;
    for (const auto& overshoot : overshoots)
        if (overshoot.second > 0 && (!past || overshoot.second > past->second)) past = overshoot;

    if (!past || past->second > maxStep) {
        edge.reset();
        pushed = 0;
        return {};
    }
    const auto [e, amount] = *past;
    pushed = (edge == e ? pushed : 0) + amount;
    edge = e;
    if (pushed < threshold) return {};

    edge.reset();
    pushed = 0;
    const bool horizontal = e == ScreenEdge::top || e == ScreenEdge::bottom;
    const double position = horizontal ? (clamped.x - bounds.minX()) / std::max(bounds.width, 1.0)
                                       : (clamped.y - bounds.minY()) / std::max(bounds.height, 1.0);
    return {e, std::clamp(position, 0.0, 1.0)};
}

Point EdgePush::entryPoint(ScreenEdge edge, double position) {
    const double f = std::clamp(position, 0.0, 1.0);
    switch (edge) {
    case ScreenEdge::left: return {0.99, f};
    case ScreenEdge::right: return {0.01, f};
    case ScreenEdge::top: return {f, 0.99};
    case ScreenEdge::bottom: return {f, 0.01};
    }
    return {f, f};
}

}  // namespace kelderin
