#include "Kelderin/protocol/VideoPacket.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/ByteReader.h"

#include <algorithm>
#include <limits>

namespace kelderin {
namespace {

constexpr std::uint8_t keyframeFlag = 1;
constexpr std::uint8_t hevcFlag = 2;
constexpr std::size_t fixedSize = 10;
constexpr std::size_t maxSets = std::numeric_limits<std::uint8_t>::max();
constexpr std::size_t maxSetSize = std::numeric_limits<std::uint16_t>::max();

std::size_t writtenSets(const VideoPacket& packet) { return std::min(packet.parameterSets.size(), maxSets); }

}  // namespace

std::size_t VideoPacket::encodedSize() const {
    std::size_t size = fixedSize + data.size();
    for (std::size_t i = 0; i < writtenSets(*this); ++i) size += 2 + std::min(parameterSets[i].size(), maxSetSize);
    return size;
}

Bytes VideoPacket::encode() const {
    Bytes out;
    out.reserve(encodedSize());
    encode(out);
    return out;
}

void VideoPacket::encode(Bytes& out) const {
    out.push_back(static_cast<std::uint8_t>((isKeyframe ? keyframeFlag : 0) | (isHEVC ? hevcFlag : 0)));
    BigEndian::append(out, timestampMicros);
    const std::size_t count = writtenSets(*this);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const ByteView set = ByteView(parameterSets[i]).first(std::min(parameterSets[i].size(), maxSetSize));
        BigEndian::append(out, static_cast<std::uint16_t>(set.size()));
        append(out, set);
    }
    append(out, data);
}

VideoPacket VideoPacket::decode(ByteView packet) {
    if (packet.size() > maxSize) throw DecodeError(DecodeError::Kind::tooLarge);
    try {
        ByteReader reader(packet);
        VideoPacket result;
        const std::uint8_t flags = reader.readUInt8();
        result.isKeyframe = (flags & keyframeFlag) != 0;
        result.isHEVC = (flags & hevcFlag) != 0;
        result.timestampMicros = reader.readUInt64();
        const std::size_t count = reader.readUInt8();
        result.parameterSets.reserve(count);
        for (std::size_t i = 0; i < count; ++i) result.parameterSets.push_back(reader.readBytes(reader.readUInt16()));
        result.data = reader.readRest();
        return result;
    } catch (const ReadPastEnd&) {
        throw DecodeError(DecodeError::Kind::truncated);
    }
}

}  // namespace kelderin
