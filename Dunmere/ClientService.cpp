#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/LinkTexts.h"

#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/routes/Relay.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <unistd.h>

namespace dunmere {

namespace {

const std::string pairedMacsAccount(platform::KeychainKeyStore::pairedMacsAccount);
const std::string deviceIdentityAccount(platform::KeychainKeyStore::deviceIdentityAccount);

// Only the exact raw texts name a fit; anything else, other letter case included, is fill.
kelderin::ScreenFit readFit(const platform::Defaults& defaults) {
    const auto text = defaults.string(ClientService::screenFitKey);
    if (text == "fit") return kelderin::ScreenFit::fit;
    if (text == "stretch") return kelderin::ScreenFit::stretch;
    return kelderin::ScreenFit::fill;
}

}  // namespace

ClientService::ClientService(ClientEnvironment environment, QObject* parent)
    : QObject(parent),
      env_(std::move(environment)),
      renderer_(std::make_unique<VideoRenderer>()),
      files_(std::make_unique<kelderin::FileDesk>(
          env_.documentsFolder / receiveFolderName, std::nullopt,
          kelderin::FileDeskEnvironment{.mainQueue = env_.mainQueue, .workQueue = {}, .clock = env_.clock})),
      trust_(env_.keyStore(pairedMacsAccount),
             env_.keyStore(kelderin::TrustStore::unreadableAccount(pairedMacsAccount))),
      directInAuto_(this, env_.defaults->boolValue(directInAutoKey).value_or(false)),
      useCloudRendezvous_(this, env_.defaults->boolValue(useCloudRendezvousKey).value_or(false)),
      sound_(std::make_unique<SoundPlayer>(env_.makeSoundOutput(), env_.makeSoundDecoder)),
      fitMode_(this, readFit(*env_.defaults)),
      zoomLocked_(this, env_.defaults->boolValue(zoomLockedKey).value_or(false)),
      pointerSpeed_(this, env_.defaults->number(pointerSpeedKey).value_or(1.0)),
      followPointer_(this, env_.defaults->boolValue(followPointerKey).value_or(true)),
      smoothMotion_(this, env_.defaults->boolValue(smoothMotionKey).value_or(true)),
      streamQuality_(this, env_.defaults->integer(streamQualityKey).value_or(0)),
      soundOn_(this, env_.defaults->boolValue(soundOnKey).value_or(true)),
      relayBaseURL_(env_.defaults->string(relayBaseURLKey).value_or(std::string(kelderin::Relay::defaultBaseURL))) {
    resolver = std::make_unique<RendezvousLookup>(env_.mainQueue);
}

ClientService::~ClientService() = default;

void ClientService::loadIdentity() {
    paired = trust_.devices();
    files_->onFile = [weak = QPointer<ClientService>(this)](const std::filesystem::path& path,
                                                           const kelderin::FileTransfer::Manifest& manifest) {
        if (weak) weak->handleReceivedFile(path, manifest);
    };
    try {
        auto store = env_.keyStore(deviceIdentityAccount);
        // No secure element on this platform: the identity is a software key.
        auto loaded = kelderin::DeviceIdentity::load(*store, /*preferEnclave=*/false);
        const bool enclave = loaded.isEnclave();
        const std::string id = kelderin::DeviceIdentity::fingerprint(loaded.publicKey());
        identity = std::move(loaded);
        deviceID = id;
        hardwareKey = enclave;
    } catch (const std::exception&) {
        deviceID = keychainErrorText;
    }
}

void ClientService::setDirectInAuto(bool value) {
    directInAuto_ = value;
    env_.defaults->set(directInAutoKey, value);
}

void ClientService::setUseCloudRendezvous(bool value) {
    useCloudRendezvous_ = value;
    env_.defaults->set(useCloudRendezvousKey, value);
}

void ClientService::setSmoothMotion(bool value) {
    smoothMotion_ = value;
    env_.defaults->set(smoothMotionKey, value);
}

void ClientService::setStreamQuality(std::int64_t value) {
    streamQuality_ = value;
    env_.defaults->set(streamQualityKey, value);
}

void ClientService::setSoundOn(bool value) {
    soundOn_ = value;
    env_.defaults->set(soundOnKey, value);
    if (!value) sound_->stop();
    // Signed in or not, streaming or not: the Mac learns the wish as soon as there is a connection.
    if (peer) peer->sendChannel(kelderin::Channel::audio, kelderin::MacSound::Frame::want(value).encoded());
}

void ClientService::logDrop(const std::string& mac, const std::string& reason) {
    DropLog::append(*env_.defaults, Drop{kelderin::Date::now(*env_.clock), mac, reason});
    dropsChanged = dropsChanged() + 1;
}

std::vector<ClientService::Drop> ClientService::loadDrops(const std::string& mac) const {
    return DropLog::load(*env_.defaults, mac);
}

void ClientService::saveLastSession(const LastSession& record, const std::string& mac) {
    DropLog::saveLastSession(*env_.defaults, record, mac);
}

void ClientService::refreshLiveActivityLine() {
    if (!authorized() || !connectionRoute()) return;
    auto line = LinkTexts::liveActivityLine(*connectionRoute(), roundTripMs(), linkStale());
    if (line != liveActivityLine) liveActivityLine = std::move(line);
}

}  // namespace dunmere
