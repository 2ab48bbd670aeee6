#include "Dunmere/capture/NamedControls.h"

#include "Dunmere/ClickAssist.h"
#include "Kelderin/base/Unicode.h"

#include <algorithm>
#include <deque>

namespace dunmere {

namespace {

using platform::AXElementPtr;

constexpr std::string_view menuBarRole = "AXMenuBar";

// What a walk does after visiting an element.
enum class Next { descend, skipChildren, stop };

// Breadth-first from the root, at most budget elements.
template <typename Visit>
void walk(const AXElementPtr& root, int budget, const std::stop_token& stop, Visit visit) {
    std::deque<AXElementPtr> queue{root};
    for (; !queue.empty() && budget > 0 && !stop.stop_requested(); --budget) {
        AXElementPtr element = std::move(queue.front());
        queue.pop_front();
        const Next next = visit(element);
        if (next == Next::stop) return;
        if (next == Next::skipChildren) continue;
        for (auto& child : element->children()) queue.push_back(std::move(child));
    }
}

std::optional<std::string> pressableTitle(const platform::AXElement& element) {
    const auto role = element.role();
    if (!role || !ClickAssist::isPressable(*role)) return std::nullopt;
    return ClickAssist::elementTitle(element);
}

}  // namespace

std::vector<std::string> NamedControls::list(platform::Accessibility& accessibility, std::stop_token stop) {
    accessibility.setTimeout(requestTimeout);
    const auto application = accessibility.frontmostApplication();
    if (!application) return {};
    const auto window = accessibility.focusedWindow(*application);
    if (!window) return {};
    std::vector<std::string> names;
    walk(window, listBudget, stop, [&](const AXElementPtr& element) {
        // A toolkit that draws its menu bar inside the window would fill the list with closed menus; those are
        // pressed by name and read through the menu reader instead.
        if (element->role() == menuBarRole) return Next::skipChildren;
        auto title = pressableTitle(*element);
        if (title && std::find(names.begin(), names.end(), *title) == names.end()) names.push_back(std::move(*title));
        return names.size() < maxNames ? Next::descend : Next::stop;
    });
    return names;
}

std::optional<std::string> NamedControls::press(platform::Accessibility& accessibility, const std::string& name,
                                                std::stop_token stop) {
    const std::string query = kelderin::Unicode::lowercased(kelderin::Unicode::trimWhitespaceAndNewlines(name));
    if (query.empty()) return std::nullopt;
    accessibility.setTimeout(requestTimeout);
    const auto application = accessibility.frontmostApplication();
    if (!application) return std::nullopt;

    std::vector<AXElementPtr> roots;
    for (auto root : {accessibility.focusedWindow(*application), accessibility.menuBar(*application)}) {
        if (root) roots.push_back(std::move(root));
    }
    struct Best {
        AXElementPtr element;
        int rank;
        std::string title;
    };
    std::optional<Best> best;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        walk(roots[i], pressBudget, stop, [&](const AXElementPtr& element) {
            auto title = pressableTitle(*element);
            if (!title) return Next::descend;
            const std::string lowered = kelderin::Unicode::lowercased(*title);
            int rank = -1;
            if (lowered == query) rank = 0;
            else if (lowered.starts_with(query)) rank = 1;
            else if (lowered.find(query) != std::string::npos) rank = 2;
            // Among equal ranks the first found stays.
            if (rank < 0 || (best && rank >= best->rank)) return Next::descend;
            best = Best{element, rank, std::move(*title)};
            return rank != 0 ? Next::descend : Next::stop;
        });
        if (stop.stop_requested()) return std::nullopt;
        if (best && (best->rank == 0 || i + 1 == roots.size())) {
            if (!pressElement(*best->element)) return std::nullopt;
            return best->title;
        }
    }
    return std::nullopt;
}

bool NamedControls::pressElement(platform::AXElement& element) {
    const auto actions = element.actions();
    if (actions.empty()) return false;
    for (std::string_view wanted : pressActions) {
        for (std::size_t i = 0; i < actions.size(); ++i) {
            if (kelderin::Unicode::lowercased(actions[i]) == wanted) return element.performAction(i);
        }
    }
    return element.performAction(0);
}

std::optional<std::string> NamedControls::pressControlNamed(const std::string& name) {
    auto pressed = thread_.run<std::optional<std::string>>(
        wait_, [name](platform::Accessibility& accessibility, std::stop_token stop) {
            return press(accessibility, name, stop);
        });
    return pressed.value_or(std::nullopt);
}

std::vector<std::string> NamedControls::listControlNames() {
    return thread_
        .run<std::vector<std::string>>(wait_,
                                       [](platform::Accessibility& accessibility, std::stop_token stop) {
                                           return list(accessibility, stop);
                                       })
        .value_or(std::vector<std::string>{});
}

}  // namespace dunmere
