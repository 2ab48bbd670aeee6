#include "Dunmere/capture/Gestures.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/interaction/GestureMap.h"

#include <algorithm>
#include <cmath>

namespace dunmere {

using kelderin::InputEvent;
using kelderin::Point;
using namespace SyntheticInput;

namespace {

Point plus(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

Wheel phaseOnly(WheelPhase phase) { return Wheel{{0, 0}, phase}; }

}  // namespace

Gestures::Gestures(EventOutlet& outlet, ClickAssistApi& assist, kelderin::Queue& queue, const kelderin::Clock& clock)
    : outlet_(outlet), assist_(assist), queue_(queue), clock_(clock), self_(std::make_shared<Gestures*>(this)) {}

Gestures::~Gestures() {
    // No button stays down behind an injector that is gone.
    finishRelease();
    cancelDragTimer();
    if (dragging_) post({Button{InputEvent::Button::left, false, dragClicks_, dragCursor_}});
    if (momentum_ && momentum_->timer) momentum_->timer->cancel();
}

bool Gestures::pan(Phase phase, Point p, Point velocity) {
    switch (phase) {
    case Phase::down:
        panLast_ = p;
        post({Move{p}});
        if (beginWindowGrab(p, false)) {
            panMode_ = PanMode::window;
        } else {
            panMode_ = PanMode::scroll;
            post({phaseOnly(WheelPhase::panBegan)});
        }
        return true;
    case Phase::move:
        if (!panMode_) return false;
        if (*panMode_ == PanMode::scroll) {
            const Point d = minus(p, panLast_);
            post({Wheel{kelderin::GestureMap::wheelDeltas(d.x, d.y), WheelPhase::panChanged}});
            // Sub-point motion is dropped rather than carried over: the wheel values are whole points.
            panLast_ = p;
        } else {
            windowMove(p);
        }
        return true;
    case Phase::up:
        if (panMode_ == PanMode::scroll) {
            post({phaseOnly(WheelPhase::panEnded)});
            startMomentum(velocity);
        } else if (panMode_ == PanMode::window) {
            endWindowOp(p);
        }
        panMode_.reset();
        return true;
    }
    return false;
}

bool Gestures::drag(Phase phase, Point p, int clicks) {
    switch (phase) {
    case Phase::down:
        post({Move{p}});
        panLast_ = p;
        if (beginWindowGrab(p, false)) return true;
        startDrag(clicks, p);
        if (onSelectingText) onSelectingText(assist_.isTextAt(p));
        return true;
    case Phase::move:
        if (windowMode_) return windowMove(p);
        if (!dragging_) return false;
        dragTarget_ = p;
        return true;
    case Phase::up:
        if (windowMode_) {
            endWindowOp(p);
            return true;
        }
        if (!dragging_) return false;
        endDrag(p);
        if (onSelectingText) onSelectingText(false);
        return true;
    }
    return false;
}

bool Gestures::dragHere(Phase phase, Point delta, int clicks) {
    switch (phase) {
    case Phase::down: {
        // No drag is held yet, so this move may push against an edge.
        const Point t = movedPoint(std::nullopt, delta);
        post({Move{t}});
        startDrag(clicks, t);
        if (onSelectingText) onSelectingText(assist_.isTextAt(t));
        return true;
    }
    case Phase::move:
        if (!dragging_) return false;
        dragTarget_ = movedPoint(dragTarget_, delta);
        return true;
    case Phase::up:
        if (!dragging_) return false;
        endDrag(movedPoint(dragTarget_, delta));
        if (onSelectingText) onSelectingText(false);
        return true;
    }
    return false;
}

bool Gestures::rightDrag(Phase phase, Point p) {
    using Btn = InputEvent::Button;
    switch (phase) {
    case Phase::down: post({Move{p}, Button{Btn::right, true, 1, p}}); break;
    case Phase::move: post({Move{p}}); break;
    case Phase::up: post({Move{p}, Button{Btn::right, false, 1, p}}); break;
    }
    return true;
}

bool Gestures::windowDrag(Phase phase, Point p) {
    switch (phase) {
    case Phase::down:
        panLast_ = p;
        post({Move{p}});
        if (!beginWindowGrab(p, true)) windowMode_.reset();
        return true;
    case Phase::move: return windowMove(p);
    case Phase::up:
        if (!windowMode_) return false;
        endWindowOp(p);
        return true;
    }
    return false;
}

bool Gestures::selectDrag(Phase phase, Point p) {
    switch (phase) {
    case Phase::down: {
        Events events{Move{p}};
        appendPresses(events, InputEvent::Button::left, 1, p);
        post(events);
        lastSelectExtend_.reset();
        return true;
    }
    case Phase::move: {
        const double now = clock_.monotonic();
        if (!lastSelectExtend_ || now - *lastSelectExtend_ >= selectInterval) {
            lastSelectExtend_ = now;
            shiftClick(p);
        }
        return true;
    }
    case Phase::up: shiftClick(p); return true;
    }
    return false;
}

// A move of a window operation in progress: the title bar follows the finger's displacement since the gesture
// began, or the frame is resized by it.
bool Gestures::windowMove(Point p) {
    if (!windowMode_) return false;
    if (*windowMode_ == WindowMode::resize) resizeWindow(p);
    else dragTarget_ = plus(windowGrab_, minus(p, panLast_));
    return true;
}

void Gestures::shiftClick(Point p) {
    using Btn = InputEvent::Button;
    post({Move{p}, Button{Btn::left, true, 1, p, KeyFlags::shift}, Button{Btn::left, false, 1, p, KeyFlags::shift}});
}

bool Gestures::beginWindowGrab(Point p, bool anywhere) {
    const auto window = assist_.windowAt(p.x, p.y);
    if (!window) return false;
    const kelderin::Rect& f = window->frame;
    const double l = p.x - f.minX(), r = f.maxX() - p.x, t = p.y - f.minY(), b = f.maxY() - p.y;
    if (window->resizable) {
        Edges edges;
        if (std::min(l, r) <= cornerZone && std::min(t, b) <= cornerZone) {
            (l <= r ? edges.left : edges.right) = true;
            (t <= b ? edges.top : edges.bottom) = true;
        } else {
            edges = {l <= edgeZone, r <= edgeZone, t <= edgeZone, b <= edgeZone};
        }
        if (edges.any()) {
            windowMode_ = WindowMode::resize;
            resizingWindow_ = *window;
            resizeStartFrame_ = f;
            resizeEdges_ = edges;
            return true;
        }
    }
    if (!anywhere && t > titleBand && !assist_.windowDragTarget(p.x, p.y)) return false;
    windowMode_ = WindowMode::move;
    // Away from both ends of the title bar, where its buttons sit; a narrow window is grabbed by its right half.
    windowGrab_ = {std::min(f.maxX() - titleGrabInset, std::max(f.minX() + titleGrabInset, p.x)),
                   f.minY() + titleGrabDepth};
    startDrag(1, windowGrab_);
    return true;
}

void Gestures::resizeWindow(Point p) {
    if (!resizingWindow_) return;
    const Point d = minus(p, panLast_);
    const kelderin::Rect& f = resizeStartFrame_;
    double width = f.width, height = f.height;
    if (resizeEdges_.right) width = std::max(minimumWidth, f.width + d.x);
    if (resizeEdges_.left) width = std::max(minimumWidth, f.width - d.x);
    if (resizeEdges_.bottom) height = std::max(minimumHeight, f.height + d.y);
    if (resizeEdges_.top) height = std::max(minimumHeight, f.height - d.y);
    // The window manager would hold the window to the sizes it asks for and keep its origin, moving the
    // opposite edge instead: fit the size first, so a left or top edge moves and the other stays.
    const kelderin::Size fitted = resizingWindow_->sizes.fit({width, height});
    if (resizeEdges_.left || resizeEdges_.right) width = fitted.width;
    if (resizeEdges_.top || resizeEdges_.bottom) height = fitted.height;
    double x = f.minX(), y = f.minY();
    if (resizeEdges_.left) x = f.maxX() - width;
    if (resizeEdges_.top) y = f.maxY() - height;
    std::optional<Point> origin;
    if (resizeEdges_.left || resizeEdges_.top) origin = Point{x, y};
    assist_.setWindowFrame(*resizingWindow_, origin, {width, height});
}

void Gestures::endWindowOp(Point p) {
    if (windowMode_ == WindowMode::resize) {
        resizeWindow(p);
        resizingWindow_.reset();
    } else if (windowMode_ == WindowMode::move) {
        endDrag(plus(windowGrab_, minus(p, panLast_)));
    }
    windowMode_.reset();
}

void Gestures::startDrag(int clicks, Point p) {
    using Btn = InputEvent::Button;
    finishRelease();
    // A new press while one is held (its up was lost) lets go of the old one first: a button is never left down.
    if (dragging_) post({Button{Btn::left, false, dragClicks_, dragCursor_}});
    cancelDragTimer();
    dragClicks_ = clicks;
    post({Move{p}, Button{Btn::left, true, clicks, p}});
    dragging_ = true;
    dragCursor_ = dragTarget_ = p;
    dragPressedAt_ = clock_.monotonic();
    dragTicks_ = 0;
    scheduleDragTick();
}

void Gestures::scheduleDragTick() {
    const double due = dragPressedAt_ + double(++dragTicks_) * dragInterval;
    dragTimer_ = queue_.postAfter(std::max(0.0, due - clock_.monotonic()), [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->dragTick();
    });
}

void Gestures::dragTick() {
    if (!dragging_) return;
    if (clock_.monotonic() - dragPressedAt_ >= minimumPress) {
        const Point d = minus(dragTarget_, dragCursor_);
        if (std::abs(d.x) >= 0.5 || std::abs(d.y) >= 0.5) {
            // Half the remaining way each tick, the last two points at once.
            const double factor = std::hypot(d.x, d.y) < 2 ? 1 : 0.5;
            dragMove({dragCursor_.x + d.x * factor, dragCursor_.y + d.y * factor});
        }
    }
    scheduleDragTick();
}

void Gestures::dragMove(Point q) {
    // X reports motion with a button held as a drag; the deltas are the server's to compute.
    post({Move{q}});
    dragCursor_ = q;
}

void Gestures::endDrag(Point p) {
    cancelDragTimer();
    dragging_ = false;
    const double wait = minimumPress - (clock_.monotonic() - dragPressedAt_);
    if (wait > 0) {
        // The press must last minimumPress; wait for that on a timer rather than blocking the main thread.
        release_ = Release{p, queue_.postAfter(wait, [weak = std::weak_ptr(self_)] {
                               if (const auto self = weak.lock()) (*self)->finishRelease();
                           })};
        return;
    }
    release(p);
}

void Gestures::finishRelease() {
    if (!release_) return;
    const Release pending = std::move(*release_);
    release_.reset();
    pending.timer->cancel();
    release(pending.at);
}

void Gestures::release(Point p) {
    if (p != dragCursor_) dragMove(p);
    post({Button{InputEvent::Button::left, false, dragClicks_, p}});
}

void Gestures::cancelDragTimer() {
    if (dragTimer_) dragTimer_->cancel();
    dragTimer_.reset();
}

void Gestures::startMomentum(Point velocity) {
    endMomentum();
    if (!(std::hypot(velocity.x, velocity.y) > momentumThreshold)) return;
    momentum_ = Momentum{velocity, clock_.monotonic(), true, 0, nullptr};
    scheduleMomentumTick();
}

void Gestures::scheduleMomentumTick() {
    const double due = momentum_->start + double(++momentum_->ticks) * momentumInterval;
    momentum_->timer = queue_.postAfter(std::max(0.0, due - clock_.monotonic()), [weak = std::weak_ptr(self_)] {
        if (const auto self = weak.lock()) (*self)->momentumTick();
    });
}

void Gestures::momentumTick() {
    if (!momentum_) return;
    Momentum& m = *momentum_;
    m.velocity = {m.velocity.x * momentumDecay, m.velocity.y * momentumDecay};
    if (std::hypot(m.velocity.x, m.velocity.y) > momentumStop && clock_.monotonic() - m.start < momentumLimit) {
        const auto deltas = kelderin::GestureMap::wheelDeltas(m.velocity.x / 60, m.velocity.y / 60);
        post({Wheel{deltas, m.first ? WheelPhase::momentumBegin : WheelPhase::momentumContinue}});
        m.first = false;
        scheduleMomentumTick();
        return;
    }
    momentum_.reset();
    post({phaseOnly(WheelPhase::momentumEnd)});
}

void Gestures::endMomentum() {
    if (!momentum_) return;
    post({phaseOnly(WheelPhase::momentumEnd)});
    if (momentum_->timer) momentum_->timer->cancel();
    momentum_.reset();
}

void Gestures::reset() {
    endMomentum();
    // A drag already let go finishes as it would have; only a button still held is released at the pointer.
    finishRelease();
    panMode_.reset();
    windowMode_.reset();
    resizingWindow_.reset();
    cancelDragTimer();
    if (dragging_) {
        post({Button{InputEvent::Button::left, false, 1, outlet_.pointer()}});
        dragging_ = false;
    }
}

}  // namespace dunmere
