#include "Dunmere/host/AgentWindows.h"

#include <gtest/gtest.h>

using dunmere::AgentWindows;

namespace {

TEST(AgentWindows, PicksTheFirstTerminalOrEditorWhoseTitleNamesTheProject) {
    const std::vector<AgentWindows::Window> windows{
        {1, "Navigator", "firefox", "demo - Issues"},            // a browser never counts
        {2, "xterm", "XTerm", "~/src/other"},
        {3, "code", "Code", "main.cpp \u2014 Demo \u2014 Visual Studio Code"},
        {4, "kitty", "kitty", "claude: demo"},
        {5, "", "", "demo"},                                    // no class at all
        {6, "gnome-terminal-server", "Gnome-terminal", "\u00C9T\u00C9 \u2014 claude"},
    };
    struct Case {
        std::string project;
        std::optional<std::uint32_t> window;
    };
    const std::vector<Case> cases{
        {"demo", 3},         // any case, the first in the window manager's order
        {"DEMO", 3},
        {"other", 2},
        {"\u00E9t\u00E9", 6},  // case folded beyond ASCII
        {"missing", std::nullopt},
        {"", std::nullopt},  // would match everything
    };
    for (const Case& c : cases) EXPECT_EQ(AgentWindows::pick(windows, c.project), c.window) << c.project;
}

TEST(AgentWindows, KnowsTerminalsAndEditorsByEitherClassName) {
    EXPECT_TRUE(AgentWindows::isAgentApp("xterm", "XTerm"));
    EXPECT_TRUE(AgentWindows::isAgentApp("org.wezfurlong.wezterm", ""));
    EXPECT_TRUE(AgentWindows::isAgentApp("", "Alacritty"));
    EXPECT_TRUE(AgentWindows::isAgentApp("cursor", "Cursor"));
    EXPECT_FALSE(AgentWindows::isAgentApp("xterminal", "Xterminal"));  // whole names only
    EXPECT_FALSE(AgentWindows::isAgentApp("Navigator", "firefox"));
    EXPECT_FALSE(AgentWindows::isAgentApp("", ""));
}

}  // namespace
