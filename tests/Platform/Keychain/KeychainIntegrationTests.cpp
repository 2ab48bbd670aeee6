// Needs the Secret Service of scripts/test-services.sh (a private session bus with gnome-keyring).
#include "Kelderin/base/Json.h"
#include "Kelderin/security/DeviceIdentity.h"
#include "Kelderin/security/TrustStore.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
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

// A secret as the Secret Service carries it over D-Bus: (session, parameters, value, content type).
struct DBusSecret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};
Q_DECLARE_METATYPE(DBusSecret)

QDBusArgument& operator<<(QDBusArgument& out, const DBusSecret& secret) {
    out.beginStructure();
    out << secret.session << secret.parameters << secret.value << secret.contentType;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, DBusSecret& secret) {
    in.beginStructure();
    in >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    in.endStructure();
    return in;
}

namespace {

const std::string service(KeychainKeyStore::farlinkService);

// A collection of its own in the keyring of scripts/test-services.sh, which the test locks and unlocks over
// D-Bus: locking the shared login collection would fail the keychain tests running beside this one. It is
// made and unlocked with a password through gnome-keyring's own interface, since a headless keyring cannot
// show the prompt the standard one asks for. Deleted at the end.
class PrivateCollection {
public:
    static constexpr const char* secrets = "org.freedesktop.secrets";
    static constexpr const char* password = "private-collection";

    PrivateCollection() : bus_(QDBusConnection::sessionBus()) {
        qDBusRegisterMetaType<DBusSecret>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusInterface service(secrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", bus_);
        const QDBusMessage opened = service.call("OpenSession", "plain", QVariant::fromValue(QDBusVariant(QString())));
        if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) {
            ADD_FAILURE() << "no Secret Service session: " << opened.errorMessage().toStdString();
            return;
        }
        session_ = opened.arguments()[1].value<QDBusObjectPath>();
        QDBusInterface internal(secrets, "/org/freedesktop/secrets",
                                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", bus_);
        const QVariantMap attributes{{"org.freedesktop.Secret.Collection.Label",
                                      "ostrel test " + QUuid::createUuid().toString(QUuid::WithoutBraces)}};
        const QDBusReply<QDBusObjectPath> made =
            internal.call("CreateWithMasterPassword", attributes, QVariant::fromValue(secret(password)));
        if (!made.isValid()) {
            ADD_FAILURE() << "cannot make a collection: " << made.error().message().toStdString();
            return;
        }
        path_ = made.value().path();
    }
    ~PrivateCollection() {
        if (path_.isEmpty()) return;
        unlock();
        QDBusInterface collection(secrets, path_, "org.freedesktop.Secret.Collection", bus_);
        collection.call("Delete");
    }
    PrivateCollection(const PrivateCollection&) = delete;
    PrivateCollection& operator=(const PrivateCollection&) = delete;

    bool valid() const { return !path_.isEmpty(); }

    void store(const std::string& account, const Bytes& blob) {
        QDBusInterface collection(secrets, path_, "org.freedesktop.Secret.Collection", bus_);
        const QMap<QString, QString> attributes{{"service", QString::fromStdString(service)},
                                                {"account", QString::fromStdString(account)}};
        const QVariantMap properties{{"org.freedesktop.Secret.Item.Label", "ostrel test item"},
                                     {"org.freedesktop.Secret.Item.Attributes", QVariant::fromValue(attributes)}};
        const QDBusMessage made = collection.call("CreateItem", properties,
                                                  QVariant::fromValue(secret(kelderin::toQByteArray(blob))), true);
        EXPECT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
    }
    void lock() {
        QDBusInterface service(secrets, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", bus_);
        const QDBusMessage locked = service.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(path_)}));
        ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
        ASSERT_TRUE(isLocked());
    }
    void unlock() {
        QDBusInterface internal(secrets, "/org/freedesktop/secrets",
                                "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", bus_);
        const QDBusMessage unlocked = internal.call("UnlockWithMasterPassword", QVariant::fromValue(QDBusObjectPath(path_)),
                                                    QVariant::fromValue(secret(password)));
        EXPECT_EQ(unlocked.type(), QDBusMessage::ReplyMessage) << unlocked.errorMessage().toStdString();
        EXPECT_FALSE(isLocked());
    }
    bool isLocked() const {
        QDBusInterface collection(secrets, path_, "org.freedesktop.Secret.Collection", bus_);
        return collection.property("Locked").toBool();
    }

private:
    DBusSecret secret(const QByteArray& value) const { return {session_, {}, value, "text/plain"}; }

    QDBusConnection bus_;
    QDBusObjectPath session_;
    QString path_;
};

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
    EXPECT_EQ(store.backend(), Backend::secretService);

    const Bytes first{'S', 0x00, 0x01, 0x80, 0xff, '\n'};
    store.save(first);
    EXPECT_EQ(store.backend(), Backend::secretService);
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
    EXPECT_EQ(again.backend(), Backend::secretService);
}

