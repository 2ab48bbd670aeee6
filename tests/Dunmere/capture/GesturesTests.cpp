// The phased gestures through the injector, with their timers on a manual queue.

#include "Dunmere/InputInjector.h"

#include "Dunmere/capture/RecordingOutlet.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <gtest/gtest.h>

using namespace dunmere;
using namespace dunmere::SyntheticInput;
using kelderin::InputEvent;
using kelderin::Point;
using kelderin::Rect;
using Btn = InputEvent::Button;
using Phase = InputEvent::Phase;

namespace {

// One window on the desktop, which the test may make resizable or movable from anywhere inside.
class WindowAssist final : public ClickAssistApi {
public:
    std::optional<Window> window;
    bool dragTarget = false;
    bool text = false;
    std::vector<Point> positions;
    std::vector<kelderin::Size> sizes;

    std::optional<Point> snapPoint(double, double, double) override { return std::nullopt; }
    void whenTextInput(double, double, std::function<void(bool)> done) override { done(false); }
    kelderin::TypingPrefill::Result typingPrefill() override { return kelderin::TypingPrefill::Result::skip(""); }
    std::optional<Window> windowAt(double x, double y) override {
        if (window && window->frame.contains(Point{x, y})) return window;
        return std::nullopt;
    }
    std::optional<WindowTarget> windowDragTarget(double x, double y) override {
        if (dragTarget && window && window->frame.contains(Point{x, y})) return WindowTarget{window->frame};
        return std::nullopt;
    }
    void setWindowFrame(const Window&, std::optional<Point> origin, kelderin::Size size) override {
        if (origin) positions.push_back(*origin);
        sizes.push_back(size);
    }
    bool isTextAt(Point) override { return text; }
};

struct Desk {
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue{clock};
    WindowAssist assist;
    RecordingOutlet* outlet;
    std::unique_ptr<InputInjector> injector;

    // A display of 1000 x 1000 points, so a normalised 0.1 is 100 points.
    Desk() {
        auto recording = std::make_unique<RecordingOutlet>();
        outlet = recording.get();
        outlet->bounds = {0, 0, 1000, 1000};
        injector = std::make_unique<InputInjector>(assist, std::move(recording), queue, clock);
    }
    Events run(const InputEvent& event, bool expected = true) {
        outlet->posted.clear();
        EXPECT_EQ(injector->handle(event), expected) << event.toJson().dump();
        return outlet->posted;
    }
    Events advance(double seconds) {
        outlet->posted.clear();
        queue.advance(seconds);
        return outlet->posted;
    }
};

Button down(Btn button, int state, Point at) { return {button, true, state, at}; }
Button up(Btn button, int state, Point at) { return {button, false, state, at}; }

std::vector<double> movesX(const Events& events) {
    std::vector<double> xs;
    for (const auto& event : events) {
        if (const auto* move = std::get_if<Move>(&event)) xs.push_back(move->at.x);
    }
    return xs;
}

std::size_t count(const Events& events, WheelPhase phase) {
    return std::count_if(events.begin(), events.end(), [&](const Event& e) {
        const auto* wheel = std::get_if<Wheel>(&e);
        return wheel && wheel->phase == phase;
    });
}

}  // namespace

TEST(Gestures, DragWaitsForThePressThenCoversHalfTheWayPerTick) {
    Desk d;
    EXPECT_EQ(d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 2}),
              (Events{Move{{100, 100}}, Move{{100, 100}}, down(Btn::left, 2, {100, 100})}));
    EXPECT_TRUE(d.run(InputEvent::Drag{Phase::move, 0.2, 0.1, 2}).empty());
    // However far the target, the pointer stays where the button went down for the first 0.04 s.
    EXPECT_TRUE(d.advance(0.039).empty());
    EXPECT_EQ(movesX(d.advance(0.2)), (std::vector<double>{150, 175, 187.5, 193.75, 196.875, 198.4375, 200}));
    EXPECT_TRUE(d.advance(1).empty()) << "nothing moves once the target is reached";

    EXPECT_EQ(d.run(InputEvent::Drag{Phase::up, 0.25, 0.1, 2}), (Events{Move{{250, 100}}, up(Btn::left, 2, {250, 100})}));
    EXPECT_EQ(d.queue.pendingTimers(), 0u);
    EXPECT_FALSE(d.injector->handle(InputEvent::Drag{Phase::move, 0.3, 0.1, 2}));
    EXPECT_FALSE(d.injector->handle(InputEvent::Drag{Phase::up, 0.3, 0.1, 2}));
}

