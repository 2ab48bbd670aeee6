#include "Dunmere/InputInjector.h"

#include "Dunmere/capture/XTestOutlet.h"

#include <algorithm>
#include <type_traits>

namespace dunmere {

using kelderin::InputEvent;
using kelderin::Point;
using namespace SyntheticInput;

InputInjector::InputInjector(ClickAssistApi& assist) : InputInjector(assist, std::make_unique<XTestOutlet>()) {}

InputInjector::InputInjector(ClickAssistApi& assist, std::unique_ptr<EventOutlet> outlet)
    : InputInjector(assist, std::move(outlet), kelderin::Queue::main(), kelderin::Clock::system()) {}

InputInjector::InputInjector(ClickAssistApi& assist, std::unique_ptr<EventOutlet> outlet, kelderin::Queue& queue,
                             const kelderin::Clock& clock)
    : assist_(assist),
      outlet_(std::move(outlet)),
      gestures_(*outlet_, assist, queue, clock),
      self_(std::make_shared<InputInjector*>(this)) {
    gestures_.movedPoint = [this](std::optional<Point> base, Point delta) { return movedPoint(base, delta); };
    // The host sets its callback before each event: read it when the gesture reports.
    gestures_.onSelectingText = [this](bool selecting) {
        if (onSelectingText) onSelectingText(selecting);
    };
}

InputInjector::~InputInjector() = default;

bool InputInjector::handle(const InputEvent& event) {
    if (!event.isValid()) return false;
    if (!outlet_->controlAllowed()) return false;
    // A drag released early lets go of its button before anything else is posted.
    gestures_.finishRelease();
    const auto* pan = std::get_if<InputEvent::Pan>(&event.value);
    if (!(pan && pan->phase == InputEvent::Phase::move)) gestures_.endMomentum();

    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InputEvent::Click>) {
                return click(e);
            } else if constexpr (std::is_same_v<E, InputEvent::Hover>) {
                // mapPoint keeps y above the bottom edge, as hovering needs.
                post({Move{mapPoint(e.x, e.y, outlet_->displayBounds(displayID))}});
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::MoveBy>) {
                post({Move{movedPoint(std::nullopt, {e.dx, e.dy})}});
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::PressHere>) {
                return pressHere(e);
            } else if constexpr (std::is_same_v<E, InputEvent::Scroll>) {
                const Point p = mapPoint(e.x, e.y, outlet_->displayBounds(displayID));
                post({Move{p}, Wheel{kelderin::GestureMap::wheelDeltas(e.dx, e.dy)}});
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::ScrollHere>) {
                post({Wheel{kelderin::GestureMap::wheelDeltas(e.dx, e.dy)}});
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
                const std::uint32_t flags = keyFlags(e.code, e.modifiers);
                post({Key{true, e.code, flags}, Key{false, e.code, flags}});
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::Text>) {
                Events events;
                for (const char32_t c : characters(e.text)) events.push_back(Character{c});
                post(events);
                return true;
            } else if constexpr (std::is_same_v<E, InputEvent::ShowDock> || std::is_same_v<E, InputEvent::HideDock>) {
                // Linux desktops have no Dock to reveal: nothing to post.
                return true;
            } else {
                return gesture(event);
            }
        },
        event.value);
}

bool InputInjector::click(const InputEvent::Click& event) {
    const auto bounds = outlet_->displayBounds(displayID);
    const Point p = mapPoint(event.x, event.y, bounds);
    Events events;
    switch (event.button) {
    case InputEvent::Button::left: {
        const double radius = std::min(40.0, bounds.width * event.assist);
        Point s = p;
        if (radius > 0) {
            if (const auto snapped = assist_.snapPoint(p.x, p.y, radius)) s = *snapped;
        }
        if ((s.x != p.x || s.y != p.y) && onAssisted) {
            const auto now = outlet_->displayBounds(displayID);
            onAssisted((s.x - now.minX()) / now.width, (s.y - now.minY()) / now.height);
        }
        events.push_back(Move{s});
        appendPresses(events, InputEvent::Button::left, static_cast<int>(event.count), s);
        post(events);
        checkTextInput(s);
        return true;
    }
    case InputEvent::Button::right:
        events.push_back(Move{p});
        appendPresses(events, InputEvent::Button::right, static_cast<int>(event.count), p);
        break;
    case InputEvent::Button::middle:
        // One press whatever the count: a middle double click means nothing more on any desktop.
        events.push_back(Move{p});
        appendPresses(events, InputEvent::Button::middle, 1, p);
        break;
    }
    post(events);
    return true;
}

bool InputInjector::pressHere(const InputEvent::PressHere& event) {
    const Point c = outlet_->pointer();
    Events events;
    appendPresses(events, event.button, static_cast<int>(event.count), c);
    post(events);
    if (event.button == InputEvent::Button::left) checkTextInput(c);
    return true;
}

void InputInjector::checkTextInput(Point at) {
    std::weak_ptr<InputInjector*> weak = self_;
    assist_.whenTextInput(at.x, at.y, [weak](bool isText) {
        const auto self = weak.lock();
        if (!self || !isText) return;
        if ((*self)->onOpenKeyboard) (*self)->onOpenKeyboard();
    });
}

Point InputInjector::movedPoint(std::optional<Point> base, Point delta) {
    const auto bounds = outlet_->displayBounds(displayID);
    const Point from = base ? *base : outlet_->pointer();
    const Point wanted{from.x + delta.x, from.y + delta.y};
    const Point limited = limitToDisplay(wanted, bounds);
    if ((delta.x == 0 && delta.y == 0) || gestures_.dragging()) return limited;
    const auto trigger = edgePush_.feed(wanted, limited, bounds);
    if (trigger.edge && onEdge) onEdge(*trigger.edge, trigger.position);
    return limited;
}

bool InputInjector::gesture(const InputEvent& event) {
    const auto bounds = outlet_->displayBounds(displayID);
    const auto at = [&](double x, double y) { return mapPoint(x, y, bounds); };
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, InputEvent::Pan>) {
                // The phone gives the lift's speed in display sizes per second.
                return gestures_.pan(e.phase, at(e.x, e.y), {e.vx * bounds.width, e.vy * bounds.height});
            } else if constexpr (std::is_same_v<E, InputEvent::Drag>) {
                return gestures_.drag(e.phase, at(e.x, e.y), static_cast<int>(e.clicks));
            } else if constexpr (std::is_same_v<E, InputEvent::DragHere>) {
                return gestures_.dragHere(e.phase, {e.dx, e.dy}, static_cast<int>(e.clicks));
            } else if constexpr (std::is_same_v<E, InputEvent::RightDrag>) {
                return gestures_.rightDrag(e.phase, at(e.x, e.y));
            } else if constexpr (std::is_same_v<E, InputEvent::WindowDrag>) {
                return gestures_.windowDrag(e.phase, at(e.x, e.y));
            } else if constexpr (std::is_same_v<E, InputEvent::SelectDrag>) {
                return gestures_.selectDrag(e.phase, at(e.x, e.y));
            } else {
                return false;
            }
        },
        event.value);
}

void InputInjector::reset() { gestures_.reset(); }

}  // namespace dunmere
