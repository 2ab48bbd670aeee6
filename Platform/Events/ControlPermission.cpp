#include "Platform/Events/ControlPermission.h"

#include "Platform/Events/XTestConnection.h"
#include "Platform/Workspace/Session.h"

namespace platform {

bool hasControlPermission() {
    // Xwayland takes XTest input for its own X programs only, not for the desktop.
    if (waylandSession()) return false;
    const auto connection = XTestConnection::open();
    return connection && connection->hasXTest();
}

}  // namespace platform
