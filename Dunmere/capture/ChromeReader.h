#pragma once

#include "Dunmere/capture/ChromeReaderApi.h"
#include "Kelderin/base/Geometry.h"
#include "Platform/Accessibility/X11Windows.h"

#include <functional>
#include <memory>
#include <vector>

namespace dunmere {

// Tells the phone where the desktop's panels are on the streamed display, from what the window manager says
// (EWMH): the panels along the top edge are the menu band and the system tray's icons in it are the status items;
// the largest other panel is the Dock, on the edge its shape and place give. Called once a second while streaming.
class ChromeReader final : public ChromeReaderApi {
public:
    // The band the phone keeps clear at the top even on a desktop without a top panel.
    static constexpr double minimumBand = 24;

    // One look at the desktop.
    struct Desktop {
        std::vector<platform::X11Windows::Window> windows;
        std::vector<kelderin::Rect> trayIcons;
        std::optional<kelderin::Rect> ownTrayIcon;  // this application's own icon in the tray
    };
    using DisplayBounds = std::function<std::optional<kelderin::Rect>(std::uint32_t displayID)>;
    using ReadDesktop = std::function<Desktop()>;

    ChromeReader(DisplayBounds displayBounds, ReadDesktop readDesktop)
        : displayBounds_(std::move(displayBounds)), readDesktop_(std::move(readDesktop)) {}
    // Reads the X server of $DISPLAY; none without one. ownTrayIcon gives the tray icon's place, when shown.
    static std::unique_ptr<ChromeReader> x11(DisplayBounds displayBounds,
                                             std::function<std::optional<kelderin::Rect>()> ownTrayIcon = {});

    std::optional<kelderin::ScreenChrome> read(std::uint32_t displayID) override;

    // The panels of the desktop on a display, in fractions of it; none for an empty display.
    static std::optional<kelderin::ScreenChrome> compute(const kelderin::Rect& display, const Desktop& desktop);
    // The rectangle in fractions of the display, or none when its centre is off the display.
    static std::optional<kelderin::ScreenChrome::Rect> normalizedRect(const kelderin::Rect& rect,
                                                                      const kelderin::Rect& display);

private:
    DisplayBounds displayBounds_;
    ReadDesktop readDesktop_;
};

}  // namespace dunmere
