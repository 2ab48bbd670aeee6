#include "Dunmere/FakeHost.h"

#include "Dunmere/ui/SectionRules.h"
#include "Kelderin/channels/FileDesk.h"
#include "Kelderin/routes/RemoteEndpoint.h"

namespace dunmere {

FakeHost::FakeHost(std::filesystem::path filesFolder, QObject* parent)
    : HostApi(parent), files_(std::make_unique<kelderin::FileDesk>(std::move(filesFolder))) {}

FakeHost::~FakeHost() = default;

void FakeHost::setFileOffer(std::optional<FileOffer> offer) {
    fileOffer_ = std::move(offer);
    Q_EMIT fileOfferChanged();
}

void FakeHost::log(const std::string& text) {
    logged.push_back(text);
    log_.push_back(text);
    if (log_.size() > 50) log_.erase(log_.begin());
    Q_EMIT logChanged();
}

void FakeHost::expirePairingCode() {
    calls.push_back("expirePairingCode");
    if (clock && invite_ && invite_->isExpired(kelderin::Date::now(*clock))) setInvite(std::nullopt);
}

void FakeHost::cancelPairingCode() {
    calls.push_back("cancelPairingCode");
    setInvite(std::nullopt);
}

void FakeHost::setPermission(kelderin::Permissions bit, bool on, const kelderin::TrustedDevice& device) {
    calls.push_back("setPermission " + std::to_string(bit.rawValue()) + (on ? " on " : " off ") + device.id());
    if (!storesPermissions) {
        Q_EMIT trustedChanged();
        return;
    }
    auto devices = trusted_;
    for (auto& stored : devices) {
        if (stored.id() != device.id()) continue;
        stored.permissions = SectionRules::withPermission(stored.effectivePermissions(), bit, on);
    }
    setTrusted(std::move(devices));
}

void FakeHost::removeDevice(const kelderin::TrustedDevice& device) { calls.push_back("removeDevice " + device.id()); }

void FakeHost::setDynamicDNS(const std::string& domain, const std::string& token) {
    // The token is a secret: only whether one was given is recorded.
    calls.push_back("setDynamicDNS " + domain + (token.empty() ? " (no token)" : " (token)"));
    if (!token.empty()) dynamicDNSTokenStored = true;
    setDdnsDomain(domain);
}

void FakeHost::setManualIPv6(const std::string& text) {
    calls.push_back("setManualIPv6 " + text);
    if (text.find_first_not_of(" \t") == std::string::npos) {
        setManualIPv6Value(std::nullopt);
        setManualIPv6Error(std::nullopt);
        return;
    }
    if (auto normalized = kelderin::RemoteEndpoint::normalizedIPv6(text, remotePort_)) {
        setManualIPv6Value(std::move(normalized));
        setManualIPv6Error(std::nullopt);
    } else {
        setManualIPv6Error(manualIPv6Refusal(remotePort_));
    }
}

}  // namespace dunmere
