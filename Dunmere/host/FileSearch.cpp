#include "Dunmere/host/FileSearch.h"

#include "Kelderin/base/Unicode.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace dunmere {

namespace fs = std::filesystem;
using kelderin::FoundFile;

namespace {

bool hiddenOrLibrary(const std::string& path) {
    if (path.find("/Library/") != std::string::npos) return true;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start && path[start] == '.') return true;
        start = end + 1;
    }
    return false;
}

bool isInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string resolvedPath(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path.lexically_normal().string();
    std::string result = resolved;
    ::free(resolved);
    return result;
}

// Whether `file` is one of the files kept in the refused folders (they hold a handful of key items).
bool isOneOf(const struct stat& file, const std::vector<fs::path>& refused) {
    for (const fs::path& folder : refused) {
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            struct stat info {};
            if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == file.st_dev &&
                info.st_ino == file.st_ino)
                return true;
        }
    }
    return false;
}

}  // namespace

// One search: depth-first over the home folder with openat, never following links, until the limits are reached.
struct FileSearch::Walk {
    const std::string folded;
    const Limits limits;
    const std::atomic<bool>& cancelled;
    std::vector<FoundFile> found;
    std::size_t entries = 0;
    std::chrono::steady_clock::time_point deadline;

    bool exhausted() const {
        return cancelled || found.size() >= limits.candidates || entries >= limits.entries ||
               std::chrono::steady_clock::now() >= deadline;
    }

    void run(const std::string& home) {
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(limits.seconds));
        const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) visit(fd, home);
    }

    // Takes ownership of fd.
    void visit(int fd, const std::string& folder) {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::vector<std::string> subfolders;
        while (const dirent* entry = ::readdir(dir)) {
            if (exhausted()) break;
            ++entries;
            const char* name = entry->d_name;
            if (name[0] == '.') continue;  // ".", "..", and every hidden file and folder
            unsigned char type = entry->d_type;
            struct stat info {};
            bool haveInfo = false;
            if (type == DT_UNKNOWN) {
                if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                haveInfo = true;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                if (std::strcmp(name, "Library") != 0) subfolders.emplace_back(name);
                continue;
            }
            if (type != DT_REG) continue;
            const std::string displayName = kelderin::Unicode::validUTF8(name);
            if (kelderin::Unicode::folded(displayName).find(folded) == std::string::npos) continue;
            if (!haveInfo && ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            FoundFile file;
            file.name = displayName;
            file.path = kelderin::Unicode::validUTF8(folder + "/" + name);
            file.size = static_cast<std::int64_t>(info.st_size);
            file.modified = kelderin::Date::fromUnixSeconds(static_cast<double>(info.st_mtim.tv_sec) +
                                                            static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
            found.push_back(std::move(file));
        }
        const int parent = ::dirfd(dir);
        for (const std::string& name : subfolders) {
            if (exhausted()) break;
            const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) visit(child, folder + "/" + name);
        }
        ::closedir(dir);
    }
};

FileSearch::FileSearch(fs::path home, std::vector<fs::path> refused, kelderin::Queue& resultQueue, Limits limits)
    : home_(std::move(home)),
      refused_(std::move(refused)),
      resultQueue_(resultQueue),
      limits_(limits),
      worker_(std::make_unique<kelderin::SerialQueue>("farlink.search")) {}

FileSearch::~FileSearch() { *cancelled_ = true; }

fs::path FileSearch::homeFolder() { return QDir::homePath().toStdString(); }

void FileSearch::findFiles(const std::string& query, std::function<void(std::vector<FoundFile>)> done) {
    const std::string_view trimmed = kelderin::Unicode::trimWhitespaceAndNewlines(query);
    const std::size_t length = kelderin::Unicode::characterCount(trimmed);
    if (length < minQuery || length > maxQuery) {
        done({});
        return;
    }
    const std::string home = resolvedPath(home_);
    const std::string folded = kelderin::Unicode::folded(trimmed);
    worker_->post([home, folded, limits = limits_, cancelled = cancelled_, &resultQueue = resultQueue_,
                   done = std::move(done)]() mutable {
        Walk walk{folded, limits, *cancelled, {}, 0, {}};
        walk.run(home);
        std::vector<FoundFile> found = std::move(walk.found);
        // Newest first; equal dates keep the walk's order.
        std::stable_sort(found.begin(), found.end(),
                         [](const FoundFile& a, const FoundFile& b) { return a.modified > b.modified; });
        if (found.size() > limits.results) found.resize(limits.results);
        resultQueue.post([cancelled, found = std::move(found), done = std::move(done)]() mutable {
            if (!*cancelled) done(std::move(found));
        });
    });
}

std::variant<FileSearch::Fetchable, std::string> FileSearch::fetchablePath(const std::string& path) const {
    const std::string home = resolvedPath(home_);
    char* resolvedText = ::realpath(path.c_str(), nullptr);
    if (!resolvedText) return "it does not exist";
    const std::string resolved = resolvedText;
    ::free(resolvedText);

    if (!isInside(resolved, home)) return "it is outside the home folder";
    if (hiddenOrLibrary(resolved.substr(home.size()))) return "it is hidden or in a Library folder";
    for (const fs::path& folder : refused_) {
        const std::string refused = resolvedPath(folder);
        if (resolved == refused || isInside(resolved, refused)) return "it is in the key store";
    }
    // Open what was checked without following a link swapped in since, and without hanging on a FIFO.
    kelderin::FileDescriptor file =
        kelderin::FileDescriptor::open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file.isOpen()) return errno == ELOOP ? "it was replaced by a link" : "it cannot be read";
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "it is not a regular file";
    // A hard link elsewhere in the home folder names the same file as the one in the key store.
    if (info.st_nlink > 1 && isOneOf(info, refused_)) return "it is in the key store";
    // Reads of a regular file block as before; the flag only kept the open from waiting.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return Fetchable{resolved, std::move(file)};
}

}  // namespace dunmere
