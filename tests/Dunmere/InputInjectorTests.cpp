#include "Dunmere/InputInjector.h"

#include "Dunmere/capture/NoClickAssist.h"
#include "Dunmere/capture/RecordingOutlet.h"

#include <gtest/gtest.h>

using namespace dunmere;
using namespace dunmere::SyntheticInput;
using kelderin::InputEvent;
using kelderin::Modifiers;
using kelderin::Point;
using kelderin::ScreenEdge;
using Btn = InputEvent::Button;

namespace {

// Snaps every assisted click to one point and says whether that point takes text, answering later when asked.
class ScriptedAssist final : public ClickAssistApi {
public:
    std::optional<Point> snapTo;
    bool textField = false;
    std::vector<double> radii;
    std::vector<std::function<void(bool)>> pendingChecks;

    std::optional<Point> snapPoint(double, double, double radius) override {
        radii.push_back(radius);
        return snapTo;
    }
    void whenTextInput(double, double, std::function<void(bool)> done) override {
        pendingChecks.push_back(std::move(done));
    }
    kelderin::TypingPrefill::Result typingPrefill() override { return kelderin::TypingPrefill::Result::skip(""); }

    void answerChecks() {
        for (auto& check : pendingChecks) check(textField);
        pendingChecks.clear();
    }
};

struct Injector {
    ScriptedAssist assist;
    RecordingOutlet* outlet;
    std::unique_ptr<InputInjector> injector;

    Injector() {
        auto recording = std::make_unique<RecordingOutlet>();
        outlet = recording.get();
        injector = std::make_unique<InputInjector>(assist, std::move(recording));
    }
    Events run(const InputEvent& event, bool expected = true) {
        outlet->posted.clear();
        EXPECT_EQ(injector->handle(event), expected);
        return outlet->posted;
    }
};

Button down(Btn button, int state, Point at) { return {button, true, state, at}; }
Button up(Btn button, int state, Point at) { return {button, false, state, at}; }

}  // namespace

TEST(InputInjector, PostsClicksWithTheirClickStates) {
    const Point p{960, 540};
    const struct {
        InputEvent event;
        Events posted;
    } cases[] = {
        {InputEvent::Click{0.5, 0.5, Btn::left, 2, 0},
         {Move{p}, down(Btn::left, 1, p), up(Btn::left, 1, p), down(Btn::left, 2, p), up(Btn::left, 2, p)}},
        {InputEvent::Click{0.5, 0.5, Btn::right, 2, 0.05},
         {Move{p}, down(Btn::right, 1, p), up(Btn::right, 1, p), down(Btn::right, 2, p), up(Btn::right, 2, p)}},
        // A middle click is one press whatever its count.
        {InputEvent::Click{0.5, 0.5, Btn::middle, 3, 0}, {Move{p}, down(Btn::middle, 1, p), up(Btn::middle, 1, p)}},
    };
    for (const auto& c : cases) {
        Injector t;
        EXPECT_EQ(t.run(c.event), c.posted) << c.event.toJson().dump();
    }
}

TEST(InputInjector, PressesHereWithoutMovingAndCountsEveryButton) {
    Injector t;
    t.outlet->pointerAt = {100, 200};
    const Point c{100, 200};
    EXPECT_EQ(t.run(InputEvent::PressHere{Btn::middle, 3}),
              (Events{down(Btn::middle, 1, c), up(Btn::middle, 1, c), down(Btn::middle, 2, c), up(Btn::middle, 2, c),
                      down(Btn::middle, 3, c), up(Btn::middle, 3, c)}));
    EXPECT_EQ(t.assist.pendingChecks.size(), 0u) << "only a left press looks for a text field";
    t.run(InputEvent::PressHere{Btn::left, 1});
    EXPECT_EQ(t.assist.pendingChecks.size(), 1u);
}

TEST(InputInjector, MapsPointsOntoTheDisplayAndKeepsThemOnIt) {
    const struct {
        InputEvent event;
        Point expected;
    } cases[] = {
        {InputEvent::Click{0, 0, Btn::right, 1, 0}, {1920, 100}},
        {InputEvent::Click{0.5, 0.25, Btn::right, 1, 0}, {2560, 300}},
        // The far edges land on the last pixel, not on the neighbour beyond it.
        {InputEvent::Click{1, 1, Btn::right, 1, 0}, {3199, 899}},
        {InputEvent::Hover{1, 1}, {3199, 899}},
        {InputEvent::Hover{0.5, 0.5}, {2560, 500}},
        {InputEvent::Scroll{1, 0, 3, 4}, {3199, 100}},
    };
    for (const auto& c : cases) {
        Injector t;
        t.outlet->bounds = {1920, 100, 1280, 800};  // a second monitor right of the first
        const Events posted = t.run(c.event);
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.front(), Event{Move{c.expected}}) << c.event.toJson().dump();
    }
}

