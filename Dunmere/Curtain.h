#pragma once

#include "Dunmere/CurtainRules.h"
#include "Dunmere/CurtainApi.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;
class QWidget;

namespace platform {
class DisplayGamma;
class LocalInputGrab;
class PrivateFolder;
}  // namespace platform

namespace dunmere {

// The screen curtain on X11. The room sees black because the monitors' gamma ramps go to zero (the framebuffer
// the capture reads is untouched, so the phone still sees the screen); where no ramp can be set, black windows
// that let input through cover each screen instead, and the capture shows them too. Local input stops through
// XInput 2 grabs of the physical keyboards and pointers, never of the XTEST devices that carry the phone's input.
// Control+Alt+Super+Escape on a grabbed keyboard lifts it. A watchdog gives local input back when the peer has
// been silent too long; the screens stay black until the host hides the curtain, and ramps another program sets
// meanwhile go black again at the next tick. The ramps it replaced wait in the user's runtime folder while the
// curtain is up, so a curtain made after a host died without lifting its own puts the screens back. Main thread
// only.
class Curtain final : public CurtainApi {
public:
    enum class Cover { gamma, windows };
    static constexpr std::string_view label =
        "This Mac is being used remotely with Ostrel \u00B7 \u2303\u2325\u2318 Esc to end the curtain";

    // On `display` (none: $DISPLAY); timers on `queue`. `cover` windows skips the gamma ramps.
    Curtain(kelderin::Queue& queue, const kelderin::Clock& clock, const char* display = nullptr,
            Cover cover = Cover::gamma);
    ~Curtain() override;
    Curtain(const Curtain&) = delete;
    Curtain& operator=(const Curtain&) = delete;

    void show() override;
    void hide() override;
    bool isShown() const override { return shown_; }
    void touch() override;

    // Whether local input is held now, and how the screens are covered.
    bool isBlocking() const;
    bool coversWithWindows() const { return !windows_.empty(); }
    std::size_t windowCount() const { return windows_.size(); }

    // Where the replaced ramps of `display` (none: $DISPLAY) wait while the curtain is up: in this user's private
    // folder "ostrel-curtain" (platform::privateRuntimeFolder). Empty when no such folder can be had.
    static std::string rampRecord(const char* display = nullptr);
    static constexpr const char* recordFolder = "ostrel-curtain";

    // Reads the keys of the grabbed keyboards; the socket notifier calls it when the server sent something.
    void readInput();

private:
    static std::string recordIn(const platform::PrivateFolder& folder, const char* display);
    void startBlocking();
    void stopBlocking();
    void scheduleWatchdog();
    void showWindows();
    void liftAtMac();

    kelderin::Queue& queue_;
    const kelderin::Clock& clock_;
    Cover cover_;
    // Why black windows stand in for the ramps, for the log line when they do.
    std::string noGammaReason_ = "no gamma ramp to set";
    std::unique_ptr<platform::DisplayGamma> gamma_;
    std::unique_ptr<platform::LocalInputGrab> grab_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<std::unique_ptr<QWidget>> windows_;
    bool shown_ = false;
    double lastAlive_;
    std::shared_ptr<kelderin::QueueTimer> watchdog_;
    CurtainRules::Keyboard keyboard_;
    // Work queued for later holds this weakly: it does nothing once the curtain is gone.
    std::shared_ptr<Curtain*> self_;
};

}  // namespace dunmere
