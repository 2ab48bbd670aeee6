#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace kelderin {

// The fixed sound formats of the audio channel and the frames it carries.
namespace MacSound {

inline constexpr double sampleRate = 48'000;
inline constexpr std::uint32_t channels = 2;
// Sample frames in one AAC-ELD packet: 10 ms at 48 kHz.
inline constexpr std::uint32_t framesPerPacket = 480;
inline constexpr std::int32_t bitRate = 96'000;

// Linear PCM as the encoder takes it and the decoder gives it (PcmBuffer holds exactly this layout).
struct PcmFormat {
    double sampleRate;
    std::uint32_t channels;
    std::uint32_t bitsPerSample;
    bool floatSamples;
    bool interleaved;
};
inline constexpr PcmFormat pcmFormat{sampleRate, channels, 32, true, false};

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

// The compressed stream both ends agree on: MPEG-4 AAC-ELD, raw packets of 480 frames.
struct StreamDescription {
    double sampleRate;
    std::uint32_t formatID;
    std::uint32_t formatFlags;
    std::uint32_t bytesPerPacket;
    std::uint32_t framesPerPacket;
    std::uint32_t bytesPerFrame;
    std::uint32_t channelsPerFrame;
    std::uint32_t bitsPerChannel;
};
inline constexpr StreamDescription aacFormat{sampleRate, fourCharCode("aace"), 0, 0, framesPerPacket, 0, channels, 0};

// One message of the audio channel: the codec configuration, one packet, or whether the sender wants sound.
class Frame {
public:
    enum class Kind : std::uint8_t { setup = 1, packet = 2, want = 3 };

    // A whole frame on reading, kind byte included.
    static constexpr std::size_t minimumLength = 2;
    static constexpr std::size_t maximumLength = 8'192;

    static Frame setup(Bytes cookie) { return Frame(Kind::setup, std::move(cookie), false); }
    static Frame packet(Bytes packet) { return Frame(Kind::packet, std::move(packet), false); }
    static Frame want(bool wanted) { return Frame(Kind::want, {}, wanted); }

    // The reader: nothing for a frame outside the length bounds, of an unknown kind, or a want frame whose
    // body is not exactly one byte.
    static std::optional<Frame> read(ByteView data);

    Kind kind() const { return kind_; }
    // The cookie of a setup frame or the packet of a packet frame; empty for want.
    const Bytes& bytes() const { return bytes_; }
    // The flag of a want frame; false for the others.
    bool wanted() const { return wanted_; }

    Bytes encoded() const;

    bool operator==(const Frame&) const = default;

private:
    Frame(Kind kind, Bytes bytes, bool wanted) : kind_(kind), bytes_(std::move(bytes)), wanted_(wanted) {}

    Kind kind_;
    Bytes bytes_;
    bool wanted_;
};

}  // namespace MacSound

}  // namespace kelderin
