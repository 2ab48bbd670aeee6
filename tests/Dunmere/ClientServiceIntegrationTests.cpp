// Needs the Secret Service of scripts/test-services.sh (a private session bus with gnome-keyring).
#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using dunmere::ClientService;
using platform::KeychainKeyStore;

namespace {

kelderin::Bytes lookupIdentity() {
    QProcess tool;
    tool.start("secret-tool", {"lookup", "service", "com.ambrevale.farlink", "account", "device-identity-v2"});
    EXPECT_TRUE(tool.waitForFinished(30000)) << "secret-tool did not finish";
    return kelderin::fromQByteArray(tool.readAllStandardOutput());
}

}  // namespace

TEST(ClientServiceKeyring, LoadsOneIdentityFromTheSecretServiceForEveryWindow) {
    ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) << "no session bus: start scripts/test-services.sh";
    QTemporaryDir scratch;
    const std::filesystem::path folder = scratch.path().toStdString();
    dunmere::FakeClientEnvironment fakes(folder);
    auto environment = fakes.environment();
    // The machine's keyring; the file store beside it stays in the scratch folder and must not be used.
    std::vector<std::string> backends;
    environment.keyStore = [&](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
        return std::make_unique<KeychainKeyStore>(std::string(KeychainKeyStore::farlinkService), account,
                                                  (folder / "keys").string());
    };

    ClientService first(environment);
    first.loadIdentity();
    ASSERT_TRUE(first.identity.has_value()) << first.deviceID();
    EXPECT_EQ(first.deviceID().size(), 16u);
    EXPECT_FALSE(first.hardwareKey());

    ClientService second(environment);
    second.loadIdentity();
    EXPECT_EQ(second.deviceID(), first.deviceID());

    // Another Secret Service client finds the identity under the service and account, and it is this one.
    kelderin::MemoryKeyStore copy;
    copy.data = lookupIdentity();
    ASSERT_FALSE(copy.data->empty());
    EXPECT_EQ(kelderin::DeviceIdentity::load(copy, false).deviceID(), first.deviceID());
    EXPECT_FALSE(std::filesystem::exists(folder / "keys"));
}
