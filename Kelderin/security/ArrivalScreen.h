#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/security/RateLimiter.h"
#include "Kelderin/security/SessionPolicy.h"
#include "Kelderin/security/TrustStore.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelderin {

// The part of a host's admission that needs no main thread: whether the device of a connection whose handshake
// just completed is turned away, asked on that connection's own thread, so that strangers finishing hellos by
// the thousand are refused where they arrive and never queue up before the owner's phone. It reads what the host
// keeps current here (the paired devices as its trust store last saved them, whether pairing is open, which device
// holds the session), and keeps the unknown-device limiter, which the host asks too. The verdicts are
// SessionPolicy's: it refuses only what the host would refuse at that moment, and leaves everything else to it.
// Every member may be called from any thread.
class ArrivalScreen {
public:
    // Unknown local devices allowed to finish a handshake: this many a minute.
    static constexpr int unknownLimit = 10;
    static constexpr double unknownWindow = 60.0;
    // What the host logs when it turns away a second device on the home network.
    static constexpr const char* oneSessionText = "Rejected a second device (one session at a time)";

    ArrivalScreen(std::shared_ptr<const TrustStore::Shared> trusted, const Clock& clock);

    // The refusal for a peer of this device ID and identity key whose knock opened under `linkKey` (none when it
    // came to the home network's port), or none when the host is to decide. An unknown local device that gets as
    // far as the limiter counts against it here.
    std::optional<SessionPolicy::Admission::Reject> screen(const std::string& deviceID, ByteView identityKey,
                                                           const std::optional<Bytes>& linkKey, bool remote);

    void setPairingOpen(bool open);
    // The identity key of the device whose connection holds the session; none when none does.
    void setSessionHolder(std::optional<Bytes> identityKey);
    // Counts an unknown local device against the limiter; whether it was let through.
    bool allowUnknown();

private:
    const std::shared_ptr<const TrustStore::Shared> trusted_;
    const Clock& clock_;
    std::mutex lock_;
    bool pairingOpen_ = false;
    std::optional<Bytes> holder_;
    RateLimiter unknown_{unknownLimit, unknownWindow};
};

}  // namespace kelderin
