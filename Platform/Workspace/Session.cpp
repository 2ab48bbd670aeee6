#include "Platform/Workspace/Session.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool waylandSession() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (session && std::strcmp(session, "wayland") == 0) || (wayland && *wayland);
}

}  // namespace platform
