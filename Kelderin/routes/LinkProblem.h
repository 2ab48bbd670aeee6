#pragma once

#include <string>

namespace kelderin {

// Why connecting to a Mac failed, as the viewer shows it. The viewer composes the text.
struct LinkProblem {
    enum class Kind {
        localNetwork,     // the system denied access to the local network
        notOnWiFi,        // the Mac is not in sight on this Wi-Fi
        needsRepair,      // a remote route needs a link key this pairing does not have
        noAddress,        // no address is known for the chosen route
        unreachable,
        lost,
        macEnded,
        pairing,
        unknownMac,       // the Mac no longer knows this device
        relayDown,
        versionMismatch,
    };

    // What the viewer offers to do about a problem.
    enum class Fix { openSettings, pairAgain, retry, checkRelay, none };

    Kind kind;
    std::string text;

    // The fix the viewer suggests for the problem's kind.
    Fix fix() const {
        switch (kind) {
        case Kind::localNetwork: return Fix::openSettings;
        case Kind::needsRepair:
        case Kind::unknownMac: return Fix::pairAgain;
        case Kind::notOnWiFi:
        case Kind::noAddress:
        case Kind::unreachable:
        case Kind::lost:
        case Kind::macEnded: return Fix::retry;
        case Kind::relayDown: return Fix::checkRelay;
        case Kind::pairing:
        case Kind::versionMismatch: return Fix::none;
        }
        return Fix::none;
    }

    friend bool operator==(const LinkProblem&, const LinkProblem&) = default;
};

}  // namespace kelderin
