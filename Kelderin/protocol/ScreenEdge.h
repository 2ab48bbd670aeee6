#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace kelderin {

// A side of a display; travels as its raw string.
enum class ScreenEdge { left, right, top, bottom };

constexpr auto rawValues(ScreenEdge*) {
    return std::array{std::pair{ScreenEdge::left, std::string_view("left")},
                      std::pair{ScreenEdge::right, std::string_view("right")},
                      std::pair{ScreenEdge::top, std::string_view("top")},
                      std::pair{ScreenEdge::bottom, std::string_view("bottom")}};
}

// The facing edge: left and right swap, top and bottom swap.
constexpr ScreenEdge opposite(ScreenEdge edge) {
    switch (edge) {
    case ScreenEdge::left: return ScreenEdge::right;
    case ScreenEdge::right: return ScreenEdge::left;
    case ScreenEdge::top: return ScreenEdge::bottom;
    case ScreenEdge::bottom: return ScreenEdge::top;
    }
    return edge;
}

}  // namespace kelderin
