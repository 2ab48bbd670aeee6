#pragma once

#include "Platform/Audio/SoundOutput.h"

#include <chrono>
#include <memory>
#include <string>

namespace platform {

// Plays through libpulse's threaded main loop (PulseAudio, or PipeWire's PulseAudio server). Sound comes in
// network time, a packet early or late; the stream starts, and after running dry starts again, once a short
// cushion waits, and a write takes only what fits the stream's bounded queue.
// Starting never waits for the server: the loop's thread talks to it while the caller carries on, and each
// later start() looks at how far it got (running, still waiting, or failed).
class PulseSoundOutput final : public SoundOutput {
public:
    // What must wait before the server plays (the most it allows beside its 60 ms target), and the most that
    // may wait in all.
    static constexpr std::uint32_t cushionMs = 30;
    static constexpr std::uint32_t queueMs = 250;
    // How long after a failed start the next one is not tried.
    static constexpr std::chrono::seconds retryInterval{2};
    // A server that has not let the stream play this long after the start began is a failed start.
    static constexpr std::chrono::seconds answerTimeout{2};

    // device: a sink's name; empty: the default output.
    explicit PulseSoundOutput(std::string device = {});
    ~PulseSoundOutput() override;
    PulseSoundOutput(const PulseSoundOutput&) = delete;
    PulseSoundOutput& operator=(const PulseSoundOutput&) = delete;

    bool start() override;
    bool isRunning() const override;
    std::uint32_t write(const kelderin::PcmBuffer& buffer) override;
    std::int64_t framesPlayed() const override;
    void stop() override;
    // A start is under way and the server has not yet said how it went.
    bool isStarting() const;

    struct State;

private:
    enum class Progress { waiting, running, failed };
    // How far the start under way got; makes the stream once the server has answered.
    Progress advance();

    std::string device_;
    std::unique_ptr<State> state_;
    std::chrono::steady_clock::time_point retryAfter_;
};

}  // namespace platform
