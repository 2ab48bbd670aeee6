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
// A client that holds the pointer in a synchronous grab (a window manager that focuses on click does so with
// every press until it lets the press through) leaves the pointer events after it waiting in the server, while
// keys go on and motion moves the pointer at once. So after a release nothing more goes out until the server
// has processed it, that is no longer has its button down: asked once, then every grabPoll seconds, never
// longer than grabHoldLimit. Otherwise, with a slow window manager, the Shift of a shift-click is let go before
// the press arrives, a key typed after a click lands before it, and a click's release lands where the pointer
// went next. A press followed by no release cannot be told from its own freeze, so a held drag is not waited on.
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
    static constexpr double grabPoll = 0.005;
    static constexpr double grabHoldLimit = 3.0;

    // On $DISPLAY, timing on the main queue; an outlet that allows no control when no X server answers.
    XTestOutlet();
    XTestOutlet(std::unique_ptr<platform::XTestConnection> connection, kelderin::Queue& queue,
                const kelderin::Clock& clock);
    ~XTestOutlet() override;

    bool controlAllowed() override;
    kelderin::Rect displayBounds(std::uint32_t displayID) override;
    kelderin::Point pointer() override;
    void post(std::span<const SyntheticInput::Event> events) override;

    // Events waiting behind a text that is typed in parts, or behind a release the server holds.
    std::size_t waiting() const { return waiting_.size(); }

private:
    void postKey(const SyntheticInput::Key& key);
    void send(std::span<const SyntheticInput::Event> events);
    void holdKeymap();
    void hold(std::span<const SyntheticInput::Event> rest);
    void resume();
    bool pointerSettled();
    void holdForPointer(std::span<const SyntheticInput::Event> rest);
    void awaitPointer();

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
    std::shared_ptr<kelderin::QueueTimer> pointerTimer_;
    // While set, posts join waiting_ instead of going out.
    bool holding_ = false;
    std::vector<SyntheticInput::Event> waiting_;
    // The button of the last release posted and not yet seen processed (0: none), and since when keys wait.
    std::uint8_t releasedButton_ = 0;
    double heldSince_ = 0;
    // Modifier keys to let go, in order, before the waiting events go out.
    std::vector<std::uint8_t> modifiersToRelease_;
    platform::WheelClicks wheel_;
};

}  // namespace dunmere
