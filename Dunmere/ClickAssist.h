#pragma once

#include "Dunmere/capture/AccessibilityThread.h"
#include "Dunmere/capture/ClickAssistApi.h"
#include "Kelderin/interaction/TapAssist.h"
#include "Platform/Accessibility/Accessibility.h"

#include <memory>
#include <stop_token>
#include <string_view>

namespace kelderin {
class Queue;
}

namespace dunmere {

// Answers the injector's questions about what lies under a click: whether a click on bare background was meant
// for a small control beside it, whether a click or the focus went into a text input, which window a drag would
// move, and what the focused field holds. Main thread; every element lookup is bounded by a short time-out so an
// application that hangs costs a click no more than that, and the many probes of a snap run off the main thread
// within a deadline.
class ClickAssist final : public ClickAssistApi, public std::enable_shared_from_this<ClickAssist> {
public:
    // Hit tests give up after this long.
    static constexpr std::chrono::milliseconds hitTimeout{50};
    // How long after a click a field that shows up only through the focus is looked for.
    static constexpr double textInputRecheck = 0.15;

    // How long a click waits for the probes around it before it lands where it is: long enough for a busy
    // desktop's answers, short enough that an application that hangs costs a tap no more.
    static constexpr std::chrono::milliseconds snapDeadline{1000};

    // Made shared so the delayed re-check can hold it weakly. With `snapConnection` the probes of snapPoint run
    // on an accessibility thread of their own, on a connection that factory makes there; without one, on
    // `accessibility`.
    static std::shared_ptr<ClickAssist> make(std::unique_ptr<platform::Accessibility> accessibility,
                                             kelderin::Queue& mainQueue,
                                             AccessibilityThread::Factory snapConnection = {});

    std::optional<kelderin::Point> snapPoint(double x, double y, double radius) override;
    void whenTextInput(double x, double y, std::function<void(bool)> done) override;
    kelderin::TypingPrefill::Result typingPrefill() override;
    std::optional<Window> windowAt(double x, double y) override;
    std::optional<WindowTarget> windowDragTarget(double x, double y) override;
    void setWindowFrame(const Window& window, std::optional<kelderin::Point> origin, kelderin::Size size) override;
    bool focusIsTextInput() override;
    bool isTextAt(kelderin::Point point) override;

    // Decisions on one element, shared with the named-control search.
    static bool isActionable(std::string_view role);
    static bool isContent(std::string_view role);
    static bool isEditable(std::string_view role);
    static bool isText(std::string_view role);
    static bool isDrag(std::string_view role);
    static bool isScroll(std::string_view role);
    static bool isPressable(std::string_view role);
    // The first of title, description, value and help that is not empty.
    static std::optional<std::string> elementTitle(const platform::AXElement& element);
    // The element, its parent or its grandparent when its role is actionable.
    static platform::AXElementPtr actionableAncestor(const platform::AXElementPtr& element);
    kelderin::TapAssist::Hit classifyHit(const platform::AXElementPtr& element);
    static kelderin::TapAssist::Hit classifyHit(platform::Accessibility& accessibility,
                                                const platform::AXElementPtr& element);
    // snapPoint's work on whatever thread owns the connection; a stop request ends it between probes.
    static std::optional<kelderin::Point> snap(platform::Accessibility& accessibility, kelderin::Point point,
                                               double radius, std::stop_token stop = {});

private:
    ClickAssist(std::unique_ptr<platform::Accessibility> accessibility, kelderin::Queue& mainQueue,
                AccessibilityThread::Factory snapConnection);
    bool roleAt(kelderin::Point point, bool (*inSet)(std::string_view));
    static bool isTextInput(const platform::AXElement& element);
    // Whether the focus is now in a text input that the click at `point` put it in: the focus moved since
    // `before` (the focus when the click was posted), or the focused field holds the point.
    bool clickFocusedTextInput(const platform::AXElementPtr& before, kelderin::Point point);

    std::unique_ptr<platform::Accessibility> accessibility_;
    kelderin::Queue& mainQueue_;
    std::unique_ptr<AccessibilityThread> snapThread_;
};

}  // namespace dunmere
