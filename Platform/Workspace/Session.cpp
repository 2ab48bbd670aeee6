#include "Platform/Workspace/Session.h"

#include <QStandardPaths>
#include <QString>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace platform {

bool waylandSession() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (session && std::strcmp(session, "wayland") == 0) || (wayland && *wayland);
}

std::string sessionRuntimeFile(const std::string& prefix, const char* display) {
    std::string name = display ? display : "";
    if (!display) {
        const char* own = std::getenv("DISPLAY");
        name = own ? own : "";
    }
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    }
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString() + "/" + prefix + "-" + name;
}

}  // namespace platform
