#pragma once

#include "Platform/Capture/ScreenSource.h"

#include <mutex>

namespace platform {

// A desktop for tests: the monitors it is given, and sources whose picture changes when the test says so.
// Safe to drive from the test's thread while a source is grabbed on another.
class FakeCapturer final : public ScreenCapturer {
public:
    struct State {
        std::mutex mutex;
        std::vector<Monitor> monitors;
        std::string openError;         // when set, open throws it
        std::string grabError;         // when set, grab throws it
        std::optional<Monitor> opened;  // the monitor of the last open
        bool changed = true;           // the next grab delivers a picture (the first always does)
        bool moving = false;           // every grab delivers a picture
        bool cursorVisible = false;    // as the source was last told
        int grabs = 0;                 // pictures delivered
    };

    FakeCapturer() : state_(std::make_shared<State>()) {}
    std::shared_ptr<State> state() const { return state_; }
    // Marks the picture changed, so the next grab delivers it.
    void change() {
        std::lock_guard lock(state_->mutex);
        state_->changed = true;
    }

    std::vector<Monitor> monitors() override;
    std::unique_ptr<ScreenSource> open(const Monitor& monitor, bool cursorVisible) override;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