TEST(Gestures, AnEarlyUpLetsGoFromATimerWithoutBlocking) {
    Desk d;
    d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 1});
    d.advance(0.01);
    // The up returns at once; the press still lasts 0.04 s and ends exactly at the final point.
    EXPECT_TRUE(d.run(InputEvent::Drag{Phase::up, 0.3, 0.1, 1}).empty());
    EXPECT_TRUE(d.advance(0.029).empty());
    EXPECT_EQ(d.advance(0.002), (Events{Move{{300, 100}}, up(Btn::left, 1, {300, 100})}));

    // Input that comes meanwhile waits behind the release.
    d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 1});
    d.run(InputEvent::Drag{Phase::up, 0.1, 0.1, 1});
    EXPECT_EQ(d.run(InputEvent::Hover{0.5, 0.5}), (Events{up(Btn::left, 1, {100, 100}), Move{{500, 500}}}));
    EXPECT_TRUE(d.advance(1).empty());
}

TEST(Gestures, ANewDownLetsGoOfAButtonWhoseUpWasLost) {
    Desk d;
    d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 2});
    d.run(InputEvent::Drag{Phase::move, 0.2, 0.1, 2});
    d.advance(0.045);
    EXPECT_EQ(d.run(InputEvent::DragHere{Phase::down, 0, 0, 1}),
              (Events{Move{{150, 100}}, up(Btn::left, 2, {150, 100}), Move{{150, 100}}, down(Btn::left, 1, {150, 100})}));
}

TEST(Gestures, ResetReleasesAHeldDragOnceAtThePointer) {
    Desk d;
    d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 3});
    d.outlet->pointerAt = {120, 130};
    d.outlet->posted.clear();
    d.injector->reset();
    EXPECT_EQ(d.outlet->posted, (Events{up(Btn::left, 1, {120, 130})}));
    d.injector->reset();
    EXPECT_EQ(d.outlet->posted.size(), 1u);
    EXPECT_TRUE(d.advance(1).empty()) << "the drag timer stopped";
    EXPECT_FALSE(d.injector->handle(InputEvent::Drag{Phase::up, 0.1, 0.1, 3}));
}

TEST(Gestures, PanScrollsInPhasesAndDropsSubPointMotion) {
    Desk d;
    EXPECT_FALSE(d.injector->handle(InputEvent::Pan{Phase::move, 0.5, 0.5, 0, 0})) << "no pan in progress";
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::down, 0.5, 0.5, 0, 0}),
              (Events{Move{{500, 500}}, Wheel{{0, 0}, WheelPhase::panBegan}}));
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::move, 0.5004, 0.5, 0, 0}), (Events{Wheel{{0, 0}, WheelPhase::panChanged}}));
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::move, 0.5008, 0.5, 0, 0}), (Events{Wheel{{0, 0}, WheelPhase::panChanged}}));
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::move, 0.4908, 0.53, 0, 0}),
              (Events{Wheel{{30, -10}, WheelPhase::panChanged}}));
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::up, 0.4908, 0.53, 0, 0}), (Events{Wheel{{0, 0}, WheelPhase::panEnded}}));
    EXPECT_EQ(d.queue.pendingTimers(), 0u);
}

