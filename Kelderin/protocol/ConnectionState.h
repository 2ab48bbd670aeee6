#pragma once

#include "Kelderin/base/RawValue.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kelderin {

// The progress of a connection as the services and the interface see it. A peer connection reports
// connecting through failed; the host and viewer services start in idle. It travels in no message.
enum class ConnectionState {
    idle,
    discovering,
    connecting,
    handshaking,
    connected,
    disconnected,  // a connection that had a session has ended
    failed,        // ended without reaching a session, or failed
};

constexpr auto rawValues(ConnectionState*) {
    using S = ConnectionState;
    return std::array{
        std::pair{S::idle, std::string_view("idle")},
        std::pair{S::discovering, std::string_view("discovering")},
        std::pair{S::connecting, std::string_view("connecting")},
        std::pair{S::handshaking, std::string_view("handshaking")},
        std::pair{S::connected, std::string_view("connected")},
        std::pair{S::disconnected, std::string_view("disconnected")},
        std::pair{S::failed, std::string_view("failed")},
    };
}

// The raw value with its first letter in upper case: "Handshaking".
std::string title(ConnectionState state);

}  // namespace kelderin
