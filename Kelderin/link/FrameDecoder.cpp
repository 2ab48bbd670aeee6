#include "Kelderin/link/FrameDecoder.h"

#include "Kelderin/base/BigEndian.h"

namespace kelderin {

std::vector<Bytes> FrameDecoder::push(ByteView bytes) {
    append(buffer_, bytes);

    // Frames are cut at an advancing offset and the consumed prefix is dropped once at the end, so the
    // buffer never holds more than one partial frame plus one received chunk.
    std::vector<Bytes> payloads;
    std::size_t offset = 0;
    std::size_t partialFrameSize = 0;
    while (buffer_.size() - offset >= Framing::headerSize) {
        const std::size_t length = BigEndian::load<std::uint32_t>(buffer_.data() + offset);
        if (length > maxFrameBytes_) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
            throw Framing::FramingError(Framing::FramingError::Kind::tooLarge);
        }
        if (buffer_.size() - offset - Framing::headerSize < length) {
            partialFrameSize = Framing::headerSize + length;
            break;
        }
        const auto payload = buffer_.begin() + static_cast<std::ptrdiff_t>(offset + Framing::headerSize);
        payloads.emplace_back(payload, payload + static_cast<std::ptrdiff_t>(length));
        offset += Framing::headerSize + length;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    // A large frame arriving in many chunks grows the buffer once, to its announced (already bounded) size.
    buffer_.reserve(partialFrameSize);
    return payloads;
}

}  // namespace kelderin
