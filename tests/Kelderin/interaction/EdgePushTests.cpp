#include "Kelderin/interaction/EdgePush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

using namespace kelderin;

namespace {

const Rect screen{0, 0, 1920, 1080};

// The pointer sits at (x, y) inside the screen and a move wants to go `overshoot` points past `edge`.
struct Move {
    std::optional<ScreenEdge> edge;  // none: a move that stays inside
    double overshoot = 0;
    Point at{960, 540};
};

EdgePush::Trigger feed(EdgePush& push, const Move& move) {
    Point wanted = move.at;
    if (move.edge) switch (*move.edge) {
        case ScreenEdge::left: wanted.x = screen.minX() - move.overshoot; break;
        case ScreenEdge::right: wanted.x = screen.maxX() - 1 + move.overshoot; break;
        case ScreenEdge::top: wanted.y = screen.minY() - move.overshoot; break;
        case ScreenEdge::bottom: wanted.y = screen.maxY() - 1 + move.overshoot; break;
        }
    const Point clamped{std::clamp(wanted.x, screen.minX(), screen.maxX() - 1),
                        std::clamp(wanted.y, screen.minY(), screen.maxY() - 1)};
    return push.feed(wanted, clamped, screen);
}

constexpr auto left = ScreenEdge::left;
constexpr auto right = ScreenEdge::right;
constexpr auto bottom = ScreenEdge::bottom;

}  // namespace

TEST(EdgePush, TriggersWhenConsecutivePushesAgainstOneEdgeReachTheThreshold) {
    const struct {
        const char* name;
        std::vector<Move> moves;
        std::optional<ScreenEdge> triggerOnLast;  // and no trigger before it
    } cases[] = {
        {"two pushes of 30", {{right, 30}, {right, 30}}, right},
        {"three pushes of 25", {{right, 25}, {right, 25}, {right, 25}}, right},
        {"two pushes of 25 are not enough", {{right, 25}, {right, 25}}, std::nullopt},
        {"one push at the threshold", {{left, 60}}, left},
        {"a move inside resets", {{right, 30}, {}, {right, 30}}, std::nullopt},
        {"a jump past maxStep resets and does not trigger", {{right, 30}, {right, 1001}, {right, 30}}, std::nullopt},
        {"an overshoot of exactly maxStep counts", {{bottom, 1000}}, bottom},
        {"a change of edge restarts the count", {{right, 40}, {bottom, 40}}, std::nullopt},
        {"and counts for the new edge", {{right, 40}, {bottom, 40}, {bottom, 20}}, bottom},
    };
    for (const auto& c : cases) {
        EdgePush push(60);
        EXPECT_EQ(push.maxStep, 1000) << c.name;
        for (std::size_t i = 0; i + 1 < c.moves.size(); ++i) EXPECT_FALSE(feed(push, c.moves[i]).edge) << c.name;
        EXPECT_EQ(feed(push, c.moves.back()).edge, c.triggerOnLast) << c.name;
    }
}

TEST(EdgePush, ACornerPushCountsForTheLargerOvershootAndTheEarlierEdgeOnATie) {
    const struct { double pastLeft, pastTop; ScreenEdge counted; } cases[] = {
        {10, 10, ScreenEdge::left},
        {10, 11, ScreenEdge::top},
        {11, 10, ScreenEdge::left},
    };
    for (const auto& c : cases) {
        EdgePush push(60);
        EXPECT_FALSE(push.feed({-c.pastLeft, -c.pastTop}, {0, 0}, screen).edge);
        EXPECT_EQ(push.edge, c.counted);
        EXPECT_EQ(push.pushed, std::max(c.pastLeft, c.pastTop));
    }
}

TEST(EdgePush, ReportsThePositionAlongTheEdgeAndGoesIdle) {
    const struct { Move move; Rect bounds; double position; } cases[] = {
        {{right, 60, {1919, 540}}, screen, 0.5},
        {{right, 60, {1919, 1079}}, screen, 1079.0 / 1080},
        {{left, 60, {0, 0}}, screen, 0},
        {{bottom, 60, {480, 1079}}, screen, 0.25},
    };
    for (const auto& c : cases) {
        EdgePush push(60);
        const auto trigger = feed(push, c.move);
        EXPECT_EQ(trigger.edge, c.move.edge);
        EXPECT_DOUBLE_EQ(trigger.position, c.position);
        EXPECT_EQ(push, EdgePush(60)) << "idle after a trigger";
    }

    // Bounds that do not start at the origin (a second display), and a height below 1 that counts as 1.
    EdgePush push(60);
    const Rect second{1920, 100, 1280, 800};
    EXPECT_EQ(push.feed({1920 + 1280 - 1 + 60, 500}, {3199, 500}, second), (EdgePush::Trigger{right, 0.5}));
    const Rect flat{0, 0, 100, 0.5};
    EXPECT_EQ(push.feed({99 + 60, 0.25}, {99, 0.25}, flat), (EdgePush::Trigger{right, 0.25}));
    EXPECT_EQ(push.feed({99 + 60, 5}, {99, 5}, flat), (EdgePush::Trigger{right, 1})) << "clamped to 1";
}

TEST(EdgePush, EntersTheNextScreenNearTheFacingSide) {
    const struct { ScreenEdge edge; double position; Point entry; } cases[] = {
        {ScreenEdge::left, 0.3, {0.99, 0.3}},
        {ScreenEdge::right, 1.7, {0.01, 1}},
        {ScreenEdge::top, -0.2, {0, 0.99}},
        {ScreenEdge::bottom, 0.5, {0.5, 0.01}},
    };
    for (const auto& c : cases) EXPECT_EQ(EdgePush::entryPoint(c.edge, c.position), c.entry);
}