// Without a session bus no Secret Service can answer. The bus of a process is chosen at its first D-Bus
// call, so that part runs in a child: this same test, with the bus address pointing at nothing at first.
TEST_F(Keychain, UsesFilesWhereNoSecretServiceAnswersAndMovesThemInOnceOneDoes) {
    const Bytes blob{'S', 1, 2, 3};
    if (const QByteArray childAccount = qgetenv("OSTREL_KEYCHAIN_CHILD_ACCOUNT"); !childAccount.isEmpty()) {
        KeychainKeyStore withoutKeyring(service, childAccount.toStdString(), qgetenv("OSTREL_KEYCHAIN_CHILD_FOLDER").toStdString());
        withoutKeyring.save(Bytes{'o', 'l', 'd'});
        EXPECT_EQ(withoutKeyring.backend(), Backend::fileStore);
        EXPECT_EQ(withoutKeyring.load(), (Bytes{'o', 'l', 'd'}));
        // The keyring appears while this store lives: it stays with its files, where its blob is.
        qputenv("DBUS_SESSION_BUS_ADDRESS", qgetenv("OSTREL_KEYCHAIN_CHILD_BUS"));
        withoutKeyring.save(blob);
        EXPECT_EQ(withoutKeyring.load(), blob);
        EXPECT_EQ(withoutKeyring.backend(), Backend::fileStore);
        return;
    }

    const std::string name = account("moved");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch_.filePath("no-bus"));
    environment.remove("DISPLAY");  // or the bus library would launch a bus for the display
    environment.insert("OSTREL_KEYCHAIN_CHILD_ACCOUNT", QString::fromStdString(name));
    environment.insert("OSTREL_KEYCHAIN_CHILD_FOLDER", QString::fromStdString(folder()));
    environment.insert("OSTREL_KEYCHAIN_CHILD_BUS", qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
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
    EXPECT_EQ(withKeyring.backend(), Backend::secretService);
    EXPECT_EQ(lookup(name), blob);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(withKeyring.load(), blob);
}

TEST_F(Keychain, ASaveIntoTheKeyringDropsAnOlderFileCopy) {
    const std::string name = account("stale");
    FileKeyStore(folder(), name).save(Bytes{'o', 'l', 'd'});
    KeychainKeyStore store(service, name, folder());
    store.save(Bytes{'n', 'e', 'w'});
    EXPECT_EQ(store.backend(), Backend::secretService);
    EXPECT_EQ(FileKeyStore(folder(), name).load(), std::nullopt);
    EXPECT_EQ(lookup(name), (Bytes{'n', 'e', 'w'}));
}

// A keyring that exists but stays locked (its prompt dismissed, as a headless one does at once) is an error,
// never "nothing stored": the trust store keeps its list out of reach instead of saving over it, and the
// identity loader makes no second identity.
TEST_F(Keychain, ALockedItemThrowsAndNothingIsWrittenOverIt) {
    PrivateCollection collection;
    ASSERT_TRUE(collection.valid());
    const std::string pairedName = account("paired-locked");
    const std::string identityName = account("identity-locked");
    account((pairedName + "-unreadable").c_str());

    kelderin::MemoryKeyStore phoneKeys, otherKeys;
    const auto phone = kelderin::DeviceIdentity::load(phoneKeys, false);
    const auto other = kelderin::DeviceIdentity::load(otherKeys, false);
    const kelderin::TrustedDevice device(phone.publicKey(), "Phone", kelderin::Date{800'000'000}, Bytes(32, 7));
    const Bytes list = kelderin::toBytes(kelderin::Json::encode(std::vector{device}));
    kelderin::MemoryKeyStore identitySource;
    const auto identity = kelderin::DeviceIdentity::load(identitySource, false);
    collection.store(pairedName, list);
    collection.store(identityName, *identitySource.data);
    EXPECT_EQ(KeychainKeyStore(service, pairedName, folder()).load(), list);

    collection.lock();
    const auto unreadable = [&] { return std::make_unique<KeychainKeyStore>(service, pairedName + "-unreadable", folder()); };
    try {
        KeychainKeyStore(service, pairedName, folder()).load();
        ADD_FAILURE() << "a locked item loaded";
    } catch (const platform::KeychainError& e) {
        EXPECT_EQ(e.status(), 2) << e.what();  // SECRET_ERROR_IS_LOCKED
    }
    kelderin::TrustStore trust(std::make_unique<KeychainKeyStore>(service, pairedName, folder()), unreadable());
    EXPECT_TRUE(trust.devices().empty());
    EXPECT_THROW(trust.add(kelderin::TrustedDevice(other.publicKey(), "Other", kelderin::Date{1})),
                 platform::KeychainError);
    EXPECT_THROW(trust.remove(device.id()), platform::KeychainError);
    KeychainKeyStore identityStore(service, identityName, folder());
    EXPECT_THROW(kelderin::DeviceIdentity::load(identityStore, false), platform::KeychainError);
    EXPECT_EQ(identityStore.backend(), Backend::secretService);
    EXPECT_THROW(identityStore.save(Bytes{'S'}), platform::KeychainError);
    // Nothing went to the file store or beside the locked items either.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(FileKeyStore(folder(), identityName).path())));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(FileKeyStore(folder(), pairedName).path())));

    collection.unlock();
    EXPECT_EQ(itemCount(pairedName), 1);
    EXPECT_EQ(itemCount(identityName), 1);
    EXPECT_EQ(itemCount(pairedName + "-unreadable"), 0);
    EXPECT_EQ(lookup(pairedName), list);
    KeychainKeyStore unlockedIdentity(service, identityName, folder());
    EXPECT_EQ(kelderin::DeviceIdentity::load(unlockedIdentity, false).deviceID(), identity.deviceID());
    // The same trust store reads its list once the keyring opens, and only then changes it.
    trust.add(kelderin::TrustedDevice(other.publicKey(), "Other", kelderin::Date{1}));
    ASSERT_EQ(trust.devices().size(), 2u);
    EXPECT_EQ(trust.devices()[0], device);
}
