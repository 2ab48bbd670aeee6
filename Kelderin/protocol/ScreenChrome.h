#pragma once

#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/ScreenEdge.h"

#include <optional>

namespace kelderin {

// The menu bar and Dock of the streamed display, in fractions of the display from its top-left corner,
// so the other side can draw controls around them at any scale.
struct ScreenChrome {
    // A rectangle in fractions of the display's width (x, width) and height (y, height).
    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;

        Json::Out toJson() const;
        static Rect fromJson(const Json::Value& json);
        friend bool operator==(const Rect&, const Rect&) = default;
    };

    ScreenChrome() = default;
    // Made from its first five fields, a record has neither own item nor own tile.
    ScreenChrome(double menuBarHeight, double menuGapStart, double menuGapEnd, std::optional<Rect> dock,
                 ScreenEdge dockEdge, std::optional<Rect> ostrelItem = std::nullopt,
                 std::optional<Rect> ostrelDockTile = std::nullopt)
        : menuBarHeight(menuBarHeight),
          menuGapStart(menuGapStart),
          menuGapEnd(menuGapEnd),
          dock(dock),
          dockEdge(dockEdge),
          ostrelItem(ostrelItem),
          ostrelDockTile(ostrelDockTile) {}

    double menuBarHeight = 0;  // fraction of the display height
    double menuGapStart = 0;   // end of the frontmost application's menus, fraction of the width
    double menuGapEnd = 0;     // start of the first status item; a usable gap needs start < end
    std::optional<Rect> dock;  // nothing when this display has no Dock
    ScreenEdge dockEdge = ScreenEdge::bottom;
    std::optional<Rect> ostrelItem;      // this application's own menu-bar item
    std::optional<Rect> ostrelDockTile;  // this application's own Dock tile

    Json::Out toJson() const;
    static ScreenChrome fromJson(const Json::Value& json);
    // Member-wise; a NaN is never equal, so a record holding one always counts as changed.
    friend bool operator==(const ScreenChrome&, const ScreenChrome&) = default;
};

}  // namespace kelderin
