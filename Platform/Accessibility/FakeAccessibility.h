#pragma once

#include "Platform/Accessibility/Accessibility.h"

#include <functional>

namespace platform {

// A hand-made element: every attribute is a field the test sets. Children are added with add(), which also
// sets their parent.
class FakeElement final : public AXElement, public std::enable_shared_from_this<FakeElement> {
public:
    static std::shared_ptr<FakeElement> make(std::optional<std::string> role, std::optional<std::string> title = {},
                                             std::optional<kelderin::Rect> frame = {});
    // Adds the child and answers it, for chaining.
    std::shared_ptr<FakeElement> add(std::shared_ptr<FakeElement> child);

    std::optional<std::string> role() const override { return role_; }
    std::optional<std::string> subrole() const override { return subrole_; }
    AXElementPtr parent() const override { return parent_.lock(); }
    std::vector<AXElementPtr> children() const override { return {children_.begin(), children_.end()}; }
    std::optional<kelderin::Rect> frame() const override { return frame_; }
    int pid() const override { return pid_; }
    std::optional<std::string> title() const override { return title_; }
    std::optional<std::string> description() const override { return description_; }
    std::optional<std::string> value() const override { return value_; }
    std::optional<std::string> help() const override { return help_; }
    std::optional<bool> enabled() const override { return enabled_; }
    bool editable() const override { return editable_; }
    bool selectionSettable() const override { return selectionSettable_; }
    std::optional<TextRange> selectedRange() const override { return selectedRange_; }
    std::optional<Shortcut> shortcut() const override { return shortcut_; }
    std::vector<std::string> actions() const override { return actions_; }
    bool performAction(std::size_t index) override;
    bool isSame(const AXElement& other) const override { return this == &other; }

    // The deepest descendant whose frame holds the point, later siblings drawn above earlier ones.
    AXElementPtr hitTest(kelderin::Point point);

    std::optional<std::string> role_;
    std::optional<std::string> subrole_;
    std::optional<kelderin::Rect> frame_;
    int pid_ = 0;
    std::optional<std::string> title_, description_, value_, help_;
    std::optional<bool> enabled_;
    bool editable_ = false;
    bool selectionSettable_ = false;
    std::optional<TextRange> selectedRange_;
    std::optional<Shortcut> shortcut_;
    std::vector<std::string> actions_;
    bool actionSucceeds_ = true;
    // The names of the actions performed, in order.
    std::vector<std::string> performed_;

private:
    std::weak_ptr<FakeElement> parent_;
    std::vector<std::shared_ptr<FakeElement>> children_;
};

// A desktop of fake windows, the first one on top, with one frontmost application.
class FakeAccessibility final : public Accessibility {
public:
    bool isEnabled() override { return enabled; }
    void setTimeout(std::chrono::milliseconds timeout) override { this->timeout = timeout; }
    void holdWindows(bool hold) override {
        if (hold && !held) ++holds;
        held = hold;
    }
    AXElementPtr elementAt(kelderin::Point point) override;
    std::optional<Window> windowAt(kelderin::Point point) override;
    bool isDockProcess(int pid) override {
        for (const Window& window : windows) {
            if (window.dock && window.pid == pid) return true;
        }
        return false;
    }
    AXElementPtr focusedElement() override {
        ++lookups;
        return focused;
    }
    std::optional<Application> frontmostApplication() override;
    AXElementPtr focusedWindow(const Application&) override { return activeWindow; }
    AXElementPtr menuBar(const Application&) override { return menu; }
    // Records the request and applies it to the window of that id, as a window manager that obeys would.
    void moveResizeWindow(std::uint32_t id, std::optional<kelderin::Point> origin,
                          std::optional<kelderin::Size> size) override;

    bool enabled = true;
    std::chrono::milliseconds timeout{0};
    std::vector<Window> windows;  // topmost first; an element's frame is searched for the point
    AXElementPtr focused;
    std::shared_ptr<FakeElement> application;  // none: no frontmost application
    AXElementPtr activeWindow;
    AXElementPtr menu;
    int lookups = 0;  // requests that asked the desktop something
    int holds = 0;     // times the windows were held
    bool held = false;
    struct MoveResize {
        std::uint32_t id;
        std::optional<kelderin::Point> origin;
        std::optional<kelderin::Size> size;
        friend bool operator==(const MoveResize&, const MoveResize&) = default;
    };
    std::vector<MoveResize> moveResizes;
};

// The fake desktop lent to a walk thread, which makes its own connection: every call goes to `desktop`, after
// `asking` when one is set (a test's hook: an application that hangs, a record of the asking thread).
class LentAccessibility final : public Accessibility {
public:
    explicit LentAccessibility(FakeAccessibility& desktop, std::function<void()> asking = {})
        : desktop_(desktop), asking_(std::move(asking)) {}

    bool isEnabled() override { return ask().isEnabled(); }
    void setTimeout(std::chrono::milliseconds timeout) override { ask().setTimeout(timeout); }
    void holdWindows(bool hold) override { ask().holdWindows(hold); }
    AXElementPtr elementAt(kelderin::Point point) override { return ask().elementAt(point); }
    std::optional<Window> windowAt(kelderin::Point point) override { return ask().windowAt(point); }
    bool isDockProcess(int pid) override { return ask().isDockProcess(pid); }
    AXElementPtr focusedElement() override { return ask().focusedElement(); }
    std::optional<Application> frontmostApplication() override { return ask().frontmostApplication(); }
    AXElementPtr focusedWindow(const Application& application) override { return ask().focusedWindow(application); }
    AXElementPtr menuBar(const Application& application) override { return ask().menuBar(application); }

private:
    FakeAccessibility& ask() {
        if (asking_) asking_();
        return desktop_;
    }
    FakeAccessibility& desktop_;
    std::function<void()> asking_;
};

}  // namespace platform
