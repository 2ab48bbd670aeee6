#include "Kelderin/security/SessionPolicy.h"

#include "Kelderin/base/Unicode.h"
#include "Kelderin/security/Crypto.h"

namespace kelderin::SessionPolicy {

Incoming incoming(const IncomingFacts& facts) {
    // A remote newcomer the limiter refused is dropped without a word, whatever else holds.
    if (facts.remote && !facts.limiterAllowed) return Incoming::Reject{};
    if (!facts.currentPeer) return Incoming::Accept{};
    return Incoming::Challenge{};
}

Admission admission(const AdmissionFacts& facts) {
    if (facts.remote) {
        const bool keysMatch = facts.device && facts.device->linkKey && facts.matchedLinkKey &&
                               Crypto::equalConstantTime(*facts.device->linkKey, *facts.matchedLinkKey);
        if (keysMatch) return Admission::Authorize{facts.device->name + " (remote)"};
        return Admission::Reject{"not authorized", "Rejected a remote connection with mismatched keys"};
    }
    if (facts.device) return Admission::Authorize{facts.device->name};
    if (!facts.limiterAllowed)
        return Admission::Reject{"too many attempts, try again in a minute",
                                 "Too many unknown connection attempts; refusing for now"};
    if (facts.pairingOpen) return Admission::MayPair{};
    return Admission::Reject{"not paired with this Mac", "Rejected unpaired device"};
}

Gate gate(const RemoteMessage& message, bool authorized) {
    if (authorized || std::holds_alternative<RemoteMessage::PairRequest>(message.value)) return Gate::Deliver{};
    if (std::holds_alternative<RemoteMessage::Bye>(message.value)) return Gate::Ignore{};
    return Gate::Disconnect{"not authorized"};
}

InputVerdict inputVerdict(const InputEvent& event, bool streaming) {
    if (!streaming && !event.needsNoScreen()) return InputVerdict::ignoreNotStreaming;
    if (!event.isValid()) return InputVerdict::ignoreMalformed;
    return InputVerdict::perform;
}

std::string cleanText(std::string_view text, std::size_t limit) {
    const std::string kept = Unicode::stripControlCharacters(text);
    return std::string(Unicode::prefixScalars(kept, limit));
}

}  // namespace kelderin::SessionPolicy
