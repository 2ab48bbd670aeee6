#include "Kelderin/link/Framing.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/protocol/Channel.h"
#include "Kelderin/protocol/MessageCodec.h"
#include "Kelderin/protocol/VideoPacket.h"

namespace kelderin::Framing {

// Each cap repeats the payload cap of the record it carries; they move together.
static_assert(maxMessageFrame == MessageCodec::maxBytes + overhead);
static_assert(maxVideoFrame == VideoPacket::maxSize + overhead);
static_assert(maxChannelFrame == Channel::maxPayload + 1 + overhead);

Bytes encode(ByteView payload) {
    if (payload.size() > maxVideoFrame) throw FramingError(FramingError::Kind::tooLarge);
    Bytes frame;
    frame.reserve(headerSize + payload.size());
    BigEndian::append(frame, static_cast<std::uint32_t>(payload.size()));
    append(frame, payload);
    return frame;
}

}  // namespace kelderin::Framing
