#include "Platform/Capture/FakeCapturer.h"

namespace platform {

namespace {

class FakeSource final : public ScreenSource {
public:
    FakeSource(std::shared_ptr<FakeCapturer::State> state, const Monitor& monitor)
        : state_(std::move(state)), pixels_(std::size_t(monitor.width) * monitor.height * 4, 0x80),
          width_(monitor.width), height_(monitor.height) {}

    std::optional<ScreenImage> grab() override {
        std::lock_guard lock(state_->mutex);
        if (!state_->grabError.empty()) throw CaptureError(state_->grabError);
        if (!state_->changed && !state_->moving) return std::nullopt;
        state_->changed = false;
        ++state_->grabs;
        return ScreenImage{pixels_.data(), width_, height_, width_ * 4};
    }
    void setCursorVisible(bool visible) override {
        std::lock_guard lock(state_->mutex);
        state_->cursorVisible = visible;
    }

private:
    std::shared_ptr<FakeCapturer::State> state_;
    std::vector<std::uint8_t> pixels_;
    int width_;
    int height_;
};

}  // namespace

std::vector<Monitor> FakeCapturer::monitors() {
    std::lock_guard lock(state_->mutex);
    return state_->monitors;
}

std::unique_ptr<ScreenSource> FakeCapturer::open(const Monitor& monitor, bool cursorVisible) {
    std::lock_guard lock(state_->mutex);
    if (!state_->openError.empty()) throw CaptureError(state_->openError);
    state_->opened = monitor;
    state_->changed = true;
    state_->cursorVisible = cursorVisible;
    return std::make_unique<FakeSource>(state_, monitor);
}

}  // namespace platform
