#include "Platform/Audio/SoundDecoder.h"

#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/FFmpegLog.h"
#include "Platform/Audio/SoundCookie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

namespace platform {

using kelderin::ByteView;
using kelderin::PcmBuffer;
namespace MacSound = kelderin::MacSound;

void SoundDecoder::Deleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void SoundDecoder::Deleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void SoundDecoder::Deleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

std::unique_ptr<SoundDecoder> SoundDecoder::create(ByteView cookie) {
    // A peer's bad packets must not each write a line to stderr.
    FFmpegLog::install();
    // By name: the fixed-point decoder registered for the same codec id cannot read AAC-ELD.
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    if (!codec) return nullptr;
    std::unique_ptr<SoundDecoder> decoder(new SoundDecoder);
    decoder->context_.reset(avcodec_alloc_context3(codec));
    decoder->packet_.reset(av_packet_alloc());
    decoder->frame_.reset(av_frame_alloc());
    if (!decoder->context_ || !decoder->packet_ || !decoder->frame_) return nullptr;

    AVCodecContext* context = decoder->context_.get();
    context->sample_rate = int(MacSound::sampleRate);
    av_channel_layout_default(&context->ch_layout, MacSound::channels);
    if (!cookie.empty()) {
        auto config = SoundCookie::audioSpecificConfig(cookie);
        if (!config) return nullptr;
        // The context owns extradata and frees it with av_free; the codec reads past the end, hence the padding.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(config->size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) return nullptr;
        std::memcpy(context->extradata, config->data(), config->size());
        context->extradata_size = static_cast<int>(config->size());
    }
    if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
    return decoder;
}

SoundDecoderFactory SoundDecoder::factory() {
    return [](ByteView cookie) -> std::unique_ptr<SoundDecoding> { return create(cookie); };
}

SoundDecoder::~SoundDecoder() = default;

std::optional<PcmBuffer> SoundDecoder::decode(ByteView bytes) {
    if (bytes.empty() || bytes.size() > maximumPacketSize) return std::nullopt;
    AVPacket* packet = packet_.get();
    if (av_new_packet(packet, static_cast<int>(bytes.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(context_.get(), packet);
    av_packet_unref(packet);
    if (sent < 0) return std::nullopt;

    // One packet gives one frame; should the codec give more, they are appended as far as the buffer holds,
    // and the rest is drained so that the next packet finds the decoder ready.
    std::optional<PcmBuffer> output;
    AVFrame* frame = frame_.get();
    while (avcodec_receive_frame(context_.get(), frame) >= 0) {
        const int channels = frame->ch_layout.nb_channels;
        const bool usable = frame->format == AV_SAMPLE_FMT_FLTP && frame->sample_rate == int(MacSound::sampleRate) &&
                            channels >= 1 && frame->nb_samples > 0;
        if (usable) {
            if (!output)
                output.emplace(MacSound::channels,
                               std::max<std::uint32_t>(2 * MacSound::framesPerPacket, frame->nb_samples));
            const std::uint32_t at = output->frameLength();
            const std::uint32_t n = std::min<std::uint32_t>(frame->nb_samples, output->frameCapacity() - at);
            for (std::uint32_t channel = 0; channel < MacSound::channels; ++channel) {
                // A mono stream plays on both sides.
                const int plane = std::min<int>(int(channel), channels - 1);
                const auto* source = reinterpret_cast<const float*>(frame->extended_data[plane]);
                std::copy(source, source + n, output->plane(channel).begin() + at);
            }
            output->setFrameLength(at + n);
        }
        av_frame_unref(frame);
    }
    return output;
}

}  // namespace platform
