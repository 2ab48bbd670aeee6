#include "Platform/Events/ControlPermission.h"

#include "Platform/Events/XTestConnection.h"

#include <cstdlib>
#include <cstring>

namespace platform {

bool isWaylandSession() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (session && std::strcmp(session, "wayland") == 0) || (wayland && *wayland);
}

bool hasControlPermission() {
    if (isWaylandSession()) return false;
    const auto connection = XTestConnection::open();
    return connection && connection->hasXTest();
}

}  // namespace platform
