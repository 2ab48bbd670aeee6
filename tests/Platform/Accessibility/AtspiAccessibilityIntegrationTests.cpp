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

// A test window of one toolkit, frontmost, with its top-level element.
class ToolkitWindow : public ::testing::Test {
protected:
    void open(const QString& title, testsupport::A11yWindow::Toolkit toolkit) {
        ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
        ASSERT_TRUE(AtspiAccessibility::enable());
        ax = AtspiAccessibility::connect();
        ASSERT_TRUE(ax);
        EXPECT_TRUE(ax->isEnabled());
        window = std::make_unique<testsupport::A11yWindow>(title, toolkit);
        ASSERT_TRUE(window->ready());
        ASSERT_TRUE(testsupport::waitFor([&] {
            application = ax->frontmostApplication();
            return application && application->pid == window->pid();
        }, 10000));
        top = ax->focusedWindow(*application);
        ASSERT_TRUE(top);
        EXPECT_EQ(top->role(), "AXWindow");  // a Qt top-level calls itself a filler
    }

    // The window's "Save" button hit-tested at its centre: the same element the tree holds.
    AXElementPtr hitSave() {
        const auto button = find(top, "AXButton", "Save");
        if (!button || !button->frame()) return nullptr;
        auto hit = ax->elementAt(button->frame()->centre());
        if (!hit) return nullptr;
        EXPECT_EQ(hit->role(), "AXButton");
        EXPECT_EQ(hit->title(), "Save");
        EXPECT_EQ(hit->frame(), button->frame());
        EXPECT_EQ(hit->pid(), window->pid());
        return hit;
    }

    std::unique_ptr<AtspiAccessibility> ax;
    std::unique_ptr<testsupport::A11yWindow> window;
    std::optional<platform::Accessibility::Application> application;
    AXElementPtr top;
};

struct Gtk : ToolkitWindow {
    void SetUp() override { open("atspi adapter", testsupport::A11yWindow::Toolkit::gtk); }
};

struct QtToolkit : ToolkitWindow {
    void SetUp() override { open("qt window", testsupport::A11yWindow::Toolkit::qt); }
};

TEST_F(Gtk, HitTestsGiveTheDeepestElementWithItsRoleFrameAndActions) {
    EXPECT_EQ(top->title(), "atspi adapter");
    const auto hit = hitSave();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->actions(), std::vector<std::string>{"Click"});
    EXPECT_EQ(hit->parent()->parent()->role(), "AXWindow");

    const auto frame = hit->frame();
    const auto under = ax->windowAt(frame->centre());
    ASSERT_TRUE(under);
    EXPECT_TRUE(under->frame.contains(*frame));
    EXPECT_TRUE(under->movable);
    EXPECT_FALSE(under->dock);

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

TEST_F(QtToolkit, HitTestsAndPressesAQtWindow) {
    const auto hit = hitSave();
    ASSERT_TRUE(hit);
    const auto actions = hit->actions();
    const auto press = std::find(actions.begin(), actions.end(), "Press");
    ASSERT_NE(press, actions.end());
    EXPECT_TRUE(hit->performAction(static_cast<std::size_t>(press - actions.begin())));
    EXPECT_TRUE(testsupport::waitFor([&] { return window->said("saved"); }, 5000));

    const auto entry = find(top, "AXTextField", "");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value(), "abc");
    EXPECT_EQ(entry->selectedRange(), (platform::AXElement::TextRange{3, 0}));
}

}  // namespace
