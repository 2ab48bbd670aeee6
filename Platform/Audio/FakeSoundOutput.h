#pragma once

#include "Platform/Audio/SoundOutput.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {

// An output for tests: records what is written, plays only when the test says so, and can refuse to start.
class FakeSoundOutput final : public SoundOutput {
public:
    bool start() override {
        ++starts;
        running_ = !refuseStart;
        return running_;
    }
    bool isRunning() const override { return running_; }
    std::uint32_t write(const kelderin::PcmBuffer& buffer) override {
        const auto taken = static_cast<std::uint32_t>(std::min<std::int64_t>(buffer.frameLength(), room));
        written.push_back(taken);
        return taken;
    }
    std::int64_t framesPlayed() const override { return played; }
    void stop() override {
        running_ = false;
        played = 0;
        ++stops;
    }

    bool refuseStart = false;
    int starts = 0;
    int stops = 0;
    std::int64_t played = 0;                // the test moves playback along
    std::int64_t room = INT64_MAX;          // frames a write takes at most
    std::vector<std::uint32_t> written;     // frames taken of each buffer written, in order

private:
    bool running_ = false;
};

}  // namespace platform
