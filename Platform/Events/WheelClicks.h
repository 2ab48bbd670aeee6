#pragma once

#include <cstdint>

namespace platform {

// X11 scrolls by wheel clicks (buttons 4 to 7), the phone by pixels. Pixels gather per axis until they make a
// whole click; the rest waits for the next scroll, so slow pans still scroll and fast ones do not overshoot.
class WheelClicks {
public:
    static constexpr int pixelsPerClick = 40;

    struct Clicks {
        int up = 0;     // button 4
        int down = 0;   // button 5
        int left = 0;   // button 6
        int right = 0;  // button 7
        friend bool operator==(const Clicks&, const Clicks&) = default;
    };

    // vertical > 0 scrolls up (toward the top of the content), horizontal > 0 scrolls left: the signs of the
    // two wheels of the phone's scroll events.
    Clicks add(std::int32_t vertical, std::int32_t horizontal);

private:
    static int take(std::int64_t& pending);

    std::int64_t vertical_ = 0;
    std::int64_t horizontal_ = 0;
};

}  // namespace platform
