#include "Kelderin/interaction/MacSwitch.h"

#include "Kelderin/base/RawValue.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(MacSwitch, DecidesOnlyForAPushAgainstTheOtherMacsEdge) {
    using enum ScreenEdge;
    struct Case {
        ScreenEdge pushed, side;
        bool flipped, connected, reachable;
        std::optional<MacSwitch> expected;
    };
    const Case cases[] = {
        {right, right, false, true, false, MacSwitch::switchTo},
        {right, right, false, true, true, MacSwitch::switchTo},
        {left, right, true, true, false, MacSwitch::switchTo},
        {bottom, top, true, true, true, MacSwitch::switchTo},
        {right, right, false, false, true, MacSwitch::connectThenSwitch},
        {left, right, true, false, true, std::nullopt},   // flipped: only a connected Mac takes over
        {right, right, false, false, false, std::nullopt},
        {top, right, false, true, true, std::nullopt},    // another edge
        {right, right, true, true, true, std::nullopt},   // flipped: the facing edge counts, not this one
        {left, right, false, true, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacSwitch::decide(c.pushed, c.side, c.flipped, c.connected, c.reachable), c.expected)
            << rawValue(c.pushed) << " at " << rawValue(c.side) << " flipped " << c.flipped << " connected "
            << c.connected << " reachable " << c.reachable;
}
