#include "Dunmere/capture/SoundCapture.h"

#include "Kelderin/base/Clock.h"

#include <cstring>

namespace dunmere {

using platform::SoundSource;

SoundCapture::SoundCapture(std::unique_ptr<platform::SoundEncoding> encoder, const kelderin::Clock& clock,
                           std::function<void(kelderin::MacSound::Frame)> onSound)
    : encoder_(std::move(encoder)), clock_(clock), onSound_(std::move(onSound)) {}

void SoundCapture::encode(const kelderin::PcmBuffer& buffer) {
    if (!encoder_ || !onSound_ || buffer.frameLength() == 0) return;
    std::vector<kelderin::Bytes> packets = encoder_->encode(buffer);
    if (packets.empty()) return;
    // A setup frame now and then, so a viewer that missed the first one can still start playing.
    const double now = clock_.monotonic();
    if (!lastSetup_ || now - *lastSetup_ > setupInterval) {
        lastSetup_ = now;
        onSound_(kelderin::MacSound::Frame::setup(encoder_->magicCookie()));
    }
    for (kelderin::Bytes& packet : packets) onSound_(kelderin::MacSound::Frame::packet(std::move(packet)));
}

std::optional<kelderin::PcmBuffer> SoundCapture::pcmBuffer(const SoundSource::Block& block) {
    // The encoder takes 48 kHz as it comes: another rate would play at the wrong pitch, so it is dropped.
    if (block.format != SoundSource::SampleFormat::float32 || block.rate != kelderin::MacSound::sampleRate ||
        block.channels == 0 || block.frames == 0)
        return std::nullopt;
    const std::size_t samples = std::size_t(block.frames) * block.channels;
    if (block.data.size() < samples * sizeof(float)) return std::nullopt;
    kelderin::PcmBuffer buffer(block.channels, block.frames);
    buffer.setFrameLength(block.frames);
    // The bytes need not be aligned for a float: copy them out sample by sample.
    const std::byte* bytes = block.data.data();
    const auto sample = [&](std::size_t index) {
        float value;
        std::memcpy(&value, bytes + index * sizeof(float), sizeof value);
        return value;
    };
    for (std::uint32_t channel = 0; channel < block.channels; ++channel) {
        auto plane = buffer.plane(channel);
        for (std::uint32_t frame = 0; frame < block.frames; ++frame) {
            plane[frame] = block.interleaved ? sample(std::size_t(frame) * block.channels + channel)
                                             : sample(std::size_t(channel) * block.frames + frame);
        }
    }
    return buffer;
}

}  // namespace dunmere
