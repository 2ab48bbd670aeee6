#include "Kelderin/interaction/ScreenChromeGeometry.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace kelderin {
// Readable failures for the rectangles and points compared below.
void PrintTo(const Rect& r, std::ostream* out) {
    *out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}
void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << ", " << p.y << ")"; }
}  // namespace kelderin

using namespace kelderin;

namespace {

const Rect screen{0, 0, 400, 256};

// A menu bar 8 high on `screen` with its free stretch from 100 to 300.
ScreenChrome menuBar(double height = 0.03125) {
    return ScreenChrome(height, 0.25, 0.75, std::nullopt, ScreenEdge::bottom);
}

}  // namespace

TEST(ScreenChromeGeometry, GapRectMapsTheFreeStretchAndClipsItToBounds) {
    struct Case {
        const char* what;
        ScreenChrome chrome;
        Rect video, bounds;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"whole screen", menuBar(), screen, screen, Rect{100, 0, 200, 8}},
        {"half a point high", menuBar(0.001953125), screen, screen, Rect{100, 0, 200, 0.5}},
        {"video moved", menuBar(), {10, 20, 400, 256}, {0, 0, 500, 500}, Rect{110, 20, 200, 8}},
        {"clipped on the left", menuBar(), screen, {150, 0, 400, 256}, Rect{150, 0, 150, 8}},
        {"clipped to 1 wide", menuBar(), screen, {299, 0, 100, 256}, Rect{299, 0, 1, 8}},
        {"clipped below 1 wide", menuBar(), screen, {299.5, 0, 100, 256}, std::nullopt},
        {"out of bounds", menuBar(), screen, {0, 100, 400, 156}, std::nullopt},
        {"no menu bar", menuBar(0), screen, screen, std::nullopt},
        {"no stretch", ScreenChrome(0.03, 0.5, 0.5, std::nullopt, ScreenEdge::bottom), screen, screen, std::nullopt},
        {"reversed", ScreenChrome(0.03, 0.75, 0.25, std::nullopt, ScreenEdge::bottom), screen, screen, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gapRect(c.chrome, c.video, c.bounds), c.expected) << c.what;
}

