#include "Platform/Accessibility/AtspiAccessibility.h"

#include <gtest/gtest.h>

namespace {

using platform::AtspiAccessibility;

TEST(AtspiKeyBindings, ShowControlAsTheCommandKey) {
    struct Case {
        const char* binding;
        std::optional<platform::AXElement::Shortcut> shortcut;
    };
    const std::vector<Case> cases{
        {";;<Primary>q", {{"Q", 0}}},           {";;<Primary><Shift>s", {{"S", 1}}},
        {"<Control><Alt>Delete", {{"Delete", 2}}}, {"<Alt>f;<Alt>f;", std::nullopt},
        {"F5", {{"F5", 8}}},                     {"Ctrl+Shift+Q", {{"Q", 1}}},
        {"Ctrl++", {{"+", 0}}},                  {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(AtspiAccessibility::parseKeyBinding(c.binding), c.shortcut) << c.binding;
}

TEST(AtspiRoles, MapOntoTheRolesTheDecisionsUse) {
    EXPECT_EQ(AtspiAccessibility::roleFor("push button"), "AXButton");
    EXPECT_EQ(AtspiAccessibility::roleFor("password text"), "AXTextField");
    EXPECT_EQ(AtspiAccessibility::roleFor("scroll pane"), "AXScrollArea");
    EXPECT_EQ(AtspiAccessibility::roleFor("frame"), "AXWindow");
    EXPECT_EQ(AtspiAccessibility::roleFor("no such role"), "AXUnknown");
}

}  // namespace
