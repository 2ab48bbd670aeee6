#pragma once

#include "Kelderin/protocol/ScreenEdge.h"

#include <cstdint>
#include <optional>

namespace kelderin {

// Whether a push against a screen edge hands control to another Mac.
class MacSwitch {
public:
    enum Case : std::uint8_t {
        switchTo,           // move control to the other Mac now
        connectThenSwitch,  // connect to it first, then move control
    };

    constexpr MacSwitch(Case value) : value_(value) {}
    constexpr operator Case() const { return value_; }

    // pushed: the edge the pointer was pushed against; side: the edge the other Mac is recorded at,
    // seen from the other side when flipped. Nothing when nothing is to be done.
    static std::optional<MacSwitch> decide(ScreenEdge pushed, ScreenEdge side, bool flipped, bool connected,
                                           bool reachable);

private:
    Case value_;
};

}  // namespace kelderin
