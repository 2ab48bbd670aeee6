#include "Kelderin/channels/PcmBuffer.h"

#include <algorithm>
#include <stdexcept>

namespace kelderin {

PcmBuffer::PcmBuffer(std::uint32_t channelCount, std::uint32_t frameCapacity)
    : channelCount_(channelCount),
      frameCapacity_(frameCapacity),
      samples_(std::size_t{channelCount} * frameCapacity, 0.0f) {}

void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

std::span<float> PcmBuffer::plane(std::uint32_t channel) {
    if (channel >= channelCount_) throw std::out_of_range("PcmBuffer has no such channel");
    return std::span<float>(samples_).subspan(std::size_t{channel} * frameCapacity_, frameCapacity_);
}

std::span<const float> PcmBuffer::plane(std::uint32_t channel) const {
    if (channel >= channelCount_) throw std::out_of_range("PcmBuffer has no such channel");
    return std::span<const float>(samples_).subspan(std::size_t{channel} * frameCapacity_, frameCapacity_);
}

}  // namespace kelderin
