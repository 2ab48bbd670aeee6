#pragma once

#include <cstdint>
#include <optional>

namespace kelderin {

// Turns the times of successive taps into click counts 1, 2, 3, 1, 2, 3, ...; a pause longer than the
// window starts again at 1.
struct TapCounter {
    double window;                // longest gap that still continues a series, in the unit of the times
    std::optional<double> last;   // time of the previous tap
    std::int64_t count = 0;       // click count given for the previous tap

    explicit TapCounter(double window) : window(window) {}

    // The click count of a tap at `time`. (`register` is a C++ keyword.)
    std::int64_t registerTap(double time);

    friend bool operator==(const TapCounter&, const TapCounter&) = default;
};

}  // namespace kelderin
