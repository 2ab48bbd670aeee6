#pragma once

namespace platform {

// Whether this desktop session is a Wayland one (XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set).
// There the X server is Xwayland: it shows other programs' windows as black and lets synthesized input reach
// only X programs, so the host can neither see nor drive the desktop through X11.
bool waylandSession();

}  // namespace platform
