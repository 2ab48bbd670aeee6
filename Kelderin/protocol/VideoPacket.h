#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelderin {

// One compressed frame of the host's screen stream, sent as a frame of kind 1. Layout (big-endian):
//   flags (bit 0 keyframe, bit 1 HEVC) | timestamp, 8 bytes | n | n x (2-byte length, set) | NAL data to the end
struct VideoPacket {
    // The largest encoded packet a parse accepts and a connection sends.
    static constexpr std::size_t maxSize = 3'145'728;

    enum class DecodeErrorKind { truncated, tooLarge };

    class DecodeError : public Error<DecodeErrorKind> {
    public:
        explicit DecodeError(Kind kind)
            : Error(kind, kind == Kind::truncated ? "video packet truncated" : "video packet too large") {}
    };

    bool isKeyframe = false;
    bool isHEVC = false;  // false: H.264
    std::uint64_t timestampMicros = 0;
    // The codec's parameter sets in the encoder's order; filled on keyframes only.
    std::vector<Bytes> parameterSets;
    // NAL units, each prefixed by its 4-byte big-endian length.
    Bytes data;

    // Never fails: beyond 255 sets only the first 255 are written, and a set is cut to 65,535 bytes.
    Bytes encode() const;
    // Appends the encoding to `out`, so a caller can put its own header in front without another copy.
    void encode(Bytes& out) const;
    std::size_t encodedSize() const;

    // Throws DecodeError: tooLarge above maxSize (before reading anything), truncated when a field or a set
    // runs past the end.
    static VideoPacket decode(ByteView packet);

    friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

}  // namespace kelderin
