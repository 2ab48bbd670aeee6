#pragma once

#include "Kelderin/base/SizeHints.h"
#include "Platform/Accessibility/AXElement.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The desktop's accessibility trees as the host reads them. AtspiAccessibility is the real one (AT-SPI on the
// accessibility bus, windows from the X server); FakeAccessibility holds a hand-made tree for tests.
// One instance is used from one thread; a walk that may be long makes its own instance on its own thread.
class Accessibility {
public:
    // An application as the window system knows it.
    struct Application {
        AXElementPtr element;  // role "AXApplication"; its children are its windows
        int pid = 0;
        std::string name;
    };
    // A top-level window under a point, as the window manager lists it.
    struct Window {
        AXElementPtr element;  // none when the application exposes no tree
        kelderin::Rect frame;
        bool movable = false;
        bool dock = false;  // a panel or dock of the desktop, not an application's window
        int pid = 0;
        std::uint32_t id = 0;    // the window manager's name for it
        bool resizable = false;  // the window manager allows resizing it
        kelderin::SizeHints sizes;  // the outer frame's sizes it takes
    };

    virtual ~Accessibility() = default;

    // Whether applications expose their trees at all (the desktop's accessibility switch).
    virtual bool isEnabled() = 0;
    // Every request made after this waits for an answer at most this long; a late answer counts as none.
    virtual void setTimeout(std::chrono::milliseconds timeout) = 0;

    // While held, the windows, their stacking and the applications' top-level frames are read once and taken as
    // they were, for several questions about one moment (the probes around one click); releasing forgets them.
    virtual void holdWindows(bool /*hold*/) {}

    // The deepest element under the point in the topmost window there; none when nothing answers.
    virtual AXElementPtr elementAt(kelderin::Point point) = 0;
    // The topmost window under the point.
    virtual std::optional<Window> windowAt(kelderin::Point point) = 0;
    // Whether the process shows a panel or dock of the desktop.
    virtual bool isDockProcess(int pid) = 0;
    // The element that has the keyboard focus.
    virtual AXElementPtr focusedElement() = 0;
    // The application of the active window, and that window's element.
    virtual std::optional<Application> frontmostApplication() = 0;
    virtual AXElementPtr focusedWindow(const Application& application) = 0;
    // The application's menu bar, wherever in its windows it sits.
    virtual AXElementPtr menuBar(const Application& application) = 0;
    // Asks the window manager, in one request, to put a window's outer frame (decorations included) at `origin`
    // and to give it `size`, either or both; a window that refuses keeps its frame. A desktop without windows
    // to move ignores it.
    virtual void moveResizeWindow(std::uint32_t /*id*/, std::optional<kelderin::Point> /*origin*/,
                                  std::optional<kelderin::Size> /*size*/) {}
};

}  // namespace platform
