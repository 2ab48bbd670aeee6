#include "Platform/Workspace/Session.h"

#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

bool waylandSession() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (session && std::strcmp(session, "wayland") == 0) || (wayland && *wayland);
}

std::string sessionTag(const char* display) {
    std::string name = display ? display : "";
    if (!display) {
        const char* own = std::getenv("DISPLAY");
        name = own ? own : "";
    }
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    }
    return name;
}

std::string sessionRuntimeFile(const std::string& prefix, const char* display) {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString() + "/" + prefix + "-" +
           sessionTag(display);
}

namespace {

// $XDG_STATE_HOME, else ~/.local/state (a relative value is no value).
std::filesystem::path stateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return state;
    return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::HomeLocation).toStdString()) /
           ".local" / "state";
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return sessionTag(name);
}

}  // namespace

RuntimeFolder privateRuntimeFolder(const std::string& name) {
    PrivateFolder first = PrivateFolder::standard(name);
    std::string passedOver = first.prepare();
    if (passedOver.empty()) return {std::move(first), {}};
    std::error_code ignored;
    std::filesystem::create_directories(stateHome(), ignored);
    PrivateFolder second(stateHome() / (name + "-" + hostName()));
    if (const std::string problem = second.prepare(); !problem.empty()) return {std::nullopt, passedOver + "; " + problem};
    return {std::move(second), std::move(passedOver)};
}

}  // namespace platform
