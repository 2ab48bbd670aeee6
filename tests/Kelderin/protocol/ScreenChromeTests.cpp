#include "Kelderin/protocol/ScreenChrome.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelderin;

TEST(ScreenChrome, AbsentRectanglesAreLeftOutAndReadBackAbsent) {
    const ScreenChrome bare{0.03, 0.25, 0.75, std::nullopt, ScreenEdge::left};
    const std::string text = Json::encode(bare);
    EXPECT_EQ(text, R"({"menuBarHeight":0.03,"menuGapStart":0.25,"menuGapEnd":0.75,"dockEdge":"left"})");
    EXPECT_EQ(Json::decode<ScreenChrome>(text), bare);

    const ScreenChrome full{0.03, 0.25, 0.75, ScreenChrome::Rect{0.1, 0.9, 0.8, 0.1}, ScreenEdge::bottom,
                            ScreenChrome::Rect{0.9, 0, 0.02, 0.03}, ScreenChrome::Rect{0.5, 0.9, 0.05, 0.1}};
    EXPECT_EQ(Json::decode<ScreenChrome>(Json::encode(full)), full);
    EXPECT_EQ(Json::decode<ScreenChrome>(R"({"menuBarHeight":0,"menuGapStart":0,"menuGapEnd":0,"dockEdge":"top",)"
                                         R"("dock":null,"ostrelItem":null,"unknown":[1]})"),
              (ScreenChrome{0, 0, 0, std::nullopt, ScreenEdge::top}));
}

TEST(ScreenChrome, RequiredMembersAndRectangleKeysMustBePresent) {
    for (std::string_view bad : {
             R"({"menuBarHeight":0,"menuGapStart":0,"menuGapEnd":0})",
             R"({"menuGapStart":0,"menuGapEnd":0,"dockEdge":"top"})",
             R"({"menuBarHeight":0,"menuGapStart":0,"menuGapEnd":0,"dockEdge":"middle"})",
             R"({"menuBarHeight":0,"menuGapStart":0,"menuGapEnd":0,"dockEdge":"top","dock":{"x":0,"y":0,"width":1}})",
             R"({"menuBarHeight":0,"menuGapStart":0,"menuGapEnd":0,"dockEdge":"top","ostrelItem":[0,0,1,1]})",
         })
        EXPECT_THROW(Json::decode<ScreenChrome>(bad), JsonError) << bad;
}

TEST(ScreenChrome, EqualityNoticesEveryFieldAndNeverHoldsForNaN) {
    const ScreenChrome base{0.03, 0.25, 0.75, ScreenChrome::Rect{0, 0.9, 1, 0.1}, ScreenEdge::bottom};
    ScreenChrome withTile = base;
    withTile.ostrelDockTile = ScreenChrome::Rect{0.5, 0.9, 0.05, 0.1};
    EXPECT_NE(base, withTile);
    ScreenChrome otherEdge = base;
    otherEdge.dockEdge = ScreenEdge::left;
    EXPECT_NE(base, otherEdge);
    EXPECT_EQ(base, (ScreenChrome{0.03, 0.25, 0.75, ScreenChrome::Rect{0, 0.9, 1, 0.1}, ScreenEdge::bottom}));
    ScreenChrome withNaN = base;
    withNaN.menuGapEnd = std::nan("");
    EXPECT_NE(withNaN, withNaN);
    EXPECT_THROW(Json::encode(withNaN), JsonError);
}
