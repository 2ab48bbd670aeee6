#pragma once

#include "Platform/Workspace/Workspace.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace platform {

// Reveals through the freedesktop file manager interface (org.freedesktop.FileManager1.ShowItems on the
// session bus); when no file manager answers, opens the folder that holds the file with xdg-open. Folders
// and links go to xdg-open as well.
class DesktopWorkspace final : public Workspace {
public:
    static constexpr const char* service = "org.freedesktop.FileManager1";
    static constexpr const char* objectPath = "/org/freedesktop/FileManager1";

    // opener: the program handed folders and links.
    explicit DesktopWorkspace(QDBusConnection bus = QDBusConnection::sessionBus(), QString opener = "xdg-open");

    void reveal(const std::filesystem::path& file) override;
    void openFolder(const std::filesystem::path& folder) override;
    void openLink(const std::string& url) override;

private:
    void open(const QString& target);

    QDBusConnection bus_;
    // Owns the replies still on their way, so none arrives after the workspace is gone.
    QObject pending_;
    QString opener_;
};

}  // namespace platform
