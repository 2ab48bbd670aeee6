#include "Dunmere/HostService.h"

#include "Dunmere/ClaudeAlertRelay.h"
#include "Dunmere/TerminalHost.h"
#include "Dunmere/host/LocalListener.h"
#include "Dunmere/host/LocalTime.h"
#include "Kelderin/base/Base64.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/protocol/RemoteService.h"
#include "Kelderin/routes/RemoteEndpoint.h"
#include "Kelderin/security/Pairing.h"
#include "Kelderin/security/SessionPolicy.h"
#include "Kelderin/security/Stealth.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>

namespace dunmere {

using kelderin::ConnectionState;
using kelderin::PeerConnection;
using kelderin::RemoteMessage;
using kelderin::RendezvousMode;
namespace SessionPolicy = kelderin::SessionPolicy;
using platform::KeychainKeyStore;

namespace {

constexpr const char* remoteEnabledKey = "remoteEnabled";
constexpr const char* relayEnabledKey = "relayEnabled";
constexpr const char* keepAwakeKey = "keepAwake";
constexpr const char* stayAvailableKey = "stayAvailable";
constexpr const char* ddnsDomainKey = "ddnsDomain";
constexpr const char* rendezvousModeKey = "rendezvousMode";
constexpr const char* manualIPv6Key = "manualIPv6";
constexpr const char* remotePortKey = "remotePort";
constexpr const char* claudeAlertsKey = "claudeAlerts";

constexpr const char* ddnsMissingText =
    "Dynamic DNS off \u2014 add a free DuckDNS name so your phone can reconnect after your IP changes.";

// Spaces and tabs only: what the settings fields trim.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string cutToLabel(std::string name) {
    name = std::string(kelderin::Unicode::prefixBytes(name, platform::ServicePublisher::maxNameBytes));
    return name.empty() ? std::string("Mac") : name;
}

}  // namespace

std::uint16_t HostService::loadRemotePort(platform::Defaults& defaults) {
    if (const auto stored = defaults.integer(remotePortKey)) {
        // p - 20000 read as unsigned: anything below the base wraps far above the span.
        if (static_cast<std::uint64_t>(*stored - remotePortBase) <= remotePortSpan)
            return static_cast<std::uint16_t>(*stored);
    }
    const auto drawn = QRandomGenerator::global()->bounded(std::uint32_t(remotePortSpan) + 1);
    const auto port = static_cast<std::uint16_t>(remotePortBase + drawn);
    defaults.set(remotePortKey, static_cast<std::int64_t>(port));
    return port;
}

HostService::HostService(HostEnvironment environment, QObject* parent)
    : HostApi(parent),
      env_(std::move(environment)),
      remoteEnabled_(env_.defaults->boolValue(remoteEnabledKey).value_or(true)),
      relayEnabled_(env_.defaults->boolValue(relayEnabledKey).value_or(true)),
      keepAwake_(env_.defaults->boolValue(keepAwakeKey).value_or(true)),
      stayAvailable_(env_.defaults->boolValue(stayAvailableKey).value_or(false)),
      remotePort_(loadRemotePort(*env_.defaults)),
      ddnsDomain_(env_.defaults->string(ddnsDomainKey).value_or("")),
      rendezvousMode_(env_.defaults->string(rendezvousModeKey) == "iCloud" ? RendezvousMode::iCloud
                                                                           : RendezvousMode::duckDNS),
      manualIPv6_(env_.defaults->string(manualIPv6Key)),
      wakeForNetwork_(env_.readWakeForNetwork()),
      awake_(env_.power),
      replay_(std::make_shared<kelderin::ReplayGuard>(4096)),
      hostName_(cutToLabel(env_.computerName())),
      files_(std::make_unique<kelderin::FileDesk>(env_.downloadsFolder / "Ostrel")),
      trust_(env_.keyStore(std::string(KeychainKeyStore::pairedIPhonesAccount)),
             env_.keyStore(kelderin::TrustStore::unreadableAccount(KeychainKeyStore::pairedIPhonesAccount))),
      clipboardBaseline_(env_.pasteboard->changeCount()),
      journal_(env_.journalFolder),
      clipboard_(std::make_unique<ClipboardWatcher>(*env_.pasteboard, *env_.mainQueue, env_.clipboardImageFolder,
                                                    env_.clipboardQueue)) {
    // A send the desk gave up on its own (its file's disk stopped answering, or the phone did) is the owner's
    // to know about.
    files_->onGivenUp = [this](const kelderin::TransferProgress& row) { sendGivenUp(row); };
    env_.dynamicDNS->onStatus = [self = QPointer(this)](DynamicDNSApi::Status status) {
        if (!self) return;
        self->publish(self->ddnsStatus_, std::move(status.text), &HostService::ddnsStatusChanged);
        // The phone here learns the host name it will dial from away.
        if (status.pointsHere && self->localSessionAuthorized()) self->sendRemoteAccess(self->peer_);
    };
}

