#pragma once

#include "Platform/Capture/DisplayGamma.h"

#include <cstdint>
#include <vector>

namespace testsupport {

// Every CRTC's ramp black (all zero), or plain colours (linear).
inline platform::DisplayGamma::Ramp blackOrPlain(bool black, std::size_t size) {
    const std::vector<std::uint16_t> zero(size, 0);
    return black ? platform::DisplayGamma::Ramp{zero, zero, zero} : platform::DisplayGamma::linear(size);
}

inline bool allRamps(platform::DisplayGamma& gamma, const std::vector<std::uint32_t>& crtcs, bool black) {
    for (std::uint32_t crtc : crtcs) {
        const auto ramp = gamma.ramp(crtc);
        if (!ramp || *ramp != blackOrPlain(black, ramp->red.size())) return false;
    }
    return true;
}

// Sets them as another program would; false when the server refused one.
inline bool setAllRamps(platform::DisplayGamma& gamma, const std::vector<std::uint32_t>& crtcs, bool black) {
    for (std::uint32_t crtc : crtcs) {
        const auto ramp = gamma.ramp(crtc);
        if (!ramp || !gamma.setRamp(crtc, blackOrPlain(black, ramp->red.size()))) return false;
    }
    return true;
}

}  // namespace testsupport
