#pragma once

#include "Dunmere/capture/ClickAssistApi.h"
#include "Dunmere/capture/EventOutlet.h"
#include "Kelderin/protocol/InputEvent.h"

#include <functional>
#include <memory>
#include <optional>

namespace kelderin {
class Clock;
class Queue;
class QueueTimer;
}  // namespace kelderin

namespace dunmere {

// The input that comes in phases (down, move, up): a held left-button drag that follows the finger smoothly,
// two-finger scrolling with momentum after the finger lifts, window moves by the title bar and resizes through
// the window manager, right-button drags and selection by shift-clicks. The injector owns one and hands it the
// points already mapped onto the display. Main thread only; the drag and momentum timers run on the queue given,
// each tick at a deadline counted from the timer's start, so Qt's whole-millisecond timers keep 120 and 60 Hz
// on average.
class Gestures {
public:
    using Phase = kelderin::InputEvent::Phase;
    using Point = kelderin::Point;

    static constexpr double dragInterval = 1.0 / 120;
    // A synthesized press lasts at least this long, and the pointer stays put for that time after it.
    static constexpr double minimumPress = 0.04;
    static constexpr double momentumInterval = 1.0 / 60;
    static constexpr double momentumDecay = 0.94;
    // Release speeds up to this (points per second) end a pan without momentum.
    static constexpr double momentumThreshold = 150;
    static constexpr double momentumStop = 30;
    static constexpr double momentumLimit = 2.0;
    static constexpr double selectInterval = 0.05;
    // Window grabs, in points of the window's outer frame.
    static constexpr double titleBand = 30;
    static constexpr double titleGrabDepth = 11;
    static constexpr double titleGrabInset = 64;
    static constexpr double edgeZone = 14;
    static constexpr double cornerZone = 46;
    static constexpr double minimumWidth = 160;
    static constexpr double minimumHeight = 110;

    // The outlet must outlive the gestures: going, they let go of a button still held.
    Gestures(EventOutlet& outlet, ClickAssistApi& assist, kelderin::Queue& queue, const kelderin::Clock& clock);
    ~Gestures();
    Gestures(const Gestures&) = delete;
    Gestures& operator=(const Gestures&) = delete;

    // Set by the injector: where a relative move leaves the pointer, and the host's selection report.
    std::function<Point(std::optional<Point> base, Point delta)> movedPoint;
    std::function<void(bool)> onSelectingText;

    // Each answers whether it did something; a move or up with no gesture of its kind in progress does not.
    // velocity: points per second at the lift.
    bool pan(Phase phase, Point p, Point velocity);
    bool drag(Phase phase, Point p, int clicks);
    bool dragHere(Phase phase, Point delta, int clicks);
    bool rightDrag(Phase phase, Point p);
    bool windowDrag(Phase phase, Point p);
    bool selectDrag(Phase phase, Point p);

    // Ends a running momentum with its end event.
    void endMomentum();
    // Completes a drag whose up came before its press had lasted minimumPress: the release waits on a timer,
    // and any later input is posted only after it.
    void finishRelease();
    // Ends momentum, forgets every gesture and lets go of a held button.
    void reset();

    // A synthesized left button is held by a drag.
    bool dragging() const { return dragging_; }

private:
    enum class PanMode { scroll, window };
    enum class WindowMode { move, resize };
    struct Edges {
        bool left = false, right = false, top = false, bottom = false;
        bool any() const { return left || right || top || bottom; }
    };
    struct Momentum {
        Point velocity;
        double start = 0;
        bool first = true;
        int ticks = 0;
        std::shared_ptr<kelderin::QueueTimer> timer;
    };
    struct Release {
        Point at;
        std::shared_ptr<kelderin::QueueTimer> timer;
    };

    void post(const SyntheticInput::Events& events) { outlet_.post(events); }
    bool beginWindowGrab(Point p, bool anywhere);
    void endWindowOp(Point p);
    void resizeWindow(Point p);
    bool windowMove(Point p);
    void startDrag(int clicks, Point p);
    void scheduleDragTick();
    void dragTick();
    void dragMove(Point q);
    void endDrag(Point p);
    void release(Point p);
    void shiftClick(Point p);
    void startMomentum(Point velocity);
    void scheduleMomentumTick();
    void momentumTick();
    void cancelDragTimer();

    EventOutlet& outlet_;
    ClickAssistApi& assist_;
    kelderin::Queue& queue_;
    const kelderin::Clock& clock_;

    std::optional<PanMode> panMode_;
    Point panLast_;
    std::optional<WindowMode> windowMode_;
    Point windowGrab_;
    std::optional<ClickAssistApi::Window> resizingWindow_;
    kelderin::Rect resizeStartFrame_;
    Edges resizeEdges_;

    bool dragging_ = false;
    int dragClicks_ = 1;
    Point dragTarget_;
    Point dragCursor_;
    double dragPressedAt_ = 0;
    int dragTicks_ = 0;
    std::shared_ptr<kelderin::QueueTimer> dragTimer_;
    std::optional<Release> release_;

    std::optional<Momentum> momentum_;
    std::optional<double> lastSelectExtend_;

    // Timers hold this weakly: their ticks do nothing once the gestures are gone.
    std::shared_ptr<Gestures*> self_;
};

}  // namespace dunmere
