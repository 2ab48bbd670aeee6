#include "Dunmere/ClickAssist.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Accessibility/FakeAccessibility.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using dunmere::ClickAssist;
using kelderin::Point;
using kelderin::Rect;
using kelderin::TapAssist::Hit;
using platform::FakeAccessibility;
using platform::FakeElement;

// A 400×300 window at (100, 100) with a plain background filling it.
struct Desktop {
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue{clock};
    FakeAccessibility* ax = nullptr;
    std::shared_ptr<FakeElement> window = FakeElement::make("AXWindow", "Main", Rect{100, 100, 400, 300});
    std::shared_ptr<FakeElement> pane = window->add(FakeElement::make("AXGroup", {}, Rect{100, 100, 400, 300}));
    std::shared_ptr<ClickAssist> assist;

    Desktop() {
        auto fake = std::make_unique<FakeAccessibility>();
        ax = fake.get();
        ax->windows.push_back({window, *window->frame_, true, false, 42, 0, false, {}});
        assist = ClickAssist::make(std::move(fake), queue);
    }
    std::shared_ptr<FakeElement> button(const std::string& title, Rect frame) {
        return pane->add(FakeElement::make("AXButton", title, frame));
    }
};

TEST(ClickAssist, ClassifiesByTheNearestRoleThatDecides) {
    Desktop d;
    auto button = d.button("OK", {110, 110, 60, 24});
    auto label = button->add(FakeElement::make("AXStaticText", "OK"));
    auto list = d.pane->add(FakeElement::make("AXList"));
    auto row = list->add(FakeElement::make("AXGroup"))->add(FakeElement::make("AXGroup"))->add(
        FakeElement::make("AXGroup"));
    auto deep = d.pane->add(FakeElement::make("AXGroup"))->add(FakeElement::make("AXGroup"))->add(
        FakeElement::make("AXGroup"));
    auto unreadable = d.pane->add(FakeElement::make(std::nullopt));

    EXPECT_EQ(d.assist->classifyHit(label), Hit::control);  // a button's label is the button
    EXPECT_EQ(d.assist->classifyHit(list), Hit::protected_);
    EXPECT_EQ(d.assist->classifyHit(row->parent()), Hit::protected_);  // the list is its grandparent
    EXPECT_EQ(d.assist->classifyHit(row), Hit::background);  // the list is three levels up: out of reach
    EXPECT_EQ(d.assist->classifyHit(deep), Hit::background);
    EXPECT_EQ(d.assist->classifyHit(unreadable), Hit::background);

    // A panel's item list is background, so a click between its launchers may snap onto one.
    auto panel = FakeElement::make("AXWindow", {}, Rect{0, 770, 1280, 30});
    panel->pid_ = 7;
    auto items = panel->add(FakeElement::make("AXList"));
    d.ax->windows.push_back({panel, *panel->frame_, false, true, 7, 0, false, {}});
    EXPECT_EQ(d.assist->classifyHit(items), Hit::background);
}

TEST(ClickAssist, SnapsBackgroundClicksOntoTheOneClearlyNearestSmallControl) {
    struct Case {
        const char* name;
        std::vector<Rect> buttons;
        Point click;
        double radius;
        std::optional<Point> expected;
    };
    const std::vector<Case> cases{
        {"one small button within reach", {{300, 200, 40, 20}}, {290, 210}, 30, Point{320, 210}},
        {"reached only by the outer ring", {{300, 200, 40, 20}}, {275, 210}, 30, Point{320, 210}},
        {"found by the downward probe", {{280, 240, 40, 20}}, {300, 220}, 30, Point{300, 250}},
        {"two buttons at nearly the same distance", {{300, 200, 40, 20}, {240, 200, 40, 20}}, {290, 210}, 30,
         std::nullopt},
        {"the nearer of two clearly apart", {{300, 200, 40, 20}, {220, 200, 40, 20}}, {290, 210}, 40,
         Point{320, 210}},
        {"a button larger than 220×80 attracts nothing", {{300, 150, 230, 60}}, {290, 180}, 30, std::nullopt},
        {"too far away", {{340, 200, 40, 20}}, {290, 210}, 30, std::nullopt},
        {"radius zero", {{300, 200, 40, 20}}, {290, 210}, 0, std::nullopt},
        {"on the button itself: never moved", {{300, 200, 40, 20}}, {310, 210}, 30, std::nullopt},
    };
    for (const Case& c : cases) {
        Desktop d;
        for (const Rect& frame : c.buttons) d.button("B", frame);
        EXPECT_EQ(d.assist->snapPoint(c.click.x, c.click.y, c.radius), c.expected) << c.name;
    }
}

