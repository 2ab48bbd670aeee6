#pragma once

#include "Kelderin/channels/MacSound.h"
#include "Kelderin/channels/PcmBuffer.h"
#include "Platform/Audio/SoundEncoding.h"
#include "Platform/Audio/SoundSource.h"

#include <functional>
#include <memory>
#include <optional>

namespace kelderin {
class Clock;
}

namespace dunmere {

// The sound half of a stream: captured PCM through the encoder into the frames the phone plays, a setup frame
// with the encoder's cookie ahead of the first packets and again whenever more than setupInterval seconds have
// passed since the last one, then one packet frame per packet. Used on the streamer's audio queue only.
class SoundCapture {
public:
    static constexpr double setupInterval = 3.0;

    SoundCapture(std::unique_ptr<platform::SoundEncoding> encoder, const kelderin::Clock& clock,
                 std::function<void(kelderin::MacSound::Frame)> onSound);

    // Encodes one buffer and hands on what it completes. A buffer that completes no packet sends nothing, not
    // even a setup frame that is due.
    void encode(const kelderin::PcmBuffer& buffer);

    // A captured block as the encoder takes it: 32-bit float, one plane per channel. The sound server's
    // interleaved frames are split into planes; any other sample format or rate, and an empty block, give nothing.
    static std::optional<kelderin::PcmBuffer> pcmBuffer(const platform::SoundSource::Block& block);

private:
    std::unique_ptr<platform::SoundEncoding> encoder_;
    const kelderin::Clock& clock_;
    std::function<void(kelderin::MacSound::Frame)> onSound_;
    std::optional<double> lastSetup_;
};

}  // namespace dunmere
