#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/DropLog.h"
#include "Dunmere/MacViewer/Endpoints.h"
#include "Dunmere/MacViewer/LinkTexts.h"
#include "Dunmere/MacViewer/SharedOutbox.h"

#include "Kelderin/base/UUID.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/ClipboardSync.h"
#include "Kelderin/channels/MacSound.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/routes/Relay.h"
#include "Kelderin/routes/WakeOnLAN.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/Stealth.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QScreen>
#include <QLocale>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace dunmere {

namespace {

// The bye a Mac sends on the old connection when the same device signs in over another route.
constexpr std::string_view replacedByNewRoute = "replaced by a new route";

// The drop log's reason for a session the Mac ended with a bye.
std::string macEndedReason(std::string_view bye) { return "Mac ended the session (" + std::string(bye) + ")"; }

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

void ClientService::handleReceivedFile(const std::filesystem::path& path,
                                       const kelderin::FileTransfer::Manifest& manifest) {
    const std::string savedName = path.filename().string();
    // Only a picture is the Mac's clipboard; a file that merely carries the name is kept like any other.
    if (kelderin::FileTransfer::isClipboardName(manifest.name) && env_.pasteboard->writeImageFile(path)) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        clipboardNotice = std::string("Image copied on Mac");
        return;
    }
    if (ClientService* target = forwardFilesTo.data()) {
        forwardFilesTo = nullptr;
        forwardFile(path, *target);
        clipboardNotice = "Sending " + savedName + " to " + target->connectedMac().value_or("the other Mac");
        return;
    }
    clipboardNotice = "Saved " + savedName + " from Mac";
}

void ClientService::forwardFile(const std::filesystem::path& file, ClientService& target) {
    // The copy is made off the main thread: a large file would otherwise freeze the window while it copies.
    if (!forwardWork_) forwardWork_ = std::make_unique<kelderin::SerialQueue>("farlink.forward");
    forwardWork_->post([file, scratch = env_.scratchFolder, outboxPath = outboxFolder(), mainQueue = env_.mainQueue,
                        target = QPointer<ClientService>(&target)]() mutable {
        // A copy nobody else can swap before it goes, so later changes to the received file do not reach the
        // other Mac; without one, the received file itself is sent.
        const platform::PrivateFolder outbox(outboxPath);
        const platform::PrivateFolder folder(outbox.path() / kelderin::UUID::random().text());
        std::optional<std::filesystem::path> copy;
        if (platform::PrivateFolder(scratch).ensure() && outbox.ensure())
            copy = folder.copyNew(file.filename().string(), file);
        if (!copy) {
            std::error_code ignored;
            std::filesystem::remove(folder.path(), ignored);
        }
        mainQueue->post([file, copy, target = std::move(target)] {
            const auto removeCopy = [copy] {
                std::error_code ignored;
                std::filesystem::remove(*copy, ignored);
                std::filesystem::remove(copy->parent_path(), ignored);
            };
            if (!target) {
                if (copy) removeCopy();
                return;
            }
            if (copy) target->files().sendFile(*copy, removeCopy);
            else target->files().sendFile(file);
        });
    });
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
    resetStreamIfIdle(wasReconnecting);
}

void ClientService::resetStreamIfIdle(bool wasReconnecting) {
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

std::int64_t ClientService::mainScreenPixelWidth() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return widthWithoutScreen;
    return static_cast<std::int64_t>(screen->geometry().width() * screen->devicePixelRatio());
}

void ClientService::startStream() {
    if (!authorized() || !peer || streaming()) return;
    streamError = std::nullopt;
    streaming = true;
    renderer_->reset();
    peer->sendChannel(kelderin::Channel::audio, kelderin::MacSound::Frame::want(soundOn()).encoded());
    const bool light = isLightStream();
    const std::int64_t frameRate = light || !smoothMotion() ? 30 : 60;
    peer->send({kelderin::RemoteMessage::StreamPrefs{frameRate, smoothMotion() && !light}});
    const std::int64_t width = mainScreenPixelWidth();
    renderer_->setAskedWidth(width);
    peer->send({kelderin::RemoteMessage::StartStream{width}});
    if (statsTimer) statsTimer->cancel();
    scheduleStatsTick();
}

void ClientService::scheduleStatsTick() {
    statsTimer = env_.mainQueue->postAfter(1.0, [weak = QPointer<ClientService>(this)] {
        if (!weak) return;
        weak->statsTick();
        weak->scheduleStatsTick();
    });
}

void ClientService::statsTick() {
    fps = framesThisSecond;
    megabitsPerSecond = static_cast<double>(bytesThisSecond) * 8.0 / 1'000'000.0;
    framesThisSecond = 0;
    bytesThisSecond = 0;
}

