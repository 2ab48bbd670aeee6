#include "Dunmere/host/FileSearch.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/MountTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>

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

// Whether `file` is one of the files kept in a refused folder (they hold a handful of key items).
bool isOneOf(const struct stat& file, const fs::path& folder) {
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == file.st_dev &&
            info.st_ino == file.st_ino)
            return true;
    }
    return false;
}

bool isRemoteTypeName(const std::string& type) {
    static const char* const names[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "afs",
                                        "ceph", "coda", "glusterfs", "lustre", "davfs", "fuse", "fuseblk"};
    if (type.rfind("fuse.", 0) == 0) return true;
    return std::find(std::begin(names), std::end(names), type) != std::end(names);
}

}  // namespace

std::vector<std::string> FileSearch::remoteMounts(const fs::path& mountInfo) {
    std::ifstream table(mountInfo);
    std::ostringstream text;
    text << table.rdbuf();
    std::vector<std::string> mounts;
    for (auto& mount : kelderin::MountTable::parse(text.str()))
        if (isRemoteTypeName(mount.type)) mounts.push_back(std::move(mount.mountPoint));
    std::sort(mounts.begin(), mounts.end());
    return mounts;
}

bool FileSearch::isRemoteType(long fileSystemType) {
    static constexpr std::uint32_t types[] = {
        0x6969,      // NFS
        0x517b,      // SMB
        0xfe534d42,  // SMB2
        0xff534d42,  // CIFS
        0x65735546,  // FUSE
        0x73757245,  // Coda
        0x5346414f,  // AFS
        0x6b414653,  // kAFS
        0x00c36400,  // Ceph
        0x01021997,  // 9p
        0x564c,      // NCP
    };
    const auto type = static_cast<std::uint32_t>(fileSystemType);
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

namespace {
constexpr const char* threadName = "ostrel-search";
}

struct FileSearch::Sink {
    std::mutex lock;
    kelderin::Queue* queue;  // none once the search is gone
    const std::size_t fetches;
    std::size_t running = 0;
    std::map<dev_t, std::size_t> fetchingOn;  // checks by the file system they look at, entries at zero removed
    std::atomic<bool> cancelled = false;

    Sink(kelderin::Queue& resultQueue, std::size_t fetchesPerFileSystem)
        : queue(&resultQueue), fetches(fetchesPerFileSystem) {}

    // Counts a check against `device` in place of `from` (none: a new check), if it has room.
    bool move(std::optional<dev_t> from, dev_t device) {
        std::lock_guard guard(lock);
        if (from == device) return true;
        auto& onDevice = fetchingOn[device];
        if (onDevice >= fetches) return false;
        ++onDevice;
        if (from) checkEnded(*from);
        return true;
    }
    // Under the lock.
    void checkEnded(dev_t device) {
        if (--fetchingOn[device] == 0) fetchingOn.erase(device);
    }
};

// One search: depth-first over the home folder with openat, never following links, until the limits are reached.
struct FileSearch::Walk {
    const std::string folded;
    const Limits limits;
    const std::atomic<bool>& cancelled;
    // Mount points never entered, sorted; the check needs no call into them, so a hung one cannot stop the walk.
    const std::vector<std::string> skipped;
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

    // A mount that appeared after the table was read: found where the device changes.
    static bool entersRemote(int child, const struct stat* parent) {
        struct stat info {};
        if (!parent || ::fstat(child, &info) != 0 || info.st_dev == parent->st_dev) return false;
        struct statfs fileSystem {};
        return ::fstatfs(child, &fileSystem) != 0 || isRemoteType(long(fileSystem.f_type));
    }

    // Takes ownership of fd.
    void visit(int fd, const std::string& folder) {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::vector<std::string> subfolders;
        struct stat own {};
        const bool haveOwn = ::fstat(::dirfd(dir), &own) == 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (exhausted()) break;
            ++entries;
            const char* name = entry->d_name;
            if (name[0] == '.') continue;  // ".", "..", and every hidden file and folder
            unsigned char type = entry->d_type;
            // Before any stat: a stat of a hung mount's root hangs too.
            if ((type == DT_DIR || type == DT_UNKNOWN) && !skipped.empty() &&
                std::binary_search(skipped.begin(), skipped.end(), folder + "/" + name))
                continue;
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
            if (child < 0) continue;
            if (entersRemote(child, haveOwn ? &own : nullptr)) {
                ::close(child);
                continue;
            }
            visit(child, folder + "/" + name);
        }
        ::closedir(dir);
    }
};

