#pragma once

#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/SoundDecoding.h"
#include "Platform/Audio/SoundOutput.h"

#include <cstdint>
#include <memory>

namespace dunmere {

// Plays the other computer's sound: keeps a decoder for the current setup, decodes each packet and writes it to
// the output, skipping whole buffers once about 150 ms wait, so playback stays close to live. Main thread only.
class SoundPlayer {
public:
    // At this many frames waiting (150 ms at 48 kHz) the next buffer is dropped.
    static constexpr std::int64_t maxQueued = 7'199;

    SoundPlayer(std::unique_ptr<platform::SoundOutput> output, platform::SoundDecoderFactory makeDecoder);

    // Applies a setup or packet frame; want frames travel only the other way and are ignored.
    void handle(const kelderin::MacSound::Frame& frame);
    void play(const kelderin::PcmBuffer& buffer);
    // Stops the output and forgets the decoder and its setup; the next setup starts afresh.
    void stop();

    // Frames written and not yet played.
    std::int64_t queued() const;
    bool running() const { return output_->isRunning(); }
    bool hasDecoder() const { return static_cast<bool>(decoder_); }

private:
    std::unique_ptr<platform::SoundOutput> output_;
    platform::SoundDecoderFactory makeDecoder_;
    std::unique_ptr<platform::SoundDecoding> decoder_;
    kelderin::Bytes setup_;
    // Frames written since the output last started: with what it reports played, how much waits. Counting from
    // each start means buffers of a stopped stream can never take the count below zero.
    std::int64_t written_ = 0;
};

}  // namespace dunmere
