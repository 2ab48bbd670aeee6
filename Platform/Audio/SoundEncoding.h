#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/PcmBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// What a capture with sound needs of an encoder: PCM in, AAC-ELD packets of MacSound::framesPerPacket stereo
// frames out, and the codec configuration a decoder needs before the first packet. SoundEncoder is the real
// one, FakeSoundEncoder the one tests give. One encoder per running capture, used on one thread.
class SoundEncoding {
public:
    virtual ~SoundEncoding() = default;

    // The setup frame's bytes.
    virtual const kelderin::Bytes& magicCookie() const = 0;
    // Zero or more whole packets, in order. Frames that do not fill a packet stay pending for the next call.
    // A mono input is sent as two identical channels; channels beyond the second are ignored.
    virtual std::vector<kelderin::Bytes> encode(const kelderin::PcmBuffer& input) = 0;
    // Frames collected since the last full packet, 0...framesPerPacket - 1 between calls.
    virtual std::uint32_t pendingFrames() const = 0;
};

// Makes an encoder when a capture with sound starts; nothing when sound cannot be encoded here (the stream
// then goes on without it).
using SoundEncoderFactory = std::function<std::unique_ptr<SoundEncoding>()>;

}  // namespace platform