void ClientService::handleVideo(const kelderin::VideoPacket& packet) {
    if (!streaming()) return;
    if (packet.isKeyframe) lastKeyframe = packet;
    ++framesThisSecond;
    bytesThisSecond += static_cast<std::int64_t>(packet.data.size());
    if (awaitingFirstFrame() && packet.isKeyframe) awaitingFirstFrame = false;
    if (onVideoPacket) onVideoPacket(packet);
    if (renderer_->enqueue(packet)) return;
    const double now = env_.clock->monotonic();
    if (lastKeyframeRequestMonotonic && now - *lastKeyframeRequestMonotonic <= 1.0) return;
    lastKeyframeRequestMonotonic = now;
    lastKeyframeRequest = kelderin::Date::now(*env_.clock);
    if (peer) peer->send({kelderin::RemoteMessage::RequestKeyframe{}});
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
    // Silence on the monotonic clock, as the keep-alive measures it: a wall clock set back or forward says
    // nothing about the link. No answer yet: none.
    const std::int64_t silence = lastPongMs == 0 ? 0 : std::max<std::int64_t>(0, silentFor());
    const auto& connected = connectedMac();
    const bool macInSight = connected && std::any_of(macs().begin(), macs().end(),
                                                     [&](const FoundMac& mac) { return mac.name == *connected; });
    return kelderin::LinkReport::make(
        LinkTexts::linkMethod(*connectionRoute()), roundTripMs(),
        streaming() ? std::optional<std::int64_t>(fps()) : std::nullopt, onWiFi, macInSight, routeFailures(),
        silence);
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

void ClientService::receiveAlert(const kelderin::RemoteMessage::Alert& alert) {
    auto list = alerts();
    list.insert(list.begin(), {kelderin::UUID::random(), alert.source, alert.title, alert.body,
                               kelderin::Date::now(*env_.clock)});
    if (list.size() > keptAlerts) list.resize(keptAlerts);
    alerts = std::move(list);
    env_.notices->post(alert.title, alert.body);
}

void ClientService::receiveAgentAsk(const AgentAsk& ask) {
    const auto& open = agentAsks();
    if (std::any_of(open.begin(), open.end(), [&](const AgentAsk& known) { return known.id == ask.id; })) return;
    auto asks = open;
    asks.insert(asks.begin(), ask);
    std::vector<std::string> dropped;
    while (asks.size() > keptAlerts) {
        dropped.push_back(asks.back().id);
        asks.pop_back();
    }
    agentAsks = std::move(asks);
    for (const auto& id : dropped) env_.asks->withdraw(this, id);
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

namespace dunmere {

namespace {

using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RouteKind;

// The local time of day in the locale's short time style, seconds always shown.
std::string timeOfDay(kelderin::Date now) {
    const QLocale locale = QLocale::system();
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (!format.contains('s')) {
        const auto minutes = format.indexOf("mm");
        if (minutes >= 0) format.insert(minutes + 2, ":ss");
    }
    const auto time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(now.unixSeconds() * 1000.0)))
                          .toLocalTime()
                          .time();
    return locale.toString(time, format).toStdString();
}

}  // namespace

// Dialing.

void ClientService::connect(const kelderin::TrustedDevice& mac, Route route, bool openScreen) {
    if (peer) {
        const bool sameDial = connectedMac() == mac.name() || (lastTarget && lastTarget->mac.name == mac.name());
        if (!sameDial) {
            noteRoute(connectedMac().value_or("Another Mac") + " is using this connection · disconnect it to connect " +
                      mac.name());
            return;
        }
        if (route != Route::automatic) {
            openScreenWhenReady = openScreen;
            switchRoute(route);
            return;
        }
        if (openScreen) {
            if (authorized()) startStream();
            else openScreenWhenReady = true;
            return;
        }
        if (authorized()) switchRoute(Route::automatic);
        return;
    }
    noteRoute("Connecting to " + mac.name() + " over " + std::string(route.title()) + "…");
    openScreenWhenReady = openScreen;
    assignedMac = mac.name();
    env_.defaults->set(lastMacKey, mac.name());
    env_.defaults->set(autoConnectKey, true);
    planConnect(mac, route.choice(), true);
}

kelderin::ConnectPlan::Facts ClientService::connectFacts(const kelderin::TrustedDevice& mac) const {
    return {
        .onWiFi = onWiFi,
        .macOnThisWiFi = isInSight(mac),
        .hasLinkKey = mac.linkKey.has_value(),
        .hasIPv6 = mac.remoteIPv6.has_value(),
        .hasIPv4 = mac.remoteAddress.has_value() && !mac.remoteAddress->empty(),
        .directInAuto = directInAuto(),
    };
}

void ClientService::planConnect(const kelderin::TrustedDevice& mac, kelderin::RouteChoice choice, bool fresh) {
    if (peer || !identity) return;
    if (fresh) {
        reconnectAttempts = 0;
        setReconnecting(false);
        userEnded = false;
        resumeStreamOnReconnect = false;
    }
    routeFailures = {};
    triedCloud = false;
    skippedRelay = false;
    problem = std::nullopt;
    planMac = mac;
    planChoice = choice;
    const auto outcome = kelderin::ConnectPlan::plan(choice, connectFacts(mac));
    if (const auto* blocked = std::get_if<kelderin::ConnectPlan::Blocked>(&outcome)) {
        planSteps.clear();
        if (reconnecting()) scheduleRedial(mac.name());
        else problem = LinkTexts::blocked(blocked->kind, mac.name(), onWiFi);
        return;
    }
    planSteps = std::get<std::vector<kelderin::ConnectPlan::Step>>(outcome);
    dialNext();
}

void ClientService::dialNext() {
    while (planMac && !peer) {
        if (pickAfterDrop) {
            const Route route = *std::exchange(pickAfterDrop, std::nullopt);
            planConnect(*planMac, route.choice(), false);
            return;
        }
        if (planSteps.empty()) {
            allRoutesFailed(*planMac);
            return;
        }
        const auto step = planSteps.front();
        planSteps.erase(planSteps.begin());
        if (step.route == RouteKind::relay && !relaySetUp()) {
            skippedRelay = true;
            logStep(LinkTexts::relayNotSetUp().text);
            continue;
        }
        if (const auto next = target(step.route, *planMac)) {
            dialStep(next->mac, next->mode, true, step.timeout);
            return;
        }
    }
}

bool ClientService::relaySetUp() const { return kelderin::Relay::isSetUp(relayBaseURL_); }

std::optional<ClientService::Target> ClientService::target(RouteKind route,
                                                           const kelderin::TrustedDevice& mac) const {
    if (route == RouteKind::wifi) {
        for (const auto& found : macs())
            if (found.name == mac.name()) return Target{found, PeerConnection::Open{}};
        return std::nullopt;
    }
    if (!mac.linkKey) return std::nullopt;
    const PeerConnection::Mode mode = PeerConnection::StealthClient{*mac.linkKey};
    if (route == RouteKind::relay) {
        const auto url = kelderin::Relay::url(relayBaseURL_, kelderin::Relay::roomID(*mac.linkKey),
                                              kelderin::Relay::Role::phone);
        if (!url) return std::nullopt;
        return Target{{mac.name(), viewer::WebSocketURL{*url}}, mode};
    }
    const auto& text = route == RouteKind::ipv6 ? mac.remoteIPv6 : mac.remoteAddress;
    if (!text) return std::nullopt;
    const auto endpoint = Endpoints::parseHostPort(*text);
    if (!endpoint) return std::nullopt;
    return Target{{mac.name(), *endpoint}, mode};
}

void ClientService::dialStep(const FoundMac& dialTarget, const PeerConnection::Mode& mode, bool fromPlan,
                             std::optional<double> timeout) {
    if (!identity || peer) return;
    if (!fromPlan) {
        if (!reconnecting()) reconnectAttempts = 0;
        userEnded = false;
    }
    lastTarget = Target{dialTarget, mode};
    pendingRoute = Endpoints::label(dialTarget.endpoint);
    auto link = makeLink(dialTarget.endpoint);
    dialLink = link;
    logStep("Trying " + std::string(LinkTexts::routeWord(*pendingRoute())) + " to " + dialTarget.name +
            (onWiFi ? " (iPhone on Wi-Fi)" : " (iPhone on cellular)"));
    auto connection = PeerConnection::create(std::move(link), kelderin::Handshake::Role::client, *identity, mode,
                                             env_.peerEnvironment);
    connection->connectDeadline = timeout;
    attach(connection, dialTarget, mode);
    peer = connection;
    connection->start();
}

std::shared_ptr<kelderin::ByteLink> ClientService::makeLink(const viewer::Endpoint& endpoint) {
    return env_.makeLink(endpoint);
}

void ClientService::attach(const std::shared_ptr<PeerConnection>& connection, const FoundMac& dialTarget,
                           const PeerConnection::Mode& mode) {
    const QPointer<ClientService> weakService(this);
    const std::weak_ptr<PeerConnection> weakConnection(connection);
    // The service and this connection are alive and it is still the current one.
    const auto current = [weakService, weakConnection]() -> ClientService* {
        const auto connection = weakConnection.lock();
        if (!weakService || !connection || weakService->peer != connection) return nullptr;
        return weakService.data();
    };
    connection->onState = [current, dialTarget, mode](ConnectionState newState) {
        if (auto* service = current()) service->handleState(newState, dialTarget, mode);
    };
    connection->onMessage = [current, dialTarget](const kelderin::RemoteMessage& message) {
        if (auto* service = current()) service->handleMessage(message, dialTarget);
    };
    connection->onVideo = [current](kelderin::VideoPacket packet) {
        if (auto* service = current(); service && service->authorized()) service->handleVideo(packet);
    };
}

std::optional<viewer::HostPort> ClientService::parseHostPort(std::string_view text) {
    return Endpoints::parseHostPort(text);
}

std::string ClientService::endpointLabel(const viewer::Endpoint& endpoint) { return Endpoints::label(endpoint); }

std::string ClientService::blockedText(kelderin::LinkProblem::Kind kind, const std::string& name, bool onWiFiNow) {
    return LinkTexts::blocked(kind, name, onWiFiNow).text;
}

void ClientService::logStep(const std::string& text) {
    routeLogQueue.push_back(timeOfDay(kelderin::Date::now(*env_.clock)) + " " + text);
    if (routeLogQueue.size() > routeLogKept)
        routeLogQueue.erase(routeLogQueue.begin(), routeLogQueue.end() - routeLogKept);
    auto steps = recentSteps();
    steps.push_back(text);
    if (steps.size() > recentStepsKept) steps.erase(steps.begin(), steps.end() - recentStepsKept);
    recentSteps = std::move(steps);
    flushRouteLog();
}

void ClientService::flushRouteLog() {
    if (!authorized() || !peer) return;
    for (const auto& line : routeLogQueue)
        peer->send({kelderin::RemoteMessage::RouteLog{
            std::string(kelderin::Unicode::prefixCharacters(line, routeLogLineCharacters))}});
    routeLogQueue.clear();
}

void ClientService::noteRoute(const std::string& text) {
    routeNote = text;
    logStep(text);
}

// Session life.

void ClientService::handleState(ConnectionState newState, const FoundMac& reported, const PeerConnection::Mode&) {
    // A copy: what reported refers to belongs to the connection's callback, which a hand-over made while the
    // window re-renders below may replace.
    const FoundMac dialTarget = reported;
    const bool outer = !std::exchange(handlingState, true);
    const auto done = qScopeGuard([this, outer] {
        if (!outer) return;
        handlingState = false;
        if (const auto handOverNow = std::exchange(deferredHandOver, nullptr)) handOverNow();
    });
    state = newState;
    if (newState == ConnectionState::connected) {
        if (peer) handlePairingOutcome(*peer, dialTarget);
        return;
    }
    if (newState != ConnectionState::disconnected && newState != ConnectionState::failed) return;

    const bool wasAuthorized = authorized();
    const bool wasStreaming = streaming();
    const bool saidBye = std::exchange(macSaidBye, false);
    // The connection outlives endSession for the checks below.
    const auto ended = peer;
    // The Mac ends the live session itself once the switch candidate has signed in there: the session moves on,
    // nothing was lost.
    const bool movedToCandidate =
        candidate && saidBye && dropReason == macEndedReason(replacedByNewRoute);
    if (wasAuthorized && !userEnded && !handoffRoute && !movedToCandidate) {
        const std::string why =
            dropReason.value_or(newState == ConnectionState::failed ? "Connection failed" : "Link closed");
        logDrop(dialTarget.name, why + " · " + connectionRoute().value_or("route unknown"));
    }
    dropReason = std::nullopt;
    endSession();

    if (candidate && !userEnded) {
        setReconnecting(true);
        if (wasStreaming) resumeStreamOnReconnect = true;
        return;
    }
    const auto& devices = paired();
    const auto dev = std::find_if(devices.begin(), devices.end(),
                                  [&](const kelderin::TrustedDevice& device) { return device.name() == dialTarget.name; });
    if (dev == devices.end()) {
        setReconnecting(false);
        if (newState == ConnectionState::failed && !problem() && !invite) problem = LinkTexts::couldNotReach(dialTarget.name);
        return;
    }
    const kelderin::TrustedDevice mac = *dev;
    if (handoffRoute) {
        const Route route = *std::exchange(handoffRoute, std::nullopt);
        planConnect(mac, route.choice(), false);
        return;
    }
    if (userEnded) {
        stopTrying();
        return;
    }
    if (ended && ended->versionMismatch()) {
        problem = LinkTexts::versionMismatch(mac.name());
        logStep("Version differs from the Mac");
        stopTrying();
        return;
    }
    if (problem()) {
        using Kind = kelderin::LinkProblem::Kind;
        const Kind kind = problem()->kind;
        if (kind == Kind::unknownMac || kind == Kind::pairing || kind == Kind::needsRepair) {
            stopTrying();
            return;
        }
    }
    if (wasAuthorized) {
        if (saidBye) {
            stopTrying();
            return;
        }
        if (wasStreaming) resumeStreamOnReconnect = true;
        reconnectAttempts = 0;
        problem = std::nullopt;
        scheduleRedial(mac.name());
        return;
    }
    const std::string label = Endpoints::label(dialTarget.endpoint);
    auto failures = routeFailures();
    failures.push_back(label);
    routeFailures = std::move(failures);
    std::string relay;
    if (const auto link = std::dynamic_pointer_cast<kelderin::WebSocketByteLink>(dialLink.lock()))
        if (const auto reason = link->closeReason()) relay = ": " + relayCloseText(*reason);
    logStep(std::string(LinkTexts::routeWord(label)) + " failed" + relay);
    dialNext();
}

void ClientService::handlePairingOutcome(PeerConnection& connection, const FoundMac& dialTarget) {
    const auto& key = connection.peerIdentityKey();
    const auto& hash = connection.transcriptHash();
    // A connection refused here is heard no more: an `authorized` already on its way signs nothing in.
    const auto refuse = [&connection](std::string reason) {
        connection.onMessage = nullptr;
        connection.close(std::move(reason));
    };
    if (!key || !hash) {
        refuse("closed");
        return;
    }
    macID = connection.peerDeviceID();

    if (invite && inviteTried.count(dialTarget.name) > 0) {
        if (kelderin::PairingInvite::hostKeyHashOf(*key) == invite->hostKeyHash) {
            if (invite->isExpired(kelderin::Date::now(*env_.clock))) {
                problem = LinkTexts::pairingCodeExpired();
                refuse("code expired");
                return;
            }
            std::string name = env_.deviceName();
            if (name.empty()) name = "Mac";
            connection.send({kelderin::RemoteMessage::PairRequest{kelderin::Pairing::proof(invite->secret, *hash),
                                                                   std::move(name)}});
            verificationCode = kelderin::Pairing::verificationCode(*hash);
            pairingAskedOn = connection.weak_from_this();
            return;
        }
        const bool untriedLeft = std::any_of(macs().begin(), macs().end(),
                                             [&](const FoundMac& mac) { return inviteTried.count(mac.name) == 0; });
        if (untriedLeft) tryNextMacForInvite = true;
        else problem = LinkTexts::noMacMatchesCode();
        refuse("fingerprint mismatch");
        return;
    }

    const auto device = trust_.device(*key);
    // A plan dials one paired Mac: another paired Mac answering under its name (on the local network any
    // service may take any name) is no sign-in to the Mac that was asked for.
    const bool planned = !planMac || (device && device->publicKey() == planMac->publicKey());
    if (device && planned) {
        connectedMac = device->name();
        assignedMac = device->name();
        return;
    }
    const auto& devices = paired();
    const std::string name = planMac ? planMac->name() : dialTarget.name;
    const bool known = std::any_of(devices.begin(), devices.end(),
                                   [&](const kelderin::TrustedDevice& mac) { return mac.name() == name; });
    problem = known ? LinkTexts::identityChanged(name) : LinkTexts::notPaired(dialTarget.name);
    refuse("unknown Mac");
}

void ClientService::handleMessage(const kelderin::RemoteMessage& message, const FoundMac& dialTarget) {
    using M = kelderin::RemoteMessage;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::PairResult>) {
                handlePairResult(m, dialTarget);
            } else if constexpr (std::is_same_v<T, M::Authorized>) {
                didSignIn(dialTarget.name);
            } else if constexpr (std::is_same_v<T, M::StreamStarted>) {
                streamSize = kelderin::Size{double(m.width), double(m.height)};
            } else if constexpr (std::is_same_v<T, M::Displays>) {
                handleDisplays(m.displays);
            } else if constexpr (std::is_same_v<T, M::StreamError>) {
                streamError = m.reason;
            } else if constexpr (std::is_same_v<T, M::ClickLanded>) {
                landed = kelderin::Point{m.x, m.y};
                landedToken = landedToken() + 1;
            } else if constexpr (std::is_same_v<T, M::OpenKeyboard>) {
                openKeyboardToken = openKeyboardToken() + 1;
            } else if constexpr (std::is_same_v<T, M::FieldText>) {
                typedLine = m.text.value_or("");
                fieldNote = m.note;
            } else if constexpr (std::is_same_v<T, M::SelectingText>) {
                selectingText = m.selecting;
            } else if constexpr (std::is_same_v<T, M::RemoteAccess>) {
                handleRemoteAccess(m);
            } else if constexpr (std::is_same_v<T, M::WakeInfo>) {
                handleWakeInfo(m);
            } else if constexpr (std::is_same_v<T, M::Clipboard>) {
                handleClipboardText(m.text);
            } else if constexpr (std::is_same_v<T, M::Health>) {
                handleHealth(m.health);
            } else if constexpr (std::is_same_v<T, M::Ping>) {
                if (peer) peer->send({M::Pong{m.nonce}});
            } else if constexpr (std::is_same_v<T, M::Pong>) {
                handlePong(m.nonce);
            } else if constexpr (std::is_same_v<T, M::PressedNamed>) {
                clipboardNotice = m.name.empty() ? std::string("Nothing with that name on the Mac") : "Pressed " + m.name;
            } else if constexpr (std::is_same_v<T, M::FoundFiles>) {
                foundFiles = m.files;
                searchingMac = false;
            } else if constexpr (std::is_same_v<T, M::Menu>) {
                menuApp = m.app;
                menuItems = m.items;
            } else if constexpr (std::is_same_v<T, M::Preview>) {
                preview = m.jpeg;
                previewAt = kelderin::Date::now(*env_.clock);
            } else if constexpr (std::is_same_v<T, M::Recap>) {
                recap = m.lines;
            } else if constexpr (std::is_same_v<T, M::PointerEdge>) {
                pushedEdge = m.side;
                pushedEdgeToken = pushedEdgeToken() + 1;
            } else if constexpr (std::is_same_v<T, M::ScreenChrome>) {
                chrome = m.chrome;
            } else if constexpr (std::is_same_v<T, M::Curtain>) {
                curtainOn = m.raised;
            } else if constexpr (std::is_same_v<T, M::Controls>) {
                macControls = m.names;
            } else if constexpr (std::is_same_v<T, M::PointerAt>) {
                const viewer::MacPointer at{m.x, m.y, m.width, m.height};
                if (macPointer() != at) macPointer = at;
            } else if constexpr (std::is_same_v<T, M::Alert>) {
                if (authorized()) receiveAlert(m);
            } else if constexpr (std::is_same_v<T, M::AgentAsk>) {
                if (authorized()) receiveAgentAsk({m.id, m.title, m.body});
            } else if constexpr (std::is_same_v<T, M::Bye>) {
                if (!problem()) problem = LinkTexts::macEnded(m.reason);
                macSaidBye = true;
                dropReason = macEndedReason(m.reason);
            }
            // The requests only a viewer sends are ignored.
        },
        message.value);
}