TEST(ScreenChromeGeometry, OwnTargetsPreferTheVisibleOwnItemsThenFallBack) {
    const Rect video{0, 0, 400, 200};
    const ScreenChrome::Rect item{0.9, 0, 0.025, 0.04};        // (360, 0, 10, 8)
    const ScreenChrome::Rect tile{0.5, 0.9, 0.05, 0.1};        // (200, 180, 20, 20)
    const ScreenChrome::Rect middleDock{0.25, 0.9, 0.5, 0.1};  // (100, 180, 200, 20): slot (300, 182, 16, 16)
    const ScreenChrome::Rect rightDock{0.5, 0.9, 0.5, 0.1};    // (200, 180, 200, 20): slot (400, 182, 16, 16)
    const auto chrome = [](std::optional<ScreenChrome::Rect> dock, std::optional<ScreenChrome::Rect> item,
                           std::optional<ScreenChrome::Rect> tile, double menuBarHeight = 0.04) {
        return ScreenChrome(menuBarHeight, 0.25, 0.75, dock, ScreenEdge::bottom, item, tile);
    };
    const Rect gap{100, 0, 200, 8};
    struct Case {
        const char* what;
        ScreenChrome chrome;
        Rect bounds;
        std::optional<Rect> menu, dock;
    };
    const Case cases[] = {
        {"own item and tile", chrome(middleDock, item, tile), video, Rect{360, 0, 10, 8}, Rect{200, 180, 20, 20}},
        {"gap and Dock end", chrome(middleDock, std::nullopt, std::nullopt), video, gap, Rect{300, 182, 16, 16}},
        {"own centres out of bounds", chrome(middleDock, item, tile), {0, 0, 300, 190}, gap, std::nullopt},
        {"own centres on the far edges", chrome(middleDock, item, tile), {0, 0, 365, 190}, gap, std::nullopt},
        {"own centres on the near edges", chrome(middleDock, item, tile), {365, 4, 35, 196}, Rect{360, 0, 10, 8},
         std::nullopt},
        {"slot past the screen", chrome(rightDock, std::nullopt, std::nullopt), video, gap, std::nullopt},
        {"slot touching the bounds", chrome(middleDock, std::nullopt, std::nullopt), {0, 0, 316, 198}, gap,
         Rect{300, 182, 16, 16}},
        {"no Dock", chrome(std::nullopt, std::nullopt, std::nullopt), video, gap, std::nullopt},
        {"gap under 1 high", chrome(std::nullopt, std::nullopt, std::nullopt, 0.0025), video, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto targets = ownTargets(c.chrome, video, c.bounds);
        EXPECT_EQ(targets.menu, c.menu) << c.what;
        EXPECT_EQ(targets.dock, c.dock) << c.what;
    }
    EXPECT_TRUE(gapRect(chrome(std::nullopt, std::nullopt, std::nullopt, 0.0025), video, video))
        << "the gap itself stays, only the menu target needs it 1 high";
}

TEST(ScreenChromeGeometry, DockEndSlotIsASquareJustPastTheDocksEnd) {
    struct Case {
        ScreenEdge edge;
        Rect dock, expected;
    };
    const Case cases[] = {
        {ScreenEdge::bottom, {100, 200, 300, 20}, {400, 202, 16, 16}},
        {ScreenEdge::top, {100, 0, 300, 20}, {400, 2, 16, 16}},
        {ScreenEdge::left, {0, 50, 20, 300}, {2, 350, 16, 16}},
        {ScreenEdge::right, {380, 50, 20, 300}, {382, 350, 16, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(dockEndSlot(c.edge, c.dock), c.expected) << rawValue(c.edge);
}

TEST(ScreenChromeGeometry, LabelCentreSitsLeftOfTheRectangleOrItsLimit) {
    const Rect rect{100, 50, 40, 20};
    struct Case {
        const char* what;
        Rect rect;
        std::optional<Rect> limit;
        Point expected;
    };
    const Case cases[] = {
        {"no limit", rect, std::nullopt, {70, 55}},
        {"limit ends further left", rect, Rect{0, 0, 80, 10}, {50, 55}},
        {"limit ends further right", rect, Rect{0, 0, 120, 10}, {70, 55}},
        {"never left of 0", Rect{20, 50, 40, 20}, std::nullopt, {30, 55}},
    };
    for (const auto& c : cases) EXPECT_EQ(labelCentre(c.rect, c.limit, 60, 10), c.expected) << c.what;
}

TEST(ScreenChromeGeometry, PlaceClearOfGapMovesABoxIntoOrBelowTheGap) {
    const Rect gap{100, 0, 200, 8};
    struct Case {
        const char* what;
        Point point;
        double width;
        std::optional<Rect> gap;
        Point expected;
    };
    const Case cases[] = {
        {"no gap", {50, 5}, 40, std::nullopt, {50, 5}},
        {"clear below the band", {50, 13}, 40, gap, {50, 13}},
        {"left of the gap", {50, 12}, 40, gap, {120, 5}},
        {"right of the gap", {400, 0}, 40, gap, {280, 5}},
        {"inside the gap", {150, 9}, 40, gap, {150, 5}},
        {"exactly as wide", {0, 5}, 200, gap, {200, 5}},
        {"too wide", {50, 5}, 250, gap, {50, 17}},
    };
    for (const auto& c : cases) EXPECT_EQ(placeClearOfGap(c.point, c.width, 10, c.gap), c.expected) << c.what;
}

TEST(ScreenChromeGeometry, VisibleCountKeepsAPlaceForTheOverflowUnlessAllFit) {
    struct Case {
        int count;
        double itemWidth, width;
        int expected;
    };
    const Case cases[] = {
        {5, 50, 260, 5},  {6, 50, 260, 4},  {6, 0, 260, 0},   {6, 50, 90, 0},  {6, 50, 100, 1},
        {0, 50, 260, 0},  {-1, 50, 260, 0}, {6, -5, 260, 0},  {6, 50, -100, 0},
        {3, 1e-320, 100, 3},  // a quotient too large for any integer: everything fits
        {3, 50, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visibleCount(c.count, c.itemWidth, c.width), c.expected)
            << c.count << " x " << c.itemWidth << " in " << c.width;
}

TEST(ScreenChromeGeometry, SplitItemsShowsTheCandidatesThatFitAndOverflowsTheRest) {
    const std::vector<std::string> names{"a", "b", "c"};
    const std::set<std::string> none;
    const std::set<std::string> b{"b"};
    using Indices = std::vector<std::size_t>;
    struct Case {
        const char* what;
        std::set<std::string> kept;
        double itemWidth, width;
        Indices shown, overflow;
    };
    const Case cases[] = {
        {"room for all", none, 10, 100, {0, 2}, {1}},
        {"room for one", none, 10, 25, {0}, {2, 1}},
        {"kept wins", b, 10, 100, {0, 1, 2}, {}},
        {"one place stays free", b, 10, 30, {0, 1}, {2}},
        {"no room", none, 10, 5, {}, {0, 2, 1}},
        {"items at least 1 wide", none, 0, 2, {0}, {2, 1}},
    };
    for (const auto& c : cases) {
        const auto split = splitItems(names, b, c.kept, c.itemWidth, c.width);
        EXPECT_EQ(split.shown, c.shown) << c.what;
        EXPECT_EQ(split.overflow, c.overflow) << c.what;
    }
}
