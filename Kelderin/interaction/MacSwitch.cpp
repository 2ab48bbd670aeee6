#include "Kelderin/interaction/MacSwitch.h"

namespace kelderin {

std::optional<MacSwitch> MacSwitch::decide(ScreenEdge pushed, ScreenEdge side, bool flipped, bool connected,
                                           bool reachable) {
    if (pushed != (flipped ? opposite(side) : side)) return std::nullopt;
    if (connected) return switchTo;
    // Seen from the other Mac's side, the push only hands back to a connected Mac.
    if (reachable && !flipped) return connectThenSwitch;
    return std::nullopt;
}

}  // namespace kelderin