FileSearch::FileSearch(fs::path home, std::vector<fs::path> refused, kelderin::Queue& resultQueue, Limits limits)
    : home_(std::move(home)),
      refused_(std::move(refused)),
      limits_(limits),
      sink_(std::make_shared<Sink>(resultQueue, limits.fetches)) {}

FileSearch::~FileSearch() {
    std::lock_guard lock(sink_->lock);
    sink_->queue = nullptr;
    sink_->cancelled = true;
}

fs::path FileSearch::homeFolder() { return QDir::homePath().toStdString(); }

void FileSearch::findFiles(const std::string& query, std::function<void(std::vector<FoundFile>)> done) {
    const std::string_view trimmed = kelderin::Unicode::trimWhitespaceAndNewlines(query);
    const std::size_t length = kelderin::Unicode::characterCount(trimmed);
    bool room = false;
    if (length >= minQuery && length <= maxQuery) {
        std::lock_guard lock(sink_->lock);
        room = sink_->running < limits_.walks;
        if (room) ++sink_->running;
    }
    if (!room) return done({});
    const std::string folded = kelderin::Unicode::folded(trimmed);
    auto reply = std::make_shared<std::function<void(std::vector<FoundFile>)>>(std::move(done));
    // Its own thread, so a walk stuck in the kernel holds up no one; even the home folder is resolved there.
    auto walk = [home = home_, folded, limits = limits_, sink = sink_, reply] {
        ::pthread_setname_np(::pthread_self(), threadName);
        Walk walk{folded, limits, sink->cancelled, remoteMounts(), {}, 0, {}};
        walk.run(resolvedPath(home));
        std::vector<FoundFile> found = std::move(walk.found);
        // Newest first; equal dates keep the walk's order.
        std::stable_sort(found.begin(), found.end(),
                         [](const FoundFile& a, const FoundFile& b) { return a.modified > b.modified; });
        if (found.size() > limits.results) found.resize(limits.results);
        std::lock_guard lock(sink->lock);
        --sink->running;
        if (!sink->queue) return;
        sink->queue->post([sink, found = std::move(found), reply]() mutable {
            if (!sink->cancelled) (*reply)(std::move(found));
        });
    };
    try {
        std::thread(walk).detach();
    } catch (const std::system_error&) {
        // No thread to be had: nothing found, as for a search past its limits.
        {
            std::lock_guard lock(sink_->lock);
            --sink_->running;
        }
        (*reply)({});
    }
}

void FileSearch::fetch(const std::string& path, std::function<void(Fetched)> done) {
    // Counted first against the file system the path names, from the mount table alone, then wherever the check
    // goes: a check stuck in a hung mount keeps no fetch from another disk waiting. A path with no mount (the table
    // did not read) is counted against device 0.
    const auto mount = kelderin::MountTable::process().mountOf(path);
    const dev_t device = mount ? mount->device : 0;
    if (!sink_->move(std::nullopt, device)) return done(std::string(busyText));
    // Answered once, on the result queue: by the check or by its deadline, whichever comes first.
    struct Pending {
        std::function<void(Fetched)> done;
        bool answered = false;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(done), false});
    auto timer = sink_->queue->postAfter(limits_.fetchSeconds, [pending, sink = sink_] {
        if (std::exchange(pending->answered, true) || sink->cancelled) return;
        pending->done(std::string(slowText));
    });
    // Copies of the search's folders: the search may be gone by the time a stuck check comes back.
    auto check = [path, device, pending, timer, sink = sink_, home = home_, refused = refused_] {
        ::pthread_setname_np(::pthread_self(), threadName);
        dev_t counted = device;
        auto result = std::make_shared<Fetched>(fetchableIn(home, refused, path, [&](dev_t next) {
            if (!sink->move(counted, next)) return false;
            counted = next;
            return true;
        }));
        std::lock_guard lock(sink->lock);
        if (!sink->queue) return sink->checkEnded(counted);
        // Counted until its answer is taken: the file it holds open stays within the bound while it waits there.
        sink->queue->post([pending, timer, sink, result, counted] {
            {
                std::lock_guard lock(sink->lock);
                sink->checkEnded(counted);
            }
            if (std::exchange(pending->answered, true) || sink->cancelled) return;
            timer->cancel();
            pending->done(std::move(*result));
        });
    };
    try {
        std::thread(check).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(sink_->lock);
            sink_->checkEnded(device);
        }
        timer->cancel();
        pending->answered = true;
        pending->done(std::string(busyText));
    }
}

