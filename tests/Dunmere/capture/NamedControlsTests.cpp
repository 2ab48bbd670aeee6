#include "Dunmere/capture/NamedControls.h"
#include "Dunmere/host/MenuBar.h"

#include "Platform/Accessibility/FakeAccessibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using dunmere::NamedControls;
using platform::FakeAccessibility;
using platform::FakeElement;

std::shared_ptr<FakeElement> control(const std::string& role, std::optional<std::string> title) {
    auto element = FakeElement::make(role, std::move(title));
    element->actions_ = {"click"};
    return element;
}

// The frontmost application with a focused window and a menu bar, each holding the titles given.
struct App {
    FakeAccessibility ax;
    std::shared_ptr<FakeElement> window = FakeElement::make("AXWindow", "Document");
    std::shared_ptr<FakeElement> bar = FakeElement::make("AXMenuBar");
    std::shared_ptr<FakeElement> toolbar = window->add(FakeElement::make("AXGroup"));
    std::shared_ptr<FakeElement> menu = bar->add(FakeElement::make("AXMenu", "File"));

    App() {
        ax.application = FakeElement::make("AXApplication", "editor");
        ax.activeWindow = window;
        ax.menu = bar;
    }
    std::shared_ptr<FakeElement> button(std::optional<std::string> title) {
        return toolbar->add(control("AXButton", std::move(title)));
    }
    std::shared_ptr<FakeElement> item(std::optional<std::string> title) {
        return menu->add(control("AXMenuItem", std::move(title)));
    }
};

TEST(NamedControls, PressesTheBestRankedMatchWindowFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> buttons, items;
        std::string request;
        std::optional<std::string> pressed;
    };
    const std::vector<Case> cases{
        {"exact in the window, spaces trimmed", {"Save"}, {"Save"}, "  save \n", "Save"},
        {"the menu's exact outranks the window's prefix", {"Save As…"}, {"Save"}, "save", "Save"},
        {"exact beats a prefix found earlier", {"Export PDF", "Export"}, {}, "export", "Export"},
        {"equal ranks: the first found", {"Export PDF", "Export PNG"}, {}, "EXPORT", "Export PDF"},
        {"a window prefix beats a menu contains", {"Print Preview"}, {"Quick Print"}, "print", "Print Preview"},
        {"contains in the menu when the window has nothing", {"Open"}, {"Close Window"}, "window",
         "Close Window"},
        {"nothing matches", {"Open"}, {"Quit"}, "delete", std::nullopt},
        {"an empty request presses nothing", {"Open"}, {}, "  ", std::nullopt},
    };
    for (const Case& c : cases) {
        App app;
        for (const auto& title : c.buttons) app.button(title);
        for (const auto& title : c.items) app.item(title);
        EXPECT_EQ(NamedControls::press(app.ax, c.request), c.pressed) << c.name;
    }
}

TEST(NamedControls, PressesOnlyTheChosenControlThroughItsPressAction) {
    App app;
    auto saveAs = app.button("Save As…");
    auto save = app.item("Save");
    save->actions_ = {"Activate", "Press"};  // the named press action wins over the first one
    EXPECT_EQ(NamedControls::press(app.ax, "save"), "Save");
    EXPECT_TRUE(saveAs->performed_.empty());
    EXPECT_EQ(save->performed_, std::vector<std::string>{"Press"});

    auto other = App();
    auto refused = other.button("Delete");
    refused->actionSucceeds_ = false;
    EXPECT_EQ(NamedControls::press(other.ax, "delete"), std::nullopt);

    other.ax.application = nullptr;
    EXPECT_EQ(NamedControls::press(other.ax, "delete"), std::nullopt);
}

TEST(NamedControls, ListsPressableTitlesOnceInTreeOrderWithinTheBudget) {
    App app;
    app.button("OK");
    app.button("Cancel");
    app.button("OK");
    app.button("");  // no title: neither listed nor matched
    app.toolbar->add(FakeElement::make("AXStaticText", "Label"));
    auto check = app.toolbar->add(control("AXCheckBox", std::nullopt));
    check->description_ = "Remember me";
    app.item("Quit");  // the menu bar is not part of the list
    // Nor is one drawn inside the window, as GTK and Qt do: its closed menus are no buttons.
    auto inner = app.window->add(FakeElement::make("AXMenuBar"));
    inner->add(control("AXMenuBarItem", "Edit"))->add(FakeElement::make("AXMenu"))->add(control("AXMenuItem", "Undo"));
    app.window->add(control("AXButton", "Help"));  // a button after the menu bar still counts
    EXPECT_EQ(NamedControls::list(app.ax), (std::vector<std::string>{"Help", "OK", "Cancel", "Remember me"}));
    EXPECT_EQ(NamedControls::press(app.ax, ""), std::nullopt);

    App big;
    for (int i = 0; i < 100; ++i) big.button("Button " + std::to_string(i));
    const auto names = NamedControls::list(big.ax);
    ASSERT_EQ(names.size(), NamedControls::maxNames);
    EXPECT_EQ(names.back(), "Button 59");

    big.ax.activeWindow = nullptr;
    EXPECT_TRUE(NamedControls::list(big.ax).empty());
}

TEST(NamedControls, RunsItsWalksOnTheAccessibilityThread) {
    App app;
    app.button("Save");
    const auto caller = std::this_thread::get_id();
    std::thread::id walker;
    NamedControls controls([&]() -> std::unique_ptr<platform::Accessibility> {
        walker = std::this_thread::get_id();
        return std::make_unique<platform::LentAccessibility>(app.ax);
    });
    EXPECT_EQ(controls.listControlNames(), std::vector<std::string>{"Save"});
    EXPECT_EQ(controls.pressControlNamed("save"), "Save");
    EXPECT_NE(walker, caller);
    EXPECT_EQ(app.ax.timeout, NamedControls::requestTimeout);
}

TEST(NamedControls, GivesUpOnAHangingApplicationAndThenPressesNothing) {
    App app;
    auto save = app.button("Save");
    std::promise<void> open;
    {
        NamedControls controls(
            [&]() -> std::unique_ptr<platform::Accessibility> {
                return std::make_unique<platform::LentAccessibility>(
                    app.ax, [gate = open.get_future().share()] { gate.wait(); });
            },
            std::chrono::milliseconds(20));
        EXPECT_EQ(controls.pressControlNamed("save"), std::nullopt);
        open.set_value();  // the application answers after all, too late
    }  // the walk thread has ended here
    EXPECT_TRUE(save->performed_.empty());
}

// A session bus without the accessibility bus: the connection cannot be made, and every request answers as when
// nothing is found; the connection is tried again at each request, in case accessibility is turned on later.
TEST(NamedControls, WithoutAccessibilityEveryRequestAnswersAsWhenNothingIsFound) {
    std::atomic<int> asked = 0;
    const auto none = [&asked]() -> std::unique_ptr<platform::Accessibility> {
        ++asked;
        return nullptr;
    };
    // Waits long enough that a loaded machine never answers by giving up.
    const std::chrono::seconds wait(30);
    NamedControls controls(none, wait);
    EXPECT_EQ(controls.listControlNames(), std::vector<std::string>{});
    EXPECT_EQ(controls.pressControlNamed("Save"), std::nullopt);
    dunmere::MenuBar menus(none, wait);
    EXPECT_EQ(menus.readMenuBar(), dunmere::MenuBar::Menus{});
    EXPECT_FALSE(menus.pressMenuPath({"File", "Save"}));
    EXPECT_EQ(asked, 4);
}

}  // namespace
