#include "Kelderin/interaction/GestureMap.h"
#include "Kelderin/interaction/PointerCurve.h"
#include "Kelderin/interaction/TapCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kelderin;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(GestureMap, WheelValuesComeFromTheCrossedAxesRoundedHalfAwayFromZero) {
    // wheel 1 is vertical (from dy), wheel 2 horizontal (from dx).
    EXPECT_EQ(GestureMap::wheelDeltas(0.5, -0.5), (GestureMap::WheelDeltas{-1, 1}));
    EXPECT_EQ(GestureMap::wheelDeltas(7, 3), (GestureMap::WheelDeltas{3, 7}));

    const struct { double in; std::int32_t out; } cases[] = {
        {0, 0},         {-0.0, 0},       {0.49, 0},        {2.5, 3},          {-2.5, -3},   {1.4999, 1},
        {10'000, 10'000}, {20'000, 10'000}, {-1e300, -10'000}, {-10'000.4, -10'000},
        {inf, 0},       {-inf, 0},       {notANumber, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GestureMap::wheelDeltas(0, c.in).wheel1, c.out) << c.in;
        EXPECT_EQ(GestureMap::wheelDeltas(c.in, 0).wheel2, c.out) << c.in;
    }
}

TEST(GestureMap, PressStartsAtTheThreshold) {
    EXPECT_TRUE(GestureMap::isPress(0.6));
    EXPECT_TRUE(GestureMap::isPress(1));
    EXPECT_FALSE(GestureMap::isPress(0.5999));
    EXPECT_FALSE(GestureMap::isPress(notANumber));
}

TEST(PointerCurve, GainGrowsWithSpeedUpToTheCap) {
    const struct { double dx, dy, scale, gain; } cases[] = {
        {0, 0, 1, 1.6},             // a resting finger
        {3, 4, 1, 1.6 + 5.0 / 6},   // speed 5
        {-3, -4, 2, (1.6 + 5.0 / 6) * 2},
        {0, 18, 1, 4.6},            // speed 18 reaches the cap
        {30, 40, 1, 4.6},
        {30, 40, 0.5, 2.3},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(PointerCurve::gain(c.dx, c.dy, c.scale), c.gain) << c.dx << "," << c.dy;
        const auto [sx, sy] = PointerCurve::scaled(c.dx, c.dy, c.scale);
        EXPECT_DOUBLE_EQ(sx, c.dx * c.gain);
        EXPECT_DOUBLE_EQ(sy, c.dy * c.gain);
    }
}

TEST(PointerCurve, MoveCrossesOneExtentPerScaledDeltaAndStaysOnTheScreen) {
    const struct {
        const char* name;
        double x, y, dx, dy, width, height, wantX, wantY;
    } cases[] = {
        {"speed 1 over a width of 100", 0.5, 0.5, 1, 0, 100, 50, 0.5 + (1.6 + 1.0 / 6) / 100, 0.5},
        {"each axis by its own extent", 0.5, 0.5, 3, 4, 1000, 500, 0.5 + 3 * (1.6 + 5.0 / 6) / 1000,
         0.5 + 4 * (1.6 + 5.0 / 6) / 500},
        {"stops at the right side", 0.99, 0.5, 500, 0, 1920, 1080, 1, 0.5},
        {"stops at the top", 0.5, 0.01, 0, -500, 1920, 1080, 0.5, 0},
        {"stops at the left", 0.01, 0.5, -500, 0, 1920, 1080, 0, 0.5},
        {"a width of 0 counts as 1", 0, 0, 0.3, 0, 0, 1080, 0.3 * 1.65, 0},
        {"a height below 1 counts as 1", 0, 0, 0, 0.3, 1920, 0.25, 0, 0.3 * 1.65},
    };
    for (const auto& c : cases) {
        const auto [x, y] = PointerCurve::move(c.x, c.y, c.dx, c.dy, 1, c.width, c.height);
        EXPECT_DOUBLE_EQ(x, c.wantX) << c.name;
        EXPECT_DOUBLE_EQ(y, c.wantY) << c.name;
    }
}

TEST(TapCounter, CountsOneTwoThreeWithinTheWindowAndRestartsAfterAPause) {
    const struct {
        const char* name;
        double window;
        std::vector<double> times;
        std::vector<std::int64_t> counts;
    } cases[] = {
        {"quick series wraps after three", 0.3, {0, 0.2, 0.4, 0.6, 0.8, 1.0, 1.2}, {1, 2, 3, 1, 2, 3, 1}},
        {"a gap of exactly the window continues", 0.25, {0, 0.25, 0.5}, {1, 2, 3}},
        {"a longer pause restarts", 0.3, {0, 0.2, 0.51, 0.6}, {1, 2, 1, 2}},
        {"the first tap gives one at any time", 0.3, {1e9}, {1}},
    };
    for (const auto& c : cases) {
        TapCounter counter(c.window);
        EXPECT_FALSE(counter.last);
        EXPECT_EQ(counter.count, 0);
        std::vector<std::int64_t> counts;
        for (double t : c.times) counts.push_back(counter.registerTap(t));
        EXPECT_EQ(counts, c.counts) << c.name;
        EXPECT_EQ(counter.last, c.times.back()) << c.name;
    }
}
