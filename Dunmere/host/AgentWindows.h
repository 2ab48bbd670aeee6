#pragma once

#include "Dunmere/capture/InjectorApi.h"
#include "Kelderin/base/Queue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace dunmere {

// Answers a coding agent's question in its window: finds the terminal or editor window whose title names the
// project (through the window manager's client list), brings it to the front, and a moment later presses Return
// (allow) or Escape (decline) there through the input injector. On its own X connection; main thread only.
class AgentWindows {
public:
    // Long enough for the window manager to raise the window and give it the focus; a timer, never a sleep.
    static constexpr double keyDelay = 0.25;
    static constexpr std::uint16_t returnKey = 36, escapeKey = 53;

    struct Window {
        std::uint32_t id = 0;
        std::string instance;  // WM_CLASS, both parts
        std::string className;
        std::string title;     // _NET_WM_NAME, else WM_NAME
    };

    // Whether a window of this class belongs to a terminal emulator or an editor an agent runs in.
    static bool isAgentApp(std::string_view instance, std::string_view className);
    // The first window, in the window manager's order, of such an application whose title contains the project,
    // ignoring case; none for an empty project.
    static std::optional<std::uint32_t> pick(const std::vector<Window>& windows, const std::string& project);

    // On `display` (none: $DISPLAY); the key goes to `injector` unless it is gone by then.
    AgentWindows(std::weak_ptr<InjectorApi> injector, kelderin::Queue& queue, const char* display = nullptr);
    ~AgentWindows();
    AgentWindows(const AgentWindows&) = delete;
    AgentWindows& operator=(const AgentWindows&) = delete;

    // The window manager's client windows, in its order; empty without an X server or a window manager.
    std::vector<Window> list();
    // True when a matching window was found and brought forward; its key follows after keyDelay.
    bool answer(const std::string& project, bool allow);

private:
    void activate(std::uint32_t window);

    std::weak_ptr<InjectorApi> injector_;
    kelderin::Queue& queue_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

}  // namespace dunmere
