#pragma once

#include "Dunmere/capture/AccessibilityThread.h"
#include "Kelderin/protocol/HostRecords.h"
#include "Platform/Accessibility/Accessibility.h"

#include <stop_token>
#include <string>
#include <vector>

namespace dunmere {

// The frontmost application's menus for the phone: read as a tree of titles, enabled states and shortcuts, and
// a command pressed by its chain of titles. The walks run on the accessibility thread; the caller waits at most
// `deadline`.
class MenuBar {
public:
    struct Menus {
        std::string application;
        std::vector<kelderin::MenuNode> items;
        friend bool operator==(const Menus&, const Menus&) = default;
    };

    static constexpr std::chrono::milliseconds requestTimeout{300};
    static constexpr std::chrono::milliseconds deadline{2000};
    // Menus are read to this depth (0 the menus of the bar); deeper items are listed without their submenus.
    static constexpr int deepestWithChildren = 2;
    // The menu modifier mask the shortcut text is made from.
    static constexpr int shift = 1, option = 2, control = 4, noCommand = 8;

    // wait: how long the caller waits for a walk before it answers as if nothing were found.
    explicit MenuBar(AccessibilityThread::Factory factory, std::chrono::milliseconds wait = deadline)
        : thread_(std::move(factory)), wait_(wait) {}

    // None when the walk did not finish within the wait.
    std::optional<Menus> readMenuBar();
    bool pressMenuPath(const std::vector<std::string>& titles);

    static Menus read(platform::Accessibility& accessibility, std::stop_token stop = {});
    static bool press(platform::Accessibility& accessibility, const std::vector<std::string>& titles,
                      std::stop_token stop = {});
    // The glyphs menus show: ⌃ ⌥ ⇧ ⌘ in that order, then the key; empty without a key.
    static std::string shortcutText(const std::optional<platform::AXElement::Shortcut>& shortcut);

private:
    AccessibilityThread thread_;
    std::chrono::milliseconds wait_;
};

}  // namespace dunmere
