#include "Kelderin/security/PairingGate.h"

#include "Kelderin/security/Pairing.h"

namespace kelderin {

void PairingGate::open(PairingInvite invite) {
    invite_ = std::move(invite);
    attemptsLeft_ = maxAttempts;
}

PairingGate::Outcome PairingGate::check(ByteView proof, ByteView transcriptHash, Date now) {
    if (!invite_) return Outcome::noInvite;
    if (invite_->isExpired(now)) {
        invite_.reset();
        return Outcome::expired;
    }
    if (Pairing::isValidProof(proof, invite_->secret, transcriptHash)) {
        invite_.reset();
        return Outcome::accepted;
    }
    if (--attemptsLeft_ <= 0) invite_.reset();
    return Outcome::wrongCode;
}

}  // namespace kelderin
