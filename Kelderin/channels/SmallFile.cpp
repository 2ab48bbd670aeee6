#include "Kelderin/channels/SmallFile.h"

#include "Kelderin/channels/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelderin::SmallFile {

namespace {

std::optional<std::string> readOpen(const FileDescriptor& file, std::size_t limit) {
    struct stat attributes {};
    if (!file.isOpen() || ::fstat(file.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode) ||
        static_cast<std::uint64_t>(attributes.st_size) > limit)
        return std::nullopt;
    std::string content(static_cast<std::size_t>(attributes.st_size), '\0');
    const auto bytes = std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size());
    const std::int64_t got = file.readFully(0, bytes);
    if (got < 0) return std::nullopt;
    content.resize(static_cast<std::size_t>(got));
    return content;
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
    return readOpen(FileDescriptor::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), limit);
}

std::optional<std::string> readAt(int folder, const char* name, std::size_t limit) {
    return readOpen(FileDescriptor::openAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), limit);
}

bool writeAtomically(const std::filesystem::path& path, ByteView data, Flush flush) {
    std::string temporary = path.native() + ".XXXXXX";
    // mkostemp creates the file exclusively (never through a planted link) and readable by the user alone.
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.isOpen()) return false;
    const bool written = file.writeFully(0, data) && (flush == Flush::no || ::fsync(file.get()) == 0);
    file.close();
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace kelderin::SmallFile

namespace kelderin::SmallFile {

bool writeAtomicallyAt(int folder, const std::string& name, ByteView data, Flush flush) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temporary = name + ".";
        for (int i = 0; i < 8; ++i) temporary += letters[random() % (sizeof letters - 1)];
        FileDescriptor file =
            FileDescriptor::openAt(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file.isOpen()) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = file.writeFully(0, data) && (flush == Flush::no || file.syncData());
        file.close();
        if (written && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) return true;
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    return false;
}

}  // namespace kelderin::SmallFile
