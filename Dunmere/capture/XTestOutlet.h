#pragma once

#include "Dunmere/capture/EventOutlet.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Events/WheelClicks.h"

#include <memory>
#include <optional>
#include <vector>

namespace platform {
class XTestConnection;
}

namespace dunmere {

// Posts synthesized input on the X display through XTest: buttons left 1, middle 2, right 3, with their modifier
// keys held around them; pixel scrolls as wheel clicks (buttons 4 to 7), their phases dropped (X has none); keys
// by position through the key table with their modifiers pressed around them (command as Control: the phone's
// command shortcuts are Linux's Control shortcuts); text by keysym, with the keycodes borrowed for it given back
// once typing has paused for keymapHold seconds. A text that needs more borrowed keycodes than the server has
// spare goes out in parts, each after a pause long enough for clients to reread the keyboard map once per keycode
// the part before remapped (settleBase + settlePerKeycode each), so no keycode is remapped under a press a client
// has yet to read; events posted meanwhile wait, in order.
//
// Display bounds are read from the server at most every boundsLifetime seconds, and at once after RandR reports a
// change: a reading is a round trip that would double the time from a tap to its arrival, and displays change
// far more rarely than the phone taps.
class XTestOutlet final : public EventOutlet {
public:
    // Long enough that a user typing message after message keeps the keycodes: every keymap change makes every
    // X client reload its map, and window managers regrab their keys on each.
    static constexpr double keymapHold = 30.0;
    static constexpr double settleBase = 0.1;
    static constexpr double settlePerKeycode = 0.03;
    // Events kept waiting at most; a peer that sends faster than its text can be typed loses the surplus.
    static constexpr std::size_t maxWaiting = 4096;
    static constexpr double boundsLifetime = 1.0;

    // On $DISPLAY, timing on the main queue; an outlet that allows no control when no X server answers.
    XTestOutlet();
    XTestOutlet(std::unique_ptr<platform::XTestConnection> connection, kelderin::Queue& queue,
                const kelderin::Clock& clock);
    ~XTestOutlet() override;

    bool controlAllowed() override;
    kelderin::Rect displayBounds(std::uint32_t displayID) override;
    kelderin::Point pointer() override;
    void post(std::span<const SyntheticInput::Event> events) override;

    // Events waiting behind a text that is typed in parts.
    std::size_t waiting() const { return waiting_.size(); }

private:
    void postKey(const SyntheticInput::Key& key);
    void send(std::span<const SyntheticInput::Event> events);
    void holdKeymap();

    std::unique_ptr<platform::XTestConnection> connection_;
    kelderin::Queue& queue_;
    const kelderin::Clock& clock_;
    struct Bounds {
        std::uint32_t displayID;
        kelderin::Rect rect;
        double readAt;
    };
    std::optional<Bounds> bounds_;
    std::shared_ptr<kelderin::QueueTimer> restoreTimer_;
    std::shared_ptr<kelderin::QueueTimer> resumeTimer_;
    std::vector<SyntheticInput::Event> waiting_;
    platform::WheelClicks wheel_;
};

}  // namespace dunmere
