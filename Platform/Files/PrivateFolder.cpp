#include "Platform/Files/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace fs = std::filesystem;

PrivateFolder PrivateFolder::standard(const std::string& name) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return PrivateFolder(fs::path(runtime) / name);
    }
    return PrivateFolder(fs::temp_directory_path() / (name + "-" + std::to_string(::geteuid())));
}

std::string PrivateFolder::prepare() const {
    const std::string shown = path_.string();
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) return shown + " cannot be made: " + std::strerror(errno);
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) return shown + " cannot be read: " + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return shown + " is a link";
    if (!S_ISDIR(info.st_mode)) return shown + " is not a folder";
    if (info.st_uid != ::geteuid()) return shown + " belongs to user " + std::to_string(info.st_uid);
    if ((info.st_mode & 0077) != 0 && ::chmod(path_.c_str(), 0700) != 0)
        return shown + " is open to others and cannot be closed: " + std::strerror(errno);
    return {};
}

std::optional<fs::path> PrivateFolder::writeNew(const std::string& name, kelderin::ByteView data) const {
    if (!ensure()) return std::nullopt;
    const fs::path file = path_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (written != data.size() || !closed) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    return file;
}

std::optional<fs::path> PrivateFolder::copyNew(const std::string& name, const fs::path& source) const {
    if (!ensure()) return std::nullopt;
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return std::nullopt;
    }
    const fs::path file = path_ / name;
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return std::nullopt;
    }
    // In the kernel, without passing the bytes through this process (a reflink where the file system can).
    bool copied = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        if (n < 0) {
            copied = false;
            break;
        }
    }
    ::close(in);
    const bool closed = ::close(out) == 0;
    if (!copied || !closed) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    return file;
}

}  // namespace platform