void ClientService::handleChannel(kelderin::Channel channel, const kelderin::Bytes& data) {
    switch (channel) {
    case kelderin::Channel::audio:
        if (!soundOn() || !streaming()) return;
        if (const auto frame = kelderin::MacSound::Frame::read(data)) sound_->handle(*frame);
        return;
    case kelderin::Channel::files:
        files_->handle(data);
        return;
    case kelderin::Channel::terminal:
        if (const auto message = kelderin::TerminalMessage::decode(data)) handleTerminal(*message);
        return;
    default:
        // The console and the drive channels are the host's business.
        return;
    }
}

void ClientService::handleTerminal(const kelderin::TerminalMessage& message) {
    using T = kelderin::TerminalMessage;
    if (const auto* data = std::get_if<T::Data>(&message.value)) {
        if (terminalOutput) terminalOutput(data->bytes);
    } else if (const auto* exited = std::get_if<T::Exited>(&message.value)) {
        terminalNote = std::string(exited->code == -2   ? terminalOffText
                                   : exited->code == -1 ? terminalNoShellText
                                                        : terminalEndedText);
    }
}

void ClientService::handleDisplays(const std::vector<kelderin::DisplayInfo>& list) {
    displays = list;
    if (!currentDisplayID() && !list.empty()) {
        const auto main = std::find_if(list.begin(), list.end(), [](const auto& display) { return display.isMain; });
        currentDisplayID = (main != list.end() ? *main : list.front()).id;
    }
    const auto remembered = rememberedDisplay();
    if (!remembered || currentDisplayID() == remembered) return;
    if (std::any_of(list.begin(), list.end(), [&](const auto& display) { return display.id == *remembered; }))
        selectDisplay(*remembered);
}

