#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the kernel's small text files under /proc and /sys. Every reader of the host's probes takes a root
// folder ("/" on a real machine), so tests read a fixture tree with the same layout.
namespace dunmere::SystemFiles {

// The file's bytes, at most maxBytes of them (a procfs file may be endless); none when it cannot be opened or
// read. Never blocks on a pipe or device: the file is opened non-blocking.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t maxBytes = 1 << 20);

// The first line, trimmed of white space at both ends (sysfs values end in a line feed).
std::optional<std::string> readLine(const std::filesystem::path& path);

// A non-negative or negative decimal integer forming the whole first line.
std::optional<long long> readInteger(const std::filesystem::path& path);
std::optional<long long> parseInteger(std::string_view text);

// The entries of a folder whose names start with prefix, sorted by name; empty when it cannot be listed.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder, std::string_view prefix = {});

// root joined with an absolute system path ("/proc/stat" under "/tmp/fixture" gives "/tmp/fixture/proc/stat").
std::filesystem::path under(const std::filesystem::path& root, std::string_view systemPath);

}  // namespace dunmere::SystemFiles
