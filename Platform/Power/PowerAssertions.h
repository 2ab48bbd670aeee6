#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The system's power assertions: keep the machine from idling into sleep, and keep the display on.
// Creation is asynchronous (it crosses the bus), so nothing waits on the main thread; `done` runs on the main
// queue with the assertion's handle, or none when the system refused. A handle may be 0: it is a descriptor
// or a cookie, not a flag.
class PowerAssertions {
public:
    enum class Kind { idleSystemSleep, idleDisplaySleep };
    using Handle = std::uint64_t;
    using Created = std::function<void(std::optional<Handle>)>;

    virtual ~PowerAssertions() = default;
    virtual void create(Kind kind, const std::string& reason, Created done) = 0;
    virtual void release(Kind kind, Handle handle) = 0;
};

// logind's idle inhibitor on the system bus ("idle", blocking, held by its descriptor) keeps the machine up,
// together with the session's own inhibitors where the session bus offers them (org.gnome.SessionManager with the
// idle and suspend flags, org.freedesktop.PowerManagement.Inhibit): desktops whose power manager suspends on idle
// watch those, not logind. org.freedesktop.ScreenSaver.Inhibit on the session bus keeps the display on. Idle
// only: the owner can still suspend on purpose.
class LinuxPowerAssertions final : public PowerAssertions {
public:
    static constexpr const char* who = "Ostrel";

    LinuxPowerAssertions();

    void create(Kind kind, const std::string& reason, Created done) override;
    void release(Kind kind, Handle handle) override;

    // What one idle-system-sleep assertion holds: logind's descriptor and the session inhibitors' cookies.
    struct SystemHold {
        int descriptor = -1;
        std::optional<std::uint32_t> sessionManager, powerManagement;
    };

private:
    void createSystem(const std::string& reason, Created done);

    // The system holds by handle. Like every assertion, they last until released or until the process ends;
    // creations still under way hold the map weakly and let go of what they got once it is gone.
    std::shared_ptr<std::map<Handle, SystemHold>> held_;
    Handle next_ = 0;
};

}  // namespace platform