void ClientService::handleClipboardText(const std::string& text) {
    if (text.size() > maxClipboardTextBytes) return;
    lastClipboard = text;
    lastFromMac = text;
    env_.pasteboard->writeText(text);
    clipboardNotice = std::string("Copied on Mac");
}

void ClientService::handleHealth(const kelderin::MacHealth& reading) {
    std::optional<double> disk;
    if (reading.diskTotalGB && *reading.diskTotalGB > 0)
        disk = std::clamp(1.0 - reading.diskFreeGB / *reading.diskTotalGB, 0.0, 1.0);
    const kelderin::Date now = kelderin::Date::now(*env_.clock);
    healthHistory.update([&](std::deque<HealthSample>& history) {
        history.push_back({now, reading.cpu, reading.memoryUsed, disk, linkQuality()});
        // Trimmed from the front: the oldest go first, whether by age or by number.
        while (history.size() > maxHealthSamples ||
               now.sinceReference - history.front().at.sinceReference > healthWindow)
            history.pop_front();
    });
    health = reading;
    if (reading.owner && !reading.owner->empty() && env_.defaults->string(ownerNameKey).value_or("").empty())
        env_.defaults->set(ownerNameKey, *reading.owner);
}

std::optional<kelderin::TrustedDevice> ClientService::signedInMac() const {
    if (!authorized() || !peer || !peer->peerIdentityKey()) return std::nullopt;
    return trust_.device(*peer->peerIdentityKey());
}