std::size_t FileSearch::checking(dev_t fileSystem) const {
    std::lock_guard lock(sink_->lock);
    const auto found = sink_->fetchingOn.find(fileSystem);
    return found != sink_->fetchingOn.end() ? found->second : 0;
}

std::variant<FileSearch::Fetchable, std::string> FileSearch::fetchablePath(const std::string& path) const {
    return fetchableIn(home_, refused_, path, [](dev_t) { return true; });
}

std::variant<FileSearch::Fetchable, std::string> FileSearch::fetchableIn(const fs::path& homeFolder,
                                                                        const std::vector<fs::path>& refusedFolders,
                                                                        const std::string& path, const Enter& enter) {
    auto& mounts = kelderin::MountTable::process();
    const auto deviceOf = [](const std::optional<kelderin::MountTable::Mount>& mount) {
        return mount ? mount->device : dev_t(0);
    };
    const auto entering = [&](const std::string&, const std::optional<kelderin::MountTable::Mount>& mount) {
        return enter(deviceOf(mount));
    };
    // A folder that does not resolve is taken as written, as realpath's callers here always did.
    std::optional<std::string> stopped;
    const auto folderPath = [&](const fs::path& folder) {
        auto resolved = mounts.resolve(folder, entering);
        if (resolved.error == ECANCELED) stopped = busyText;
        return resolved.error ? folder.lexically_normal().string() : resolved.path;
    };
    const std::string home = folderPath(homeFolder);
    if (stopped) return *stopped;
    const auto target = mounts.resolve(path, entering);
    if (target.error == ECANCELED) return busyText;
    if (target.error) return "it does not exist";
    const std::string& resolved = target.path;

    if (!isInside(resolved, home)) return "it is outside the home folder";
    if (hiddenOrLibrary(resolved.substr(home.size()))) return "it is hidden or in a Library folder";
    for (const fs::path& folder : refusedFolders) {
        const std::string refused = folderPath(folder);
        if (stopped) return *stopped;
        if (resolved == refused || isInside(resolved, refused)) return "it is in the key store";
    }
    // The file is opened and read where it lies.
    const dev_t fileSystem = deviceOf(target.mount);
    if (!enter(fileSystem)) return busyText;
    // Open what was checked without following a link swapped in since, and without hanging on a FIFO.
    kelderin::FileDescriptor file =
        kelderin::FileDescriptor::open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file.isOpen()) return errno == ELOOP ? "it was replaced by a link" : "it cannot be read";
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "it is not a regular file";
    // A hard link elsewhere in the home folder names the same file as the one in the key store.
    if (info.st_nlink > 1)
        for (const fs::path& folder : refusedFolders) {
            if (!enter(deviceOf(mounts.mountOf(folder)))) return busyText;
            if (isOneOf(info, folder)) return "it is in the key store";
        }
    // Reads of a regular file block as before; the flag only kept the open from waiting.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return Fetchable{resolved, std::move(file), fileSystem};
}

}  // namespace dunmere
