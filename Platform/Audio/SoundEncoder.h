#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/PcmBuffer.h"
#include "Platform/Audio/SoundEncoding.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Turns captured PCM into raw AAC-ELD packets of MacSound::framesPerPacket stereo frames at MacSound::bitRate.
// The codec is libfdk-aac, loaded at run time and never linked: its licence does not mix with the GPL build of
// libavcodec, so a user who wants sound installs it (Debian's non-free libfdk-aac2). One encoder per running
// capture, used on one thread.
class SoundEncoder final : public SoundEncoding {
public:
    static constexpr const char* defaultLibrary = "libfdk-aac.so.2";

    // Nothing when the library is not installed or cannot make an AAC-ELD encoder; the caller sends no sound.
    static std::unique_ptr<SoundEncoder> create(const char* library = defaultLibrary);
    ~SoundEncoder() override;
    SoundEncoder(const SoundEncoder&) = delete;
    SoundEncoder& operator=(const SoundEncoder&) = delete;

    // A factory for the capture: an encoder of the installed library, or nothing.
    static SoundEncoderFactory factory();

    const kelderin::Bytes& magicCookie() const override { return magicCookie_; }
    std::vector<kelderin::Bytes> encode(const kelderin::PcmBuffer& input) override;
    std::uint32_t pendingFrames() const override { return pending_.frameLength(); }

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