void ClientService::handleRemoteAccess(const kelderin::RemoteMessage::RemoteAccess& access) {
    const auto mac = signedInMac();
    if (!mac) return;
    std::optional<std::string> hostPart = access.host;
    if (!hostPart && mac->remoteAddress) {
        // The stored address without its port.
        const QStringList pieces = QString::fromStdString(*mac->remoteAddress).split(':', Qt::SkipEmptyParts);
        hostPart = pieces.mid(0, pieces.size() - 1).join(':').toStdString();
    }
    std::optional<std::string> address;
    if (hostPart && !hostPart->empty())
        address = QString::fromStdString(*hostPart + ":" + std::to_string(access.port)).trimmed().toStdString();
    try {
        trust_.update(mac->id(), [&](kelderin::TrustedDevice& device) {
            if (address) device.remoteAddress = address;
            device.remoteIPv6 = access.ipv6;
        });
    } catch (const std::exception&) {
        // Learnt again at the next sign-in.
    }
    paired = trust_.devices();
}

void ClientService::handleWakeInfo(const kelderin::RemoteMessage::WakeInfo& wake) {
    const auto mac = signedInMac();
    if (!mac || !kelderin::WakeOnLAN::parseMAC(wake.hardware)) return;
    try {
        trust_.update(mac->id(), [&](kelderin::TrustedDevice& device) {
            device.wakeHardware = wake.hardware;
            device.wakeIP = wake.ip;
            device.wakeBroadcast = wake.broadcast;
        });
    } catch (const std::exception&) {
        // Learnt again at the next sign-in.
    }
    paired = trust_.devices();
}

