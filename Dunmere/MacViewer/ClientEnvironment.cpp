#include "Dunmere/MacViewer/ClientEnvironment.h"

#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Platform/Audio/PulseSoundOutput.h"
#include "Platform/Bonjour/ServiceLink.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Defaults/FileDefaults.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Keychain/KeychainKeyStore.h"
#include "Platform/Pasteboard/QtPasteboard.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStandardPaths>
#include <QSysInfo>

namespace dunmere {

namespace {

// systemd-hostnamed's pretty name, else the host name, else "Mac".
std::string machineName() {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                               "org.freedesktop.DBus.Properties", "Get");
    call << QString("org.freedesktop.hostname1") << QString("PrettyHostname");
    // Asked once per pairing; a missing or slow daemon must not hold the window up for long.
    const auto reply = QDBusConnection::systemBus().call(call, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const auto pretty = reply.arguments().first().value<QDBusVariant>().variant().toString().trimmed();
        if (!pretty.isEmpty()) return pretty.toStdString();
    }
    const auto host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? "Mac" : host.toStdString();
}

}  // namespace

ClientEnvironment ClientEnvironment::system() {
    ClientEnvironment environment;
    environment.defaults = platform::FileDefaults::standard();
    environment.keyStore = [](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
        return std::make_unique<platform::KeychainKeyStore>(
            std::string(platform::KeychainKeyStore::farlinkService), account);
    };
    environment.documentsFolder =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    environment.scratchFolder = platform::PrivateFolder::standard("ostrel-clipboard").path();
    environment.pasteboard = std::make_shared<platform::QtPasteboard>();
    environment.makeSoundOutput = [] { return std::make_unique<platform::PulseSoundOutput>(); };
    environment.makeSoundDecoder = platform::SoundDecoder::factory();
    environment.notices = platform::DBusNotifier::shared();
    environment.asks = platform::DBusNotifier::shared();
    environment.groupContainer = SharedOutbox::appGroupContainer();
    environment.clock = &kelderin::Clock::system();
    environment.mainQueue = kelderin::Queue::sharedMain();
    environment.makeLink = systemLink;
    environment.makeBrowser = systemBrowser;
    environment.deviceName = machineName;
    return environment;
}

std::shared_ptr<kelderin::ByteLink> ClientEnvironment::systemLink(const viewer::Endpoint& endpoint) {
    if (const auto* service = std::get_if<viewer::ServiceEndpoint>(&endpoint))
        return platform::ServiceLink::create(*service);
    if (const auto* url = std::get_if<viewer::WebSocketURL>(&endpoint))
        return kelderin::WebSocketByteLink::create(url->url);
    const auto& hostPort = std::get<viewer::HostPort>(endpoint);
    return kelderin::NWByteLink::dial(QString::fromStdString(hostPort.host), hostPort.port);
}

std::unique_ptr<platform::ServiceBrowser> ClientEnvironment::systemBrowser() {
    return std::make_unique<platform::AvahiBrowser>(kelderin::Queue::sharedMain());
}

}  // namespace dunmere
