#include "Platform/Workspace/DesktopWorkspace.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace platform {

namespace {

QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }

}  // namespace

DesktopWorkspace::DesktopWorkspace(QDBusConnection bus, QString opener) : bus_(std::move(bus)), opener_(std::move(opener)) {}

void DesktopWorkspace::reveal(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.parent_path();
    if (!bus_.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, service, "ShowItems");
    call << QStringList{fileUrl(file).toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager that is slow to start must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), &pending_);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &pending_, [this, watcher, folder] {
        watcher->deleteLater();
        if (watcher->isError()) openFolder(folder);
    });
}

void DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
    open(fileUrl(folder).toString(QUrl::FullyEncoded));
}

void DesktopWorkspace::openLink(const std::string& url) {
    if (!url.empty()) open(QString::fromStdString(url));
}

void DesktopWorkspace::open(const QString& target) {
    // One argument, no shell: the target cannot become part of a command.
    QProcess::startDetached(opener_, {target});
}

}  // namespace platform
