#include "Kelderin/channels/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kelderin {

bool createPrivateFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return true;
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !createPrivateFolders(parent)) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST ? std::filesystem::is_directory(folder, error) : false;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor FileDescriptor::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

FileDescriptor FileDescriptor::openForReading(const std::filesystem::path& path) {
    return open(path, O_RDONLY);
}

FileDescriptor FileDescriptor::openAt(int folder, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

FileDescriptor FileDescriptor::openRegularForReading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO with no writer, or some devices, would otherwise wait for ever. It has no
    // effect on reading a regular file.
    FileDescriptor file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.isOpen()) return file;
    struct stat attributes {};
    if (::fstat(file.get(), &attributes) != 0) return {};
    if (!S_ISREG(attributes.st_mode)) {
        file.close();
        errno = S_ISDIR(attributes.st_mode) ? EISDIR : EINVAL;
    }
    return file;
}

bool FileDescriptor::syncData() const {
    int result;
    do {
        result = ::fdatasync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void FileDescriptor::close() {
    if (fd_ >= 0) ::close(release());
}

namespace {

// pread and pwrite take a signed offset: anything beyond it cannot be reached.
bool offsetFits(std::uint64_t offset, std::size_t length) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= limit && length <= limit - offset;
}

}  // namespace

std::int64_t FileDescriptor::readFully(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!offsetFits(offset, out.size())) {
        errno = EINVAL;
        return -1;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool FileDescriptor::writeFully(std::uint64_t offset, std::span<const std::uint8_t> data) const {
    if (!offsetFits(offset, data.size())) {
        errno = EINVAL;
        return false;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) {  // no progress: give up rather than spin
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace kelderin

namespace kelderin {

std::optional<FileIdentity> FileIdentity::of(const FileDescriptor& file) {
    struct stat info {};
    if (!file.isOpen() || ::fstat(file.get(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace kelderin
