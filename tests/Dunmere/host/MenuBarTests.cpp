#include "Dunmere/host/MenuBar.h"

#include "Platform/Accessibility/FakeAccessibility.h"

#include <gtest/gtest.h>

namespace {

using dunmere::MenuBar;
using kelderin::MenuNode;
using platform::FakeAccessibility;
using platform::FakeElement;

std::shared_ptr<FakeElement> item(std::optional<std::string> title, std::optional<std::string> key = {},
                                  int modifiers = 0) {
    auto element = FakeElement::make("AXMenuItem", std::move(title));
    element->actions_ = {"click"};
    if (key) element->shortcut_ = platform::AXElement::Shortcut{*key, modifiers};
    return element;
}

// An application whose bar holds File (New ⌘N, a separator, Recent › a › b › c › d, Quit ⌘Q), with its entries
// as the item's own children, and Edit (Undo, disabled) with them inside an untitled menu.
struct App {
    FakeAccessibility ax;
    std::shared_ptr<FakeElement> bar = FakeElement::make("AXMenuBar");
    std::shared_ptr<FakeElement> file = bar->add(FakeElement::make("AXMenuBarItem", "File"));
    std::shared_ptr<FakeElement> edit = bar->add(FakeElement::make("AXMenuBarItem", "Edit"))->add(
        FakeElement::make("AXMenu"));
    std::shared_ptr<FakeElement> quit;

    App() {
        ax.application = FakeElement::make("AXApplication", "editor");
        ax.menu = bar;
        file->add(item("New", "N"));
        file->add(item(std::nullopt));
        auto level = file->add(FakeElement::make("AXMenuItem", "Recent"));
        for (const char* title : {"a", "b", "c"}) level = level->add(FakeElement::make("AXMenuItem", title));
        level->add(item("d"));
        auto untitled = file->add(FakeElement::make("AXMenuItem", ""));
        untitled->add(item("hidden"));
        quit = file->add(item("Quit", "Q"));
        auto undo = edit->add(item("Undo", "Z"));
        undo->enabled_ = false;
    }
};

TEST(MenuBar, ShortcutGlyphsFollowTheModifierMask) {
    struct Case {
        std::optional<platform::AXElement::Shortcut> shortcut;
        std::string text;
    };
    const std::vector<Case> cases{
        {{{"S", 0}}, "⌘S"},  {{{"S", 1}}, "⇧⌘S"}, {{{"S", 5}}, "⌃⇧⌘S"}, {{{"S", 8}}, "S"},
        {{{"S", 14}}, "⌃⌥S"}, {{{"", 1}}, ""},    {std::nullopt, ""},     {{{"F5", 2}}, "⌥⌘F5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MenuBar::shortcutText(c.shortcut), c.text) << (c.shortcut ? c.shortcut->modifiers : -1);
    }
}

TEST(MenuBar, ReadsEveryMenuToFourLevelsDroppingUntitledItems) {
    App app;
    const auto menus = MenuBar::read(app.ax);
    EXPECT_EQ(menus.application, "editor");
    const MenuNode b{"b", true, "", {}};  // depth 3: listed without its submenu
    const MenuNode recent{"Recent", true, "", {{"a", true, "", {b}}}};
    const std::vector<MenuNode> expected{
        {"File", true, "", {{"New", true, "⌘N", {}}, recent, {"Quit", true, "⌘Q", {}}}},
        {"Edit", true, "", {{"Undo", false, "⌘Z", {}}}},
    };
    EXPECT_EQ(menus.items, expected);  // the first menu is the application's own: kept

    app.ax.menu = nullptr;
    EXPECT_EQ(MenuBar::read(app.ax), (MenuBar::Menus{"editor", {}}));
    app.ax.application = nullptr;
    EXPECT_EQ(MenuBar::read(app.ax), MenuBar::Menus{});
}

TEST(MenuBar, PressesTheItemAtAnExactTitlePath) {
    App app;
    EXPECT_FALSE(MenuBar::press(app.ax, {}));
    EXPECT_FALSE(MenuBar::press(app.ax, {"file", "Quit"}));
    EXPECT_FALSE(MenuBar::press(app.ax, {"File", "Quit", "More"}));
    EXPECT_TRUE(app.quit->performed_.empty());
    EXPECT_TRUE(MenuBar::press(app.ax, {"File", "Quit"}));
    EXPECT_EQ(app.quit->performed_, std::vector<std::string>{"click"});
    EXPECT_TRUE(MenuBar::press(app.ax, {"File", "Recent", "a", "b", "c", "d"}));  // deeper than the tree read
}

}  // namespace
