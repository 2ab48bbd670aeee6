#pragma once

#include "Platform/Accessibility/Accessibility.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The desktop's accessibility trees over AT-SPI on the accessibility bus, with a private D-Bus connection per
// instance (so a walk thread has its own) and a time-out on every request; windows, their owners and whether
// they may move come from the window manager. The focus is followed from the toolkits' focus events. This
// process's own windows are never asked: it would have to answer itself on the thread that is asking.
class AtspiAccessibility final : public Accessibility {
public:
    // Connects to the accessibility bus of the session bus and to the X server of $DISPLAY; none without them,
    // with the reason in `problem` when one is given.
    static std::unique_ptr<AtspiAccessibility> connect(std::string* problem = nullptr);
    // Sets the desktop's accessibility switch, so toolkits started from now on expose their trees.
    // False when the session's accessibility service refuses or is missing.
    static bool enable();
    // The role name the host's decisions use for an AT-SPI role name; "AXUnknown" when there is none.
    static std::string_view roleFor(std::string_view atspiRole);
    // A menu accelerator as toolkits write it ("<Primary><Shift>s"), Control shown as the command key.
    static std::optional<AXElement::Shortcut> parseKeyBinding(std::string_view binding);

    ~AtspiAccessibility() override;

    bool isEnabled() override;
    void setTimeout(std::chrono::milliseconds timeout) override;
    void holdWindows(bool hold) override;
    AXElementPtr elementAt(kelderin::Point point) override;
    std::optional<Window> windowAt(kelderin::Point point) override;
    bool isDockProcess(int pid) override;
    AXElementPtr focusedElement() override;
    std::optional<Application> frontmostApplication() override;
    AXElementPtr focusedWindow(const Application& application) override;
    AXElementPtr menuBar(const Application& application) override;
    void moveResizeWindow(std::uint32_t id, std::optional<kelderin::Point> origin,
                          std::optional<kelderin::Size> size) override;

    struct Session;

private:
    explicit AtspiAccessibility(std::shared_ptr<Session> session);
    std::shared_ptr<Session> session_;
};

}  // namespace platform