HostService::~HostService() {
    if (visibilityCheck_) visibilityCheck_->cancel();
    if (turnedAwayTimer_) turnedAwayTimer_->cancel();
    if (streamer_) streamer_->stop();
    env_.terminal->send = nullptr;
    env_.terminal->log = nullptr;
    env_.terminal->unsent = nullptr;
    env_.dynamicDNS->onStatus = nullptr;
    if (listener_) env_.publisher->withdraw();
}

std::optional<std::uint16_t> HostService::localPort() const {
    if (!listener_) return std::nullopt;
    return listener_->port();
}

// MARK: Start-up

void HostService::start() {
    updateKeepAwake();
    if (log_.empty()) {
        auto recent = journal_.recent(logLimit);
        if (!recent.empty()) {
            log_ = std::move(recent);
            Q_EMIT logChanged();
        }
    }
    env_.notifier->prepare();
    if (!listener_) startListener();
    startClaudeRelay();
}

void HostService::startClaudeRelay() {
    if (claudeRelay_ || !env_.defaults->boolValue(claudeAlertsKey).value_or(false)) return;
    claudeRelay_ = std::make_unique<ClaudeAlertRelay>(env_.agentEventsFile, *env_.mainQueue, *env_.clock);
    // The relay dies with the host, so its callbacks never outlive it.
    claudeRelay_->send = [this](kelderin::RemoteMessage message) {
        if (peer_ && authorized_) peer_->send(std::move(message));
    };
    claudeRelay_->isAuthorized = [this] { return authorized_; };
    claudeRelay_->start();
}

void HostService::startListener() {
    publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    try {
        auto store = env_.keyStore(std::string(KeychainKeyStore::deviceIdentityAccount));
        identity_ = kelderin::DeviceIdentity::load(*store, /*preferEnclave=*/true);
    } catch (const std::exception& error) {
        log(std::string("Couldn't start: ") + error.what());
        return;
    }
    publish(deviceID_, identity_->deviceID(), &HostService::deviceIDChanged);
    publish(hardwareKey_, identity_->isEnclave(), &HostService::hardwareKeyChanged);

    auto listener = std::make_unique<LocalListener>(env_.interfaceSubnets);
    if (const auto error = listener->listen()) {
        log("Couldn't start: " + *error);
        return;
    }
    listener->onAccepted = [self = QPointer(this)](qintptr descriptor, const QHostAddress& peer,
                                                   kelderin::ConnectionBudget::Token token) {
        auto link = kelderin::NWByteLink::accepted(descriptor, std::move(token));
        if (self) self->acceptConnection(std::move(link), /*remote=*/false, Route::wifi, &peer);
    };
    listener->onFailed = [self = QPointer(this)](std::string error) {
        if (self) self->listenerFailed(error);
    };
    listener_ = std::move(listener);

    publish(listening_, true, &HostService::listeningChanged);
    log("Waiting for iPhone");
    env_.publisher->publish(hostName_, std::string(kelderin::RemoteService::serviceType), listener_->port(),
                            [self = QPointer(this)](platform::ServicePublisher::Report report) {
                                if (self) self->serviceReported(report);
                            });
    visibilityCheck_ = env_.mainQueue->postAfter(visibilityCheckDelay, [self = QPointer(this)] {
        if (self) self->checkVisibility();
    });
    attachRemoteAccess();
    if (remoteEnabled_) startRemoteAccess();
}

void HostService::listenerFailed(const std::string& error) {
    publish(listening_, false, &HostService::listeningChanged);
    log("Listener failed: " + error);
}

