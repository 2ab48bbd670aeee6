#include "Dunmere/ClickAssist.h"
#include "Dunmere/InputInjector.h"
#include "Dunmere/capture/NamedControls.h"
#include "Dunmere/host/MenuBar.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Events/XTestConnection.h"
#include "support/A11yWindow.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using platform::AtspiAccessibility;

std::unique_ptr<platform::Accessibility> connect() { return AtspiAccessibility::connect(); }

// A GTK window in front, with accessibility switched on before it started.
struct GtkDesktop : ::testing::Test {
    std::unique_ptr<testsupport::A11yWindow> window;

    void SetUp() override {
        ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
        ASSERT_TRUE(AtspiAccessibility::enable());
        window = std::make_unique<testsupport::A11yWindow>("named controls");
        ASSERT_TRUE(window->ready());
        auto ax = AtspiAccessibility::connect();
        ASSERT_TRUE(ax);
        ASSERT_TRUE(testsupport::waitFor([&] {
            const auto application = ax->frontmostApplication();
            return application && application->pid == window->pid();
        }, 10000));
    }
};

TEST_F(GtkDesktop, PrefillsTheFocusedEntryAndSeesTextAtItsPoint) {
    auto assist = dunmere::ClickAssist::make(AtspiAccessibility::connect(), kelderin::Queue::main());
    EXPECT_EQ(assist->typingPrefill(), kelderin::TypingPrefill::Result::load("abc"));
    EXPECT_TRUE(assist->focusIsTextInput());

    // The focus moves on: the tracker follows it into the password entry, whose text is never offered.
    window->send("focus secret");
    ASSERT_TRUE(testsupport::waitFor([&] { return window->said("focused"); }, 5000));
    const auto secure = kelderin::TypingPrefill::decide("AXSecureTextField", std::nullopt, false);
    EXPECT_TRUE(testsupport::waitFor([&] { return assist->typingPrefill() == secure; }, 5000));
}

TEST_F(GtkDesktop, SnapsAClickBesideASmallButtonOntoItAndSeesTheEntryTakeText) {
    auto ax = AtspiAccessibility::connect();
    const auto application = ax->frontmostApplication();
    ASSERT_TRUE(application);
    platform::AXElementPtr ok, entry;
    std::deque<platform::AXElementPtr> queue{ax->focusedWindow(*application)};
    while (!queue.empty() && queue.front()) {
        auto element = queue.front();
        queue.pop_front();
        if (element->role() == "AXButton" && element->title() == "OK") ok = element;
        if (element->role() == "AXTextField" && !entry) entry = element;
        for (auto& child : element->children()) queue.push_back(child);
    }
    ASSERT_TRUE(ok && entry);
    const auto button = ok->frame();
    const auto field = entry->frame();
    ASSERT_TRUE(button && field);

    auto assist = dunmere::ClickAssist::make(std::move(ax), kelderin::Queue::main());
    EXPECT_EQ(assist->snapPoint(button->maxX() + 8, button->midY(), 30), button->centre());
    EXPECT_EQ(assist->snapPoint(button->maxX() + 8, button->midY(), 4), std::nullopt);  // out of reach
    EXPECT_EQ(assist->snapPoint(button->midX(), button->midY(), 30), std::nullopt);     // already on it
    std::optional<bool> text;
    assist->whenTextInput(field->midX(), field->midY(), [&](bool isText) { text = isText; });
    EXPECT_EQ(text, true);
}

TEST_F(GtkDesktop, ATapOnALabelWhileTheEntryKeepsTheFocusOpensNoKeyboard) {
    auto ax = AtspiAccessibility::connect();
    const auto application = ax->frontmostApplication();
    ASSERT_TRUE(application);
    platform::AXElementPtr label;
    std::deque<platform::AXElementPtr> queue{ax->focusedWindow(*application)};
    while (!queue.empty() && queue.front() && !label) {
        auto element = queue.front();
        queue.pop_front();
        if (element->role() == "AXStaticText" && element->title() == "idle") label = element;
        for (auto& child : element->children()) queue.push_back(child);
    }
    ASSERT_TRUE(label);
    const auto frame = label->frame();
    ASSERT_TRUE(frame);

    auto assist = dunmere::ClickAssist::make(std::move(ax), kelderin::Queue::main());
    ASSERT_TRUE(assist->focusIsTextInput()) << "the entry holds the focus";
    dunmere::InputInjector injector(*assist);
    int keyboards = 0;
    injector.onOpenKeyboard = [&] { ++keyboards; };
    const auto screen = platform::XTestConnection::open()->monitorBounds(0);
    ASSERT_TRUE(injector.handle(kelderin::InputEvent::Click{(frame->midX() - screen.x) / screen.width,
                                                            (frame->midY() - screen.y) / screen.height,
                                                            kelderin::InputEvent::Button::left, 1, 0}));
    // The same question asked just after the injector's: its answer comes once the injector's re-check has run.
    std::optional<bool> text;
    assist->whenTextInput(frame->midX(), frame->midY(), [&](bool isText) { text = isText; });
    ASSERT_TRUE(testsupport::waitFor([&] { return text.has_value(); }, 5000));
    EXPECT_EQ(text, false);
    EXPECT_EQ(keyboards, 0);
    EXPECT_TRUE(assist->focusIsTextInput()) << "the entry kept the focus through the tap";
}

TEST_F(GtkDesktop, PressesAButtonByItsNameAndListsTheNames) {
    dunmere::NamedControls controls(connect);
    const auto names = controls.listControlNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "Save"), names.end());
    // The window's menu bar and its closed menus are left out of the list, yet pressed by name.
    EXPECT_EQ(std::find(names.begin(), names.end(), "File"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Quit"), names.end());
    EXPECT_EQ(controls.pressControlNamed("  save "), "Save");
    EXPECT_TRUE(testsupport::waitFor([&] { return window->said("saved"); }, 5000));
}

TEST_F(GtkDesktop, ReadsTheMenuBarAndQuitsThroughIt) {
    dunmere::MenuBar menus(connect);
    const auto read = *menus.readMenuBar();
    EXPECT_EQ(read.application, "a11y_gtk_window.py");
    const std::vector<kelderin::MenuNode> expected{
        {"File", true, "", {{"New", true, "⌘N", {}}, {"Save As…", true, "⇧⌘S", {}}, {"Quit", true, "⌘Q", {}}}}};
    EXPECT_EQ(read.items, expected);

    EXPECT_FALSE(menus.pressMenuPath({"file", "Quit"}));
    EXPECT_TRUE(menus.pressMenuPath({"File", "Quit"}));
    EXPECT_TRUE(testsupport::waitFor([&] { return window->said("quit") && window->finished(); }, 5000));
}

}  // namespace
