#include "Kelderin/channels/MacSound.h"

#include "Kelderin/base/ByteReader.h"

namespace kelderin::MacSound {

std::optional<Frame> Frame::read(ByteView data) {
    // The upper bound caps what a peer can make the receiver allocate.
    if (data.size() < minimumLength || data.size() > maximumLength) return std::nullopt;
    ByteReader reader(data);
    const std::uint8_t kind = reader.readUInt8();
    switch (kind) {
    case std::uint8_t(Kind::setup):
        return setup(reader.readRest());
    case std::uint8_t(Kind::packet):
        return packet(reader.readRest());
    case std::uint8_t(Kind::want):
        if (reader.remaining() != 1) return std::nullopt;
        return want(reader.readUInt8() == 1);
    default:
        return std::nullopt;
    }
}

Bytes Frame::encoded() const {
    Bytes out;
    out.reserve(1 + (kind_ == Kind::want ? 1 : bytes_.size()));
    out.push_back(std::uint8_t(kind_));
    if (kind_ == Kind::want)
        out.push_back(wanted_ ? 1 : 0);
    else
        append(out, bytes_);
    return out;
}

}  // namespace kelderin::MacSound
