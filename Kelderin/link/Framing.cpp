#include "Kelderin/link/Framing.h"

#include "Kelderin/base/BigEndian.h"

namespace kelderin::Framing {

Bytes encode(ByteView payload) {
    if (payload.size() > maxVideoFrame) throw FramingError(FramingError::Kind::tooLarge);
    Bytes frame;
    frame.reserve(headerSize + payload.size());
    BigEndian::append(frame, static_cast<std::uint32_t>(payload.size()));
    append(frame, payload);
    return frame;
}

}  // namespace kelderin::Framing
