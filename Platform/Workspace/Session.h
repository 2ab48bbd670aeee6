#pragma once

#include <string>

namespace platform {

// Whether this desktop session is a Wayland one (XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set).
// There the X server is Xwayland: it shows other programs' windows as black and lets synthesized input reach
// only X programs, so the host can neither see nor drive the desktop through X11.
bool waylandSession();

// A file of this desktop session in the user's own runtime folder ($XDG_RUNTIME_DIR, which no other user can
// enter): "<prefix>-<display>", the X display `display` (none: $DISPLAY) with every character other than a
// letter, a digit or a dot as "_", so that a second session of the same user has its own.
std::string sessionRuntimeFile(const std::string& prefix, const char* display = nullptr);

}  // namespace platform
