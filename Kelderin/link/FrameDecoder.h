#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/link/Framing.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelderin {

// Turns received chunks of a byte stream back into whole frame payloads. Owned by one connection and used
// on its queue only.
class FrameDecoder {
public:
    explicit FrameDecoder(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    // Adds received bytes and returns every payload now complete, in arrival order.
    // A header announcing more than maxFrameBytes throws Framing::FramingError(tooLarge) as soon as its four
    // bytes are present; the call then yields no payloads at all, and the buffer keeps the bytes from that
    // header on. The error is fatal for the connection: the decoder is not used again.
    std::vector<Bytes> push(ByteView bytes);

    // Bytes received and not yet returned as payloads (a copy).
    Bytes buffer() const;
    std::size_t maxFrameBytes() const { return maxFrameBytes_; }

private:
    std::array<std::uint8_t, Framing::headerSize> header_{};
    std::size_t headerFill_ = 0;
    std::size_t payloadSize_ = 0;  // announced by header_ once it is whole
    Bytes payload_;
    std::size_t maxFrameBytes_;
};

}  // namespace kelderin