TEST(Gestures, MomentumDecaysFromTheReleaseSpeedAndEndsOnce) {
    struct Case {
        const char* name;
        double size;      // of the square display, in points
        double velocity;  // display heights per second
        std::size_t events;
        std::int32_t firstWheel;
    };
    const Case cases[] = {
        {"3000 points/s, ended when slower than 30", 1200, 2.5, 74, 47},
        {"150 points/s, no momentum", 1200, 0.125, 0, 0},
        {"151 points/s, the first step already decayed", 1000, 0.151, 26, 2},
        {"60000 points/s, ended by the 2 s limit", 3000, 20, 119, 940},
    };
    for (const Case& c : cases) {
        Desk d;
        d.outlet->bounds = {0, 0, c.size, c.size};
        d.run(InputEvent::Pan{Phase::down, 0.5, 0.5, 0, 0});
        d.run(InputEvent::Pan{Phase::up, 0.5, 0.5, 0, c.velocity});
        const Events posted = d.advance(5);
        const std::size_t moving = count(posted, WheelPhase::momentumBegin) + count(posted, WheelPhase::momentumContinue);
        // The 120th tick falls on the 2 s limit itself: clock rounding decides whether it still coasts.
        if (c.velocity == 20) EXPECT_NEAR(double(moving), double(c.events), 1) << c.name;
        else EXPECT_EQ(moving, c.events) << c.name;
        EXPECT_EQ(count(posted, WheelPhase::momentumEnd), c.events ? 1u : 0u) << c.name;
        if (c.events) {
            EXPECT_EQ(posted.front(), (Event{Wheel{{c.firstWheel, 0}, WheelPhase::momentumBegin}})) << c.name;
            EXPECT_EQ(posted.back(), (Event{Wheel{{0, 0}, WheelPhase::momentumEnd}})) << c.name;
        }
        EXPECT_EQ(d.queue.pendingTimers(), 0u) << c.name;
    }
}

TEST(Gestures, NewInputStopsMomentumButAPanMoveDoesNot) {
    Desk d;
    d.run(InputEvent::Pan{Phase::down, 0.5, 0.5, 0, 0});
    d.run(InputEvent::Pan{Phase::up, 0.5, 0.5, 0, 3});
    d.advance(0.1);
    EXPECT_EQ(d.run(InputEvent::Pan{Phase::move, 0.5, 0.5, 0, 0}, false), Events{});
    EXPECT_EQ(d.run(InputEvent::Hover{0.5, 0.5}),
              (Events{Wheel{{0, 0}, WheelPhase::momentumEnd}, Move{{500, 500}}}));
    EXPECT_TRUE(d.advance(3).empty());
    d.run(InputEvent::Pan{Phase::down, 0.5, 0.5, 0, 0});
    d.run(InputEvent::Pan{Phase::up, 0.5, 0.5, 0, 3});
    d.outlet->posted.clear();
    d.injector->reset();
    EXPECT_EQ(d.outlet->posted, (Events{Wheel{{0, 0}, WheelPhase::momentumEnd}}));
}

