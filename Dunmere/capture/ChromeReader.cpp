#include "Dunmere/capture/ChromeReader.h"

#include <algorithm>
#include <cmath>

namespace dunmere {

namespace {

using kelderin::Rect;
using Strut = platform::X11Windows::Strut;

bool meets(const Rect& a, const Rect& b) {
    const auto common = a.intersection(b);
    return common && !common->isEmpty();
}

}  // namespace

std::optional<kelderin::ScreenChrome::Rect> ChromeReader::normalizedRect(const Rect& rect, const Rect& display) {
    if (!display.contains(rect.centre())) return std::nullopt;
    return kelderin::ScreenChrome::Rect{(rect.minX() - display.minX()) / display.width,
                                        (rect.minY() - display.minY()) / display.height,
                                        rect.width / display.width, rect.height / display.height};
}

std::optional<kelderin::ScreenChrome> ChromeReader::compute(const Rect& display, const Desktop& desktop) {
    if (!(display.width > 0) || !(display.height > 0)) return std::nullopt;

    // The menu band: the panels lying along this display's top edge (a top bar, or a tray host alone in a
    // corner), reserving that edge or not.
    std::optional<Rect> band;
    std::vector<const platform::X11Windows::Window*> docks;
    for (const auto& window : desktop.windows) {
        if (!window.dock || window.hidden || !meets(window.frame, display)) continue;
        const bool reservesTop = window.strut && window.strut->edge == Strut::Edge::top;
        const bool top = std::abs(window.frame.minY() - display.minY()) < 2 &&
                         (reservesTop || window.frame.width >= window.frame.height);
        if (top) {
            if (!band || window.frame.height > band->height) band = window.frame;
        } else {
            docks.push_back(&window);
        }
    }
    const double bandHeight = std::max(band ? band->height : 0.0, minimumBand);

    // Status items: the tray's icons in the band, each narrower than a third of the display.
    std::optional<double> firstItem;
    for (const Rect& icon : desktop.trayIcons) {
        if (!meets(icon, display) || icon.minY() >= display.minY() + bandHeight || !(icon.width < display.width / 3))
            continue;
        firstItem = std::min(firstItem.value_or(icon.minX()), icon.minX());
    }

    kelderin::ScreenChrome chrome;
    chrome.menuBarHeight = bandHeight / display.height;
    // Applications draw their menus in their own windows here, never in the band: the stretch starts at the left.
    chrome.menuGapStart = 0;
    chrome.menuGapEnd = std::min(1.0, (firstItem.value_or(display.maxX()) - display.minX()) / display.width);
    chrome.dockEdge = kelderin::ScreenEdge::bottom;
    if (desktop.ownTrayIcon) chrome.ostrelItem = normalizedRect(*desktop.ownTrayIcon, display);

    // The Dock: the largest other panel whose centre is on this display.
    const platform::X11Windows::Window* dock = nullptr;
    for (const auto* candidate : docks) {
        if (!display.contains(candidate->frame.centre())) continue;
        const double area = candidate->frame.width * candidate->frame.height;
        if (!dock || area > dock->frame.width * dock->frame.height) dock = candidate;
    }
    if (dock) {
        const Rect& frame = dock->frame;
        if (frame.width >= frame.height) {
            chrome.dockEdge = display.midY() > frame.midY() ? kelderin::ScreenEdge::top : kelderin::ScreenEdge::bottom;
        } else {
            chrome.dockEdge = display.midX() > frame.midX() ? kelderin::ScreenEdge::left : kelderin::ScreenEdge::right;
        }
        chrome.dock = normalizedRect(frame, display);
    }
    return chrome;
}

std::optional<kelderin::ScreenChrome> ChromeReader::read(std::uint32_t displayID) {
    const auto display = displayBounds_(displayID);
    if (!display) return std::nullopt;
    return compute(*display, readDesktop_());
}

std::unique_ptr<ChromeReader> ChromeReader::x11(DisplayBounds displayBounds,
                                                std::function<std::optional<kelderin::Rect>()> ownTrayIcon) {
    std::shared_ptr<platform::X11Windows> windows = platform::X11Windows::connect();
    if (!windows) return nullptr;
    return std::make_unique<ChromeReader>(std::move(displayBounds), [windows, ownTrayIcon] {
        return Desktop{windows->stacking(), windows->trayIcons(),
                       ownTrayIcon ? ownTrayIcon() : std::optional<kelderin::Rect>()};
    });
}

}  // namespace dunmere
