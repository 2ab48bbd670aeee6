#include "Dunmere/host/MenuBar.h"

#include "Dunmere/capture/NamedControls.h"

namespace dunmere {

namespace {

using platform::AXElementPtr;

constexpr std::string_view menuRole = "AXMenu";

// The entries under a menu element. On the desktop's toolkits the titled item holds its entries itself (a
// submenu is an item with children); where it instead holds untitled menus, those menus' children are taken.
std::vector<AXElementPtr> entries(const platform::AXElement& element) {
    auto children = element.children();
    std::vector<AXElementPtr> found;
    bool menus = false;
    for (const auto& child : children) {
        if (child->role() != menuRole) continue;
        menus = true;
        for (auto& entry : child->children()) found.push_back(std::move(entry));
    }
    return menus ? found : children;
}

std::optional<kelderin::MenuNode> node(const platform::AXElement& element, int depth, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::nullopt;
    kelderin::MenuNode made;
    made.title = element.title().value_or("");
    made.enabled = element.enabled().value_or(true);
    if (depth <= MenuBar::deepestWithChildren) {
        for (const auto& entry : entries(element)) {
            if (auto child = node(*entry, depth + 1, stop)) made.children.push_back(std::move(*child));
        }
    }
    // A separator, or an untitled item with all it holds, is not shown.
    if (made.title.empty()) return std::nullopt;
    made.shortcut = MenuBar::shortcutText(element.shortcut());
    return made;
}

}  // namespace

std::string MenuBar::shortcutText(const std::optional<platform::AXElement::Shortcut>& shortcut) {
    if (!shortcut || shortcut->character.empty()) return "";
    std::string text;
    if (shortcut->modifiers & control) text += "⌃";
    if (shortcut->modifiers & option) text += "⌥";
    if (shortcut->modifiers & shift) text += "⇧";
    if (!(shortcut->modifiers & noCommand)) text += "⌘";
    return text + shortcut->character;
}

MenuBar::Menus MenuBar::read(platform::Accessibility& accessibility, std::stop_token stop) {
    accessibility.setTimeout(requestTimeout);
    const auto application = accessibility.frontmostApplication();
    if (!application) return {};
    Menus menus{application->name, {}};
    const auto bar = accessibility.menuBar(*application);
    if (!bar) return menus;
    // Unlike a system-wide menu bar, an application's own bar starts with its own first menu: all are kept.
    for (const auto& menu : bar->children()) {
        if (auto made = node(*menu, 0, stop)) menus.items.push_back(std::move(*made));
    }
    return menus;
}

bool MenuBar::press(platform::Accessibility& accessibility, const std::vector<std::string>& titles,
                    std::stop_token stop) {
    if (titles.empty()) return false;
    accessibility.setTimeout(requestTimeout);
    const auto application = accessibility.frontmostApplication();
    if (!application) return false;
    const auto bar = accessibility.menuBar(*application);
    if (!bar) return false;
    auto level = bar->children();
    AXElementPtr found;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        if (stop.stop_requested() || level.empty()) return false;
        found = nullptr;
        for (const auto& element : level) {
            if (element->title() == titles[i]) {
                found = element;
                break;
            }
        }
        if (!found) return false;
        if (i + 1 < titles.size()) level = entries(*found);
    }
    return !stop.stop_requested() && NamedControls::pressElement(*found);
}

std::optional<MenuBar::Menus> MenuBar::readMenuBar() {
    // Without accessibility the readers find nothing, as for an application without menus.
    return thread_.run<Menus>(
        wait_, [](platform::Accessibility& accessibility, std::stop_token stop) { return read(accessibility, stop); },
        Menus{});
}

bool MenuBar::pressMenuPath(const std::vector<std::string>& titles) {
    return thread_
        .run<bool>(wait_, [titles](platform::Accessibility& accessibility,
                                      std::stop_token stop) { return press(accessibility, titles, stop); })
        .value_or(false);
}

}  // namespace dunmere
