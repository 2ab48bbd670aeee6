#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/protocol/ScreenEdge.h"

#include <optional>

namespace kelderin {

// Detects that the pointer keeps being pushed against one edge of the screen: the gesture that moves
// control to the screen beyond it. Feed it every relative pointer move.
struct EdgePush {
    double threshold;                 // accumulated push past one edge that triggers, in points
    double maxStep = 1'000;           // a larger single overshoot is a jump (a warp or a bad delta), not a push
    std::optional<ScreenEdge> edge;   // the edge being pushed against; absent when idle
    double pushed = 0;                // distance accumulated against `edge`

    struct Trigger {
        std::optional<ScreenEdge> edge;  // set when the push triggered
        double position = 0;             // 0...1 along that edge, from its top or left end
        friend bool operator==(const Trigger&, const Trigger&) = default;
    };

    explicit EdgePush(double threshold) : threshold(threshold) {}

    // wanted: where the move would have put the pointer, unclamped; clamped: where it actually goes;
    // bounds: the display, in the same coordinates.
    Trigger feed(Point wanted, Point clamped, const Rect& bounds);

    // Where the pointer enters the screen beyond `edge`, as a normalised point near the facing side.
    static Point entryPoint(ScreenEdge edge, double position);

    friend bool operator==(const EdgePush&, const EdgePush&) = default;
};

}  // namespace kelderin
