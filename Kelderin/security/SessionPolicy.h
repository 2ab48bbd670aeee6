#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/protocol/InputEvent.h"
#include "Kelderin/protocol/RemoteMessage.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The host's admission rules as pure functions: the host gathers the facts, asks, and carries out the verdict.
// Nothing here changes state, so any thread may call them.
namespace kelderin::SessionPolicy {

// What to do with an incoming connection. The host asks when it arrives, where only a refusal counts (the
// connection is dropped before a byte is read; otherwise it shakes hands beside whatever else is shaking
// hands), and again once its handshake has completed: a connection that never finishes its handshake takes
// nothing from anyone.
struct Incoming {
    // Close it without a word.
    struct Reject {
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    // Take it as the current peer.
    struct Accept {
        friend bool operator==(const Accept&, const Accept&) = default;
    };
    // It challenges the current peer: it takes over only as the same device on another route.
    struct Challenge {
        friend bool operator==(const Challenge&, const Challenge&) = default;
    };

    using Value = std::variant<Reject, Accept, Challenge>;
    template <typename Case>
        requires std::is_constructible_v<Value, Case>
    Incoming(Case verdict) : value(verdict) {}
    friend bool operator==(const Incoming&, const Incoming&) = default;
    Value value;
};

struct IncomingFacts {
    bool currentPeer = false;    // a peer whose handshake completed holds the session
    bool remote = false;         // the new connection came over the internet or the relay
    bool limiterAllowed = true;  // the remote-attempt limiter let the new connection's source through (true when local)
};

Incoming incoming(const IncomingFacts& facts);

// Whether a peer that finished its handshake may stay.
struct Admission {
    // A trusted device, under the name to show and log.
    struct Authorize {
        std::string deviceName;
        friend bool operator==(const Authorize&, const Authorize&) = default;
    };
    // Refused: `reason` goes to the peer in its bye, `log` into the host's activity log.
    struct Reject {
        std::string reason;
        std::string log;
        friend bool operator==(const Reject&, const Reject&) = default;
    };
    // An unknown local device while pairing is open: it may send a pairing request.
    struct MayPair {
        friend bool operator==(const MayPair&, const MayPair&) = default;
    };

    using Value = std::variant<Authorize, Reject, MayPair>;
    template <typename Case>
        requires std::is_constructible_v<Value, Case>
    Admission(Case verdict) : value(std::move(verdict)) {}
    friend bool operator==(const Admission&, const Admission&) = default;
    Value value;
};

// What the host knows of the trusted device that owns the peer's identity key.
struct DeviceFacts {
    std::string name;
    std::optional<Bytes> linkKey;
};

struct AdmissionFacts {
    bool remote = false;
    std::optional<DeviceFacts> device;    // absent for an identity key no trusted device has
    std::optional<Bytes> matchedLinkKey;  // the key the connection's knock opened under; absent when local
    bool pairingOpen = false;             // the pairing gate holds an invite
    bool limiterAllowed = true;           // the unknown-device limiter let this one through
};

// A remote peer must prove, through its knock, the link key stored for its own identity key.
Admission admission(const AdmissionFacts& facts);

// What to do with a message from a peer.
struct Gate {
    struct Disconnect {
        std::string reason;
        friend bool operator==(const Disconnect&, const Disconnect&) = default;
    };
    struct Deliver {
        friend bool operator==(const Deliver&, const Deliver&) = default;
    };
    struct Ignore {
        friend bool operator==(const Ignore&, const Ignore&) = default;
    };

    using Value = std::variant<Disconnect, Deliver, Ignore>;
    template <typename Case>
        requires std::is_constructible_v<Value, Case>
    Gate(Case verdict) : value(std::move(verdict)) {}
    friend bool operator==(const Gate&, const Gate&) = default;
    Value value;
};

// An unauthorized peer may only ask to pair; its goodbye is ignored and anything else ends the session.
Gate gate(const RemoteMessage& message, bool authorized);

enum class InputVerdict { perform, ignoreNotStreaming, ignoreMalformed };

// Without a streamed screen only the kinds that act at the pointer or keyboard focus are performed; the
// validity check runs only for events that got past that.
InputVerdict inputVerdict(const InputEvent& event, bool streaming);

// The peer's text without control and format characters (categories Cc and Cf), cut to `limit` scalars,
// fit for a log line.
std::string cleanText(std::string_view text, std::size_t limit);

}  // namespace kelderin::SessionPolicy
