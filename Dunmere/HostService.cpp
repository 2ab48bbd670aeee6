#include "Dunmere/HostService.h"

#include "Dunmere/host/LocalListener.h"
#include "Dunmere/host/LocalTime.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/link/NWByteLink.h"
#include "Kelderin/protocol/RemoteService.h"
#include "Kelderin/routes/RemoteEndpoint.h"
#include "Platform/Keychain/KeychainKeyStore.h"

#include <QPointer>
#include <QRandomGenerator>

namespace dunmere {

using kelderin::RendezvousMode;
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
      journal_(env_.journalFolder) {
    env_.dynamicDNS->onStatus = [self = QPointer(this)](DynamicDNSApi::Status status) {
        if (self) self->publish(self->ddnsStatus_, std::move(status.text), &HostService::ddnsStatusChanged);
    };
}

HostService::~HostService() {
    if (visibilityCheck_) visibilityCheck_->cancel();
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
    listener->onAccepted = [self = QPointer(this)](qintptr descriptor) {
        auto link = kelderin::NWByteLink::accepted(descriptor);
        if (self) self->acceptConnection(std::move(link), /*remote=*/false, Route::wifi);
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
    if (remoteEnabled_) startRemoteAccess();
}

void HostService::acceptConnection(std::shared_ptr<kelderin::ByteLink> link, bool /*remote*/, Route /*route*/) {
    // Admission is the next step of the host; until it is here a connection is closed unanswered.
    link->cancel();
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

// MARK: Log

void HostService::log(const std::string& text) {
    const double now = env_.clock->now();
    journal_.append(text, now);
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
    env_.remoteAccess->setRelayParking(relayEnabled_ && remoteEnabled_);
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
    if (remoteEnabled_ && remoteRunning_) applyRendezvousMode();
}

void HostService::setDdnsDomain(std::string domain) {
    publish(ddnsDomain_, std::move(domain), &HostService::ddnsDomainChanged);
}

void HostService::setGuestPairing(bool guest) { publish(guestPairing_, guest, &HostService::guestPairingChanged); }

void HostService::refreshWakeForNetwork() {
    publish(wakeForNetwork_, env_.readWakeForNetwork(), &HostService::wakeForNetworkChanged);
}

std::optional<std::string> HostService::detectGlobalIPv6() { return env_.detectGlobalIPv6(); }

// MARK: Remote access

void HostService::startRemoteAccess() {
    if (remoteRunning_ || !identity_) return;
    remoteRunning_ = true;
    if (relayEnabled_) env_.remoteAccess->setRelayParking(true);
    env_.remoteAccess->start();
    applyRendezvousMode();
}

void HostService::stopRemoteAccess() {
    if (!remoteRunning_) return;
    remoteRunning_ = false;
    env_.remoteAccess->setRelayParking(false);
    env_.dynamicDNS->stop();
    env_.remoteAccess->stop();
    publish(remoteListening_, false, &HostService::remoteListeningChanged);
    publish(remoteAddress_, std::optional<std::string>(), &HostService::remoteAddressChanged);
    publish(routerMapping_, std::string("Off"), &HostService::routerMappingChanged);
}

void HostService::applyRendezvousMode() {
    env_.remoteAccess->applyRendezvousMode(rendezvousMode_);
    if (rendezvousMode_ == RendezvousMode::duckDNS) {
        configureDynamicDNS();
    } else {
        env_.dynamicDNS->stop();
        publish(ddnsStatus_, std::string("Dynamic DNS off (using iCloud)"), &HostService::ddnsStatusChanged);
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
    if (remoteEnabled_ && remoteRunning_ && rendezvousMode_ == RendezvousMode::duckDNS) configureDynamicDNS();
}

bool HostService::hasDynamicDNSToken() { return storedDynamicDNSToken().has_value(); }

void HostService::setManualIPv6(const std::string& text) {
    const std::string entry = trimmed(text);
    if (entry.empty()) {
        publish(manualIPv6_, std::optional<std::string>(), &HostService::manualIPv6Changed);
        publish(manualIPv6Error_, std::optional<std::string>(), &HostService::manualIPv6ErrorChanged);
        env_.defaults->remove(manualIPv6Key);
        return;
    }
    const auto normalized = kelderin::RemoteEndpoint::normalizedIPv6(entry, remotePort_);
    if (!normalized) {
        publish(manualIPv6Error_,
                std::optional<std::string>("Enter a global IPv6 like [2600:\u2026]:" + std::to_string(remotePort_) +
                                           " (or leave blank to auto-detect)."),
                &HostService::manualIPv6ErrorChanged);
        return;
    }
    publish(manualIPv6_, normalized, &HostService::manualIPv6Changed);
    publish(manualIPv6Error_, std::optional<std::string>(), &HostService::manualIPv6ErrorChanged);
    env_.defaults->set(manualIPv6Key, *normalized);
}

// MARK: Pairing and devices

void HostService::showPairingCode() {
    publish(guestPairing_, false, &HostService::guestPairingChanged);
    if (!identity_) return;
    kelderin::PairingInvite invite(*identity_, hostName_, kelderin::Date::now(*env_.clock));
    gate_.open(invite);
    publish(invite_, std::optional(std::move(invite)), &HostService::inviteChanged);
    log("Pairing code shown (expires in 2 min)");
}

void HostService::expirePairingCode() {
    if (!invite_ || !invite_->isExpired(kelderin::Date::now(*env_.clock))) return;
    gate_.clear();
    publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
    log("Pairing code expired");
}

void HostService::cancelPairingCode() {
    gate_.clear();
    publish(invite_, std::optional<kelderin::PairingInvite>(), &HostService::inviteChanged);
}

void HostService::approvePairing() {
    // Approval needs a pairing in session; sessions are admitted by the next step of the host.
}

void HostService::denyPairing() {
    if (!approval_) return;
    log("Pairing denied");
    publish(approval_, std::optional<ApprovalRequest>(), &HostService::approvalChanged);
}

void HostService::setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) {
    const std::string id = device.id();
    try {
        trust_.update(id, [&](kelderin::TrustedDevice& stored) {
            auto permissions = stored.effectivePermissions();
            if (on) permissions.insert(bit);
            else permissions.remove(bit);
            stored.permissions = permissions;
        });
    } catch (const std::exception& error) {
        log("Couldn't save paired device: " + std::string(error.what()));
        return;
    }
    publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    for (const auto& [member, title] : kelderin::Permissions::titles()) {
        if (member == bit) log(device.name() + ": " + std::string(title) + (on ? " on" : " off"));
    }
    if (peerID_ == id) {
        if (const auto current = trust_.device(device.publicKey()))
            publish(peerAllowed_, current->effectivePermissions(), &HostService::peerAllowedChanged);
    }
}

void HostService::removeDevice(const kelderin::TrustedDevice& device) {
    const std::string id = device.id();
    try {
        trust_.remove(id);
    } catch (const std::exception& error) {
        log("Couldn't save paired device: " + std::string(error.what()));
        return;
    }
    publish(trusted_, trust_.devices(), &HostService::trustedChanged);
    log("Removed " + device.name() + " (" + id + ")");
    if (peerID_ == id) closePeer("device removed on Mac");
}

void HostService::closePeer(const std::string& /*reason*/) {
    // No connection is in session before admission lands: nothing to close.
}

}  // namespace dunmere
