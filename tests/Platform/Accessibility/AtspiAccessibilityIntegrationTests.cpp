#include "Platform/Accessibility/AtspiAccessibility.h"

#include "support/A11yWindow.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using platform::AtspiAccessibility;
using platform::AXElementPtr;

AXElementPtr find(const AXElementPtr& root, const std::string& role, const std::string& title) {
    std::deque<AXElementPtr> queue{root};
    for (int budget = 500; budget > 0 && !queue.empty(); --budget) {
        auto element = queue.front();
        queue.pop_front();
        if (element->role() == role && element->title().value_or("") == title) return element;
        for (auto& child : element->children()) queue.push_back(child);
    }
    return nullptr;
}

struct Gtk : ::testing::Test {
    std::unique_ptr<AtspiAccessibility> ax;
    std::unique_ptr<testsupport::A11yWindow> window;
    std::optional<platform::Accessibility::Application> application;
    AXElementPtr top;

    void SetUp() override {
        ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
        ASSERT_TRUE(AtspiAccessibility::enable());
        ax = AtspiAccessibility::connect();
        ASSERT_TRUE(ax);
        EXPECT_TRUE(ax->isEnabled());
        window = std::make_unique<testsupport::A11yWindow>("atspi adapter");
        ASSERT_TRUE(window->ready());
        ASSERT_TRUE(testsupport::waitFor([&] {
            application = ax->frontmostApplication();
            return application && application->pid == window->pid();
        }, 10000));
        top = ax->focusedWindow(*application);
        ASSERT_TRUE(top);
    }
};

TEST_F(Gtk, HitTestsGiveTheDeepestElementWithItsRoleFrameAndActions) {
    EXPECT_EQ(top->role(), "AXWindow");
    EXPECT_EQ(top->title(), "atspi adapter");
    const auto button = find(top, "AXButton", "Save");
    ASSERT_TRUE(button);
    const auto frame = button->frame();
    ASSERT_TRUE(frame);
    const auto hit = ax->elementAt(frame->centre());
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->role(), "AXButton");
    EXPECT_EQ(hit->title(), "Save");
    EXPECT_EQ(hit->frame(), frame);
    EXPECT_EQ(hit->pid(), window->pid());
    EXPECT_EQ(hit->actions(), std::vector<std::string>{"Click"});
    EXPECT_EQ(hit->parent()->parent()->role(), "AXWindow");

    const auto window = ax->windowAt(frame->centre());
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->frame.contains(*frame));
    EXPECT_TRUE(window->movable);
    EXPECT_FALSE(window->dock);

    // Items of a closed menu are nowhere on screen.
    const auto quit = find(top, "AXMenuItem", "Quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->frame(), std::nullopt);
    EXPECT_EQ(quit->shortcut(), (platform::AXElement::Shortcut{"Q", 0}));
    EXPECT_EQ(find(top, "AXMenuBarItem", "File")->parent()->role(), "AXMenuBar");
}

TEST_F(Gtk, FollowsTheFocusIntoTextWithTheCaretInUtf16AndHidesPasswords) {
    const auto focused = ax->focusedElement();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->role(), "AXTextField");
    EXPECT_EQ(focused->value(), "abc");
    EXPECT_EQ(focused->selectedRange(), (platform::AXElement::TextRange{3, 0}));
    EXPECT_TRUE(focused->editable());
    EXPECT_TRUE(focused->selectionSettable());

    const auto frame = focused->frame();
    ASSERT_TRUE(frame);
    // The password entry sits below the plain one.
    const auto secret = ax->elementAt({frame->midX(), frame->maxY() + frame->height / 2 + 6});
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->subrole(), "AXSecureTextField");
    EXPECT_EQ(secret->value(), std::nullopt);
}

TEST(Qt, HitTestsAndPressesAQtWindow) {
    ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
    ASSERT_TRUE(AtspiAccessibility::enable());
    auto ax = AtspiAccessibility::connect();
    ASSERT_TRUE(ax);
    testsupport::A11yWindow window("qt window", testsupport::A11yWindow::Toolkit::qt);
    ASSERT_TRUE(window.ready());
    std::optional<platform::Accessibility::Application> application;
    ASSERT_TRUE(testsupport::waitFor([&] {
        application = ax->frontmostApplication();
        return application && application->pid == window.pid();
    }, 10000));
    const auto top = ax->focusedWindow(*application);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->role(), "AXWindow");  // a Qt top-level calls itself a filler
    const auto button = find(top, "AXButton", "Save");
    ASSERT_TRUE(button);
    const auto frame = button->frame();
    ASSERT_TRUE(frame);
    const auto hit = ax->elementAt(frame->centre());
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->role(), "AXButton");
    EXPECT_EQ(hit->title(), "Save");
    EXPECT_EQ(hit->frame(), frame);
    const auto actions = hit->actions();
    const auto press = std::find(actions.begin(), actions.end(), "Press");
    ASSERT_NE(press, actions.end());
    EXPECT_TRUE(hit->performAction(static_cast<std::size_t>(press - actions.begin())));
    EXPECT_TRUE(testsupport::waitFor([&] { return window.said("saved"); }, 5000));

    const auto entry = find(top, "AXTextField", "");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(), "abc");
    EXPECT_EQ(entry->selectedRange(), (platform::AXElement::TextRange{3, 0}));
}

}  // namespace