void HostService::serviceReported(const platform::ServicePublisher::Report& report) {
    switch (report.kind) {
    case platform::ServicePublisher::Report::Kind::registered:
        if (announced_) return;  // registered again under another name: already visible
        announced_ = true;
        log("Visible to iPhones on this Wi-Fi");
        break;
    case platform::ServicePublisher::Report::Kind::failed:
        log("Couldn't announce on this network: " + report.error);
        break;
    }
}

void HostService::checkVisibility() {
    visibilityCheck_.reset();
    if (listening_ && !announced_) log(notVisibleText);
}

// MARK: What an authorized phone on the home network learns

void HostService::sendRemoteAccess(const Connection& connection) {
    if (!remoteEnabled_) return;
    RemoteMessage::RemoteAccess details;
    details.port = remotePort_;
    if (remoteAddress_) {
        details.host = remoteAddress_->substr(0, remoteAddress_->find(':'));
        const auto tail = remoteAddress_->substr(remoteAddress_->rfind(':') + 1);
        bool ok = false;
        const uint port = QString::fromStdString(tail).toUInt(&ok);
        if (ok && port <= 65535) details.port = static_cast<std::uint16_t>(port);
    }
    if (const auto name = env_.dynamicDNS->hostname()) details.host = *name;
    details.ipv6 = ipv6Endpoint();
    connection->send(std::move(details));
}

std::optional<std::string> HostService::ipv6Endpoint() {
    if (manualIPv6_) return manualIPv6_;
    if (const auto address = env_.detectGlobalIPv6()) return "[" + *address + "]:" + std::to_string(remotePort_);
    return std::nullopt;
}

void HostService::sendWakeInfo(const Connection& connection) {
    if (const auto facts = env_.readWakeFacts())
        connection->send(RemoteMessage::WakeInfo{facts->hardware, facts->ip, facts->broadcast});
}

// MARK: Messages

void HostService::handleMessage(const Connection& connection, const RemoteMessage& message) {
    if (connection != peer_) return;
    // Anything the phone says keeps the curtain's watchdog from handing input back to the room.
    env_.curtain->touch();
    const auto verdict = SessionPolicy::gate(message, authorized_);
    if (const auto* disconnect = std::get_if<SessionPolicy::Gate::Disconnect>(&verdict.value)) {
        peerLog(refusedKind, "Unauthorized message from " + connection->peerDeviceID().value_or("?") + ", disconnecting");
        return connection->close(disconnect->reason);
    }
    if (std::holds_alternative<SessionPolicy::Gate::Ignore>(verdict.value)) return;
    if (!authorized_) {
        if (const auto* request = std::get_if<RemoteMessage::PairRequest>(&message.value))
            handlePairRequest(request->proof, request->deviceName, connection);
        return;
    }
    handleAuthorized(connection, message);
}

// MARK: Log

bool HostService::repeatsLastLine(const std::string& text, double now) const {
    return !log_.empty() && text == lastLogText_ && now - lastLogAt_ < 1.0 && now >= lastLogAt_;
}

void HostService::peerLog(const std::string& kind, const std::string& text) { budgetedLine(kind, text, true); }

void HostService::recordLog(const std::string& kind, const std::string& text) {
    // Each one is a thing that happened, so each is journaled, repeats and all; the log on screen keeps its budget.
    journal_.append(text, env_.clock->now());
    budgetedLine(kind, text, false);
}

void HostService::budgetedLine(const std::string& kind, const std::string& text, bool journal) {
    // A repeat of the line just written only raises its count: it costs nothing.
    if (!repeatsLastLine(text, env_.clock->now())) {
        const auto line = lineBudget_.admit(kind, text, env_.clock->monotonic());
        if (!line) return;
        if (*line != text) return log(*line);
    }
    addLine(text, journal);
}

void HostService::log(const std::string& text) { addLine(text, true); }

void HostService::addLine(const std::string& text, bool journal) {
    const double now = env_.clock->now();
    // A burst of one line (a phone flooding bad input, say) shows as that line with a count, so it cannot
    // push everything else out of the log; the journal keeps the first of the burst.
    if (repeatsLastLine(text, now)) {
        lastLogAt_ = now;
        log_.back() = LocalTime::timeOfDay(now) + "  " + text + " (\u00d7" + std::to_string(++lastLogRepeats_) + ")";
        return Q_EMIT logChanged();
    }
    lastLogText_ = text;
    lastLogAt_ = now;
    lastLogRepeats_ = 1;
    if (journal) journal_.append(text, now);
    log_.push_back(LocalTime::timeOfDay(now) + "  " + text);
    if (log_.size() > logLimit) log_.erase(log_.begin());
    Q_EMIT logChanged();
}

