#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// One monitor of the X screen as RandR 1.5 lists it. X11 has no points: sizes are pixels.
struct Monitor {
    std::uint32_t id = 0;  // the atom of the monitor's name: stable while the monitor exists
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool isMain = false;

    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Marks the main monitor (the primary one, else the one at the origin, else the first) and puts it first;
// the others keep their order.
std::vector<Monitor> orderMonitors(std::vector<Monitor> monitors);

// A failure of the display: its text is shown to the peer as it stands.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A captured picture: 32-bit pixels, blue, green, red, then an unused byte, rows `stride` bytes apart.
// Valid until the next grab of the same source.
struct ScreenImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// The pictures of one monitor. Used on one thread.
class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The monitor's picture when something in it (or the drawn pointer) changed since the last grab, always on
    // the first call; nothing when it is unchanged. An error of the display is thrown as CaptureError.
    virtual std::optional<ScreenImage> grab() = 0;
    virtual void setCursorVisible(bool visible) = 0;
};

// What the desktop offers for capture: its monitors, and a source for one of them.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // In orderMonitors' order; empty when the display cannot be reached.
    virtual std::vector<Monitor> monitors() = 0;
    // Throws CaptureError.
    virtual std::unique_ptr<ScreenSource> open(const Monitor& monitor, bool cursorVisible) = 0;
};

}  // namespace platform
