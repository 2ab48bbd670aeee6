#pragma once

#include "Platform/Workspace/Workspace.h"

#include <string>
#include <vector>

namespace platform {

// Records every call as "reveal <path>", "openFolder <path>" or "openLink <url>".
class FakeWorkspace final : public Workspace {
public:
    std::vector<std::string> calls;

    void reveal(const std::filesystem::path& file) override { calls.push_back("reveal " + file.string()); }
    void openFolder(const std::filesystem::path& folder) override { calls.push_back("openFolder " + folder.string()); }
    void openLink(const std::string& url) override { calls.push_back("openLink " + url); }
};

}  // namespace platform
