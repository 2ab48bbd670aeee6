#pragma once

#include "Kelderin/protocol/VideoPacket.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string>
#include <vector>

namespace testsupport {

// A real stream for tests, encoded here with libx264 or libx265 and cut as a host cuts it: parameter sets apart,
// access-unit delimiters dropped, every other NAL unit behind a 4-byte big-endian length.
struct TestStream {
    std::string encoder = "libx264";  // or "libx265"
    int width = 320;
    int height = 240;
    int frames = 30;
    int keyframeInterval = 10;
    bool tenBit = false;  // Main10 (libx265 only)
};

inline std::vector<kelderin::VideoPacket> encodeTestStream(const TestStream& shape) {
    const bool hevc = shape.encoder == "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(shape.encoder.c_str());
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = shape.width;
    context->height = shape.height;
    context->pix_fmt = shape.tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    context->gop_size = shape.keyframeInterval;
    context->max_b_frames = 0;
    if (hevc) {
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context->priv_data, "x265-params", "bframes=0:log-level=none:repeat-headers=1", 0);
    } else {
        av_opt_set(context->priv_data, "preset", "ultrafast", 0);
        av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    }
    avcodec_open2(context, codec, nullptr);

    AVFrame* frame = av_frame_alloc();
    frame->format = context->pix_fmt;
    frame->width = shape.width;
    frame->height = shape.height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<kelderin::VideoPacket> out;

    const auto cut = [&](const AVPacket* encoded) {
        kelderin::VideoPacket result;
        result.isHEVC = hevc;
        result.isKeyframe = (encoded->flags & AV_PKT_FLAG_KEY) != 0;
        result.timestampMicros = static_cast<std::uint64_t>(encoded->pts) * 1'000'000 / 30;
        const std::uint8_t* data = encoded->data;
        const std::size_t size = static_cast<std::size_t>(encoded->size);
        std::vector<std::pair<std::size_t, std::size_t>> units;  // start, end of each NAL unit
        std::size_t i = 0;
        std::size_t start = std::string::npos;
        while (i + 3 <= size) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                if (start != std::string::npos) {
                    std::size_t end = i;
                    while (end > start && data[end - 1] == 0) --end;
                    units.push_back({start, end});
                }
                start = i + 3;
                i += 3;
            } else {
                ++i;
            }
        }
        if (start != std::string::npos) units.push_back({start, size});
        for (const auto& [from, to] : units) {
            const int type = hevc ? (data[from] >> 1) & 0x3F : data[from] & 0x1F;
            const bool isSet = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
            const bool isDelimiter = hevc ? type == 35 : type == 9;
            if (isDelimiter) continue;
            if (isSet) {
                if (result.isKeyframe) result.parameterSets.emplace_back(data + from, data + to);
                continue;
            }
            const auto length = static_cast<std::uint32_t>(to - from);
            for (int shift = 24; shift >= 0; shift -= 8) result.data.push_back(static_cast<std::uint8_t>(length >> shift));
            result.data.insert(result.data.end(), data + from, data + to);
        }
        out.push_back(std::move(result));
    };
    const auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            cut(packet);
            av_packet_unref(packet);
        }
    };

    for (int n = 0; n < shape.frames; ++n) {
        av_frame_make_writable(frame);
        // A moving gradient, so every frame differs.
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? shape.width / 2 : shape.width;
            const int h = plane ? shape.height / 2 : shape.height;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int value = plane ? 128 : (x + y + n * 4) & 0xFF;
                    if (shape.tenBit) {
                        reinterpret_cast<std::uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] =
                            static_cast<std::uint16_t>(value << 2);
                    } else {
                        frame->data[plane][y * frame->linesize[plane] + x] = static_cast<std::uint8_t>(value);
                    }
                }
            }
        }
        frame->pts = n;
        avcodec_send_frame(context, frame);
        drain();
    }
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

}  // namespace testsupport
