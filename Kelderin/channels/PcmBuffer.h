#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelderin {

// Linear PCM, 32-bit float, non-interleaved: one plane of frameCapacity samples per channel, of which the
// first frameLength hold sound. The planes are allocated once; filling and emptying only moves frameLength.
class PcmBuffer {
public:
    PcmBuffer(std::uint32_t channelCount, std::uint32_t frameCapacity);

    std::uint32_t channelCount() const { return channelCount_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // The whole plane of one channel (frameCapacity samples).
    std::span<float> plane(std::uint32_t channel);
    std::span<const float> plane(std::uint32_t channel) const;
    // The frameLength samples of one channel that hold sound.
    std::span<const float> samples(std::uint32_t channel) const { return plane(channel).first(frameLength_); }

private:
    std::uint32_t channelCount_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> samples_;
};

}  // namespace kelderin
