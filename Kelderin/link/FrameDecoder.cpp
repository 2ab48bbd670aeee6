#include "Kelderin/link/FrameDecoder.h"

#include "Kelderin/base/BigEndian.h"

#include <algorithm>
#include <utility>

namespace kelderin {

std::vector<Bytes> FrameDecoder::push(ByteView bytes) {
    // Each payload is gathered straight into its own buffer, which is then handed out as it stands: every
    // byte is copied once, and nothing is held beyond one header and one partial payload.
    std::vector<Bytes> payloads;
    while (!bytes.empty()) {
        if (headerFill_ < Framing::headerSize) {
            const std::size_t take = std::min(Framing::headerSize - headerFill_, bytes.size());
            std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
            headerFill_ += take;
            bytes = bytes.subspan(take);
            if (headerFill_ < Framing::headerSize) break;
            payloadSize_ = BigEndian::load<std::uint32_t>(header_.data());
            if (payloadSize_ > maxFrameBytes_) {
                payload_.assign(bytes.begin(), bytes.end());  // kept after the refused header, for inspection
                throw Framing::FramingError(Framing::FramingError::Kind::tooLarge);
            }
            payload_.reserve(payloadSize_);
        }
        const std::size_t take = std::min(payloadSize_ - payload_.size(), bytes.size());
        append(payload_, bytes.first(take));
        bytes = bytes.subspan(take);
        if (payload_.size() == payloadSize_) {
            payloads.push_back(std::exchange(payload_, Bytes()));
            headerFill_ = 0;
        }
    }
    return payloads;
}

Bytes FrameDecoder::buffer() const {
    Bytes held(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(headerFill_));
    append(held, payload_);
    return held;
}

}  // namespace kelderin
