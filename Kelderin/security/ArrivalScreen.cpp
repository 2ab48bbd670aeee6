#include "Kelderin/security/ArrivalScreen.h"

#include <algorithm>

namespace kelderin {

ArrivalScreen::ArrivalScreen(std::shared_ptr<const TrustStore::Shared> trusted, const Clock& clock)
    : trusted_(std::move(trusted)), clock_(clock) {}

std::optional<SessionPolicy::Admission::Reject> ArrivalScreen::screen(const std::string& deviceID,
                                                                      ByteView identityKey,
                                                                      const std::optional<Bytes>& linkKey,
                                                                      bool remote) {
    const auto devices = trusted_->devices();
    const auto found = std::ranges::find_if(
        *devices, [&](const TrustedDevice& device) { return std::ranges::equal(device.publicKey(), identityKey); });
    std::lock_guard lock(lock_);
    const auto incoming = SessionPolicy::incoming({.currentPeer = holder_.has_value(), .remote = remote});
    if (std::holds_alternative<SessionPolicy::Incoming::Challenge>(incoming.value)) {
        // Only the same device, come back over another route, may take the session over.
        if (std::ranges::equal(*holder_, identityKey)) return std::nullopt;
        return SessionPolicy::Admission::Reject{"one session at a time", remote ? "" : oneSessionText};
    }
    // Only unknown local devices count against the limiter.
    const bool allowed = remote || found != devices->end() || unknown_.allow(clock_.monotonic());
    std::optional<SessionPolicy::DeviceFacts> facts;
    if (found != devices->end()) facts = SessionPolicy::DeviceFacts{found->name(), found->linkKey};
    auto verdict = SessionPolicy::admission({.remote = remote,
                                             .device = std::move(facts),
                                             .matchedLinkKey = linkKey,
                                             .pairingOpen = pairingOpen_,
                                             .limiterAllowed = allowed});
    auto* reject = std::get_if<SessionPolicy::Admission::Reject>(&verdict.value);
    if (!reject) return std::nullopt;
    if (reject->log == "Rejected unpaired device") reject->log += " " + deviceID;
    return std::move(*reject);
}

void ArrivalScreen::setPairingOpen(bool open) {
    std::lock_guard lock(lock_);
    pairingOpen_ = open;
}

void ArrivalScreen::setSessionHolder(std::optional<Bytes> identityKey) {
    std::lock_guard lock(lock_);
    holder_ = std::move(identityKey);
}

bool ArrivalScreen::allowUnknown() {
    std::lock_guard lock(lock_);
    return unknown_.allow(clock_.monotonic());
}

}  // namespace kelderin