TEST(InputInjector, ReadsTheDisplayBoundsForEveryEvent) {
    Injector t;
    t.run(InputEvent::Hover{0.5, 0.5});
    t.outlet->bounds = {0, 0, 100, 100};
    EXPECT_EQ(t.run(InputEvent::Hover{0.5, 0.5}), (Events{Move{{50, 50}}}));
}

TEST(InputInjector, MovesAssistedLeftClicksAndReportsWhereTheyLanded) {
    struct Case {
        double width;
        double assist;
        std::optional<Point> snapTo;
        std::vector<double> radii;  // what the assist was asked with
        std::optional<Point> landed;
    };
    const Case cases[] = {
        {1000, 0, Point{10, 10}, {}, std::nullopt},           // no assist: never asked, never moved
        {1000, 0.05, Point{520, 260}, {40}, Point{520, 260}},  // 5 % of 1000 is 50, at most 40
        {600, 0.05, Point{330, 140}, {30}, Point{330, 140}},
        {1000, 0.01, std::nullopt, {10}, std::nullopt},        // nothing better found
    };
    for (const auto& c : cases) {
        Injector t;
        t.outlet->bounds = {0, 0, c.width, 500};
        t.assist.snapTo = c.snapTo;
        std::optional<Point> reported;
        t.injector->onAssisted = [&](double x, double y) { reported = Point{x, y}; };
        const Events posted = t.run(InputEvent::Click{0.5, 0.5, Btn::left, 1, c.assist});
        EXPECT_EQ(t.assist.radii, c.radii);
        const Point at = c.landed.value_or(Point{c.width / 2, 250});
        EXPECT_EQ(posted, (Events{Move{at}, down(Btn::left, 1, at), up(Btn::left, 1, at)}));
        if (c.landed) {
            ASSERT_TRUE(reported);
            EXPECT_DOUBLE_EQ(reported->x, c.landed->x / c.width) << "normalised to the display, not the tap";
            EXPECT_DOUBLE_EQ(reported->y, c.landed->y / 500);
        } else {
            EXPECT_FALSE(reported);
        }
    }
}

TEST(InputInjector, OpensTheKeyboardOnlyForLeftClicksOnTextWhileItExists) {
    Injector t;
    t.assist.textField = true;
    int opened = 0;
    t.injector->onOpenKeyboard = [&] { ++opened; };

    t.run(InputEvent::Click{0.5, 0.5, Btn::right, 1, 0});
    t.run(InputEvent::Click{0.5, 0.5, Btn::middle, 1, 0});
    EXPECT_TRUE(t.assist.pendingChecks.empty()) << "right and middle clicks never look for a text field";

    t.run(InputEvent::Click{0.5, 0.5, Btn::left, 2, 0});
    t.assist.answerChecks();
    EXPECT_EQ(opened, 1);

    t.assist.textField = false;
    t.run(InputEvent::Click{0.5, 0.5, Btn::left, 1, 0});
    t.assist.answerChecks();
    EXPECT_EQ(opened, 1) << "not a text field";

    // The check answers after the injector is gone: nothing is called.
    t.assist.textField = true;
    t.run(InputEvent::Click{0.5, 0.5, Btn::left, 1, 0});
    t.injector.reset();
    t.assist.answerChecks();
    EXPECT_EQ(opened, 1);
}

TEST(InputInjector, FlagsKeysByKindAndModifiers) {
    const struct {
        std::uint16_t code;
        std::uint8_t modifiers;
        std::uint32_t flags;
    } cases[] = {
        {126, 2, 0xA20000},  // up arrow with shift
        {123, 0, 0xA00000},
        {96, 0, 0x800000},   // F5
        {115, 0, 0x800000},  // Home
        {117, 8, 0x840000},  // Forward Delete with control
        {0, 0, 0},           // A
        {8, 1, 0x100000},    // command-C
        {2, 5, 0x180000},    // command-option-D
        {36, 15, 0x1E0000},  // Return with all four
    };
    for (const auto& c : cases) {
        Injector t;
        EXPECT_EQ(t.run(InputEvent::Key{c.code, Modifiers(c.modifiers)}),
                  (Events{Key{true, c.code, c.flags}, Key{false, c.code, c.flags}}))
            << "code " << c.code << " modifiers " << int(c.modifiers);
    }
}

