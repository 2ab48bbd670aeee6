#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/PcmBuffer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Turns captured PCM into raw AAC-ELD packets of MacSound::framesPerPacket stereo frames at MacSound::bitRate.
// The codec is libfdk-aac, loaded at run time and never linked: its licence does not mix with the GPL build of
// libavcodec, so a user who wants sound installs it (Debian's non-free libfdk-aac2). One encoder per running
// capture, used on one thread.
class SoundEncoder {
public:
    static constexpr const char* defaultLibrary = "libfdk-aac.so.2";

    // Nothing when the library is not installed or cannot make an AAC-ELD encoder; the caller sends no sound.
    static std::unique_ptr<SoundEncoder> create(const char* library = defaultLibrary);
    ~SoundEncoder();
    SoundEncoder(const SoundEncoder&) = delete;
    SoundEncoder& operator=(const SoundEncoder&) = delete;

    // The codec configuration a decoder needs before the first packet (the setup frame's bytes).
    const kelderin::Bytes& magicCookie() const { return magicCookie_; }

    // Zero or more whole packets, in order. Frames that do not fill a packet stay pending for the next call.
    // A mono input is sent as two identical channels; channels beyond the second are ignored.
    std::vector<kelderin::Bytes> encode(const kelderin::PcmBuffer& input);

    // Frames collected since the last full packet, 0...framesPerPacket - 1 between calls.
    std::uint32_t pendingFrames() const { return pending_.frameLength(); }

private:
    // The loaded library and one encoder instance of it.
    struct Codec;
    SoundEncoder(std::unique_ptr<Codec> codec, kelderin::Bytes cookie, std::size_t maximumPacketSize);
    void convertPending(std::vector<kelderin::Bytes>& packets);

    std::unique_ptr<Codec> codec_;
    kelderin::Bytes magicCookie_;
    kelderin::PcmBuffer pending_;
    // Reused on every packet: the interleaved 16-bit samples the library takes, and its output.
    std::vector<std::int16_t> interleaved_;
    kelderin::Bytes output_;
};

}  // namespace platform