TEST(ClickAssist, ProbesOnItsOwnThreadWithTheWindowsReadOnceAndGivesUpAtItsDeadline) {
    Desktop d;
    d.button("B", {300, 200, 40, 20});
    std::thread::id asker;
    std::promise<void> answer;
    std::shared_future<void> late;  // set: the desktop answers only once it is ready
    auto assist = ClickAssist::make(std::make_unique<FakeAccessibility>(), d.queue, [&] {
        return std::make_unique<platform::LentAccessibility>(*d.ax, [&] {
            asker = std::this_thread::get_id();
            if (late.valid()) late.wait();
        });
    });
    EXPECT_EQ(assist->snapPoint(290, 210, 30), (Point{320, 210}));
    EXPECT_NE(asker, std::this_thread::get_id());
    EXPECT_EQ(d.ax->holds, 1) << "one read of the windows for the hit and all sixteen probes";
    EXPECT_FALSE(d.ax->held);

    // An application that does not answer in time: the click lands where it is.
    late = answer.get_future().share();
    EXPECT_EQ(assist->snapPoint(290, 210, 30), std::nullopt);
    answer.set_value();
    assist.reset();  // waits for the late walk, which was told to stop
    EXPECT_EQ(d.ax->holds, 2);
}

TEST(ClickAssist, NeverMovesAClickOnContentAndAsksNothingWithoutARadiusOrAccess) {
    Desktop d;
    d.button("B", {300, 200, 40, 20});
    d.pane->add(FakeElement::make("AXTextArea", {}, Rect{200, 200, 80, 60}));
    EXPECT_EQ(d.assist->snapPoint(270, 210, 30), std::nullopt);

    d.ax->lookups = 0;
    EXPECT_EQ(d.assist->snapPoint(290, 210, 0), std::nullopt);
    d.ax->enabled = false;
    EXPECT_EQ(d.assist->snapPoint(290, 210, 30), std::nullopt);
    EXPECT_EQ(d.ax->lookups, 0);
}

TEST(ClickAssist, OpensTheKeyboardAtOnceForAFieldOrOnceTheFocusShowsOne) {
    Desktop d;
    auto field = d.pane->add(FakeElement::make("AXTextField", {}, Rect{120, 120, 100, 24}));
    field->add(FakeElement::make("AXStaticText", {}, Rect{122, 122, 40, 20}));
    std::vector<bool> answers;
    d.assist->whenTextInput(130, 130, [&](bool text) { answers.push_back(text); });  // the label inside the field
    EXPECT_EQ(answers, std::vector<bool>{true});

    // A canvas that takes text only shows it through the focus, a moment after the click.
    auto canvas = d.pane->add(FakeElement::make("AXGroup", {}, Rect{300, 300, 100, 50}));
    d.assist->whenTextInput(310, 310, [&](bool text) { answers.push_back(text); });
    canvas->editable_ = true;
    d.ax->focused = canvas;
    d.queue.advance(0.149);
    EXPECT_EQ(answers.size(), 1u);
    d.queue.advance(0.001);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));

    // The re-check holds the assist weakly: once it is gone nothing runs.
    d.assist->whenTextInput(310, 310, [&](bool text) { answers.push_back(text); });
    d.assist.reset();
    d.queue.advance(1);
    EXPECT_EQ(answers.size(), 2u);
}

