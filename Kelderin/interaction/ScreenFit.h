#pragma once

#include "Kelderin/base/Geometry.h"
#include "Kelderin/base/RawValue.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kelderin {

// How the remote screen image is laid into the viewing area. The viewer keeps the user's choice
// as its raw value.
class ScreenFit {
public:
    enum Mode : std::uint8_t {
        fit,      // the whole screen, letterboxed
        fill,     // covers the area; overflows at the bottom or equally left and right
        stretch,  // stretched to the area when that distorts it little, else as fill
    };
    static constexpr std::array<ScreenFit, 3> allCases() { return {fit, fill, stretch}; }

    // How far apart the two scale factors may be for stretch to distort the image.
    static constexpr double stretchTolerance = 0.08;

    constexpr ScreenFit(Mode mode) : mode_(mode) {}
    constexpr operator Mode() const { return mode_; }

    std::string_view title() const;
    ScreenFit next() const;
    // Where content of the given size lies in the container, in the container's coordinates.
    Rect rect(double contentWidth, double contentHeight, double containerWidth, double containerHeight) const;

private:
    Mode mode_;
};

constexpr auto rawValues(ScreenFit*) {
    return std::array{std::pair{ScreenFit(ScreenFit::fit), std::string_view("fit")},
                      std::pair{ScreenFit(ScreenFit::fill), std::string_view("fill")},
                      std::pair{ScreenFit(ScreenFit::stretch), std::string_view("stretch")}};
}

}  // namespace kelderin
