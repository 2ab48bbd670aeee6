#include "Platform/Audio/SoundCookie.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/ByteReader.h"

namespace platform::SoundCookie {

using kelderin::ByteReader;
using kelderin::Bytes;
using kelderin::ByteView;

namespace {

// Descriptor tags of ISO/IEC 14496-1.
constexpr std::uint8_t esDescriptorTag = 0x03;
constexpr std::uint8_t decoderConfigTag = 0x04;
constexpr std::uint8_t decoderSpecificInfoTag = 0x05;
constexpr std::uint8_t slConfigTag = 0x06;
constexpr std::uint8_t audioObjectTypeIndication = 0x40;  // MPEG-4 audio
constexpr std::uint8_t audioStreamType = 0x05 << 2 | 0x01;  // audio stream, not upstream, reserved bit set

// A descriptor's size in the four-byte form (seven bits per byte, high bit set on all but the last).
void appendDescriptor(Bytes& out, std::uint8_t tag, ByteView body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    out.insert(out.end(), {tag, std::uint8_t(0x80 | (size >> 21 & 0x7f)), std::uint8_t(0x80 | (size >> 14 & 0x7f)),
                           std::uint8_t(0x80 | (size >> 7 & 0x7f)), std::uint8_t(size & 0x7f)});
    kelderin::append(out, body);
}

// Reads a descriptor header and returns its body; throws ReadPastEnd when the body does not fit.
ByteView readDescriptor(ByteReader& reader, std::uint8_t& tag) {
    tag = reader.readUInt8();
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = reader.readUInt8();
        size = size << 7 | (byte & 0x7f);
        if (!(byte & 0x80)) return reader.readView(size);
    }
    throw kelderin::ReadPastEnd();  // a size longer than four bytes
}

// The body of the first sub-descriptor with the given tag among those that fill the reader.
std::optional<ByteView> findDescriptor(ByteReader& reader, std::uint8_t wanted) {
    while (!reader.atEnd()) {
        std::uint8_t tag = 0;
        ByteView body = readDescriptor(reader, tag);
        if (tag == wanted) return body;
    }
    return std::nullopt;
}

}  // namespace

Bytes make(ByteView audioSpecificConfig, std::uint32_t averageBitRate) {
    Bytes decoderConfig{audioObjectTypeIndication, audioStreamType};
    decoderConfig.insert(decoderConfig.end(), {0, 0, 0});        // buffer size: not signalled
    kelderin::BigEndian::append(decoderConfig, averageBitRate);  // maximum bit rate
    kelderin::BigEndian::append(decoderConfig, averageBitRate);  // average bit rate
    appendDescriptor(decoderConfig, decoderSpecificInfoTag, audioSpecificConfig);

    Bytes stream{0x00, 0x00, 0x00};  // ES_ID 0, no dependence, URL or OCR stream, priority 0
    appendDescriptor(stream, decoderConfigTag, decoderConfig);
    appendDescriptor(stream, slConfigTag, Bytes{0x02});  // predefined: MP4 file

    Bytes cookie;
    appendDescriptor(cookie, esDescriptorTag, stream);
    return cookie;
}

std::optional<Bytes> audioSpecificConfig(ByteView cookie) {
    // A bare AudioSpecificConfig never starts with 0x03: its first five bits would be object type 0, "null".
    if (cookie.empty()) return std::nullopt;
    if (cookie[0] != esDescriptorTag) return Bytes(cookie.begin(), cookie.end());
    try {
        ByteReader outer(cookie);
        std::uint8_t tag = 0;
        ByteReader stream(readDescriptor(outer, tag));
        stream.readUInt16();  // ES_ID
        const std::uint8_t flags = stream.readUInt8();
        if (flags & 0x80) stream.readUInt16();                   // depends on ES_ID
        if (flags & 0x40) stream.readView(stream.readUInt8());  // URL
        if (flags & 0x20) stream.readUInt16();                   // OCR ES_ID
        auto decoderConfig = findDescriptor(stream, decoderConfigTag);
        if (!decoderConfig) return std::nullopt;
        ByteReader config(*decoderConfig);
        if (config.readUInt8() != audioObjectTypeIndication) return std::nullopt;
        config.readView(12);  // stream type, buffer size, maximum and average bit rates
        auto specific = findDescriptor(config, decoderSpecificInfoTag);
        if (!specific || specific->empty()) return std::nullopt;
        return Bytes(specific->begin(), specific->end());
    } catch (const kelderin::ReadPastEnd&) {
        return std::nullopt;
    }
}

}  // namespace platform::SoundCookie