// MARK: Settings

void HostService::updateKeepAwake() { awake_.update(keepAwake_ && authorized_, streaming_, stayAvailable_); }

void HostService::setRemoteEnabled(bool on) {
    if (remoteEnabled_ == on) return;
    remoteEnabled_ = on;
    env_.defaults->set(remoteEnabledKey, on);
    Q_EMIT remoteEnabledChanged();
    if (on) startRemoteAccess();
    else stopRemoteAccess();
}

void HostService::setRelayEnabled(bool on) {
    if (relayEnabled_ == on) return;
    relayEnabled_ = on;
    env_.defaults->set(relayEnabledKey, on);
    Q_EMIT relayEnabledChanged();
    // Before the start nothing is parked; the start parks when both are on.
    if (remoteAttached_) env_.remoteAccess->setRelayParking(relayEnabled_ && remoteEnabled_);
}

void HostService::setKeepAwake(bool on) {
    if (keepAwake_ == on) return;
    keepAwake_ = on;
    env_.defaults->set(keepAwakeKey, on);
    Q_EMIT keepAwakeChanged();
    updateKeepAwake();
}

void HostService::setStayAvailable(bool on) {
    if (stayAvailable_ == on) return;
    stayAvailable_ = on;
    env_.defaults->set(stayAvailableKey, on);
    Q_EMIT stayAvailableChanged();
    updateKeepAwake();
}

void HostService::setRendezvousMode(RendezvousMode mode) {
    if (rendezvousMode_ == mode) return;
    rendezvousMode_ = mode;
    env_.defaults->set(rendezvousModeKey, std::string(kelderin::rawValue(mode)));
    Q_EMIT rendezvousModeChanged();
    if (remoteEnabled_ && remoteAttached_) applyRendezvousMode();
}

void HostService::setDdnsDomain(std::string domain) {
    publish(ddnsDomain_, std::move(domain), &HostService::ddnsDomainChanged);
}

void HostService::setGuestPairing(bool guest) { publish(guestPairing_, guest, &HostService::guestPairingChanged); }

bool HostService::relaySetUp() const { return env_.remoteAccess->relaySetUp(); }

void HostService::refreshWakeForNetwork() {
    publish(wakeForNetwork_, env_.readWakeForNetwork(), &HostService::wakeForNetworkChanged);
}

std::optional<std::string> HostService::detectGlobalIPv6() { return env_.detectGlobalIPv6(); }

// MARK: Remote access

void HostService::attachRemoteAccess() {
    if (remoteAttached_ || !identity_) return;
    remoteAttached_ = true;
    RemoteAccessApi::Hooks hooks;
    hooks.linkKeys = [self = QPointer(this)] {
        return self ? self->trust_.linkKeys() : std::vector<kelderin::Bytes>{};
    };
    hooks.onIncoming = [self = QPointer(this)](std::shared_ptr<kelderin::ByteLink> link,
                                               std::optional<QHostAddress> endpoint) {
        if (!self) return link->cancel();
        if (endpoint) self->acceptConnection(std::move(link), /*remote=*/true, Route::direct, &*endpoint);
        else self->acceptConnection(std::move(link), /*remote=*/true, Route::relay);
    };
    hooks.onLog = [self = QPointer(this)](const std::string& line) {
        if (self) self->log(line);
    };
    hooks.onListener = [self = QPointer(this)](std::optional<std::string> error) {
        if (self) self->remoteListenerReported(error);
    };
    hooks.onRendezvousStatus = [self = QPointer(this)](std::string text) {
        if (self) self->publish(self->rendezvousStatus_, std::move(text), &HostService::rendezvousStatusChanged);
    };
    const auto hash = kelderin::PairingInvite::hostKeyHashOf(identity_->publicKey());
    env_.remoteAccess->attach(std::move(hooks), identity_->deviceID(), kelderin::Base64::encode(hash));
    env_.portMapper->onChange = [self = QPointer(this)](std::optional<platform::PortMapperApi::Mapping> mapping) {
        if (self) self->handlePortMapping(mapping);
    };
}

