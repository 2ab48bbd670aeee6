#include "Kelderin/protocol/InputEvent.h"

#include "Kelderin/base/JsonFields.h"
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

namespace {

using E = InputEvent;
using Json::field;
using Json::form;

// The one table both directions read, in declaration order. Ranges are not checked in reading: that is
// isValid's job.
constexpr auto forms = std::tuple{
    form<E::Click>("click", field("x", &E::Click::x), field("y", &E::Click::y), field("button", &E::Click::button),
                   field("count", &E::Click::count), field("assist", &E::Click::assist)),
    form<E::Pan>("pan", field("phase", &E::Pan::phase), field("x", &E::Pan::x), field("y", &E::Pan::y),
                 field("vx", &E::Pan::vx), field("vy", &E::Pan::vy)),
    form<E::Hover>("hover", field("x", &E::Hover::x), field("y", &E::Hover::y)),
    form<E::Drag>("drag", field("phase", &E::Drag::phase), field("x", &E::Drag::x), field("y", &E::Drag::y),
                  field("clicks", &E::Drag::clicks)),
    form<E::MoveBy>("moveBy", field("dx", &E::MoveBy::dx), field("dy", &E::MoveBy::dy)),
    form<E::PressHere>("pressHere", field("button", &E::PressHere::button), field("count", &E::PressHere::count)),
    form<E::ScrollHere>("scrollHere", field("dx", &E::ScrollHere::dx), field("dy", &E::ScrollHere::dy)),
    form<E::DragHere>("dragHere", field("phase", &E::DragHere::phase), field("dx", &E::DragHere::dx),
                      field("dy", &E::DragHere::dy), field("clicks", &E::DragHere::clicks)),
    form<E::RightDrag>("rightDrag", field("phase", &E::RightDrag::phase), field("x", &E::RightDrag::x),
                       field("y", &E::RightDrag::y)),
    form<E::WindowDrag>("windowDrag", field("phase", &E::WindowDrag::phase), field("x", &E::WindowDrag::x),
                        field("y", &E::WindowDrag::y)),
    form<E::SelectDrag>("selectDrag", field("phase", &E::SelectDrag::phase), field("x", &E::SelectDrag::x),
                        field("y", &E::SelectDrag::y)),
    form<E::Scroll>("scroll", field("x", &E::Scroll::x), field("y", &E::Scroll::y), field("dx", &E::Scroll::dx),
                    field("dy", &E::Scroll::dy)),
    form<E::Key>("key", field("code", &E::Key::code), field("modifiers", &E::Key::modifiers)),
    form<E::Text>("text", field("_0", &E::Text::text)),
    form<E::ShowDock>("showDock"),
    form<E::HideDock>("hideDock"),
};

using Cases = Json::CaseTable<E::Value, forms>;
static_assert(Cases::names == E::caseNames, "the table names the cases as the type does");

}  // namespace

Json::Out InputEvent::toJson() const { return Cases::write(value); }

InputEvent InputEvent::fromJson(const Json::Value& json) { return Cases::read(json); }

}  // namespace kelderin
