#pragma once

#include "Dunmere/capture/AccessibilityThread.h"
#include "Dunmere/capture/NamedControlsApi.h"
#include "Platform/Accessibility/Accessibility.h"

#include <stop_token>

namespace dunmere {

// Lets the phone work the frontmost application by the names of its buttons and menu items: lists the names of
// the pressable controls of its focused window, and presses one found by (part of) its name. The walks run on
// the accessibility thread; the caller waits at most `deadline`.
class NamedControls final : public NamedControlsApi {
public:
    static constexpr std::size_t maxNames = 60;
    static constexpr int listBudget = 3000;
    static constexpr int pressBudget = 4000;  // per root
    static constexpr std::chrono::milliseconds requestTimeout{200};
    static constexpr std::chrono::milliseconds deadline{1500};
    // The actions that press a control, by the names toolkits give them, best first.
    static constexpr std::array<std::string_view, 4> pressActions{"click", "press", "activate", "toggle"};

    // wait: how long the caller waits for a walk before it answers as if nothing were found.
    explicit NamedControls(AccessibilityThread::Factory factory, std::chrono::milliseconds wait = deadline)
        : thread_(std::move(factory)), wait_(wait) {}

    std::optional<std::string> pressControlNamed(const std::string& name) override;
    std::vector<std::string> listControlNames() override;

    // The walks themselves, on whatever thread owns the accessibility connection.
    static std::vector<std::string> list(platform::Accessibility& accessibility, std::stop_token stop = {});
    static std::optional<std::string> press(platform::Accessibility& accessibility, const std::string& name,
                                            std::stop_token stop = {});
    // Performs the press action of the element: one of pressActions by name (any case), else its first action.
    static bool pressElement(platform::AXElement& element);

private:
    AccessibilityThread thread_;
    std::chrono::milliseconds wait_;
};

}  // namespace dunmere
