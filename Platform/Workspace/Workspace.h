#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The desktop's file manager and default applications, as the window uses them. Calls return at once.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Shows the file selected in a file manager window. Never opens the file itself: it may have come from
    // a peer, and opening it could run it.
    virtual void reveal(const std::filesystem::path& file) = 0;
    // Opens the folder in the file manager.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
    // Opens a web or mail link with the default application.
    virtual void openLink(const std::string& url) = 0;
};

}  // namespace platform
