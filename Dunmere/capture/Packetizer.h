#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/protocol/VideoPacket.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace dunmere {

// Turns one encoded frame in Annex-B form (start codes) into the VideoPacket the phone reads: parameter sets
// split out of keyframes in VPS, SPS, PPS order, access-unit delimiters removed, every other NAL unit behind
// its length as 4 big-endian bytes. One per stream: a keyframe that comes without its parameter sets gets
// the stream's last ones.
class Packetizer {
public:
    explicit Packetizer(bool hevc) : hevc_(hevc) {}

    // Nothing when the frame holds no NAL unit to send.
    std::optional<kelderin::VideoPacket> packet(kelderin::ByteView annexB, bool isKeyframe, std::uint64_t micros);

    // The NAL units of an Annex-B byte stream, without their start codes.
    static std::vector<kelderin::ByteView> split(kelderin::ByteView annexB);

private:
    bool hevc_;
    std::vector<kelderin::Bytes> lastSets_;
};

// Microseconds of a presentation time in seconds: the whole part of max(0, seconds) x 1,000,000; a time that
// is not a number gives 0.
std::uint64_t timestampMicros(double seconds);

}  // namespace dunmere
