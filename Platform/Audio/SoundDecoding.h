#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/PcmBuffer.h"

#include <functional>
#include <memory>
#include <optional>

namespace platform {

// What a sound player needs of a decoder: AAC-ELD packets in, stereo 48 kHz PCM out. SoundDecoder is the real
// one, FakeSoundDecoder the one tests give. One decoder per received setup, used on one thread.
class SoundDecoding {
public:
    // The largest packet decoded: it bounds what a peer can make the receiver allocate.
    static constexpr std::size_t maximumPacketSize = 4'096;

    virtual ~SoundDecoding() = default;

    // The PCM of one packet, or nothing for an empty or oversized packet or one that does not decode.
    virtual std::optional<kelderin::PcmBuffer> decode(kelderin::ByteView packet) = 0;
};

// Makes a decoder for a setup frame's bytes; nothing when that configuration cannot be decoded here. An empty
// cookie makes an unprimed decoder.
using SoundDecoderFactory = std::function<std::unique_ptr<SoundDecoding>(kelderin::ByteView cookie)>;

}  // namespace platform
