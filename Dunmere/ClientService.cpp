#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/LinkTexts.h"
#include "Dunmere/MacViewer/SharedOutbox.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/Channel.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
      soundOn_(this, env_.defaults->boolValue(soundOnKey).value_or(true)) {}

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

void ClientService::handleReceivedFile(const std::filesystem::path&, const kelderin::FileTransfer::Manifest&) {
    // Forwarding, the pasteboard and the notes on received files come with the received-files work.
}

bool ClientService::isLightStream() const {
    if (streamQuality_() == 2) return true;
    if (streamQuality_() != 0) return false;
    if (!onWiFi) return true;
    return connectionRoute() && kelderin::RouteKind::fromTitle(*connectionRoute()) == kelderin::RouteKind::relay;
}

void ClientService::forget(const kelderin::TrustedDevice& mac) {
    const std::string id = kelderin::DeviceIdentity::fingerprint(mac.publicKey());
    try {
        trust_.remove(id);
    } catch (const std::exception&) {
        // The list shows what the store still holds; the next removal tries again.
    }
    paired = trust_.devices();

    const bool current = macID() ? *macID() == id : connectedMac() && connectedMac()->starts_with(mac.name());
    if (!current) return;
    userEnded = true;
    stopTrying();
    stopStreamLocally(false);
    if (peer) peer->close(removedReason);
}

void ClientService::stopTrying() {
    if (candidate) candidate->close(endedReason);
    candidate = nullptr;
    switchingTo = std::nullopt;
    setReconnecting(false);
    planSteps.clear();
    planMac = std::nullopt;
    ++redialToken;
}

void ClientService::setReconnecting(bool value) {
    const bool wasReconnecting = reconnecting();
    reconnecting = value;
    if (!wasReconnecting || reconnecting() || streaming() || resumeStreamOnReconnect) return;
    streamSize = std::nullopt;
    renderer_->reset();
    heldStill = std::nullopt;
    awaitingFirstFrame = false;
}

void ClientService::stopStreamLocally(bool keepStill) {
    sound_->stop();
    streaming = false;
    if (!keepStill) streamSize = std::nullopt;
    curtainOn = false;
    if (statsTimer) statsTimer->cancel();
    statsTimer = nullptr;
    fps = 0;
    megabitsPerSecond = 0;
    if (keepStill) {
        heldStill = lastKeyframe ? renderer_->snapshot(*lastKeyframe) : std::nullopt;
        awaitingFirstFrame = true;
        renderer_->flush();
    } else {
        renderer_->reset();
        heldStill = std::nullopt;
        awaitingFirstFrame = false;
    }
    lastKeyframe = std::nullopt;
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

std::string ClientService::relayCloseText(std::string_view reason) { return LinkTexts::relayCloseText(reason); }

std::optional<kelderin::LinkReport> ClientService::linkReport() const {
    if (!authorized() || !connectionRoute()) return std::nullopt;
    const auto nowMs = static_cast<std::uint64_t>(std::max(0.0, std::floor(env_.clock->now() * 1000.0)));
    const std::uint64_t silence = LinkTexts::silenceMs(nowMs, lastPongMs);
    const auto& connected = connectedMac();
    const bool macInSight = connected && std::any_of(macs().begin(), macs().end(),
                                                     [&](const FoundMac& mac) { return mac.name == *connected; });
    return kelderin::LinkReport::make(
        LinkTexts::linkMethod(*connectionRoute()), roundTripMs(),
        streaming() ? std::optional<std::int64_t>(fps()) : std::nullopt, onWiFi, macInSight, routeFailures(),
        static_cast<std::int64_t>(std::min<std::uint64_t>(silence, std::numeric_limits<std::int64_t>::max())));
}

std::optional<double> ClientService::linkQuality() const {
    const auto report = linkReport();
    if (!report || !roundTripMs()) return std::nullopt;
    return LinkTexts::linkQuality(report->method, *roundTripMs());
}

bool ClientService::isOnWiFiRoute() const {
    return authorized() && connectionRoute() &&
           kelderin::RouteKind::fromTitle(*connectionRoute()) == kelderin::RouteKind::wifi;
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

void ClientService::receiveAgentAsk(const AgentAsk& ask) {
    const auto& open = agentAsks();
    if (std::any_of(open.begin(), open.end(), [&](const AgentAsk& known) { return known.id == ask.id; })) return;
    auto asks = open;
    asks.insert(asks.begin(), ask);
    agentAsks = std::move(asks);
    env_.asks->ask(this, ask.id, ask.title, ask.body, [weak = QPointer<ClientService>(this), id = ask.id](bool allow) {
        if (weak) weak->answerAgentAsk(id, allow);
    });
}

void ClientService::answerAgentAsk(const std::string& id, bool allow) {
    if (peer) peer->send({kelderin::RemoteMessage::AlertReply{id, allow}});
    auto asks = agentAsks();
    std::erase_if(asks, [&](const AgentAsk& ask) { return ask.id == id; });
    agentAsks = std::move(asks);
    env_.asks->withdraw(this, id);
}

void ClientService::shareAtSignIn() {
    std::vector<std::string> names;
    for (const auto& mac : paired()) names.push_back(mac.name());
    SharedOutbox(env_.groupContainer, env_.defaults).publishMacs(names);
    env_.mainQueue->postAfter(sharedOutboxDelay, [weak = QPointer<ClientService>(this)] {
        if (weak) weak->sendSharedOutbox();
    });
}

std::string_view ClientService::clipboardCut(std::string_view text) {
    const auto sendable = [](std::string_view prefix) { return kelderin::ClipboardSync::shouldSend(prefix, std::nullopt); };
    const std::string_view cut = kelderin::Unicode::prefixCharacters(text, kelderin::ClipboardSync::maxBytes);
    if (cut.empty() || sendable(cut)) return cut;
    // Escaped or wide characters push the message past the cap: keep the longest start that still fits.
    const auto characters = kelderin::Unicode::characters(cut);
    std::size_t fits = 0;
    std::size_t tooLong = characters.size();
    while (tooLong - fits > 1) {
        const std::size_t middle = fits + (tooLong - fits) / 2;
        const auto& last = characters[middle - 1];
        if (sendable(cut.substr(0, static_cast<std::size_t>(last.data() + last.size() - cut.data())))) fits = middle;
        else tooLong = middle;
    }
    if (fits == 0) return cut.substr(0, 0);
    const auto& last = characters[fits - 1];
    return cut.substr(0, static_cast<std::size_t>(last.data() + last.size() - cut.data()));
}

void ClientService::sendSharedOutbox() {
    if (!authorized() || !peer) return;
    for (const auto& item : SharedOutbox(env_.groupContainer, env_.defaults).drain()) {
        switch (item.kind) {
        case SharedOutbox::Item::Kind::url: peer->send({kelderin::RemoteMessage::OpenURL{item.value}}); break;
        case SharedOutbox::Item::Kind::text: {
            const auto text = clipboardCut(item.value);
            // An empty text would only blank the Mac's clipboard.
            if (text.empty()) continue;
            peer->send({kelderin::RemoteMessage::Clipboard{std::string(text)}});
            break;
        }
        case SharedOutbox::Item::Kind::file: files_->sendFile(item.file); break;
        }
        clipboardNotice = sharedNotice;
    }
}

}  // namespace dunmere
