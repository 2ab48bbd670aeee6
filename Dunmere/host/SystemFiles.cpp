#include "Dunmere/host/SystemFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace dunmere::SystemFiles {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    bool failed = false;
    while (text.size() < maxBytes) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, maxBytes - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return text;
}

std::optional<std::string> readLine(const std::filesystem::path& path) {
    auto text = read(path, 4096);
    if (!text) return std::nullopt;
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string();
    const auto last = line.find_last_not_of(" \t\r");
    return std::string(line.substr(first, last - first + 1));
}

std::optional<long long> parseInteger(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<long long> readInteger(const std::filesystem::path& path) {
    const auto line = readLine(path);
    if (!line) return std::nullopt;
    return parseInteger(*line);
}

std::vector<std::filesystem::path> entries(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::filesystem::path under(const std::filesystem::path& root, std::string_view systemPath) {
    while (systemPath.starts_with('/')) systemPath.remove_prefix(1);
    return root / systemPath;
}

}  // namespace dunmere::SystemFiles
