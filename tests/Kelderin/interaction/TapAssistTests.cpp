#include "Kelderin/interaction/TapAssist.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kelderin;
using TapAssist::Hit;

namespace {

constexpr Point tap{100, 100};

// A 20 x 20 button whose left side is `gap` points to the right of the tap.
Rect buttonRightOfTap(double gap) { return {tap.x + gap, tap.y - 10, 20, 20}; }

}  // namespace

TEST(TapAssist, DistanceIsToTheNearestPointOfTheRectangle) {
    const Rect rect{10, 20, 30, 40};  // x 10...40, y 20...60
    const struct { Point point; double distance; } cases[] = {
        {{25, 40}, 0},    // inside
        {{10, 20}, 0},    // corner
        {{40, 60}, 0},    // far corner, on the border
        {{5, 40}, 5},     // left
        {{50, 40}, 10},   // right
        {{25, 10}, 10},   // above
        {{25, 67}, 7},    // below
        {{7, 16}, 5},     // diagonal off the top-left corner: 3-4-5
        {{46, 68}, 10},   // diagonal off the bottom-right corner: 6-8-10
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(TapAssist::distance(c.point, rect), c.distance) << c.point.x << "," << c.point.y;
}

TEST(TapAssist, OnlyBackgroundTapsWithARadiusAreMoved) {
    const std::vector<Rect> one{buttonRightOfTap(5)};
    EXPECT_EQ(TapAssist::assist(Hit::background, one, tap, 40), (Point{115, 100}));
    EXPECT_FALSE(TapAssist::assist(Hit::control, one, tap, 40));
    EXPECT_FALSE(TapAssist::assist(Hit::protected_, one, tap, 40));
    EXPECT_FALSE(TapAssist::assist(Hit::background, one, tap, 0));
    EXPECT_FALSE(TapAssist::assist(Hit::background, one, tap, -1));
    EXPECT_FALSE(TapAssist::assist(Hit::background, {}, tap, 40));
}

TEST(TapAssist, PicksTheOneClearlyNearestTarget) {
    const struct {
        const char* name;
        std::vector<Rect> candidates;
        double radius;
        std::optional<Point> result;
    } cases[] = {
        {"a tap inside a button goes to its centre", {{90, 95, 40, 10}}, 40, Point{110, 100}},
        {"only candidate beyond the radius", {buttonRightOfTap(41)}, 40, std::nullopt},
        {"candidate exactly at the radius", {buttonRightOfTap(40)}, 40, Point{150, 100}},
        {"too wide", {{tap.x + 5, tap.y, 300, 40}}, 40, std::nullopt},
        {"too tall", {{tap.x + 5, tap.y, 40, 81}}, 40, std::nullopt},
        {"the largest target", {{tap.x + 5, tap.y, 220, 80}}, 40, Point{tap.x + 115, tap.y + 40}},
        {"a too-large nearer element does not block a target",
         {{tap.x + 1, tap.y, 221, 10}, buttonRightOfTap(5)}, 40, Point{115, 100}},
        {"empty rectangles are ignored", {{tap.x + 1, tap.y, 0, 10}, {tap.x + 1, tap.y, 10, 0}, buttonRightOfTap(5)},
         40, Point{115, 100}},
        {"identical frames count as one", {buttonRightOfTap(5), buttonRightOfTap(5)}, 40, Point{115, 100}},
        // radius 40: the margin is 10
        {"5 and 14 are ambiguous", {buttonRightOfTap(5), {tap.x - 34, tap.y, 20, 20}}, 40, std::nullopt},
        {"5 and 15 pick the nearer", {{tap.x - 35, tap.y, 20, 20}, buttonRightOfTap(5)}, 40, Point{115, 100}},
        // radius 8: the margin is the floor of 4
        {"0 and 3.9 are ambiguous", {{90, 90, 20, 20}, buttonRightOfTap(3.9)}, 8, std::nullopt},
        {"0 and 4 pick the nearer", {buttonRightOfTap(4), {90, 90, 20, 20}}, 8, Point{100, 100}},
        {"a far third candidate does not matter", {buttonRightOfTap(5), buttonRightOfTap(15), buttonRightOfTap(16)}, 40,
         Point{115, 100}},
        {"two at the same distance are ambiguous", {buttonRightOfTap(5), {tap.x - 25, tap.y, 20, 20}},
         40, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TapAssist::assist(Hit::background, c.candidates, tap, c.radius), c.result) << c.name;
}
