#include "Platform/Events/ControlPermission.h"

#include "Platform/Events/XTestConnection.h"

namespace platform {

bool hasControlPermission() {
    const auto connection = XTestConnection::open();
    return connection && connection->hasXTest();
}

}  // namespace platform
