#pragma once

namespace platform {

// Whether this session may drive the screen: not a Wayland session (whose compositor takes no synthetic input
// from X clients), and the X display at $DISPLAY answers and offers XTest. Without it the phone can watch but not
// control. Asks the server each time (a few milliseconds), so call it off hot paths.
bool hasControlPermission();

// Whether the desktop session is Wayland (XDG_SESSION_TYPE or WAYLAND_DISPLAY say so): there the X11 capture
// and input of this host cannot reach the screen.
bool isWaylandSession();

}  // namespace platform
