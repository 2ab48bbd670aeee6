#pragma once

#include "Platform/Defaults/Defaults.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace platform {

// A suite of settings kept as one JSON object in <folder>/<suite>.json, by default under
// $XDG_CONFIG_HOME/ostrel. Read once when made; every change rewrites the file atomically (mode 0600 in a
// 0700 folder), so a crash leaves the old settings or the new, never half of them. A file that is not a JSON
// object is copied to <suite>.json.unreadable before the first change replaces it, so nothing the user had
// is lost silently. Used on one thread. Two objects of one suite would overwrite each other's changes: the
// host, the viewer and the window share the one `standard()` gives.
class FileDefaults final : public Defaults {
public:
    static constexpr std::size_t maxFileSize = 4 << 20;
    // The suite that the host, the viewer and the window share.
    static constexpr std::string_view standardSuite = "standard";

    explicit FileDefaults(std::string suite = std::string(standardSuite), std::filesystem::path folder = {});

    // The process's one object of the standard suite in the default folder, made at the first call.
    static std::shared_ptr<FileDefaults> standard();

    std::optional<kelderin::Json::Value> value(std::string_view key) const override;
    void setValue(std::string_view key, kelderin::Json::Value value) override;
    void remove(std::string_view key) override;

    const std::filesystem::path& path() const { return path_; }
    // Whether the last write reached the disk.
    bool lastWriteSucceeded() const { return lastWriteSucceeded_; }

    // $XDG_CONFIG_HOME/ostrel (~/.config/ostrel when unset).
    static std::filesystem::path defaultFolder();

private:
    void save();

    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::map<std::string, kelderin::Json::Value, std::less<>> values_;
    bool unreadable_ = false;
    bool lastWriteSucceeded_ = true;
};

}  // namespace platform