void HostService::startRemoteAccess() {
    if (remoteRunning_ || !identity_) return;
    if (relayEnabled_) env_.remoteAccess->setRelayParking(true);
    if (const auto error = env_.remoteAccess->start(remotePort_)) {
        // Relay parking stays on; the next switch of the setting to on tries the port again.
        log("Couldn't start remote access: " + *error);
        return;
    }
    remoteRunning_ = true;
    publish(routerMapping_, std::string("Asking router\u2026"), &HostService::routerMappingChanged);
    env_.portMapper->map(remotePort_, remotePort_);
    applyRendezvousMode();
}

void HostService::remoteListenerReported(const std::optional<std::string>& error) {
    if (!remoteRunning_) return;
    publish(remoteListening_, !error, &HostService::remoteListeningChanged);
    if (error) log("Remote listener failed: " + *error);
    else log("Remote access on port " + std::to_string(remotePort_));
}

void HostService::stopRemoteAccess() {
    // Before the start nothing runs. After it, parking and the address updates may run without the listener
    // (when the port could not be had), and a phone may have come in through the relay: all of it stops.
    if (!remoteAttached_) return;
    env_.remoteAccess->setRelayParking(false);
    remoteRunning_ = false;
    env_.portMapper->stop();
    env_.dynamicDNS->stop();
    env_.remoteAccess->stop();
    publish(remoteListening_, false, &HostService::remoteListeningChanged);
    publish(remoteAddress_, std::optional<std::string>(), &HostService::remoteAddressChanged);
    publish(routerMapping_, std::string("Off"), &HostService::routerMappingChanged);
    // A phone here keeps its session; one that came from away loses its way in, and so do those still knocking.
    const auto turnAway = [](const Arrival& arrival) {
        if (!arrival.remote) return false;
        arrival.connection->onState = nullptr;
        arrival.connection->close("remote access turned off");
        return true;
    };
    std::erase_if(arrivals_, turnAway);
    std::erase_if(finished_, [&](const auto& entry) { return turnAway(entry.second); });
    if (peer_ && remotePeer_) peer_->close("remote access turned off");
}

void HostService::handlePortMapping(const std::optional<platform::PortMapperApi::Mapping>& mapping) {
    if (!remoteRunning_) return;
    if (!mapping) {
        publish(remoteAddress_, std::optional<std::string>(), &HostService::remoteAddressChanged);
        publish(routerMapping_,
                "Router didn't map a port. Forward TCP " + std::to_string(remotePort_) + " to this Mac manually.",
                &HostService::routerMappingChanged);
        return;
    }
    lastMapping_ = mapping;
    const std::string port = std::to_string(mapping->externalPort);
    publish(remoteAddress_,
            mapping->publicAddress ? std::optional(*mapping->publicAddress + ":" + port) : std::nullopt,
            &HostService::remoteAddressChanged);
    publish(routerMapping_, "Router forwards port " + port, &HostService::routerMappingChanged);
    if (rendezvousMode_ == RendezvousMode::duckDNS) env_.dynamicDNS->update();
    else if (mapping->publicAddress)
        env_.remoteAccess->publishAddress(*mapping->publicAddress, mapping->externalPort, ipv6Endpoint());
    if (localSessionAuthorized()) sendRemoteAccess(peer_);
}

void HostService::applyRendezvousMode() {
    env_.remoteAccess->applyRendezvousMode(rendezvousMode_);
    if (rendezvousMode_ == RendezvousMode::duckDNS) {
        configureDynamicDNS();
    } else {
        env_.dynamicDNS->stop();
        publish(ddnsStatus_, std::string("Dynamic DNS off (using iCloud)"), &HostService::ddnsStatusChanged);
        if (lastMapping_ && lastMapping_->publicAddress)
            env_.remoteAccess->publishAddress(*lastMapping_->publicAddress, lastMapping_->externalPort, ipv6Endpoint());
    }
}

