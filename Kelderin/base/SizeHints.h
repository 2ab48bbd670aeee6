#pragma once

#include "Kelderin/base/Geometry.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelderin {

// The sizes a window takes, as its window manager enforces them: at least `min`, at most `max`, and `base` plus
// whole steps of `increment` (a terminal's character cells).
struct SizeHints {
    Size min{0, 0};
    std::optional<Size> max;
    Size base{0, 0};
    Size increment{1, 1};

    // The size the window manager would give for `wanted`: within min and max, then down to a whole step (up
    // again when that falls below the minimum).
    Size fit(Size wanted) const {
        return {fitOne(wanted.width, min.width, max ? std::optional(max->width) : std::nullopt, base.width,
                       increment.width),
                fitOne(wanted.height, min.height, max ? std::optional(max->height) : std::nullopt, base.height,
                       increment.height)};
    }
    friend bool operator==(const SizeHints&, const SizeHints&) = default;

private:
    static double fitOne(double wanted, double least, std::optional<double> most, double base, double step) {
        double size = std::max(wanted, least);
        if (most) size = std::min(size, std::max(*most, least));
        if (step > 1) {
            // The small allowance keeps a size already on a step from dropping one through rounding.
            size = base + std::floor((size - base) / step + 1e-9) * step;
            if (size < least) size += step;
        }
        return size;
    }
};

}  // namespace kelderin
