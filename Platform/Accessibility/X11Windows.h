#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/base/SizeHints.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// What the window manager says about the top-level windows (EWMH): their stacking, frames, owners, kinds and what
// they allow, and the system tray's icons. One X connection of its own, used from one thread.
class X11Windows {
public:
    // Space a panel reserves along one edge of the screen, and the stretch of that edge it covers.
    struct Strut {
        enum class Edge { left, right, top, bottom };
        Edge edge;
        double size = 0;
    };
    struct Window {
        std::uint32_t id = 0;
        kelderin::Rect frame;  // the outer frame, decorations included, in root coordinates
        int pid = 0;           // 0 when the window does not say
        bool dock = false;     // a panel or dock
        bool movable = false;  // the window manager allows moving it
        bool resizable = false;  // the window manager allows resizing it
        bool hidden = false;   // minimised or otherwise not shown
        std::optional<Strut> strut;  // the widest edge the window reserves, when any
        kelderin::SizeHints sizes;   // what the window asks of its size (WM_NORMAL_HINTS), for the outer frame
    };

    // Connects to $DISPLAY; none when there is no X server.
    static std::unique_ptr<X11Windows> connect();
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    // Client windows, topmost first.
    std::vector<Window> stacking();
    std::optional<Window> active();
    // The icons of the system tray, in root coordinates.
    std::vector<kelderin::Rect> trayIcons();
    // Asks the window manager (_NET_MOVERESIZE_WINDOW, as a pager would) to put the window's outer frame at
    // `origin` (none: where it is) and to give it the outer `size`; the decorations it draws are taken off the
    // size (_NET_FRAME_EXTENTS), so the frame a user sees gets exactly that size.
    void moveResize(std::uint32_t id, std::optional<kelderin::Point> origin, std::optional<kelderin::Size> size);
    kelderin::Rect screen() const;

    struct State;

private:
    explicit X11Windows(std::unique_ptr<State> state);
    std::optional<Window> describe(std::uint32_t id);
    std::unique_ptr<State> state_;
};

}  // namespace platform
