#pragma once

#include "Platform/Capture/ScreenSource.h"

#include <string>

namespace platform {

// The X display named by DISPLAY: RandR 1.5 monitors, and MIT-SHM grabs of one monitor's rectangle with the
// pointer drawn in from XFixes and XDamage telling an unchanged screen apart.
class X11Capturer final : public ScreenCapturer {
public:
    // display: an X display name; empty = DISPLAY.
    explicit X11Capturer(std::string display = {});

    std::vector<Monitor> monitors() override;
    std::unique_ptr<ScreenSource> open(const Monitor& monitor, bool cursorVisible) override;

private:
    std::string display_;
};

// Whether this session lets the host capture the screen: not a Wayland session (its X server shows other
// clients' windows as black), and a 1x1 MIT-SHM read of the root window works.
bool screenCaptureAllowed(const std::string& display = {});

}  // namespace platform
