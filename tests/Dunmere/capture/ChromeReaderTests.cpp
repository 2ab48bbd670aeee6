#include "Dunmere/capture/ChromeReader.h"

#include <gtest/gtest.h>

namespace {

using dunmere::ChromeReader;
using kelderin::Rect;
using kelderin::ScreenChrome;
using kelderin::ScreenEdge;
using Window = platform::X11Windows::Window;
using Strut = platform::X11Windows::Strut;

const Rect display{0, 0, 1280, 800};

Window panel(Rect frame, std::optional<Strut::Edge> edge) {
    Window window;
    window.frame = frame;
    window.dock = true;
    if (edge) window.strut = Strut{*edge, edge == Strut::Edge::top || edge == Strut::Edge::bottom ? frame.height
                                                                                                   : frame.width};
    return window;
}

TEST(ChromeReader, ReadsTheMenuBandAndItsStatusItemsFromTheTopPanel) {
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::vector<Rect> icons;
        double height, gapEnd;
    };
    const auto top = panel({0, 0, 1280, 30}, Strut::Edge::top);
    const std::vector<Case> cases{
        {"no panel: the minimum band, a gap to the right edge", {}, {}, 24.0 / 800, 1},
        {"a top panel", {top}, {}, 30.0 / 800, 1},
        {"a thin top panel keeps the minimum", {panel({0, 0, 1280, 16}, Strut::Edge::top)}, {}, 24.0 / 800, 1},
        {"the leftmost tray icon ends the gap", {top}, {{1200, 3, 24, 24}, {1100, 3, 24, 24}}, 30.0 / 800,
         1100.0 / 1280},
        {"icons below the band or too wide are not status items", {top},
         {{600, 100, 24, 24}, {700, 3, 430, 24}}, 30.0 / 800, 1},
        {"an icon starting left of the display is not clamped", {top}, {{-10, 3, 24, 24}}, 30.0 / 800,
         -10.0 / 1280},
        {"a tray host alone in the top corner is the band", {panel({1180, 0, 100, 26}, std::nullopt)}, {},
         26.0 / 800, 1},
        {"a panel 3 pixels below the top is no band", {panel({0, 3, 1280, 30}, Strut::Edge::top)}, {}, 24.0 / 800,
         1},
    };
    for (const Case& c : cases) {
        const auto chrome = ChromeReader::compute(display, {c.windows, c.icons, std::nullopt});
        ASSERT_TRUE(chrome) << c.name;
        if (c.windows.empty() || c.windows[0].frame.minY() == 0) {
            EXPECT_EQ(chrome->dock, std::nullopt) << c.name;
        }
        EXPECT_DOUBLE_EQ(chrome->menuBarHeight, c.height) << c.name;
        EXPECT_EQ(chrome->menuGapStart, 0) << c.name;
        EXPECT_DOUBLE_EQ(chrome->menuGapEnd, c.gapEnd) << c.name;
    }
    EXPECT_EQ(ChromeReader::compute({0, 0, 0, 800}, {}), std::nullopt);
}

TEST(ChromeReader, TakesTheLargestOtherPanelAsTheDockOnTheEdgeItsShapeGives) {
    const Rect mac{0, 0, 1512, 982};
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::optional<ScreenChrome::Rect> dock;
        ScreenEdge edge;
    };
    const std::vector<Case> cases{
        {"a bottom dock", {panel({156, 912, 1200, 70}, Strut::Edge::bottom)},
         ScreenChrome::Rect{156.0 / 1512, 912.0 / 982, 1200.0 / 1512, 70.0 / 982}, ScreenEdge::bottom},
        {"the same dock in the top half", {panel({156, 100, 1200, 70}, std::nullopt)},
         ScreenChrome::Rect{156.0 / 1512, 100.0 / 982, 1200.0 / 1512, 70.0 / 982}, ScreenEdge::top},
        {"a vertical dock left of the centre", {panel({0, 91, 70, 800}, Strut::Edge::left)},
         ScreenChrome::Rect{0, 91.0 / 982, 70.0 / 1512, 800.0 / 982}, ScreenEdge::left},
        {"a vertical dock on the centre", {panel({721, 91, 70, 800}, std::nullopt)},
         ScreenChrome::Rect{721.0 / 1512, 91.0 / 982, 70.0 / 1512, 800.0 / 982}, ScreenEdge::right},
        {"the larger of two", {panel({0, 952, 300, 30}, Strut::Edge::bottom), panel({1442, 0, 70, 982}, Strut::Edge::right)},
         ScreenChrome::Rect{1442.0 / 1512, 0, 70.0 / 1512, 1}, ScreenEdge::right},
        {"centred on another display", {panel({1600, 912, 1200, 70}, Strut::Edge::bottom)}, std::nullopt,
         ScreenEdge::bottom},
        {"no dock", {}, std::nullopt, ScreenEdge::bottom},
    };
    for (const Case& c : cases) {
        const auto chrome = ChromeReader::compute(mac, {c.windows, {}, std::nullopt});
        ASSERT_TRUE(chrome) << c.name;
        EXPECT_EQ(chrome->dock, c.dock) << c.name;
        EXPECT_EQ(chrome->dockEdge, c.edge) << c.name;
        EXPECT_EQ(chrome->ostrelDockTile, std::nullopt) << c.name;
    }
}

TEST(ChromeReader, PlacesTheOwnTrayIconOnlyOnItsDisplay) {
    const Rect right{1280, 0, 1280, 800};
    const ChromeReader::Desktop desktop{{}, {}, Rect{1200, 4, 24, 24}};
    EXPECT_EQ(ChromeReader::compute(display, desktop)->ostrelItem,
              (ScreenChrome::Rect{1200.0 / 1280, 4.0 / 800, 24.0 / 1280, 24.0 / 800}));
    EXPECT_EQ(ChromeReader::compute(right, desktop)->ostrelItem, std::nullopt);

    ChromeReader reader([](std::uint32_t id) { return id == 1 ? std::optional(display) : std::nullopt; },
                        [&] { return desktop; });
    EXPECT_TRUE(reader.read(1));
    EXPECT_EQ(reader.read(2), std::nullopt);
}

}  // namespace
