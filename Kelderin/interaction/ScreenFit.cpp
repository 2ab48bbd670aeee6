#include "Kelderin/interaction/ScreenFit.h"

#include <algorithm>

namespace kelderin {

std::string_view ScreenFit::title() const {
    switch (mode_) {
    case fit: return "Whole screen";
    case fill: return "Fill";
    case stretch: return "Stretch";
    }
    return {};
}

ScreenFit ScreenFit::next() const {
    switch (mode_) {
    case fit: return fill;
    case fill: return stretch;
    case stretch: return fit;
    }
    return fit;
}

Rect ScreenFit::rect(double a, double b, double c, double d) const {
    // Written so that NaN sizes fail too.
    if (!(a > 0 && b > 0 && c > 0 && d > 0)) return {0, 0, c, d};
    const double sx = c / a;
    const double sy = d / b;
    const double lo = std::min(sx, sy);
    const double hi = std::max(sx, sy);
    if (mode_ == fit) return {(c - a * lo) / 2, (d - b * lo) / 2, a * lo, b * lo};
    if (mode_ == stretch && hi / lo - 1 <= stretchTolerance) return {0, 0, c, d};
    // Fill: the top of the screen (menu bar) stays in view; any vertical overflow is at the bottom.
    return {(c - a * hi) / 2, 0, a * hi, b * hi};
}

}  // namespace kelderin
