#pragma once

#include "Platform/Files/PrivateFolder.h"

#include <optional>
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

// The X display `display` (none: $DISPLAY) as a file name: every character other than a letter, a digit or a
// dot as "_".
std::string sessionTag(const char* display = nullptr);

// This user's private folder `name` for what must outlive the process (the curtain's record of the screens'
// colour ramps): PrivateFolder::standard(name), else, when that cannot be had (another user made the same name
// first in the shared temporary folder), "<name>-<host name>" in the user's state folder, where nobody else can
// write, named for this computer because a home may be shared by several. Each is made 0700 and checked to be
// this user's own folder and no link.
struct RuntimeFolder {
    std::optional<PrivateFolder> folder;  // none when neither could be had
    std::string passedOver;               // why the first choice was not used, for the log; empty when it was
};
RuntimeFolder privateRuntimeFolder(const std::string& name);

}  // namespace platform
