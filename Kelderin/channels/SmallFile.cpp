#include "Kelderin/channels/SmallFile.h"

#include "Kelderin/channels/FileDescriptor.h"

#include <cstdio>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelderin::SmallFile {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
    const FileDescriptor file = FileDescriptor::open(path, O_RDONLY | O_NOFOLLOW);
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
