// Needs the Secret Service of scripts/test-services.sh (a private session bus with gnome-keyring).
#include "Kelderin/security/DeviceIdentity.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/stat.h>

using kelderin::Bytes;
using platform::FileKeyStore;
using platform::KeychainKeyStore;
using Backend = platform::KeychainKeyStore::Backend;

namespace {

const std::string service(KeychainKeyStore::farlinkService);

// The secret-tool command line, so what we stored is read back by another Secret Service client.
Bytes secretTool(const QStringList& arguments, QProcess::ProcessChannelMode channels = QProcess::SeparateChannels) {
    QProcess tool;
    tool.setProcessChannelMode(channels);
    tool.start("secret-tool", arguments);
    EXPECT_TRUE(tool.waitForFinished(30000)) << "secret-tool did not finish";
    return kelderin::fromQByteArray(tool.readAllStandardOutput());
}

Bytes lookup(const std::string& account) {
    return secretTool({"lookup", "service", QString::fromStdString(service), "account", QString::fromStdString(account)});
}

int itemCount(const std::string& account) {
    // One "[/path]" line heads each item found.
    const Bytes listing = secretTool(
        {"search", "--all", "service", QString::fromStdString(service), "account", QString::fromStdString(account)},
        QProcess::MergedChannels);
    int count = 0;
    for (const QByteArray& line : kelderin::toQByteArray(listing).split('\n')) count += line.startsWith("[/");
    return count;
}

// Each test owns its accounts and removes them from the shared keyring afterwards.
class Keychain : public ::testing::Test {
protected:
    std::string account(const char* kind) {
        std::string name = std::string(kind) + "-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        accounts_.push_back(name);
        return name;
    }
    std::string folder() const { return scratch_.filePath("keys").toStdString(); }

    void TearDown() override {
        for (const auto& name : accounts_)
            secretTool({"clear", "service", QString::fromStdString(service), "account", QString::fromStdString(name)});
    }

    QTemporaryDir scratch_;

private:
    std::vector<std::string> accounts_;
};

}  // namespace

TEST_F(Keychain, SavesIntoTheSecretServiceAndReplacesTheItem) {
    const std::string name = account("blob");
    KeychainKeyStore store(service, name, folder());
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.lastBackend(), Backend::secretService);

    const Bytes first{'S', 0x00, 0x01, 0x80, 0xff, '\n'};
    store.save(first);
    EXPECT_EQ(store.lastBackend(), Backend::secretService);
    EXPECT_EQ(lookup(name), first);
    EXPECT_EQ(KeychainKeyStore(service, name, folder()).load(), first);

    const Bytes second = kelderin::toBytes("second value");
    store.save(second);
    EXPECT_EQ(lookup(name), second);
    EXPECT_EQ(itemCount(name), 1);
    // Nothing went to the file store.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(FileKeyStore(folder(), name).path())));
}

TEST_F(Keychain, ASaveReplacesAnItemAnotherClientStoredUnderTheSameAttributes) {
    const std::string name = account("foreign");
    QProcess tool;
    tool.start("secret-tool", {"store", "--label=another client", "service", QString::fromStdString(service),
                               "account", QString::fromStdString(name)});
    tool.write("old");
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(30000));
    ASSERT_EQ(tool.exitCode(), 0);

    KeychainKeyStore store(service, name, folder());
    EXPECT_EQ(store.load(), kelderin::toBytes("old"));
    store.save(kelderin::toBytes("new"));
    EXPECT_EQ(store.load(), kelderin::toBytes("new"));
    EXPECT_EQ(lookup(name), kelderin::toBytes("new"));
    EXPECT_EQ(itemCount(name), 1);
}

TEST_F(Keychain, DeviceIdentityPersistsInTheKeyring) {
    const std::string name = account("identity");
    KeychainKeyStore store(service, name, folder());
    const auto made = kelderin::DeviceIdentity::load(store, false);
    const Bytes blob = lookup(name);
    ASSERT_EQ(blob.size(), 33u);
    EXPECT_EQ(blob.front(), 'S');

    KeychainKeyStore again(service, name, folder());
    EXPECT_EQ(kelderin::DeviceIdentity::load(again, false).deviceID(), made.deviceID());
    EXPECT_EQ(again.lastBackend(), Backend::secretService);
}

// Without a session bus no Secret Service can answer. The bus of a process is chosen at its first D-Bus
// call, so that part runs in a child: this same test, with the bus address pointing at nothing.
TEST_F(Keychain, UsesFilesWhereNoSecretServiceAnswersAndMovesThemInOnceOneDoes) {
    const Bytes blob{'S', 1, 2, 3};
    if (const QByteArray childAccount = qgetenv("OSTREL_KEYCHAIN_CHILD_ACCOUNT"); !childAccount.isEmpty()) {
        KeychainKeyStore withoutKeyring(service, childAccount.toStdString(), qgetenv("OSTREL_KEYCHAIN_CHILD_FOLDER").toStdString());
        withoutKeyring.save(blob);
        EXPECT_EQ(withoutKeyring.lastBackend(), Backend::fileStore);
        EXPECT_EQ(withoutKeyring.load(), blob);
        EXPECT_EQ(withoutKeyring.lastBackend(), Backend::fileStore);
        return;
    }

    const std::string name = account("moved");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch_.filePath("no-bus"));
    environment.remove("DISPLAY");  // or the bus library would launch a bus for the display
    environment.insert("OSTREL_KEYCHAIN_CHILD_ACCOUNT", QString::fromStdString(name));
    environment.insert("OSTREL_KEYCHAIN_CHILD_FOLDER", QString::fromStdString(folder()));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=Keychain.UsesFilesWhereNoSecretServiceAnswersAndMovesThemInOnceOneDoes"});
    ASSERT_TRUE(child.waitForFinished(60000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAll().toStdString();

    const QString path = QString::fromStdString(FileKeyStore(folder(), name).path());
    ASSERT_TRUE(QFileInfo::exists(path));
    struct stat info {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(itemCount(name), 0);

    // Here the keyring answers: the item moves into it and leaves the file store.
    KeychainKeyStore withKeyring(service, name, folder());
    EXPECT_EQ(withKeyring.load(), blob);
    EXPECT_EQ(withKeyring.lastBackend(), Backend::secretService);
    EXPECT_EQ(lookup(name), blob);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(withKeyring.load(), blob);
}

TEST_F(Keychain, ASaveIntoTheKeyringDropsAnOlderFileCopy) {
    const std::string name = account("stale");
    FileKeyStore(folder(), name).save(Bytes{'o', 'l', 'd'});
    KeychainKeyStore store(service, name, folder());
    store.save(Bytes{'n', 'e', 'w'});
    EXPECT_EQ(store.lastBackend(), Backend::secretService);
    EXPECT_EQ(FileKeyStore(folder(), name).load(), std::nullopt);
    EXPECT_EQ(lookup(name), (Bytes{'n', 'e', 'w'}));
}
