#include "Dunmere/MacViewer/ClientEnvironment.h"

#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Platform/Audio/QtSoundOutput.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Defaults/FileDefaults.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QStandardPaths>

namespace dunmere {

ClientEnvironment ClientEnvironment::system() {
    ClientEnvironment environment;
    environment.defaults = platform::FileDefaults::standard();
    environment.keyStore = [](const std::string& account) -> std::unique_ptr<kelderin::KeyStore> {
        return std::make_unique<platform::KeychainKeyStore>(
            std::string(platform::KeychainKeyStore::farlinkService), account);
    };
    environment.documentsFolder =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    environment.makeSoundOutput = [] { return std::make_unique<platform::QtSoundOutput>(); };
    environment.makeSoundDecoder = platform::SoundDecoder::factory();
    environment.asks = platform::DBusNotifier::shared();
    environment.groupContainer = SharedOutbox::appGroupContainer();
    environment.clock = &kelderin::Clock::system();
    environment.mainQueue = kelderin::Queue::sharedMain();
    return environment;
}

}  // namespace dunmere
