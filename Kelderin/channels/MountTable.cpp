#include "Kelderin/channels/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <sstream>

namespace kelderin {

namespace {

// mountinfo writes a space, tab, newline or backslash in a path as \NNN (octal).
std::string unescaped(std::string_view field) {
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto isOctal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3)) {
            text += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::optional<dev_t> deviceOf(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major = 0, minor = 0;
    const auto first = std::from_chars(field.data(), field.data() + colon, major);
    const auto second = std::from_chars(field.data() + colon + 1, field.data() + field.size(), minor);
    if (first.ec != std::errc() || first.ptr != field.data() + colon || second.ec != std::errc() ||
        second.ptr != field.data() + field.size())
        return std::nullopt;
    return makedev(major, minor);
}

// Whether `mountPoint` is `path` or a folder above it, by whole components.
bool holds(const std::string& mountPoint, const std::string& path) {
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || mountPoint.back() == '/' || path[mountPoint.size()] == '/';
}

std::string readAll(int descriptor) {
    std::string text;
    char buffer[8192];
    ::lseek(descriptor, 0, SEEK_SET);
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, std::size_t(got));
    }
    return text;
}

}  // namespace

std::vector<MountTable::Mount> MountTable::parse(std::string_view text) {
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields] - <type> <source> <options>"
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, field;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (field != "-" || !(fields >> type)) continue;
        const auto number = deviceOf(device);
        if (!number || mountPoint.empty() || mountPoint[0] != '/') continue;
        mounts.push_back({*number, unescaped(mountPoint), unescaped(type)});
    }
    return mounts;
}

MountTable::MountTable(std::filesystem::path mountInfo) : mountInfo_(std::move(mountInfo)) {
    watch_ = ::open(mountInfo_.c_str(), O_RDONLY | O_CLOEXEC);
    std::lock_guard lock(mutex_);
    read();
}

MountTable::MountTable(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {}

MountTable::~MountTable() {
    if (watch_ >= 0) ::close(watch_);
}

MountTable& MountTable::process() {
    static auto* table = new MountTable();
    return *table;
}

void MountTable::refresh() {
    std::lock_guard lock(mutex_);
    read();
}

void MountTable::read() {
    if (watch_ < 0) return;
    // Reading from the start again also clears the change the kernel signalled.
    mounts_ = parse(readAll(watch_));
}

void MountTable::refreshIfChanged() {
    if (watch_ < 0) return;
    pollfd watched{watch_, POLLPRI, 0};
    if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLPRI | POLLERR))) read();
}

std::optional<MountTable::Mount> MountTable::mountOf(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::current_path(error) / path;
    std::string text = absolute.lexically_normal().native();
    // "/a/b/" and "/a/b" are the same place.
    while (text.size() > 1 && text.back() == '/') text.pop_back();

    std::lock_guard lock(mutex_);
    refreshIfChanged();
    const Mount* best = nullptr;
    for (const Mount& mount : mounts_)
        // At equal length the later wins: it is stacked on the earlier and hides it.
        if (holds(mount.mountPoint, text) && (!best || mount.mountPoint.size() >= best->mountPoint.size()))
            best = &mount;
    if (!best) return std::nullopt;
    return *best;
}

MountTable::Resolved MountTable::resolve(const std::filesystem::path& path, const Entering& entering) {
    // As the kernel allows: a name that leads through more links than this is a loop.
    constexpr int maxLinks = 40;
    std::error_code cwdError;
    const std::string text = path.is_absolute() ? path.native() : (std::filesystem::current_path(cwdError) / path).native();
    std::deque<std::string> pending;
    const auto push = [&](std::string_view from) {
        std::deque<std::string> parts;
        for (std::size_t start = 0; start <= from.size();) {
            const std::size_t end = std::min(from.find('/', start), from.size());
            if (end > start) parts.emplace_back(from.substr(start, end - start));
            start = end + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    push(text);
    std::string resolved = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // `resolved` holds no link, so its parent is its text's.
            resolved.erase(std::max<std::size_t>(resolved.rfind('/'), 1));
            continue;
        }
        const std::string candidate = resolved == "/" ? "/" + part : resolved + "/" + part;
        if (!entering(candidate, mountOf(candidate))) return {{}, {}, ECANCELED};
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) return {{}, {}, errno};
        if (S_ISLNK(info.st_mode)) {
            if (++links > maxLinks) return {{}, {}, ELOOP};
            char target[4096];
            const ssize_t length = ::readlink(candidate.c_str(), target, sizeof target);
            if (length < 0) return {{}, {}, errno};
            if (std::size_t(length) == sizeof target) return {{}, {}, ENAMETOOLONG};
            const std::string_view to(target, std::size_t(length));
            if (!to.empty() && to.front() == '/') resolved = "/";
            push(to);
            continue;
        }
        if (!pending.empty() && !S_ISDIR(info.st_mode)) return {{}, {}, ENOTDIR};
        resolved = candidate;
    }
    auto mount = mountOf(resolved);
    return {std::move(resolved), std::move(mount), 0};
}

}  // namespace kelderin