TEST(InputInjector, TypesTextByWholeCodePoints) {
    // 15 units, then an emoji whose surrogate pair spans units 16 and 17: cutting at 16 units would split it.
    const std::string text = std::string(15, 'a') + "\U0001F600" + std::string(23, 'b');
    Events expected;
    for (int i = 0; i < 15; ++i) expected.push_back(Character{U'a'});
    expected.push_back(Character{U'\U0001F600'});
    for (int i = 0; i < 23; ++i) expected.push_back(Character{U'b'});

    Injector t;
    EXPECT_EQ(t.run(InputEvent::Text{text}), expected);
    EXPECT_EQ(t.run(InputEvent::Text{"a\u00e9\u20ac\U0001F600"}),
              (Events{Character{U'a'}, Character{U'\u00e9'}, Character{U'\u20ac'}, Character{U'\U0001F600'}}));
    EXPECT_EQ(t.run(InputEvent::Text{"1\r\n2\r3\n"}),
              (Events{Character{U'1'}, Character{U'\n'}, Character{U'2'}, Character{U'\n'}, Character{U'3'},
                      Character{U'\n'}}))
        << "a line break is one Return however it is written";
}

TEST(InputInjector, ScrollsByWholeWheelDeltas) {
    Injector t;
    EXPECT_EQ(t.run(InputEvent::Scroll{0.5, 0.5, 2.5, -0.5}), (Events{Move{{960, 540}}, Wheel{{-1, 3}}}));
    t.outlet->pointerAt = {5, 5};
    EXPECT_EQ(t.run(InputEvent::ScrollHere{0, 10000}), (Events{Wheel{{10000, 0}}}));
}

TEST(InputInjector, PushesAgainstTheEdgeWithRelativeMoves) {
    Injector t;
    std::vector<std::pair<ScreenEdge, double>> edges;
    t.injector->onEdge = [&](ScreenEdge edge, double along) { edges.emplace_back(edge, along); };
    t.outlet->pointerAt = {10, 540};

    // The pointer stops at the left edge; 10 + 25 + 25 of overshoot is not yet 60.
    EXPECT_EQ(t.run(InputEvent::MoveBy{-20, 0}), (Events{Move{{0, 540}}}));
    t.run(InputEvent::MoveBy{-25, 0});
    EXPECT_TRUE(edges.empty());
    // A move that stays still neither pushes nor resets.
    EXPECT_EQ(t.run(InputEvent::MoveBy{0, 0}), (Events{Move{{0, 540}}}));
    EXPECT_TRUE(edges.empty());
    t.run(InputEvent::MoveBy{-40, 0});
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].first, ScreenEdge::left);
    EXPECT_DOUBLE_EQ(edges[0].second, 0.5);

    // Right and bottom stop one pixel inside.
    t.outlet->pointerAt = {1900, 1070};
    EXPECT_EQ(t.run(InputEvent::MoveBy{100, 100}), (Events{Move{{1919, 1079}}}));
}

TEST(InputInjector, RefusesInvalidEventsAndMissingControlWithoutPosting) {
    Injector t;
    EXPECT_TRUE(t.run(InputEvent::Click{1.0000001, 0.5, Btn::left, 1, 0}, false).empty());
    EXPECT_TRUE(t.run(InputEvent::Key{128, Modifiers(0)}, false).empty());
    EXPECT_TRUE(t.run(InputEvent::Text{""}, false).empty());

    t.outlet->allowed = false;
    EXPECT_TRUE(t.run(InputEvent::Click{0.5, 0.5, Btn::left, 1, 0}, false).empty());
    EXPECT_TRUE(t.run(InputEvent::Key{0, Modifiers(0)}, false).empty());
    EXPECT_TRUE(t.assist.pendingChecks.empty());
}

TEST(InputInjector, HasNoDockToShowOrHide) {
    Injector t;
    EXPECT_TRUE(t.run(InputEvent::ShowDock{}).empty());
    EXPECT_TRUE(t.run(InputEvent::HideDock{}).empty());
}