TEST(Gestures, ResizesByTheNearEdgesAndKeepsTheOppositeOnesAndTheLimits) {
    struct Case {
        const char* name;
        Point start, finish;
        std::vector<Point> positions;
        kelderin::Size size;
        kelderin::SizeHints sizes{};  // what the window itself takes
    };
    // A window from (100, 100) to (500, 400).
    const Case cases[] = {
        {"left edge, far past the minimum", {110, 300}, {990, 300}, {{340, 100}}, {160, 300}},
        {"left and top corner", {130, 140}, {80, 120}, {{50, 80}}, {450, 320}},
        {"right edge", {495, 250}, {545, 250}, {}, {450, 300}},
        {"bottom edge, below the minimum", {300, 390}, {300, 0}, {}, {400, 110}},
        {"bottom right corner", {480, 380}, {490, 400}, {}, {410, 320}},
        // The window's own limits hold the dragged edge, never the opposite one.
        {"left edge past the window's minimum", {110, 300}, {990, 300}, {{200, 100}}, {300, 300},
         {.min = {300, 200}, .max = {}}},
        {"top edge in whole cells", {300, 105}, {300, 150}, {{100, 146}}, {400, 254},
         {.max = {}, .base = {20, 30}, .increment = {8, 16}}},
        {"right edge up to the maximum", {495, 250}, {700, 250}, {}, {450, 300}, {.max = kelderin::Size{450, 900}}},
        {"left edge up to the maximum", {105, 250}, {0, 250}, {{50, 100}}, {450, 300},
         {.max = kelderin::Size{450, 900}}},
    };
    for (const Case& c : cases) {
        Desk d;
        d.assist.window = ClickAssistApi::Window{7, {100, 100, 400, 300}, true, c.sizes};
        const auto at = [](Point p) { return InputEvent::Pan{Phase::down, p.x / 1000, p.y / 1000, 0, 0}; };
        EXPECT_EQ(d.run(at(c.start)), (Events{Move{c.start}})) << c.name << ": a resize posts no input";
        auto move = at(c.finish);
        move.phase = Phase::move;
        d.run(move);
        auto lift = at(c.finish);
        lift.phase = Phase::up;
        d.run(lift);
        // The move and the up each set the frame; the last one counts.
        ASSERT_EQ(d.assist.sizes.size(), 2u) << c.name;
        EXPECT_EQ(d.assist.sizes.back(), c.size) << c.name;
        const std::vector<Point> positions(d.assist.positions.begin() + d.assist.positions.size() / 2,
                                           d.assist.positions.end());
        EXPECT_EQ(positions, c.positions) << c.name;
    }
}

TEST(Gestures, MovesWindowsByAGrabInTheirTitleBar) {
    struct Case {
        const char* name;
        Point finger;
        bool dragTarget;
        std::optional<Point> grab;  // none: a plain drag where the finger is
    };
    const Case cases[] = {
        {"title band near the left end", {120, 110}, false, Point{164, 111}},
        {"title band near the right end", {480, 125}, false, Point{436, 111}},
        {"below the band over content", {300, 300}, false, std::nullopt},
        {"below the band over bare window", {300, 300}, true, Point{300, 111}},
    };
    for (const Case& c : cases) {
        Desk d;
        d.assist.window = ClickAssistApi::Window{7, {100, 100, 400, 300}, false, {}};
        d.assist.dragTarget = c.dragTarget;
        const Events posted = d.run(InputEvent::Drag{Phase::down, c.finger.x / 1000, c.finger.y / 1000, 2});
        const Point pressAt = c.grab.value_or(c.finger);
        EXPECT_EQ(posted, (Events{Move{c.finger}, Move{pressAt}, down(Btn::left, c.grab ? 1 : 2, pressAt)})) << c.name;
        d.run(InputEvent::Drag{Phase::move, (c.finger.x + 40) / 1000, (c.finger.y + 20) / 1000, 2});
        d.advance(0.1);
        // The grab follows the finger's displacement since the gesture began.
        EXPECT_EQ(d.outlet->pointerAt, (Point{pressAt.x + 40, pressAt.y + 20})) << c.name;
        EXPECT_EQ(d.run(InputEvent::Drag{Phase::up, (c.finger.x + 40) / 1000, (c.finger.y + 20) / 1000, 2}),
                  (Events{up(Btn::left, c.grab ? 1 : 2, {pressAt.x + 40, pressAt.y + 20})}))
            << c.name;
    }
}

TEST(Gestures, WindowDragDoesNothingAwayFromWindows) {
    Desk d;
    EXPECT_EQ(d.run(InputEvent::WindowDrag{Phase::down, 0.9, 0.9}), (Events{Move{{900, 900}}}));
    d.run(InputEvent::WindowDrag{Phase::move, 0.8, 0.8}, false);
    d.run(InputEvent::WindowDrag{Phase::up, 0.8, 0.8}, false);

    // Over a window it moves it wherever it starts.
    d.assist.window = ClickAssistApi::Window{7, {100, 100, 400, 300}, false, {}};
    EXPECT_EQ(d.run(InputEvent::WindowDrag{Phase::down, 0.3, 0.3}),
              (Events{Move{{300, 300}}, Move{{300, 111}}, down(Btn::left, 1, {300, 111})}));
}

