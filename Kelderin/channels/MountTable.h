#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelderin {

// Which file system a path is on, worked out from the mount table (/proc/self/mountinfo) and the path's text
// alone: no stat, realpath or open, which on a mount whose server stopped would sleep in the kernel until it
// came back. A path is on the mount whose mount point is the longest prefix (by whole components) of the path
// made absolute and lexically normal; a symbolic link on the way is not followed. A bind mount of a file system
// names the same device as the file system itself, so work is counted against the device whatever the path.
class MountTable {
public:
    struct Mount {
        dev_t device = 0;        // from the table's major:minor
        std::string mountPoint;  // unescaped
        std::string type;        // "ext4", "fuse.bindfs", …
        bool operator==(const Mount&) const = default;
    };

    // The mounts of a mountinfo text, in its order (a mount stacked on another comes after it); lines that do
    // not read are left out.
    static std::vector<Mount> parse(std::string_view text);

    // Reads `mountInfo` now and again whenever the kernel says the table changed (a mountinfo file signals a
    // change with POLLPRI); a file that is not such a table is read once, and on refresh.
    explicit MountTable(std::filesystem::path mountInfo = "/proc/self/mountinfo");
    // A fixed table, for tests.
    explicit MountTable(std::vector<Mount> mounts);
    ~MountTable();
    MountTable(const MountTable&) = delete;
    MountTable& operator=(const MountTable&) = delete;

    // The mount holding `path` (made absolute against the working directory when relative); none when the
    // table has no mount for it (it could not be read). Safe from any thread.
    std::optional<Mount> mountOf(const std::filesystem::path& path);
    // Reads the table again.
    void refresh();

    // A path with its symbolic links followed, as realpath gives it, read one component at a time so that nothing
    // calls into a file system before the caller has seen it: each prefix is handed to `entering`, with the mount
    // this table puts it on, before it is looked at (lstat, readlink). The caller counts the work against that file
    // system there, or stops it (false) before it reaches one that has no room; a link into a mount thus leads the
    // count into that mount. Blocks on the file systems it enters: never on the main thread.
    struct Resolved {
        std::string path;            // absolute, with no link, "." or ".." left
        std::optional<Mount> mount;  // the file system it is on
        int error = 0;               // an errno (ECANCELED: stopped by `entering`); path and mount are then unset
    };
    using Entering = std::function<bool(const std::string& prefix, const std::optional<Mount>& mount)>;
    Resolved resolve(const std::filesystem::path& path, const Entering& entering);

    // The process's table, read from /proc/self/mountinfo; it lives as long as the program.
    static MountTable& process();

private:
    void refreshIfChanged();  // under the lock
    void read();              // under the lock

    std::filesystem::path mountInfo_;
    int watch_ = -1;  // the table kept open for poll, when it is a file that signals changes
    std::mutex mutex_;
    std::vector<Mount> mounts_;
};

}  // namespace kelderin
