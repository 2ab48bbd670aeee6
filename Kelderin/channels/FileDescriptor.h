#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <sys/types.h>

namespace kelderin {

// Owns one POSIX file descriptor, closed with the object (errors of closing ignored). The byte work of
// file transfers goes through pread and pwrite at explicit offsets, so no file position is shared.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }

    // open(2) with O_CLOEXEC added; a descriptor that is not open (errno set) when it fails.
    static FileDescriptor open(const std::filesystem::path& path, int flags, mode_t mode = 0);
    static FileDescriptor openForReading(const std::filesystem::path& path);
    // openat(2) relative to the folder descriptor `folder`, with O_CLOEXEC added.
    static FileDescriptor openAt(int folder, const char* name, int flags, mode_t mode = 0);
    // A regular file opened for reading without blocking on a FIFO or a device on the way: a descriptor
    // that is not open (errno set) when it cannot be opened or is not a regular file. Reading goes through
    // this descriptor, so the file checked is the file read.
    static FileDescriptor openRegularForReading(const std::filesystem::path& path);

    bool isOpen() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();
    // Flushes the file's data (not its times) to the disk; false on failure.
    bool syncData() const;

    // Reads from `offset` until `out` is full or the file ends, across short reads and signals.
    // Returns the number of bytes read, or -1 on a read error (errno set).
    std::int64_t readFully(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // Writes all of `data` at `offset`; false on a write error (errno set).
    bool writeFully(std::uint64_t offset, std::span<const std::uint8_t> data) const;

private:
    int fd_ = -1;
};

// What tells one file from another, and a file from its changed self: a file offered now and opened again
// later is sent only when all four still match.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;

    bool operator==(const FileIdentity&) const = default;
    // None when the descriptor is not open or cannot be looked at.
    static std::optional<FileIdentity> of(const FileDescriptor& file);
};

// Creates `folder` and whichever of its parents are missing as folders for this user alone (0700, whatever the
// umask), as received files and the app's own state are nobody else's; true when `folder` is a folder afterwards.
bool createPrivateFolders(const std::filesystem::path& folder);

}  // namespace kelderin