void ClientService::didSignIn(const std::string& macName) {
    // No notification permission to ask for on this platform.
    authorized = true;
    sessionStart = kelderin::Date::now(*env_.clock);
    healthWanted = true;
    if (peer) peer->send({kelderin::RemoteMessage::HealthRequest{true}});
    connectedMac = macName;
    connectionRoute = pendingRoute();
    logStep("Signed in over " + std::string(LinkTexts::routeWord(connectionRoute().value_or(""))));
    planSteps.clear();
    flushRouteLog();
    problem = std::nullopt;
    remoteLookupStatus = std::nullopt;
    setReconnecting(false);
    reconnectAttempts = 0;
    liveActivityLine.clear();
    linkStale = false;
    refreshLiveActivityLine();
    startPing();
    if (peer) {
        const std::weak_ptr<PeerConnection> weakConnection(peer);
        peer->onChannel = [weakService = QPointer<ClientService>(this), weakConnection](kelderin::Channel channel,
                                                                                        kelderin::Bytes data) {
            const auto connection = weakConnection.lock();
            if (!weakService || !connection || weakService->peer != connection || !weakService->authorized()) return;
            weakService->handleChannel(channel, data);
        };
        files_->attach(
            [weakConnection](kelderin::ByteView data) {
                if (const auto connection = weakConnection.lock())
                    connection->sendChannel(kelderin::Channel::files, data);
            },
            peer->peerDeviceID().value_or(""));
    }
    shareAtSignIn();
    // A redial resumes the stream it lost; a dial made to open the screen opens it now.
    if (resumeStreamOnReconnect) {
        resumeStreamOnReconnect = false;
        startStream();
    } else if (openScreenWhenReady) {
        openScreenWhenReady = false;
        startStream();
    }
}

