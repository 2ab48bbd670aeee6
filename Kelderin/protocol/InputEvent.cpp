#include "Kelderin/protocol/InputEvent.h"

#include "Kelderin/base/Overloaded.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/protocol/KeyCode.h"

#include <cmath>

namespace kelderin {

namespace {

// Ordered comparisons, so a NaN fails every one of them.
bool isFraction(double value) { return value >= 0 && value <= 1; }
bool isPoint(double x, double y) { return isFraction(x) && isFraction(y); }
bool withinMagnitude(double value, double limit) { return std::isfinite(value) && std::abs(value) <= limit; }
bool isClickCount(std::int64_t count) { return count >= 1 && count <= InputEvent::maxClicks; }

constexpr double maxMovement = 5000.0;

}  // namespace

bool InputEvent::isValid() const {
    return std::visit(
        Overloaded{
            [](const Click& e) {
                return isPoint(e.x, e.y) && isClickCount(e.count) && e.assist >= 0 && e.assist <= maxAssist;
            },
            [](const Pan& e) {
                return isPoint(e.x, e.y) && withinMagnitude(e.vx, maxVelocity) && withinMagnitude(e.vy, maxVelocity);
            },
            [](const Hover& e) { return isPoint(e.x, e.y); },
            [](const Drag& e) { return isPoint(e.x, e.y) && isClickCount(e.clicks); },
            [](const MoveBy& e) { return withinMagnitude(e.dx, maxMovement) && withinMagnitude(e.dy, maxMovement); },
            [](const PressHere& e) { return isClickCount(e.count); },
            [](const ScrollHere& e) {
                return withinMagnitude(e.dx, maxScrollDelta) && withinMagnitude(e.dy, maxScrollDelta);
            },
            [](const DragHere& e) {
                return withinMagnitude(e.dx, maxMovement) && withinMagnitude(e.dy, maxMovement) &&
                       isClickCount(e.clicks);
            },
            [](const RightDrag& e) { return isPoint(e.x, e.y); },
            [](const WindowDrag& e) { return isPoint(e.x, e.y); },
            [](const SelectDrag& e) { return isPoint(e.x, e.y); },
            [](const Scroll& e) {
                return isPoint(e.x, e.y) && withinMagnitude(e.dx, maxScrollDelta) &&
                       withinMagnitude(e.dy, maxScrollDelta);
            },
            [](const Key& e) {
                return (e.code & 0xFF80) == 0 && (e.modifiers.rawValue() & ~KeyCode::modifierMask) == 0;
            },
            [](const Text& e) {
                // Each character takes at least one byte: a short text needs no counting.
                return !e.text.empty() && (e.text.size() <= maxTextCharacters ||
                                           Unicode::characterCount(e.text) <= maxTextCharacters);
            },
            [](const ShowDock&) { return true; },
            [](const HideDock&) { return true; },
        },
        value);
}

Json::Out InputEvent::toJson() const {
    const auto values = std::visit(
        Overloaded{
            [](const Click& e) {
                return Json::ObjectWriter()
                    .set("x", e.x)
                    .set("y", e.y)
                    .set("button", e.button)
                    .set("count", e.count)
                    .set("assist", e.assist)
                    .take();
            },
            [](const Pan& e) {
                return Json::ObjectWriter()
                    .set("phase", e.phase)
                    .set("x", e.x)
                    .set("y", e.y)
                    .set("vx", e.vx)
                    .set("vy", e.vy)
                    .take();
            },
            [](const Hover& e) { return Json::ObjectWriter().set("x", e.x).set("y", e.y).take(); },
            [](const Drag& e) {
                return Json::ObjectWriter()
                    .set("phase", e.phase)
                    .set("x", e.x)
                    .set("y", e.y)
                    .set("clicks", e.clicks)
                    .take();
            },
            [](const MoveBy& e) { return Json::ObjectWriter().set("dx", e.dx).set("dy", e.dy).take(); },
            [](const PressHere& e) { return Json::ObjectWriter().set("button", e.button).set("count", e.count).take(); },
            [](const ScrollHere& e) { return Json::ObjectWriter().set("dx", e.dx).set("dy", e.dy).take(); },
            [](const DragHere& e) {
                return Json::ObjectWriter()
                    .set("phase", e.phase)
                    .set("dx", e.dx)
                    .set("dy", e.dy)
                    .set("clicks", e.clicks)
                    .take();
            },
            [](const RightDrag& e) { return Json::ObjectWriter().set("phase", e.phase).set("x", e.x).set("y", e.y).take(); },
            [](const WindowDrag& e) {
                return Json::ObjectWriter().set("phase", e.phase).set("x", e.x).set("y", e.y).take();
            },
            [](const SelectDrag& e) {
                return Json::ObjectWriter().set("phase", e.phase).set("x", e.x).set("y", e.y).take();
            },
            [](const Scroll& e) {
                return Json::ObjectWriter().set("x", e.x).set("y", e.y).set("dx", e.dx).set("dy", e.dy).take();
            },
            [](const Key& e) { return Json::ObjectWriter().set("code", e.code).set("modifiers", e.modifiers).take(); },
            [](const Text& e) { return Json::ObjectWriter().set("_0", e.text).take(); },
            [](const ShowDock&) { return Json::Out::object(); },
            [](const HideDock&) { return Json::Out::object(); },
        },
        value);
    return Json::caseValue(caseName(), values);
}

InputEvent InputEvent::fromJson(const Json::Value& json) {
    const auto [index, in] = Json::readCase(json, caseNames);
    // Ranges are not checked here: that is isValid's job.
    switch (index) {
    case 0:
        return Click{in.get<double>("x"), in.get<double>("y"), in.get<Button>("button"),
                     in.get<std::int64_t>("count"), in.get<double>("assist")};
    case 1:
        return Pan{in.get<Phase>("phase"), in.get<double>("x"), in.get<double>("y"), in.get<double>("vx"),
                   in.get<double>("vy")};
    case 2:
        return Hover{in.get<double>("x"), in.get<double>("y")};
    case 3:
        return Drag{in.get<Phase>("phase"), in.get<double>("x"), in.get<double>("y"), in.get<std::int64_t>("clicks")};
    case 4:
        return MoveBy{in.get<double>("dx"), in.get<double>("dy")};
    case 5:
        return PressHere{in.get<Button>("button"), in.get<std::int64_t>("count")};
    case 6:
        return ScrollHere{in.get<double>("dx"), in.get<double>("dy")};
    case 7:
        return DragHere{in.get<Phase>("phase"), in.get<double>("dx"), in.get<double>("dy"),
                        in.get<std::int64_t>("clicks")};
    case 8:
        return RightDrag{in.get<Phase>("phase"), in.get<double>("x"), in.get<double>("y")};
    case 9:
        return WindowDrag{in.get<Phase>("phase"), in.get<double>("x"), in.get<double>("y")};
    case 10:
        return SelectDrag{in.get<Phase>("phase"), in.get<double>("x"), in.get<double>("y")};
    case 11:
        return Scroll{in.get<double>("x"), in.get<double>("y"), in.get<double>("dx"), in.get<double>("dy")};
    case 12:
        return Key{in.get<std::uint16_t>("code"), in.get<Modifiers>("modifiers")};
    case 13:
        return Text{in.get<std::string>("_0")};
    case 14:
        return ShowDock{};
    default:
        return HideDock{};
    }
}

}  // namespace kelderin
