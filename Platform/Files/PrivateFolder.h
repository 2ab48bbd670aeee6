#pragma once

#include "Kelderin/base/Bytes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// A folder only this user can enter, for files that wait to be sent (clipboard images): nobody else can read
// them, or swap one before it goes.
class PrivateFolder {
public:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}

    // $XDG_RUNTIME_DIR/<name>, else <temporary folder>/<name>-<user id>.
    static PrivateFolder standard(const std::string& name);

    const std::filesystem::path& path() const { return path_; }

    // Makes the folder 0700, or takes it when it already is this user's folder and not a link.
    bool ensure() const { return prepare().empty(); }
    // As ensure; empty when the folder is ready, else why it cannot be (for a log line).
    std::string prepare() const;
    // Writes `data` into a new file `name` (0600, never over an existing file or through a link); none when
    // any step fails, and then nothing is left behind.
    std::optional<std::filesystem::path> writeNew(const std::string& name, kelderin::ByteView data) const;
    // Copies the regular file `source` into a new file `name` with the same guarantees as writeNew.
    std::optional<std::filesystem::path> copyNew(const std::string& name, const std::filesystem::path& source) const;

private:
    std::filesystem::path path_;
};

}  // namespace platform
