#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/LinkTexts.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/Channel.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <unistd.h>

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

void ClientService::sendInput(const kelderin::InputEvent& event) {
    if (!authorized() || !event.isValid()) return;
    if (!event.needsNoScreen() && (!streaming() || !streamSize())) return;
    if (peer) peer->send(kelderin::RemoteMessage::Input{event});
    using E = kelderin::InputEvent;
    const bool clearsEcho = std::visit(
        []<typename Case>(const Case& kind) {
            if constexpr (std::is_same_v<Case, E::Key>) {
                // Delete alone edits the echoed line; anything else typed moves on from it.
                constexpr std::uint16_t deleteKey = 51;
                return !(kind.code == deleteKey && kind.modifiers.isEmpty());
            }
            return std::is_same_v<Case, E::Click> || std::is_same_v<Case, E::Drag> ||
                   std::is_same_v<Case, E::PressHere> || std::is_same_v<Case, E::DragHere> ||
                   std::is_same_v<Case, E::RightDrag> || std::is_same_v<Case, E::WindowDrag> ||
                   std::is_same_v<Case, E::SelectDrag>;
        },
        event.value);
    if (clearsEcho) clearFieldEcho();
}

void ClientService::clearFieldEcho() {
    if (!typedLine().empty()) typedLine = "";
    if (!fieldNote().empty()) fieldNote = "";
}

std::optional<kelderin::Bytes> ClientService::pasteboardImagePNG() const {
    if (env_.pasteboard->text()) return std::nullopt;
    return env_.pasteboard->imagePNG();
}

void ClientService::sendClipboard() {
    if (!authorized() || !peer) return;
    if (const std::optional<kelderin::Bytes> image = pasteboardImagePNG()) {
        if (image->size() > maxClipboardImageBytes) {
            clipboardNotice = std::string("Image too large (20 MB max)");
            return;
        }
        // A private file, gone once its transfer no longer needs it: the image is nobody else's to read.
        const auto file =
            platform::PrivateFolder(env_.scratchFolder).writeNew(kelderin::ClipboardSync::newImageName(), *image);
        if (!file) return;
        files_->sendFile(*file, [path = *file] { ::unlink(path.c_str()); });
        clipboardNotice = std::string("Sending image to Mac clipboard");
        return;
    }
    const std::optional<std::string> text = env_.pasteboard->text();
    if (!text) {
        clipboardNotice = std::string("Nothing copied on this iPhone");
        return;
    }
    if (!kelderin::ClipboardSync::shouldSend(*text, std::nullopt)) {
        clipboardNotice = std::string("Too large to send (max 48 KB of text)");
        return;
    }
    lastClipboard = *text;
    peer->send(kelderin::RemoteMessage::Clipboard{*text});
    clipboardNotice = std::string("Sent to Mac clipboard");
}

std::optional<std::uint32_t> ClientService::rememberedDisplay() const {
    const std::optional<double> stored = env_.defaults->number(displayKey());
    if (!stored || !std::isfinite(*stored) || *stored < 0 || *stored > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*stored);
}

void ClientService::selectDisplay(std::uint32_t id) {
    if (!authorized() || !peer) return;
    if (currentDisplayID() == id) return;
    currentDisplayID = id;
    env_.defaults->set(displayKey(), static_cast<std::int64_t>(id));
    renderer_->reset();
    peer->send(kelderin::RemoteMessage::SelectDisplay{id});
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

}  // namespace dunmere
