#pragma once

#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/Modifiers.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kelderin {

// One pointer, scroll, keyboard or Dock action of a viewer. Points are fractions 0...1 of the streamed
// display from its top-left corner; relative movements are display points; scroll amounts are pixels.
// The cases stand in declaration order: the variant's index is the case index the masks use.
struct InputEvent {
    enum class Button { left, right, middle };
    enum class Phase { down, move, up };

    struct Click {
        double x, y;
        Button button;
        std::int64_t count;  // 1 single, 2 double, 3 triple
        double assist;       // how far the host may move a left click onto a control, in display widths
        friend bool operator==(const Click&, const Click&) = default;
    };
    struct Pan {
        Phase phase;
        double x, y;
        double vx, vy;  // display widths and heights per second
        friend bool operator==(const Pan&, const Pan&) = default;
    };
    struct Hover {
        double x, y;
        friend bool operator==(const Hover&, const Hover&) = default;
    };
    struct Drag {
        Phase phase;
        double x, y;
        std::int64_t clicks;
        friend bool operator==(const Drag&, const Drag&) = default;
    };
    struct MoveBy {
        double dx, dy;
        friend bool operator==(const MoveBy&, const MoveBy&) = default;
    };
    struct PressHere {
        Button button;
        std::int64_t count;
        friend bool operator==(const PressHere&, const PressHere&) = default;
    };
    struct ScrollHere {
        double dx, dy;
        friend bool operator==(const ScrollHere&, const ScrollHere&) = default;
    };
    struct DragHere {
        Phase phase;
        double dx, dy;
        std::int64_t clicks;
        friend bool operator==(const DragHere&, const DragHere&) = default;
    };
    struct RightDrag {
        Phase phase;
        double x, y;
        friend bool operator==(const RightDrag&, const RightDrag&) = default;
    };
    struct WindowDrag {
        Phase phase;
        double x, y;
        friend bool operator==(const WindowDrag&, const WindowDrag&) = default;
    };
    struct SelectDrag {
        Phase phase;
        double x, y;
        friend bool operator==(const SelectDrag&, const SelectDrag&) = default;
    };
    struct Scroll {
        double x, y, dx, dy;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Key {
        std::uint16_t code;  // macOS virtual key code
        Modifiers modifiers;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct ShowDock {
        friend bool operator==(const ShowDock&, const ShowDock&) = default;
    };
    struct HideDock {
        friend bool operator==(const HideDock&, const HideDock&) = default;
    };

    using Value = std::variant<Click, Pan, Hover, Drag, MoveBy, PressHere, ScrollHere, DragHere, RightDrag,
                               WindowDrag, SelectDrag, Scroll, Key, Text, ShowDock, HideDock>;

    // The JSON key of each case, by case index.
    static constexpr std::array<std::string_view, 16> caseNames{
        "click",      "pan",        "hover",  "drag", "moveBy", "pressHere", "scrollHere", "dragHere",
        "rightDrag",  "windowDrag", "selectDrag", "scroll", "key", "text", "showDock", "hideDock"};
    static_assert(caseNames.size() == std::variant_size_v<Value>);

    static constexpr std::size_t maxTextCharacters = 256;
    static constexpr double maxScrollDelta = 10000.0;
    static constexpr std::int64_t maxClicks = 3;
    static constexpr double maxAssist = 0.05;
    static constexpr double maxVelocity = 20.0;
    // The six kinds that act at the pointer or keyboard focus, by case index: moveBy, pressHere,
    // scrollHere, dragHere, key, text.
    static constexpr std::uint32_t needsNoScreenMask = 0x30F0;

    template <typename Case>
        requires std::is_constructible_v<Value, Case>
    InputEvent(Case event) : value(std::move(event)) {}

    std::size_t caseIndex() const { return value.index(); }
    std::string_view caseName() const { return caseNames[value.index()]; }

    // Every bound inclusive; a NaN in any tested value fails; text counts user-perceived characters.
    bool isValid() const;
    // True for the kinds that make sense while no screen is streamed.
    bool needsNoScreen() const { return (needsNoScreenMask >> value.index()) & 1; }

    Json::Out toJson() const;
    static InputEvent fromJson(const Json::Value& json);

    friend bool operator==(const InputEvent&, const InputEvent&) = default;

    Value value;
};

constexpr auto rawValues(InputEvent::Button*) {
    return std::array{std::pair{InputEvent::Button::left, std::string_view("left")},
                      std::pair{InputEvent::Button::right, std::string_view("right")},
                      std::pair{InputEvent::Button::middle, std::string_view("middle")}};
}

constexpr auto rawValues(InputEvent::Phase*) {
    return std::array{std::pair{InputEvent::Phase::down, std::string_view("down")},
                      std::pair{InputEvent::Phase::move, std::string_view("move")},
                      std::pair{InputEvent::Phase::up, std::string_view("up")}};
}

}  // namespace kelderin
