#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/PcmBuffer.h"
#include "Platform/Audio/SoundDecoding.h"

#include <memory>
#include <optional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform {

// Turns AAC-ELD packets back into PCM in MacSound::pcmFormat, through libavcodec's floating-point AAC decoder
// (the fixed-point one refuses AAC-ELD). One decoder per received setup, used on one thread.
class SoundDecoder final : public SoundDecoding {
public:
    // Nothing when the decoder cannot be opened with this configuration. An empty cookie leaves the decoder
    // unprimed: it then decodes, or fails, packet by packet.
    static std::unique_ptr<SoundDecoder> create(kelderin::ByteView cookie);
    // A factory for the player: a decoder of libavcodec's, or nothing.
    static SoundDecoderFactory factory();
    ~SoundDecoder() override;
    SoundDecoder(const SoundDecoder&) = delete;
    SoundDecoder& operator=(const SoundDecoder&) = delete;

    // Stereo 48 kHz PCM, or nothing for an empty or oversized packet or one the codec cannot decode.
    std::optional<kelderin::PcmBuffer> decode(kelderin::ByteView packet) override;

private:
    struct Deleter {
        void operator()(AVCodecContext* context) const;
        void operator()(AVPacket* packet) const;
        void operator()(AVFrame* frame) const;
    };
    SoundDecoder() = default;

    std::unique_ptr<AVCodecContext, Deleter> context_;
    std::unique_ptr<AVPacket, Deleter> packet_;
    std::unique_ptr<AVFrame, Deleter> frame_;
};

}  // namespace platform