void ClientService::scheduleRedial(const std::string& macName) {
    if (!userEnded && reconnectAttempts() < maxRedials) {
        const int n = reconnectAttempts() + 1;
        reconnectAttempts = n;
        logStep("Redial " + std::to_string(n) + " of " + std::to_string(maxRedials) + " to " + macName);
        setReconnecting(true);
        const int token = ++redialToken;
        env_.mainQueue->postAfter(kelderin::ConnectPlan::retryDelay(n), [weak = QPointer<ClientService>(this), token, macName] {
            if (weak) weak->redialFired(token, macName);
        });
        return;
    }
    // A deliberate end is no lost connection.
    if (userEnded) return;
    streamSize = std::nullopt;
    renderer_->reset();
    heldStill = std::nullopt;
    awaitingFirstFrame = false;
    setReconnecting(false);
    resumeStreamOnReconnect = false;
    problem = LinkTexts::lost(macName);
}

void ClientService::redialFired(int token, const std::string& macName) {
    if (token != redialToken || userEnded || peer) return;
    const auto& devices = paired();
    const auto mac = std::find_if(devices.begin(), devices.end(),
                                  [&](const kelderin::TrustedDevice& device) { return device.name() == macName; });
    if (mac == devices.end()) return;
    const kelderin::TrustedDevice chosen = *mac;
    planConnect(chosen, kelderin::RouteChoice::automatic(), false);
}

void ClientService::allRoutesFailed(const kelderin::TrustedDevice& mac) {
    if (planChoice == kelderin::RouteChoice::automatic() && useCloudRendezvous() && !triedCloud && mac.linkKey) {
        triedCloud = true;
        lookUpAddress(mac);
        return;
    }
    if (reconnecting()) {
        if (const auto only = planChoice.onlyRoute())
            noteRoute("Couldn't reach " + mac.name() + " over " + std::string(LinkTexts::routeWord(only->title())) +
                      " · back on the best route");
        scheduleRedial(mac.name());
        return;
    }
    // Nothing dialled because the only route wanted was a relay that does not exist.
    problem = skippedRelay && routeFailures().empty() ? LinkTexts::relayNotSetUp()
                                                      : LinkTexts::unreachable(mac.name(), routeFailures());
}

void ClientService::endSession() {
    if (authorized() && connectedMac() && sessionStart) {
        const kelderin::Date now = kelderin::Date::now(*env_.clock);
        saveLastSession(LastSession{now, DropLog::minutesBetween(*sessionStart, now), connectionRoute().value_or("")}, *connectedMac());
    }
    sessionStart = std::nullopt;
    health = std::nullopt;
    preview = std::nullopt;
    menuItems = {};
    agentAsks = {};
    files_->detach();
    stopStreamLocally(streaming() && !userEnded);
    if (pingTimer) pingTimer->cancel();
    pingTimer = nullptr;
    peer = nullptr;
    authorized = false;
    connectedMac = std::nullopt;
    connectionRoute = std::nullopt;
    macID = std::nullopt;
    roundTripMs = std::nullopt;
    verificationCode = std::nullopt;
    if (tryNextMacForInvite) {
        tryNextMacForInvite = false;
        matchInvite();
        return;
    }
    invite = std::nullopt;
    pairingWith = std::nullopt;
}

// Discovery.

void ClientService::startBrowsing() {
    hidden.clear();
    if (browser) browser->stop();
    browser = env_.makeBrowser();
    const QPointer<ClientService> weak(this);
    browser->browse(
        "_farlink._tcp",
        [weak](std::vector<platform::FoundService> results) {
            if (weak) weak->handleBrowseResults(std::move(results));
        },
        [weak](platform::ServiceBrowser::State browserState) {
            if (weak) weak->handleBrowserState(browserState);
        });
    if (!peer) state = ConnectionState::discovering;
}

