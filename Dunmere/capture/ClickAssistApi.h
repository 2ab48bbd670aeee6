#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/base/SizeHints.h"
#include "Kelderin/interaction/TypingPrefill.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace dunmere {

// What the injector and the host ask of the accessibility tree about the point under a click and the focused
// field. ClickAssist is the real one (AT-SPI); a fake that finds nothing serves until it and in tests.
class ClickAssistApi {
public:
    virtual ~ClickAssistApi() = default;

    // The point a left click at (x, y) should land on, in display pixels, or none to click where it is.
    virtual std::optional<kelderin::Point> snapPoint(double x, double y, double radius) = 0;
    // Calls back on the main queue, once, whether the element at (x, y) takes text, checked again a moment later.
    virtual void whenTextInput(double x, double y, std::function<void(bool)> done) = 0;
    // Whether the focused field's text may be loaded into the phone's editor.
    virtual kelderin::TypingPrefill::Result typingPrefill() = 0;

    // A window a drag at a point may move: its frame in display pixels.
    struct WindowTarget {
        kelderin::Rect frame;
    };
    // The topmost window under a point: the window manager's id for it, its outer frame (decorations included)
    // in display pixels, whether it may be resized, and to which sizes.
    struct Window {
        std::uint32_t id = 0;
        kelderin::Rect frame;
        bool resizable = false;
        kelderin::SizeHints sizes;  // the sizes the window takes, for its outer frame
        friend bool operator==(const Window&, const Window&) = default;
    };
    // For window grabs; the defaults find nothing, so a fake that does not care need not say.
    virtual std::optional<Window> windowAt(double /*x*/, double /*y*/) { return std::nullopt; }
    virtual std::optional<WindowTarget> windowDragTarget(double /*x*/, double /*y*/) { return std::nullopt; }
    // Ask the window manager to put the window's outer frame at `origin` (none: where it is) with that size, in
    // one request, so a left or top edge moves without the frame passing through a size it was never meant to
    // have; a window that refuses keeps its frame, and nothing is reported.
    virtual void setWindowFrame(const Window& /*window*/, std::optional<kelderin::Point> /*origin*/,
                                kelderin::Size /*size*/) {}
    // Whether the element at a point shows text (a selection drag there selects it).
    virtual bool isTextAt(kelderin::Point /*point*/) { return false; }
    // Whether the keyboard focus is in a text input.
    virtual bool focusIsTextInput() { return false; }
};

}  // namespace dunmere
