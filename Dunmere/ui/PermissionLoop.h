#pragma once

#include "Dunmere/ui/OnboardingRules.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Defaults/Defaults.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dunmere {

// The main window's watch over the two permissions: read when made, then, once started, the host is started,
// the one-time step runs, and the checks are read again every second for as long as the window lives, so a
// permission lost later shows within a second. Main thread only.
class PermissionLoop : public QObject {
    Q_OBJECT
public:
    using Permission = OnboardingRules::Permission;

    struct Checks {
        std::function<bool()> screen;   // the screen can be captured
        std::function<bool()> control;  // input can be synthesized
    };

    struct Launch {
        std::function<void()> startHost;
        // Where the one-time step is remembered; none: the step is skipped (nothing could remember it).
        std::shared_ptr<platform::Defaults> defaults;
        std::string programPath;
        // Starts a fresh copy and quits this one.
        std::function<void()> relaunch;
        // Where the passes run; none: the main queue.
        kelderin::Queue* queue = nullptr;
        // Capture works although the screen check still says no: a fresh process would have it. On X11 the
        // answer never differs from the check, so it is left empty there (reads as false).
        std::function<bool()> screenUsable;
        // The session is a Wayland one: words the reasons (empty reads as false).
        std::function<bool()> wayland;
    };

    explicit PermissionLoop(Checks checks, QObject* parent = nullptr);
    ~PermissionLoop() override;

    bool screenOK() const { return screenOK_; }
    bool axOK() const { return axOK_; }
    bool wayland() const { return launch_.wayland && launch_.wayland(); }
    // The permission the user last asked about; cleared once it holds.
    std::optional<Permission> opening() const { return opening_; }
    bool running() const { return running_; }

    // Starts the host, runs the one-time step and the first pass, and keeps passing every second.
    void start(Launch launch);
    void stop();
    // Reads both checks again and clears `opening` when its permission now holds.
    void refresh();
    // The user asks for a permission: `opening` is set and the checks read again; while it is still missing,
    // `explain` tells the window to say why (there is no prompt or settings pane to open).
    void ask(Permission permission);
    // "Reopen": a fresh copy of the program.
    void relaunch();

Q_SIGNALS:
    // After a read of the checks or a change of `opening`.
    void changed();
    void explain(OnboardingRules::Permission permission);

private:
    void pass();

    Checks checks_;
    Launch launch_;
    bool screenOK_ = false;
    bool axOK_ = false;
    std::optional<Permission> opening_;
    bool running_ = false;
    std::shared_ptr<kelderin::QueueTimer> timer_;
};

}  // namespace dunmere
