#pragma once

namespace platform {

// Whether this session may drive the screen: not a Wayland session, and the X display at $DISPLAY answers and
// offers XTest. Without it the phone can watch but not control. Asks the server each time (a few milliseconds),
// so call it off hot paths.
bool hasControlPermission();

}  // namespace platform
