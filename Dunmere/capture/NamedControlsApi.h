#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// Pressing a control of the frontmost application's focused window by its name, and listing those names.
class NamedControlsApi {
public:
    virtual ~NamedControlsApi() = default;

    // The pressed control's title, or none when nothing matched or the press failed.
    virtual std::optional<std::string> pressControlNamed(const std::string& name) = 0;
    // At most 60 names, no duplicates.
    virtual std::vector<std::string> listControlNames() = 0;
};

}  // namespace dunmere
