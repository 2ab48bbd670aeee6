#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/protocol/ScreenChrome.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Where the streamed Mac's screen furniture lands on the viewing screen. `video` is the rectangle the
// display's image occupies and `bounds` the visible part of the viewing screen, both in its points.
namespace kelderin {

// The free stretch of the menu bar, clipped to bounds; nothing when there is none at least 1 wide.
std::optional<Rect> gapRect(const ScreenChrome& chrome, const Rect& video, const Rect& bounds);

struct OwnTargets {
    std::optional<Rect> menu;
    std::optional<Rect> dock;
};
// The application's own menu-bar item and Dock tile, or the menu-bar gap and the place past the Dock's end.
OwnTargets ownTargets(const ScreenChrome& chrome, const Rect& video, const Rect& bounds);

// The square, 80 % of the Dock's thickness, just past the Dock's right or lower end.
Rect dockEndSlot(ScreenEdge edge, const Rect& dock);

// The centre of a width x height label whose right side touches the rectangle's left edge (or the
// limit's right edge, when that is further left) and whose top is level with the rectangle's top.
Point labelCentre(const Rect& rect, const std::optional<Rect>& limit, double width, double height);

// The centre of a width x height box at point, moved into the top of the gap, or below it when too wide.
Point placeClearOfGap(Point point, double width, double height, const std::optional<Rect>& gap);

// How many of count items fit in width, keeping one place for an overflow control unless all fit.
int visibleCount(int count, double itemWidth, double width);

struct SplitItems {
    std::vector<std::size_t> shown;
    std::vector<std::size_t> overflow;
};
// Splits a strip of named items into those shown (kept or not left out, as many as fit with one place
// kept free) and the overflow (the remaining candidates, then the left-out items).
SplitItems splitItems(const std::vector<std::string>& names, const std::set<std::string>& leftOut,
                      const std::set<std::string>& kept, double itemWidth, double width);

}  // namespace kelderin
