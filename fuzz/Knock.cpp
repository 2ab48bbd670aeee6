// A knock as the host opens it, with a fixed link key and clock so the seeds (knocks sealed under that key at
// that time) open: refused, or opened by the right key exactly once, and its payload knocks again.
#include "Harness.h"
#include "StealthKeys.h"

#include "Kelderin/security/ReplayGuard.h"
#include "Kelderin/security/Stealth.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    // A key of the wrong size and another pairing's key come first, as a host with several pairings tries them.
    const std::vector<Bytes> keys{Bytes(31, 0x11), Bytes(32, 0x22), stealthLinkKey()};
    ReplayGuard guard(4);
    const std::optional<Stealth::OpenedKnock> opened = Stealth::openKnock(input, keys, guard, stealthNow);
    if (!opened) return false;
    check(opened->linkKey == stealthLinkKey(), "a knock opened under the wrong key");
    check(!Stealth::openKnock(input, keys, guard, stealthNow), "a replayed knock opened again");

    ReplayGuard fresh(4);
    const Bytes again = Stealth::knock(opened->payload, stealthLinkKey(), stealthNow);
    const std::optional<Stealth::OpenedKnock> reopened = Stealth::openKnock(again, keys, fresh, stealthNow);
    check(reopened && reopened->payload == opened->payload, "the payload of an opened knock does not knock again");
    return true;
}
