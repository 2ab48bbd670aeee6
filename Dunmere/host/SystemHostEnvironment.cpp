#include "Dunmere/host/SystemHostEnvironment.h"

#include "Dunmere/host/ComputerName.h"
#include "Dunmere/host/DuckDNSUpdater.h"
#include "Dunmere/host/NetworkProbes.h"
#include "Dunmere/host/PowerProbes.h"
#include "Dunmere/host/SessionJournal.h"
#include "Platform/Defaults/FileDefaults.h"
#include "Platform/Keychain/KeychainKeyStore.h"
#include "Platform/Pasteboard/QtPasteboard.h"
#include "Platform/PortMapping/PortMapper.h"

#include <QStandardPaths>

namespace dunmere {

HostEnvironment systemHostEnvironment() {
    HostEnvironment env;
    env.defaults = platform::FileDefaults::standard();
    env.keyStore = [](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
        return std::make_unique<platform::KeychainKeyStore>(std::string(platform::KeychainKeyStore::farlinkService),
                                                            account);
    };
    // There always is a Downloads location (Qt falls back to the home folder).
    env.downloadsFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    env.journalFolder = SessionJournal::defaultFolder();
    env.clock = &kelderin::Clock::system();
    env.mainQueue = kelderin::Queue::sharedMain();
    env.computerName = computerName;
    env.interfaceSubnets = LocalAddress::interfaceSubnets;
    env.publisher = std::make_shared<platform::AvahiPublisher>(env.mainQueue);
    env.power = std::make_shared<platform::LinuxPowerAssertions>();
    env.notifier = std::make_shared<platform::DBusNotifier>();
    env.pasteboard = std::make_shared<platform::QtPasteboard>();
    env.readWakeForNetwork = [] { return PowerProbes::readWakeForNetwork(); };
    env.detectGlobalIPv6 = [] { return NetworkProbes::detectGlobalIPv6(); };
    env.readWakeFacts = [] { return NetworkProbes::readWakeFacts(); };
    env.remoteAccess = std::make_shared<NoRemoteAccess>();
    env.portMapper = std::make_shared<platform::PortMapper>();
    env.dynamicDNS = std::make_shared<DuckDNSUpdater>();
    return env;
}

}  // namespace dunmere
