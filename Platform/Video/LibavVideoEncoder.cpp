#include "Platform/Video/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_from_argb.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>
#include <thread>

namespace platform {

namespace {

// x264's speed: fast enough for 1080p at 60 frames per second on a few cores, sharper text than ultrafast.
constexpr const char* softwarePreset = "superfast";
// Keyframes come by time (the frame rate changes), so the encoder's own count-based GOP never ends one.
constexpr int openGop = INT_MAX / 2;

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct BufferFree {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

enum class Family { software, vaapi, nvenc };

Family familyOf(std::string_view name) {
    if (name.ends_with("_vaapi")) return Family::vaapi;
    if (name.ends_with("_nvenc")) return Family::nvenc;
    return Family::software;
}

// The first render node that VAAPI opens, as a device context.
std::unique_ptr<AVBufferRef, BufferFree> openVaapiDevice() {
    for (int node = 128; node < 136; ++node) {
        const std::string path = "/dev/dri/renderD" + std::to_string(node);
        if (access(path.c_str(), R_OK | W_OK) != 0) continue;
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path.c_str(), nullptr, 0) == 0)
            return std::unique_ptr<AVBufferRef, BufferFree>(device);
    }
    return nullptr;
}

bool nvidiaPresent() { return access("/dev/nvidia0", R_OK | W_OK) == 0 && access("/dev/nvidiactl", R_OK | W_OK) == 0; }

bool isHevcName(std::string_view name) { return name.starts_with("hevc") || name == "libx265"; }

// The pictures an encoder of `family` takes: planar 4:2:0 for the software encoders, NV12 (or P010 for 10-bit)
// for the hardware ones to upload.
AVPixelFormat pictureFormat(Family family, bool tenBit) {
    if (family == Family::software) return AV_PIX_FMT_YUV420P;
    return tenBit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
}

// The pictures the capture stage fills, reused so a stream does not allocate a frame's worth of memory per
// frame. A picture comes back when its last holder lets go, on whichever thread that is (the encode stage,
// mostly); the lock orders everything that holder did with it before the capture stage writes it again.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    // One being converted, one waiting for the encoder, one in it, the held one and the last one kept for a
    // keyframe on request.
    static constexpr std::size_t kept = 5;

    ~PicturePool() {
        for (AVFrame* frame : free_) av_frame_free(&frame);
    }

    // A picture nobody else holds, whose buffers the codec no longer refers to either.
    Picture take(AVPixelFormat format, int width, int height) {
        {
            std::lock_guard hold(lock_);
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (!av_frame_is_writable(*it)) continue;
                AVFrame* frame = *it;
                free_.erase(it);
                return wrap(frame, true);
            }
        }
        AVFrame* frame = av_frame_alloc();
        if (!frame) return nullptr;
        frame->format = format;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame, 0) < 0) {
            av_frame_free(&frame);
            return nullptr;
        }
        // Beyond the pictures kept, one is made for the moment and freed after.
        const bool keep = made_ < kept;
        if (keep) ++made_;
        return wrap(frame, keep);
    }

private:
    Picture wrap(AVFrame* frame, bool keep) {
        return Picture(frame, [pool = keep ? weak_from_this() : std::weak_ptr<PicturePool>()](AVFrame* f) {
            if (const auto alive = pool.lock()) {
                std::lock_guard hold(alive->lock_);
                alive->free_.push_back(f);
                return;
            }
            av_frame_free(&f);
        });
    }

    std::mutex lock_;
    std::vector<AVFrame*> free_;
    std::size_t made_ = 0;  // the capture stage's alone
};