std::optional<std::string> HostService::storedDynamicDNSToken() {
    try {
        const auto blob = env_.keyStore(std::string(KeychainKeyStore::duckDNSTokenAccount))->load();
        if (!blob) return std::nullopt;
        return kelderin::toString(*blob);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void HostService::configureDynamicDNS() {
    const auto token = storedDynamicDNSToken();
    if (!ddnsDomain_.empty() && token && !token->empty()) {
        env_.dynamicDNS->configure(ddnsDomain_, *token);
        env_.dynamicDNS->start();
    } else {
        env_.dynamicDNS->stop();
        publish(ddnsStatus_, std::string(ddnsMissingText), &HostService::ddnsStatusChanged);
    }
}

void HostService::setDynamicDNS(const std::string& domain, const std::string& token) {
    publish(ddnsDomain_, trimmed(domain), &HostService::ddnsDomainChanged);
    env_.defaults->set(ddnsDomainKey, ddnsDomain_);
    if (const std::string cleanToken = trimmed(token); !cleanToken.empty()) {
        try {
            env_.keyStore(std::string(KeychainKeyStore::duckDNSTokenAccount))->save(kelderin::asBytes(cleanToken));
        } catch (const std::exception&) {
            // Not shown: the form keeps working with the token stored before, if any.
        }
    }
    if (remoteEnabled_ && remoteAttached_ && rendezvousMode_ == RendezvousMode::duckDNS) configureDynamicDNS();
}

bool HostService::hasDynamicDNSToken() { return storedDynamicDNSToken().has_value(); }

void HostService::setManualIPv6(const std::string& text) {
    const std::string entry = trimmed(text);
    if (entry.empty()) {
        publish(manualIPv6_, std::optional<std::string>(), &HostService::manualIPv6Changed);
        publish(manualIPv6Error_, std::optional<std::string>(), &HostService::manualIPv6ErrorChanged);
        env_.defaults->remove(manualIPv6Key);
        if (localSessionAuthorized()) sendRemoteAccess(peer_);
        return;
    }
    const auto normalized = kelderin::RemoteEndpoint::normalizedIPv6(entry, remotePort_);
    if (!normalized) {
        publish(manualIPv6Error_, std::optional<std::string>(manualIPv6Refusal(remotePort_)),
                &HostService::manualIPv6ErrorChanged);
        return;
    }
    publish(manualIPv6_, normalized, &HostService::manualIPv6Changed);
    publish(manualIPv6Error_, std::optional<std::string>(), &HostService::manualIPv6ErrorChanged);
    env_.defaults->set(manualIPv6Key, *normalized);
    if (localSessionAuthorized()) sendRemoteAccess(peer_);
}

// MARK: Pairing and devices

void HostService::showPairingCode() {
    publish(guestPairing_, false, &HostService::guestPairingChanged);
    if (!identity_) return;
    kelderin::PairingInvite invite(*identity_, hostName_, kelderin::Date::now(*env_.clock));
    gate_.open(invite);
    screen_->setPairingOpen(true);
    publish(invite_, std::optional(std::move(invite)), &HostService::inviteChanged);
    log("Pairing code shown (expires in 2 min)");
}

void HostService::expirePairingCode() {
    if (!invite_ || !invite_->isExpired(kelderin::Date::now(*env_.clock))) return;
    gate_.clear();
    screen_->setPairingOpen(false);
    publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
    log("Pairing code expired");
}

void HostService::cancelPairingCode() {
    gate_.clear();
    screen_->setPairingOpen(false);
    publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
}

std::string HostService::cleanDeviceName(const std::string& name) {
    // Control, format and direction-override characters go first, so they neither count nor survive the cut.
    const std::string clean = SessionPolicy::cleanText(name, name.size());
    return std::string(kelderin::Unicode::prefixCharacters(clean, deviceNameLimit));
}

void HostService::handlePairRequest(const kelderin::Bytes& proof, const std::string& deviceName,
                                    const Connection& connection) {
    if (approval_) return;
    const auto& key = connection->peerIdentityKey();
    const auto& transcript = connection->transcriptHash();
    if (!key || !transcript) return connection->close("not authorized");
    const std::string name = cleanDeviceName(deviceName);
    const std::string id = connection->peerDeviceID().value_or("?");
    const auto now = kelderin::Date::now(*env_.clock);
    const auto outcome = gate_.check(proof, *transcript, now);
    screen_->setPairingOpen(gate_.isOpen());
    if (outcome != kelderin::PairingGate::Outcome::accepted) {
        if (!gate_.isOpen()) publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
        log("Wrong or expired pairing code from " + id);
        connection->send(RemoteMessage::PairResult{false, "wrong or expired code"});
        return connection->close("pairing failed");
    }
    publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
    pendingTrust_.emplace(*key, name, now);
    publish(approval_, std::optional(ApprovalRequest{id, name, kelderin::Pairing::verificationCode(*transcript)}),
            &HostService::approvalChanged);
    if (!authorized_) startDeadline("pairing not approved in time", approvalDeadline);
}

void HostService::approvePairing() {
    if (!pendingTrust_ || !peer_) return;
    auto device = *pendingTrust_;
    // The phone derives the same key from the same handshake: no key ever travels.
    if (const auto& transcript = peer_->transcriptHash()) device.linkKey = kelderin::Stealth::linkKey(*transcript);
    try {
        trust_.add(device);
    } catch (const std::exception& error) {
        log("Couldn't save paired device: " + std::string(error.what()));
        return denyPairing();
    }
    if (guestPairing_) {
        guestIDs_.insert(device.id());
        publish(guestPairing_, false, &HostService::guestPairingChanged);
    }
    publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    const auto connection = peer_;
    connection->send(RemoteMessage::PairResult{true, "paired"});
    log("Paired with " + device.name() + " (" + device.id() + ")");
    publish(approval_, std::optional<ApprovalRequest>(), &HostService::approvalChanged);
    pendingTrust_.reset();
    sessionAuthorized(device.name());
    // Admission sends these to a local phone; one paired inside its session needs them just as much, to
    // reach this computer from away before its next visit here.
    if (!remotePeer_ && connection == peer_) sendRemoteAccess(connection);
}

void HostService::denyPairing() {
    if (peer_) peer_->send(RemoteMessage::PairResult{false, "denied on Mac"});
    log("Pairing denied");
    publish(approval_, std::optional<ApprovalRequest>(), &HostService::approvalChanged);
    pendingTrust_.reset();
    if (peer_) peer_->close("pairing denied");
}

void HostService::setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) {
    const std::string id = device.id();
    std::string title = "access";
    for (const auto& [member, memberTitle] : kelderin::Permissions::titles())
        if (member == bit) title = std::string(memberTitle);
    const bool isPeer = peerID_ == id && peer_ && peer_->peerIdentityKey();
    try {
        trust_.update(id, [&](kelderin::TrustedDevice& stored) {
            auto permissions = stored.effectivePermissions();
            if (on) permissions.insert(bit);
            else permissions.remove(bit);
            stored.permissions = permissions;
        });
    } catch (const std::exception& error) {
        // Nothing changed in the store, so nothing is claimed; access being taken away still leaves the
        // session in progress at once.
        log("Couldn't change " + title + " for " + device.name() + ": " + error.what());
        if (!on && bit == kelderin::Permissions::terminal) env_.terminal->close(id);
        if (!on && isPeer) {
            auto allowed = peerAllowed_;
            allowed.remove(bit);
            publish(peerAllowed_, allowed, &HostService::peerAllowedChanged);
        }
        return;
    }
    publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    log(device.name() + ": " + title + (on ? " on" : " off"));
    if (!on && bit == kelderin::Permissions::terminal) env_.terminal->close(id);
    if (isPeer) {
        const auto current = trust_.device(*peer_->peerIdentityKey());
        publish(peerAllowed_, current ? current->effectivePermissions() : kelderin::Permissions(),
                &HostService::peerAllowedChanged);
    }
}

void HostService::removeDevice(const kelderin::TrustedDevice& device) {
    const std::string id = device.id();
    // Its shell goes with it, detached or not: a device paired again later starts from nothing.
    env_.terminal->close(id);
    try {
        trust_.remove(id);
        publish(trusted_, trust_.devices(), &HostService::trustedChanged);
        log("Removed " + device.name() + " (" + id + ")");
    } catch (const std::exception& error) {
        // Still trusted, so still listed; its session ends all the same.
        log("Couldn't remove " + device.name() + " (" + id + "): " + error.what());
        publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    }
    if (peerID_ == id) closePeer("device removed on Mac");
}

void HostService::closePeer(const std::string& reason) {
    if (peer_) peer_->close(reason);
}

}  // namespace dunmere
