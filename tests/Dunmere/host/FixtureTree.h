#pragma once

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

// The committed fixture trees of the host's probes.
inline std::filesystem::path hostFixture(std::string_view name) {
    return std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/Dunmere/host/fixtures" / name;
}

// A scratch root folder for one case of a table: files written by their system path.
class FixtureTree {
public:
    FixtureTree() : root_(dir_.path().toStdString()) {}
    const std::filesystem::path& root() const { return root_; }

    FixtureTree& write(std::string_view systemPath, std::string_view text) {
        const auto path = root_ / std::filesystem::path(systemPath).relative_path();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return *this;
    }
    // Copies a committed fixture tree over what is there.
    FixtureTree& copy(const std::filesystem::path& from) {
        std::filesystem::copy(from, root_,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        return *this;
    }

private:
    QTemporaryDir dir_;
    std::filesystem::path root_;
};

}  // namespace testsupport