TEST(ClickAssist, CountsAFocusedFieldOnlyWhenTheClickPutTheFocusThere) {
    // Fields drawn as plain groups, so only the focus can show them: one the click may land in, one elsewhere.
    struct Case {
        const char* name;
        bool focusedBefore;  // the far field holds the focus when the click is posted
        bool focusMoves;     // the click moves the focus into the near field
        Point click;
        bool expected;
    };
    const std::vector<Case> cases{
        {"a label beside a field that keeps the focus", true, false, {150, 350}, false},
        {"the focused field clicked again", true, false, {310, 210}, true},
        {"the focus moved from the far field to the near one", true, true, {130, 130}, true},
        {"the focus arrived from nowhere", false, true, {130, 130}, true},
    };
    for (const Case& c : cases) {
        Desktop d;
        auto near = d.pane->add(FakeElement::make("AXGroup", {}, Rect{120, 120, 100, 24}));
        auto far = d.pane->add(FakeElement::make("AXGroup", {}, Rect{300, 200, 100, 24}));
        d.pane->add(FakeElement::make("AXStaticText", "Name", Rect{140, 340, 60, 20}));
        near->editable_ = far->editable_ = true;
        if (c.focusedBefore) d.ax->focused = far;
        std::optional<bool> answer;
        d.assist->whenTextInput(c.click.x, c.click.y, [&](bool text) { answer = text; });
        if (c.focusMoves) d.ax->focused = near;
        d.queue.advance(ClickAssist::textInputRecheck);
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

TEST(ClickAssist, TellsTextFocusFromRoleEditabilityOrASettableSelection) {
    Desktop d;
    auto focused = d.pane->add(FakeElement::make("AXGroup"));
    EXPECT_FALSE(d.assist->focusIsTextInput());
    d.ax->focused = focused;
    EXPECT_FALSE(d.assist->focusIsTextInput());
    focused->selectionSettable_ = true;
    EXPECT_TRUE(d.assist->focusIsTextInput());
    focused->selectionSettable_ = false;
    focused->role_ = "AXComboBox";
    EXPECT_TRUE(d.assist->focusIsTextInput());
}

TEST(ClickAssist, PrefillsOnlyWhatThePhoneMayShow) {
    using Result = kelderin::TypingPrefill::Result;
    struct Case {
        const char* name;
        std::optional<std::string> role, subrole, value;
        std::optional<platform::AXElement::TextRange> selection;
        Result expected;
    };
    const auto caretEnd = kelderin::TypingPrefill::decide("AXTextField", "abc", true);
    const auto caretMid = kelderin::TypingPrefill::decide("AXTextField", "abc", false);
    const auto secure = kelderin::TypingPrefill::decide("AXSecureTextField", std::nullopt, false);
    ASSERT_EQ(caretEnd, Result::load("abc"));
    ASSERT_NE(caretMid.kind, Result::Kind::load);
    ASSERT_NE(secure.kind, Result::Kind::load);
    const std::vector<Case> cases{
        {"caret after the last letter", "AXTextField", {}, "abc", {{3, 0}}, caretEnd},
        {"a letter selected", "AXTextField", {}, "abc", {{2, 1}}, caretMid},
        {"caret in mid-text", "AXTextField", {}, "abc", {{1, 0}}, caretMid},
        {"no selection known", "AXTextField", {}, "abc", {}, caretMid},
        // The caret counts UTF-16 units: "é😀" is 3 of them.
        {"caret after an emoji", "AXTextField", {}, "é😀", {{3, 0}},
         kelderin::TypingPrefill::decide("AXTextField", "é😀", true)},
        {"a password field", "AXTextField", "AXSecureTextField", "hunter2", {{7, 0}}, secure},
    };
    for (const Case& c : cases) {
        Desktop d;
        auto field = d.pane->add(FakeElement::make(c.role));
        field->subrole_ = c.subrole;
        field->value_ = c.value;
        field->selectedRange_ = c.selection;
        d.ax->focused = field;
        EXPECT_EQ(d.assist->typingPrefill(), c.expected) << c.name;
    }
    Desktop none;
    EXPECT_EQ(none.assist->typingPrefill(), Result::skip(""));
}

TEST(ClickAssist, MovesOnlyMovableWindowsAndNeverFromInsideScrollingContent) {
    Desktop d;
    auto scroll = d.pane->add(FakeElement::make("AXScrollArea", {}, Rect{300, 300, 100, 80}));
    scroll->add(FakeElement::make("AXTextArea", {}, Rect{300, 300, 100, 80}));
    auto target = d.assist->windowDragTarget(150, 150);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->frame, (Rect{100, 100, 400, 300}));
    EXPECT_EQ(d.assist->windowDragTarget(310, 310), std::nullopt);
    EXPECT_EQ(d.assist->windowDragTarget(50, 50), std::nullopt);
    EXPECT_EQ(d.assist->windowAt(150, 150).value().frame, (Rect{100, 100, 400, 300}));

    d.ax->windows[0].movable = false;  // a maximised window, say
    EXPECT_EQ(d.assist->windowDragTarget(150, 150), std::nullopt);
    d.ax->windows[0].dock = true;
    EXPECT_EQ(d.assist->windowAt(150, 150), std::nullopt);
}

}  // namespace
