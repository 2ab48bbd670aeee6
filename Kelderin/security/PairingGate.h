#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/security/PairingInvite.h"

#include <optional>

namespace kelderin {

// The host's single open invite: pairing is open exactly while one is held. An invite admits one device,
// tolerates `maxAttempts` proofs in all, and notices its expiry at the next check. Not synchronised.
class PairingGate final {
public:
    enum class Outcome { accepted, wrongCode, expired, noInvite };

    static constexpr int maxAttempts = 3;

    // Replaces any open invite and restores every attempt.
    void open(PairingInvite invite);
    // Closes pairing.
    void clear() { invite_.reset(); }

    // A wrong proof costs one attempt and the outcome never tells how many remain.
    Outcome check(ByteView proof, ByteView transcriptHash, Date now);

    const std::optional<PairingInvite>& invite() const { return invite_; }
    bool isOpen() const { return invite_.has_value(); }
    int attemptsLeft() const { return attemptsLeft_; }

private:
    std::optional<PairingInvite> invite_;
    int attemptsLeft_ = 0;
};

}  // namespace kelderin
