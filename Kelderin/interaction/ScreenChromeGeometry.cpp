#include "Kelderin/interaction/ScreenChromeGeometry.h"

#include <algorithm>
#include <cmath>

namespace kelderin {

namespace {

Rect mapped(const ScreenChrome::Rect& r, const Rect& video) {
    return {video.minX() + video.width * r.x, video.minY() + video.height * r.y, video.width * r.width,
            video.height * r.height};
}

// The mapped rectangle when its centre is visible.
std::optional<Rect> visibleOwn(const std::optional<ScreenChrome::Rect>& own, const Rect& video, const Rect& bounds) {
    if (!own) return std::nullopt;
    const Rect onScreen = mapped(*own, video);
    if (!bounds.contains(onScreen.centre())) return std::nullopt;
    return onScreen;
}

// How many items of itemWidth fit in width, as a double so that any quotient (even infinite) compares safely.
double placesFor(double width, double itemWidth) { return std::trunc(width / itemWidth); }

}  // namespace

std::optional<Rect> gapRect(const ScreenChrome& chrome, const Rect& video, const Rect& bounds) {
    if (chrome.menuGapStart >= chrome.menuGapEnd || chrome.menuBarHeight <= 0) return std::nullopt;
    const Rect gap{video.minX() + video.width * chrome.menuGapStart, video.minY(),
                   video.width * (chrome.menuGapEnd - chrome.menuGapStart), video.height * chrome.menuBarHeight};
    const auto visible = gap.intersection(bounds);
    if (!visible || !(visible->width >= 1)) return std::nullopt;
    return visible;
}

OwnTargets ownTargets(const ScreenChrome& chrome, const Rect& video, const Rect& bounds) {
    OwnTargets targets;
    targets.menu = visibleOwn(chrome.ostrelItem, video, bounds);
    if (!targets.menu) {
        const auto gap = gapRect(chrome, video, bounds);
        if (gap && gap->height >= 1) targets.menu = gap;
    }
    targets.dock = visibleOwn(chrome.ostrelDockTile, video, bounds);
    if (!targets.dock && chrome.dock) {
        const Rect slot = dockEndSlot(chrome.dockEdge, mapped(*chrome.dock, video));
        if (bounds.contains(slot)) targets.dock = slot;
    }
    return targets;
}

Rect dockEndSlot(ScreenEdge edge, const Rect& dock) {
    // A square as thick as the Dock that starts a tenth of that short of its end, inset by the same tenth.
    if (edge == ScreenEdge::top || edge == ScreenEdge::bottom) {
        const double t = 0.1 * dock.height;
        return Rect{dock.maxX() - t, dock.minY(), dock.height, dock.height}.insetBy(t, t);
    }
    const double t = 0.1 * dock.width;
    return Rect{dock.minX(), dock.maxY() - t, dock.width, dock.width}.insetBy(t, t);
}

Point labelCentre(const Rect& rect, const std::optional<Rect>& limit, double width, double height) {
    double edge = rect.minX();
    if (limit && limit->maxX() < edge) edge = limit->maxX();
    return {std::max(width / 2, edge - width / 2), rect.minY() + height / 2};
}

Point placeClearOfGap(Point point, double width, double height, const std::optional<Rect>& gap) {
    if (!gap || point.y >= gap->maxY() + height / 2) return point;
    if (width <= gap->width) {
        const double x = std::min(std::max(point.x, gap->minX() + width / 2), gap->maxX() - width / 2);
        return {x, gap->minY() + height / 2};
    }
    return {point.x, gap->maxY() + height / 2 + 4};
}

int visibleCount(int count, double itemWidth, double width) {
    if (itemWidth <= 0 || count <= 0) return 0;
    const double places = placesFor(width, itemWidth);
    if (places >= count) return count;
    // Below count, so it fits an int; NaN and anything under 2 leave no place.
    return places > 1 ? static_cast<int>(places) - 1 : 0;
}

SplitItems splitItems(const std::vector<std::string>& names, const std::set<std::string>& leftOut,
                      const std::set<std::string>& kept, double itemWidth, double width) {
    std::vector<std::size_t> candidates;
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < names.size(); ++i)
        (kept.contains(names[i]) || !leftOut.contains(names[i]) ? candidates : rest).push_back(i);

    // One place always stays free, even when every candidate would fit.
    const double places = placesFor(width, std::max(itemWidth, 1.0)) - 1;
    const std::size_t shownCount =
        places > 0 ? static_cast<std::size_t>(std::min(places, static_cast<double>(candidates.size()))) : 0;

    SplitItems split;
    split.shown.assign(candidates.begin(), candidates.begin() + shownCount);
    split.overflow.assign(candidates.begin() + shownCount, candidates.end());
    split.overflow.insert(split.overflow.end(), rest.begin(), rest.end());
    return split;
}

}  // namespace kelderin
