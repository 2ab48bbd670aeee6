#include "Platform/Workspace/DesktopWorkspace.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// A file manager on the session bus that only records what it was asked to show.
class RecordingFileManager : public QDBusVirtualObject {
public:
    QStringList shown;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != platform::DesktopWorkspace::service || message.member() != "ShowItems") return false;
        shown += message.arguments().value(0).toStringList();
        connection.send(message.createReply());
        return true;
    }
};

// A stand-in for xdg-open, first on PATH, that appends each argument it gets to a file.
class RecordingOpener {
public:
    RecordingOpener() {
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log().string() + "'\n";
        std::ofstream(bin() / "xdg-open") << script;
        ::chmod((bin() / "xdg-open").c_str(), 0755);
        oldPath_ = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin().string()) + ":" + oldPath_);
    }
    ~RecordingOpener() { qputenv("PATH", oldPath_); }
    fs::path bin() const { return dir_.path().toStdString(); }
    fs::path log() const { return bin() / "opened.txt"; }
    QString opened() const {
        QFile file(QString::fromStdString(log().string()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir dir_;
    QByteArray oldPath_;
};

class DesktopWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the test services' session bus is missing";
        folder_ = fs::path(files_.path().toStdString()) / "Ostrel";
        fs::create_directories(folder_);
        file_ = folder_ / "from phone #1.sh";
        std::ofstream(file_) << "#!/bin/sh\necho ran\n";
    }

    QTemporaryDir files_;
    fs::path folder_;
    fs::path file_;
};

TEST_F(DesktopWorkspaceTest, RevealAsksTheFileManagerForTheFilesURI) {
    QDBusConnection owner = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fileManagerOwner");
    ASSERT_TRUE(owner.isConnected());
    RecordingFileManager manager;
    ASSERT_TRUE(owner.registerVirtualObject(platform::DesktopWorkspace::objectPath, &manager));
    ASSERT_TRUE(owner.registerService(platform::DesktopWorkspace::service)) << owner.lastError().message().toStdString();
    RecordingOpener opener;

    platform::DesktopWorkspace workspace;
    workspace.reveal(file_);
    ASSERT_TRUE(testsupport::waitFor([&] { return !manager.shown.isEmpty(); }));
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(QString::fromStdString(file_.string())).toString(
                                 QUrl::FullyEncoded)});
    EXPECT_TRUE(manager.shown[0].contains("from%20phone%20%231.sh")) << manager.shown[0].toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(opener.opened(), "") << "the file manager answered: nothing else is opened";

    owner.unregisterService(platform::DesktopWorkspace::service);
    owner.unregisterObject(platform::DesktopWorkspace::objectPath);
    QDBusConnection::disconnectFromBus("fileManagerOwner");
}

TEST_F(DesktopWorkspaceTest, WithoutAFileManagerTheFolderOpensNeverTheFile) {
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(platform::DesktopWorkspace::service))
        << "another file manager runs on the test bus";
    RecordingOpener opener;
    platform::DesktopWorkspace workspace;
    workspace.reveal(file_);
    ASSERT_TRUE(testsupport::waitFor([&] { return !opener.opened().isEmpty(); }));
    const QString folderURI = QUrl::fromLocalFile(QString::fromStdString(folder_.string())).toString(QUrl::FullyEncoded);
    EXPECT_EQ(opener.opened(), folderURI + "\n");
    EXPECT_FALSE(opener.opened().contains("from")) << "the file itself is never opened";
}

}  // namespace
