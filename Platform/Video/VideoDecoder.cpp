#include "Platform/Video/VideoDecoder.h"

#include "Platform/Audio/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform {

using kelderin::Bytes;
using kelderin::ByteView;

namespace {

constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};

int nalType(bool hevc, const Bytes& unit) {
    if (unit.empty()) return -1;
    return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

bool hasTypesNeeded(bool hevc, const std::vector<Bytes>& sets) {
    const auto has = [&](int type) {
        return std::any_of(sets.begin(), sets.end(), [&](const Bytes& s) { return nalType(hevc, s) == type; });
    };
    return hevc ? has(32) && has(33) && has(34) : has(7) && has(8);
}

// The matrix coefficients swscale should use for a frame's colour space.
int swsColorspace(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    default: return SWS_CS_ITU601;
    }
}

// A picture whose memory is asked for in huge pages: a fresh 8 MB image takes over two thousand page faults,
// tens of milliseconds on a virtual machine, at a stream's first frames; in 2 MB pages it takes four.
QImage hugePagedImage(QSize size) {
    constexpr std::size_t hugePage = 2 << 20;
    const auto bytesPerLine = static_cast<qsizetype>(size.width()) * 4;
    const auto bytes = static_cast<std::size_t>(bytesPerLine) * static_cast<std::size_t>(size.height());
    const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void* memory = nullptr;
    if (posix_memalign(&memory, hugePage, rounded) != 0) return {};
    madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: without huge pages the memory is as good
    return QImage(static_cast<uchar*>(memory), size.width(), size.height(), bytesPerLine, QImage::Format_ARGB32,
                  [](void* data) { std::free(data); }, memory);
}

}  // namespace

void VideoDecoder::Deleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void VideoDecoder::Deleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }
void VideoDecoder::Deleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void VideoDecoder::Deleter::operator()(SwsContext* scaler) const { sws_freeContext(scaler); }

Bytes VideoDecoder::annexB(const std::vector<Bytes>& parameterSets) {
    Bytes out;
    for (const Bytes& set : parameterSets) {
        out.insert(out.end(), std::begin(startCode), std::end(startCode));
        out.insert(out.end(), set.begin(), set.end());
    }
    return out;
}

std::optional<QSize> VideoDecoder::pictureSize(bool hevc, const std::vector<Bytes>& parameterSets, ByteView keyframe) {
    if (parameterSets.size() < (hevc ? 3u : 2u) || !hasTypesNeeded(hevc, parameterSets)) return std::nullopt;
    const AVCodecID id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    std::optional<QSize> size;
    if (parser && context) {
        // The parser reads the sets and the keyframe's slice headers and learns the size without decoding.
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        Bytes bytes(keyframe.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(bytes.data(), keyframe.data(), keyframe.size());
        std::uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context, &out, &outSize, bytes.data(), static_cast<int>(keyframe.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        if (parser->width > 0 && parser->height > 0) size = QSize(parser->width, parser->height);
        else if (context->width > 0 && context->height > 0) size = QSize(context->width, context->height);
        else if (parser->coded_width > 0 && parser->coded_height > 0) size = QSize(parser->coded_width, parser->coded_height);
    }
    if (parser) av_parser_close(parser);
    avcodec_free_context(&context);
    return size;
}

std::unique_ptr<VideoDecoder> VideoDecoder::create(bool hevc, const std::vector<Bytes>& parameterSets) {
    if (parameterSets.size() < (hevc ? 3u : 2u) || !hasTypesNeeded(hevc, parameterSets)) return nullptr;
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!codec) return nullptr;
    // A peer's damaged frames must not write a line each to stderr.
    FFmpegLog::install();

    std::unique_ptr<VideoDecoder> decoder(new VideoDecoder);
    decoder->context_.reset(avcodec_alloc_context3(codec));
    decoder->packet_.reset(av_packet_alloc());
    decoder->frame_.reset(av_frame_alloc());
    if (!decoder->context_ || !decoder->packet_ || !decoder->frame_) return nullptr;
    AVCodecContext* context = decoder->context_.get();
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threads only: frame threads would hold frames back.
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    // Without this, damage is concealed silently and the picture smears until the next keyframe.
    context->err_recognition |= AV_EF_EXPLODE;
    const Bytes extradata = annexB(parameterSets);
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return nullptr;
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());
    if (avcodec_open2(context, codec, nullptr) < 0) return nullptr;
    return decoder;
}

VideoDecoder::~VideoDecoder() = default;

VideoDecoder::Result VideoDecoder::decode(ByteView annexB) {
    Result result;
    if (av_new_packet(packet_.get(), static_cast<int>(annexB.size())) < 0) {
        result.failed = true;
        return result;
    }
    std::memcpy(packet_->data, annexB.data(), annexB.size());
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        result.failed = true;
        return result;
    }
    result.image = receive(result.failed);
    return result;
}

std::optional<QImage> VideoDecoder::finish() {
    avcodec_send_packet(context_.get(), nullptr);
    bool failed = false;
    return receive(failed);
}

void VideoDecoder::flush() { avcodec_flush_buffers(context_.get()); }

std::optional<QImage> VideoDecoder::receive(bool& failed) {
    std::optional<QImage> newest;
    for (;;) {
        const int got = avcodec_receive_frame(context_.get(), frame_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0) {
            failed = true;
            break;
        }
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) failed = true;
        if (auto image = convert()) newest = std::move(image);
        av_frame_unref(frame_.get());
    }
    return newest;
}

std::optional<QImage> VideoDecoder::convert() {
    const int width = frame_->width;
    const int height = frame_->height;
    if (width <= 0 || height <= 0) return std::nullopt;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, width, height, AV_PIX_FMT_BGRA,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return std::nullopt;
    const int colorspace = swsColorspace(frame_->colorspace);
    const bool fullRange = frame_->color_range == AVCOL_RANGE_JPEG;
    const auto setup = std::make_tuple(width, height, int(format), colorspace, fullRange);
    if (scalerSetup_ != setup) {
        // The destination range stays 0: RGB is full range anyway, and asking for it sends swscale down a
        // cascaded path at half the speed.
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(colorspace), fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 0, 0, 1 << 16, 1 << 16);
        scalerSetup_ = setup;
    }
    // Format_ARGB32 is B, G, R, A in memory on little-endian machines: what BGRA writes.
    const QSize size(width, height);
    auto reusable = std::find_if(pool_.begin(), pool_.end(),
                                 [&](const QImage& image) { return image.size() == size && image.isDetached(); });
    if (reusable == pool_.end()) {
        // An empty place first: replacing a picture still on screen would leave it to its holder and cost a
        // fresh 8 MB (a frame's worth of page faults) again at the next frame.
        reusable = std::find_if(pool_.begin(), pool_.end(), [](const QImage& image) { return image.isNull(); });
        if (reusable == pool_.end()) {
            reusable = pool_.begin() + static_cast<std::ptrdiff_t>(nextInPool_);
            nextInPool_ = (nextInPool_ + 1) % pool_.size();
        }
        *reusable = hugePagedImage(size);
    }
    QImage& image = *reusable;
    if (image.isNull()) return std::nullopt;
    std::uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, height, planes, strides);
    return image;
}

}  // namespace platform