// Its state falls in three parts, so that the capture stage (convert) and the encode stage (encode, flush,
// setBitRate) never share a member one of them writes: what is fixed when it is made, which both read; the
// codec and its rate, the encode stage's alone, remade there when a rate change needs a new codec; and the
// scaler with the pictures it fills, the capture stage's alone.
class LibavVideoEncoder final : public VideoEncoder {
public:
    LibavVideoEncoder(std::string name, const Settings& settings, bool tenBit)
        : name_(std::move(name)),
          family_(familyOf(name_)),
          hevc_(isHevcName(name_)),
          tenBit_(tenBit),
          swFormat_(pictureFormat(family_, tenBit)),
          width_(settings.width),
          height_(settings.height),
          bitRate_(settings.bitRate),
          frameRate_(settings.frameRate) {
        packet_.reset(av_packet_alloc());
    }

    // 0 on success, else the libavcodec error.
    int open() {
        const AVCodec* codec = avcodec_find_encoder_by_name(name_.c_str());
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;

        std::unique_ptr<AVCodecContext, CodecContextFree> c(avcodec_alloc_context3(codec));
        if (!c) return AVERROR(ENOMEM);
        c->width = width_;
        c->height = height_;
        c->time_base = AVRational{1, 1'000'000};
        c->framerate = AVRational{frameRate_, 1};
        c->pix_fmt = swFormat_;
        c->gop_size = openGop;
        c->max_b_frames = 0;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_count = family_ == Family::software ? softwareEncoderThreads() : 0;
        // What swscale writes: BT.601 coefficients, limited range.
        c->color_range = AVCOL_RANGE_MPEG;
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_SMPTE170M;
        c->color_trc = AVCOL_TRC_SMPTE170M;
        applyRate(c.get(), bitRate_);

        AVDictionary* options = nullptr;
        switch (family_) {
        case Family::software:
            av_dict_set(&options, "preset", softwarePreset, 0);
            av_dict_set(&options, "tune", "zerolatency", 0);
            av_dict_set(&options, "forced-idr", "1", 0);
            if (name_ == "libx264") av_dict_set(&options, "profile", "high", 0);
            if (name_ == "libx265") av_dict_set(&options, "x265-params", "bframes=0:log-level=error", 0);
            break;
        case Family::vaapi: {
            device_ = openVaapiDevice();
            if (!device_) return AVERROR(ENODEV);
            std::unique_ptr<AVBufferRef, BufferFree> frames(av_hwframe_ctx_alloc(device_.get()));
            if (!frames) return AVERROR(ENOMEM);
            auto* framesContext = reinterpret_cast<AVHWFramesContext*>(frames->data);
            framesContext->format = AV_PIX_FMT_VAAPI;
            framesContext->sw_format = swFormat_;
            framesContext->width = width_;
            framesContext->height = height_;
            framesContext->initial_pool_size = 4;
            if (int error = av_hwframe_ctx_init(frames.get()); error < 0) return error;
            c->pix_fmt = AV_PIX_FMT_VAAPI;
            c->hw_frames_ctx = av_buffer_ref(frames.get());
            hwFrames_ = std::move(frames);
            av_dict_set(&options, "async_depth", "1", 0);
            break;
        }
        case Family::nvenc:
            if (!nvidiaPresent()) return AVERROR(ENODEV);
            av_dict_set(&options, "preset", "p2", 0);
            av_dict_set(&options, "tune", "ull", 0);
            av_dict_set(&options, "zerolatency", "1", 0);
            av_dict_set(&options, "forced-idr", "1", 0);
            av_dict_set(&options, "delay", "0", 0);
            break;
        }
        if (hevc_) c->profile = tenBit_ ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN;
        else if (family_ != Family::software) c->profile = FF_PROFILE_H264_HIGH;

        const int status = avcodec_open2(c.get(), codec, &options);
        av_dict_free(&options);
        if (status < 0) return status;
        context_ = std::move(c);
        return 0;
    }

    bool isHEVC() const override { return hevc_; }
    std::string name() const override { return name_; }

