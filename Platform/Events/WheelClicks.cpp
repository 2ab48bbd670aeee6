#include "Platform/Events/WheelClicks.h"

namespace platform {

int WheelClicks::take(std::int64_t& pending) {
    // Truncation keeps the remainder's sign, so a scroll back first eats what was left over.
    const auto clicks = pending / pixelsPerClick;
    pending -= clicks * pixelsPerClick;
    return static_cast<int>(clicks);
}

WheelClicks::Clicks WheelClicks::add(std::int32_t vertical, std::int32_t horizontal) {
    vertical_ += vertical;
    horizontal_ += horizontal;
    const int v = take(vertical_);
    const int h = take(horizontal_);
    Clicks clicks;
    (v > 0 ? clicks.up : clicks.down) = v > 0 ? v : -v;
    (h > 0 ? clicks.left : clicks.right) = h > 0 ? h : -h;
    return clicks;
}

}  // namespace platform
