// A pasted or scanned pairing link: refused, or read to an invite whose own link reads back to the same
// invite (the link carries whole seconds only).
#include "Harness.h"

#include "Kelderin/security/PairingInvite.h"

#include <cmath>

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    const std::string_view url(reinterpret_cast<const char*>(input.data()), input.size());
    const std::optional<PairingInvite> invite = PairingInvite::fromURL(url);
    if (!invite) return false;
    check(invite->secret.size() == PairingInvite::secretSize && invite->hostKeyHash.size() == PairingInvite::hostKeyHashSize,
          "an invite was read with a secret or key hash of the wrong size");
    PairingInvite whole = *invite;
    whole.expires = Date::fromUnixSeconds(std::trunc(invite->expires.unixSeconds()));
    check(PairingInvite::fromURL(invite->url()) == whole, "the invite's own link reads back to another invite");
    return true;
}
