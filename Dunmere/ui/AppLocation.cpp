#include "Dunmere/ui/AppLocation.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dunmere::AppLocation {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::string_view> appLocationWarning(std::string_view path, std::string_view home) {
    const std::string cleaned = std::filesystem::path(path).lexically_normal().string();
    if (cleaned.find("/AppTranslocation/") != std::string::npos) return translocatedWarning;
    // The slash belongs to the prefix: a folder named ApplicationsOld is not Applications.
    if (startsWith(cleaned, "/Applications/")) return std::nullopt;
    if (!home.empty() && startsWith(cleaned, std::string(home) + "/Applications/")) return std::nullopt;
    return outsideWarning;
}

bool permissionsAskedHere(const platform::Defaults& defaults, std::string_view path) {
    const std::optional<std::string> stored = defaults.string(permissionsAskedAtKey);
    return stored && *stored == path;
}

std::string runningProgram() { return QCoreApplication::applicationFilePath().toStdString(); }

void relaunch() {
    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(predecessorVariable, QString::number(::getpid()));
    process.setProcessEnvironment(environment);
    process.startDetached();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void waitForPredecessor(int timeoutMs) {
    const char* value = std::getenv(predecessorVariable);
    if (!value) return;
    const std::string text(value);
    ::unsetenv(predecessorVariable);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 1 || pid == ::getpid()) return;
    // A pidfd becomes readable when the process ends, with no polling; it names the process for good, so a
    // recycled id cannot fool the wait once it is open.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone (or a kernel without pidfd: nothing to wait on)
    pollfd watch{fd, POLLIN, 0};
    ::poll(&watch, 1, timeoutMs);
    ::close(fd);
}

}  // namespace dunmere::AppLocation
