#pragma once

#include "Platform/Audio/SoundSource.h"

#include <memory>

namespace platform {

// Records the default output's monitor ("@DEFAULT_MONITOR@") through libpulse's threaded main loop, so it works
// the same with PulseAudio and with PipeWire's PulseAudio server: 32-bit float stereo at 48 kHz, interleaved as
// the server delivers it, in fragments of 480 frames. Blocks arrive on the main loop's thread.
class PulseSoundSource final : public SoundSource {
public:
    static constexpr std::uint32_t rate = 48'000;
    static constexpr std::uint32_t channels = 2;
    static constexpr std::uint32_t fragmentFrames = 480;

    PulseSoundSource();
    ~PulseSoundSource() override;
    PulseSoundSource(const PulseSoundSource&) = delete;
    PulseSoundSource& operator=(const PulseSoundSource&) = delete;

    bool start(Deliver deliver, std::string& error) override;
    void stop() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
