#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

namespace testsupport {

// Without a session's runtime folder, the test run makes one of its own (by mkdtemp, so 0700, and removed
// when this ends), never a fixed name in the shared temporary folder that another user could have made first.
// False when XDG_RUNTIME_DIR was unset and no folder could be made.
inline bool ensureRuntimeDir(std::optional<QTemporaryDir>& holder) {
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) return true;
    holder.emplace(QDir::tempPath() + "/ostrel-test-runtime-XXXXXX");
    if (!holder->isValid()) return false;
    return qputenv("XDG_RUNTIME_DIR", QFile::encodeName(holder->path()));
}

}  // namespace testsupport