    Picture convert(const ScreenImage& image) override {
        if (!image.pixels || image.width <= 0 || image.height <= 0) return nullptr;
        if (image.width == width_ && image.height == height_ &&
            (swFormat_ == AV_PIX_FMT_YUV420P || swFormat_ == AV_PIX_FMT_NV12))
            return convertUnscaled(image);
        if (!scaler_ || scalerWidth_ != image.width || scalerHeight_ != image.height) {
            if (!makeScaler(image.width, image.height)) return nullptr;
        }
        Picture picture = freePicture();
        if (!picture) return nullptr;
        std::unique_ptr<AVFrame, FrameFree> source(av_frame_alloc());
        if (!source) return nullptr;
        source->format = AV_PIX_FMT_BGR0;
        source->width = image.width;
        source->height = image.height;
        source->data[0] = const_cast<std::uint8_t*>(image.pixels);
        source->linesize[0] = image.stride;
        // A reference that owns nothing, over the grabbed pixels: swscale refers to its source, and a frame
        // without a reference it copies whole first (8 MB at 1080p, a frame's worth of page faults).
        source->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(image.pixels),
                                          std::size_t(image.stride) * std::size_t(image.height),
                                          [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
        if (!source->buf[0]) return nullptr;
        if (sws_scale_frame(scaler_.get(), picture.get(), source.get()) < 0) return nullptr;
        return picture;
    }

    // A picture at the encoder's own size, converted by libyuv on this thread: a 1080p frame in well under a
    // millisecond, where swscale took several on each of its threads, with its slices waiting for the slowest
    // one on a busy machine. The same BT.601 limited-range matrix; chroma is the mean of each 2x2 block.
    Picture convertUnscaled(const ScreenImage& image) {
        Picture picture = freePicture();
        if (!picture) return nullptr;
        const int converted =
            swFormat_ == AV_PIX_FMT_NV12
                ? libyuv::ARGBToNV12(image.pixels, image.stride, picture->data[0], picture->linesize[0],
                                     picture->data[1], picture->linesize[1], image.width, image.height)
                : libyuv::ARGBToI420(image.pixels, image.stride, picture->data[0], picture->linesize[0],
                                     picture->data[1], picture->linesize[1], picture->data[2],
                                     picture->linesize[2], image.width, image.height);
        return converted == 0 ? picture : nullptr;
    }

    void encode(const Picture& picture, std::int64_t micros, bool keyframe, const Sink& sink) override {
        if (!context_ || !picture) return;
        if (retune_) {
            // This encoder cannot change its rate in flight: finish the old one and start a new one.
            retune_ = false;
            drain(sink);
            context_.reset();
            if (open() != 0) return;
            keyframe = true;
        }
        AVFrame* input = picture.get();
        std::unique_ptr<AVFrame, FrameFree> uploaded;
        if (family_ == Family::vaapi) {
            uploaded.reset(av_frame_alloc());
            if (!uploaded || av_hwframe_get_buffer(context_->hw_frames_ctx, uploaded.get(), 0) < 0 ||
                av_hwframe_transfer_data(uploaded.get(), picture.get(), 0) < 0)
                return;
            input = uploaded.get();
        }
        input->pts = micros;
        input->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context_.get(), input) < 0) return;
        receive(sink);
    }

    void flush(const Sink& sink) override {
        if (!context_) return;
        drain(sink);
        context_.reset();
    }

    void setBitRate(std::int64_t bitRate, int expectedFrameRate) override {
        bitRate_ = bitRate;
        frameRate_ = expectedFrameRate;
        if (!context_) return;
        if (name_ == "libx264") {
            // libx264 takes the new rate and limit with the next frame.
            applyRate(context_.get(), bitRate);
        } else {
            retune_ = true;
        }
    }

