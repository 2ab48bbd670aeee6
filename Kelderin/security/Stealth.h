#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/security/ReplayGuard.h"

#include <optional>
#include <span>

// The silent host: on remote and relay routes the client's hello travels inside a knock, sealed under a
// link key from a past pairing, and the host answers nothing to a knock that does not open, is not timely
// or was seen before. The host's hello comes back in a reply bound to that exact knock.
namespace kelderin::Stealth {

// The largest accepted difference, in seconds, between a knock's timestamp and the host's clock.
inline constexpr double maxSkew = 90.0;

enum class StealthErrorKind { badKey };

class StealthError : public Error<StealthErrorKind> {
public:
    explicit StealthError(Kind kind) : Error(kind, "link key is not 32 bytes") {}
};

// The 32-byte link key both sides of a pairing derive from its connection's transcript hash.
Bytes linkKey(ByteView transcriptHash);

// nonce ‖ sealed(whole seconds of `now` since 1970, big-endian, ‖ payload) ‖ tag, under the link key with
// the knock label as associated data. Throws StealthError(badKey) unless the key is 32 bytes.
Bytes knock(ByteView payload, ByteView linkKey, double now);

struct OpenedKnock {
    Bytes linkKey;
    Bytes payload;
};

// Why a knock was refused, for the host's own log; the peer learns nothing of it.
enum class KnockRefusal {
    malformed,   // too short to be a knock
    unknownKey,  // no link key opens it
    stale,       // its timestamp is more than 90 seconds off
    replayed,    // seen before, or the guard is full
};

// The key that opens the knock (tried in order, keys not 32 bytes skipped) and its payload; nothing for
// any refusal, whose reason goes to `refusal` when given. Only an authentic, timely knock takes a place in
// the guard. Never throws.
std::optional<OpenedKnock> openKnock(ByteView knock, std::span<const Bytes> linkKeys, ReplayGuard& guard, double now,
                                     KnockRefusal* refusal = nullptr);

// The host's payload sealed under the link key, bound to the knock it answers by the knock's SHA-256 in the
// associated data. Throws CryptoError(incorrectKeySize) for a key that is not 32 bytes.
Bytes reply(ByteView payload, ByteView linkKey, ByteView knock);
// Throws CryptoError: incorrectParameterSize below 28 bytes, authenticationFailure for a reply sealed under
// another key or for another knock.
Bytes openReply(ByteView reply, ByteView linkKey, ByteView knock);

}  // namespace kelderin::Stealth
