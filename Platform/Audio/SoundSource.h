#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace platform {

// Where a stream's sound comes from: what the desktop plays, as the sound server mixes it for its output.
// PulseSoundSource is the real one; FakeSoundSource hands over the blocks a test gives it.
class SoundSource {
public:
    enum class SampleFormat { float32, int16 };

    // One block of captured samples as the server delivers it; the bytes are valid only during the call.
    struct Block {
        SampleFormat format = SampleFormat::float32;
        bool interleaved = true;  // frame after frame, or one plane per channel
        std::uint32_t channels = 0;
        std::uint32_t rate = 0;
        std::uint32_t frames = 0;
        std::span<const std::byte> data;
    };
    using Deliver = std::function<void(const Block&)>;

    virtual ~SoundSource() = default;

    // Begins delivering blocks, on a thread of the source, asking for 32-bit float stereo at 48 kHz in blocks
    // of about 480 frames. False, with the reason in `error`, when the sound server cannot be reached.
    virtual bool start(Deliver deliver, std::string& error) = 0;
    // No block is delivered once this returns.
    virtual void stop() = 0;
};

}  // namespace platform