private:
    static void applyRate(AVCodecContext* c, std::int64_t bitRate) {
        c->bit_rate = bitRate;
        // At most 1.5 times the average in any one second. x264 can only change this limit in flight when it
        // was set from the start, so it is set at creation too.
        c->rc_max_rate = bitRate * 3 / 2;
        c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(INT_MAX, bitRate * 3 / 2));
    }

    bool makeScaler(int width, int height) {
        scaler_.reset(sws_alloc_context());
        if (!scaler_) return false;
        SwsContext* s = scaler_.get();
        const bool scaling = width != width_ || height != height_;
        av_opt_set_int(s, "srcw", width, 0);
        av_opt_set_int(s, "srch", height, 0);
        av_opt_set_int(s, "src_format", AV_PIX_FMT_BGR0, 0);
        av_opt_set_int(s, "dstw", width_, 0);
        av_opt_set_int(s, "dsth", height_, 0);
        av_opt_set_int(s, "dst_format", swFormat_, 0);
        // A downscale (1080p to 640 wide) with the fast bilinear filter: the full one cost more than the encode.
        av_opt_set_int(s, "sws_flags", scaling ? SWS_FAST_BILINEAR : SWS_POINT, 0);
        av_opt_set_int(s, "threads", std::clamp<int>(std::thread::hardware_concurrency() / 2, 1, 8), 0);
        if (sws_init_context(s, nullptr, nullptr) < 0) {
            scaler_.reset();
            return false;
        }
        scalerWidth_ = width;
        scalerHeight_ = height;
        return true;
    }

    Picture freePicture() { return pool_->take(swFormat_, width_, height_); }

    void receive(const Sink& sink) {
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            if (packet_->size > 0) {
                sink(Output{kelderin::ByteView(packet_->data, std::size_t(packet_->size)),
                            (packet_->flags & AV_PKT_FLAG_KEY) != 0, packet_->pts});
            }
            av_packet_unref(packet_.get());
        }
    }

    void drain(const Sink& sink) {
        if (avcodec_send_frame(context_.get(), nullptr) == 0) receive(sink);
    }

    // Fixed when made.
    const std::string name_;
    const Family family_;
    const bool hevc_;
    const bool tenBit_;
    const AVPixelFormat swFormat_;
    const int width_;
    const int height_;

    // The encode stage's.
    std::int64_t bitRate_;
    int frameRate_;
    bool retune_ = false;
    std::unique_ptr<AVBufferRef, BufferFree> device_;
    std::unique_ptr<AVBufferRef, BufferFree> hwFrames_;
    std::unique_ptr<AVCodecContext, CodecContextFree> context_;
    std::unique_ptr<AVPacket, PacketFree> packet_;

    // The capture stage's.
    std::shared_ptr<PicturePool> pool_ = std::make_shared<PicturePool>();
    std::unique_ptr<SwsContext, SwsFree> scaler_;
    int scalerWidth_ = 0;
    int scalerHeight_ = 0;
};

}  // namespace

int softwareEncoderThreads() { return std::clamp<int>(int(std::thread::hardware_concurrency()) / 2, 2, 8); }

std::vector<std::string> defaultEncoderCandidates() {
    return {"hevc_vaapi", "h264_vaapi", "hevc_nvenc", "h264_nvenc", "libx264"};
}

std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoder::Settings& settings,
                                               const std::vector<std::string>& candidates) {
    // libavcodec and x264 report every encoder's statistics at close; the host keeps its own log.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    int status = AVERROR_ENCODER_NOT_FOUND;
    for (const std::string& name : candidates) {
        // HEVC Main10 when asked for and the hardware takes it, else 8-bit.
        if (settings.tenBit && isHevcName(name) && familyOf(name) != Family::software) {
            auto encoder = std::make_unique<LibavVideoEncoder>(name, settings, true);
            status = encoder->open();
            if (status == 0) return encoder;
        }
        auto encoder = std::make_unique<LibavVideoEncoder>(name, settings, false);
        status = encoder->open();
        if (status == 0) return encoder;
    }
    throw EncoderError(status);
}

}  // namespace platform