void ClientService::handleBrowseResults(std::vector<platform::FoundService> results) {
    std::vector<FoundMac> found;
    for (auto& service : results) {
        if (hidden.count(service.name) > 0) continue;
        std::string name = service.name;
        found.push_back({std::move(name), std::move(service)});
    }
    std::stable_sort(found.begin(), found.end(), [](const FoundMac& a, const FoundMac& b) { return a.name < b.name; });
    macs = std::move(found);
    matchInvite();
    considerWiFiHandoff();
}

void ClientService::handleBrowserState(const platform::ServiceBrowser::State& browserState) {
    if (browserState.kind == platform::ServiceBrowser::State::Kind::ready) {
        browsing = true;
        // The daemon is back: the search it stopped runs again.
        if (problem() && problem()->kind == kelderin::LinkProblem::Kind::localNetwork) problem = std::nullopt;
        return;
    }
    browsing = false;
    problem = LinkTexts::localNetwork(browserState.error);
}

bool ClientService::isInSight(const kelderin::TrustedDevice& mac) const {
    return std::any_of(macs().begin(), macs().end(), [&](const FoundMac& found) { return found.name == mac.name(); });
}

void ClientService::matchInvite() {
    if (!invite || peer) return;
    std::vector<const FoundMac*> untried;
    for (const auto& mac : macs())
        if (inviteTried.count(mac.name) == 0) untried.push_back(&mac);
    if (untried.empty()) return;
    const auto folded = [](const std::string& text) {
        return kelderin::Unicode::lowercased(QString::fromStdString(text).trimmed().toStdString());
    };
    const FoundMac* pick = nullptr;
    for (const auto* mac : untried)
        if (!pick && mac->name == invite->hostName) pick = mac;
    for (const auto* mac : untried)
        if (!pick && folded(mac->name) == folded(invite->hostName)) pick = mac;
    if (!pick) pick = untried.front();
    const FoundMac chosen = *pick;
    inviteTried.insert(chosen.name);
    dialStep(chosen, PeerConnection::Open{}, false, std::nullopt);
}

// Pairing by link.

void ClientService::pair(const std::string& link) {
    // The raw text: a URL parser would lower-case the scheme and host the link is checked against.
    const auto pasted = kelderin::PairingInvite::fromURL(link);
    if (!pasted) {
        problem = LinkTexts::notAPairingCode();
        return;
    }
    if (pasted->isExpired(kelderin::Date::now(*env_.clock))) {
        problem = LinkTexts::pastedCodeExpired();
        return;
    }
    problem = std::nullopt;
    invite = *pasted;
    inviteTried.clear();
    pairingWith = pasted->hostName;
    if (peer) {
        tryNextMacForInvite = true;
        // The session end that follows dials for the invite.
        peer->close(authorized() ? "pairing with another Mac" : "pairing");
    }
    matchInvite();
    schedulePairingRetry(*pasted, 0);
}

void ClientService::schedulePairingRetry(const kelderin::PairingInvite& pending, int n) {
    env_.mainQueue->postAfter(4.0, [weak = QPointer<ClientService>(this), pending, n] {
        if (weak) weak->pairingRetryFired(pending, n);
    });
}

void ClientService::pairingRetryFired(const kelderin::PairingInvite& pending, int n) {
    if (!invite || invite->secret != pending.secret) return;
    if (peer || n > 4) return;
    startBrowsing();
    schedulePairingRetry(pending, n + 1);
}

void ClientService::cancelPairing() {
    invite = std::nullopt;
    pairingWith = std::nullopt;
    verificationCode = std::nullopt;
    if (!authorized() && peer) peer->close("pairing cancelled on iPhone");
}

void ClientService::disconnectTapped() {
    logStep("Disconnect tapped: no redial");
    userEnded = true;
    handoffRoute = std::nullopt;
    openScreenWhenReady = false;
    env_.defaults->set(autoConnectKey, false);
    stopTrying();
    problem = std::nullopt;
    assignedMac = std::nullopt;
    // The connection holds itself until its bye is out, so a closing window still says goodbye.
    if (peer) peer->close(endedReason);
}

void ClientService::handlePairResult(const kelderin::RemoteMessage::PairResult& result, const FoundMac& dialTarget) {
    const auto clearInvite = [this] {
        invite = std::nullopt;
        pairingWith = std::nullopt;
        verificationCode = std::nullopt;
    };
    // Only the answer to this viewer's own request, on the connection it went out on, stores a Mac: an
    // unasked acceptance would replace a paired Mac's entry and its link key.
    const bool asked = invite && peer && pairingAskedOn.lock() == peer;
    if (result.accepted && !asked) return;
    pairingAskedOn.reset();
    if (!result.accepted || !peer || !peer->peerIdentityKey()) {
        problem = LinkTexts::pairingFailed(result.reason);
        clearInvite();
        return;
    }
    std::optional<kelderin::Bytes> linkKey;
    if (const auto& hash = peer->transcriptHash()) linkKey = kelderin::Stealth::linkKey(*hash);
    try {
        trust_.add(kelderin::TrustedDevice(*peer->peerIdentityKey(), dialTarget.name,
                                           kelderin::Date::now(*env_.clock), std::move(linkKey)));
    } catch (const std::exception&) {
        // The session goes on; the Mac is asked to pair again next time.
    }
    paired = trust_.devices();
    clearInvite();
    didSignIn(dialTarget.name);
}

}  // namespace dunmere
