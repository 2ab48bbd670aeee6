#include "Platform/Events/WheelClicks.h"

#include <gtest/gtest.h>

using platform::WheelClicks;

TEST(WheelClicks, GathersPixelsIntoClicksAndKeepsTheRest) {
    struct Step {
        std::int32_t vertical, horizontal;
        WheelClicks::Clicks clicks;
    };
    // One wheel, fed in order: each step sees what the earlier ones left over.
    const Step steps[] = {
        {30, 0, {}},                     // 30 pending
        {30, 0, {.up = 1}},              // 60: one click, 20 left
        {-100, 0, {.down = 2}},          // -80: two down, nothing left
        {-39, 45, {.left = 1}},          // -39 pending; 45 left: one click, 5 left
        {-1, -45, {.down = 1, .right = 1}},  // -40: one down; -40: one right
        {10000, -10000, {.up = 250, .right = 250}},
    };
    WheelClicks wheel;
    for (const auto& step : steps)
        EXPECT_EQ(wheel.add(step.vertical, step.horizontal), step.clicks) << step.vertical << ", " << step.horizontal;
}