TEST(Gestures, SelectDragExtendsByShiftClicksAtMostEveryFiftyMilliseconds) {
    Desk d;
    const Point p{200, 200};
    EXPECT_EQ(d.run(InputEvent::SelectDrag{Phase::down, 0.2, 0.2}),
              (Events{Move{p}, down(Btn::left, 1, p), up(Btn::left, 1, p)}));
    std::vector<bool> extended;
    for (int i = 0; i < 5; ++i) {
        d.advance(0.02);
        extended.push_back(!d.run(InputEvent::SelectDrag{Phase::move, 0.2, 0.2}).empty());
    }
    EXPECT_EQ(extended, (std::vector<bool>{true, false, false, true, false}));
    const auto shift = KeyFlags::shift;
    EXPECT_EQ(d.run(InputEvent::SelectDrag{Phase::up, 0.2, 0.2}),
              (Events{Move{p}, Button{Btn::left, true, 1, p, shift}, Button{Btn::left, false, 1, p, shift}}));
}

TEST(Gestures, RightDragsFollowAtOnceWithClickStateOne) {
    Desk d;
    EXPECT_EQ(d.run(InputEvent::RightDrag{Phase::down, 0.1, 0.1}), (Events{Move{{100, 100}}, down(Btn::right, 1, {100, 100})}));
    EXPECT_EQ(d.run(InputEvent::RightDrag{Phase::move, 0.3, 0.1}), (Events{Move{{300, 100}}}));
    EXPECT_EQ(d.run(InputEvent::RightDrag{Phase::up, 0.3, 0.1}), (Events{Move{{300, 100}}, up(Btn::right, 1, {300, 100})}));
    EXPECT_EQ(d.queue.pendingTimers(), 0u);
}

TEST(Gestures, ReportsTextSelectionAroundDrags) {
    Desk d;
    std::vector<bool> reports;
    d.injector->onSelectingText = [&](bool selecting) { reports.push_back(selecting); };
    d.assist.text = true;
    d.run(InputEvent::Drag{Phase::down, 0.1, 0.1, 1});
    d.advance(0.1);
    d.run(InputEvent::Drag{Phase::up, 0.1, 0.1, 1});
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

namespace {

// Hands everything to an outlet the test keeps, so what is posted while the injector goes can be read after.
class LentOutlet final : public EventOutlet {
public:
    explicit LentOutlet(RecordingOutlet& to) : to_(to) {}
    bool controlAllowed() override { return to_.controlAllowed(); }
    Rect displayBounds(std::uint32_t id) override { return to_.displayBounds(id); }
    Point pointer() override { return to_.pointer(); }
    void post(std::span<const Event> events) override { to_.post(events); }

private:
    RecordingOutlet& to_;
};

}  // namespace

TEST(Gestures, AnInjectorThatGoesLetsGoOfItsButton) {
    const struct {
        const char* name;
        bool upSent;
        Events last;
    } cases[] = {
        {"held", false, {up(Btn::left, 2, {100, 100})}},
        {"released early, its up still waiting", true, {Move{{200, 100}}, up(Btn::left, 2, {200, 100})}},
    };
    for (const auto& c : cases) {
        kelderin::FakeClock clock;
        kelderin::ManualQueue queue{clock};
        WindowAssist assist;
        RecordingOutlet outlet;
        outlet.bounds = {0, 0, 1000, 1000};
        auto injector = std::make_unique<InputInjector>(assist, std::make_unique<LentOutlet>(outlet), queue, clock);
        injector->handle(InputEvent::Drag{Phase::down, 0.1, 0.1, 2});
        if (c.upSent) injector->handle(InputEvent::Drag{Phase::up, 0.2, 0.1, 2});
        outlet.posted.clear();
        injector.reset();
        EXPECT_EQ(outlet.posted, c.last) << c.name;
        queue.advance(1);
        EXPECT_EQ(outlet.posted, c.last) << c.name << ": nothing runs after";
    }
}
