#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// The small bookkeeping files kept beside received files (resume lists, the transfer history).
namespace kelderin::SmallFile {

// The content of the regular file at `path`, read without following a link in its last step; nothing
// when it cannot be read or is longer than `limit` bytes.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit);

// The same, for the file `name` in the folder open as `folder`.
std::optional<std::string> readAt(int folder, const char* name, std::size_t limit);

// Whether the new content is flushed to disk before it takes the old one's place, so that it survives a
// power cut too.
enum class Flush { no, yes };

// Replaces the file at `path` with `data` so that a reader, or a crash of the application, sees either the
// old content or the new, whole: written to a fresh temporary file (mode 0600) beside it, then renamed
// over it. False when any step fails; the old file is then left as it was and no temporary file remains.
bool writeAtomically(const std::filesystem::path& path, ByteView data, Flush flush);
// The same, for the file `name` in the folder open as `folder`; the temporary file is created without
// following a link, so nothing planted in the folder is written through.
bool writeAtomicallyAt(int folder, const std::string& name, ByteView data, Flush flush);

}  // namespace kelderin::SmallFile
