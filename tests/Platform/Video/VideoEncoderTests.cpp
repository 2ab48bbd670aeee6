#include "Platform/Video/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

using platform::VideoEncoder;

namespace {

// Noise that scrolls, with a band of fresh noise each frame: the encoder always has more to say than a low
// bit rate lets it, yet no frame looks like a new scene.
std::vector<std::uint8_t> noisy(int width, int height, int frame) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    std::minstd_rand still(7);
    std::vector<std::uint8_t> pattern(std::size_t(width + 512) * height);
    for (auto& p : pattern) p = std::uint8_t(still());
    std::minstd_rand fresh(std::uint32_t(frame) + 100);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t value = y < height / 4 ? std::uint8_t(fresh())
                                                      : pattern[std::size_t(y) * (width + 512) + x + (frame * 3) % 512];
            std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
            p[0] = p[1] = p[2] = value;
        }
    }
    return pixels;
}

struct Encoded {
    std::vector<kelderin::Bytes> frames;
    std::vector<bool> keyframes;
};

void encodeFrames(VideoEncoder& encoder, int width, int height, int first, int count, Encoded& out,
                  std::vector<int> forced = {}) {
    auto sink = [&](const VideoEncoder::Output& output) {
        out.frames.emplace_back(output.annexB.begin(), output.annexB.end());
        out.keyframes.push_back(output.isKeyframe);
    };
    for (int i = first; i < first + count; ++i) {
        const auto pixels = noisy(width, height, i);
        auto picture = encoder.convert({pixels.data(), width, height, width * 4});
        ASSERT_TRUE(picture);
        const bool key = std::find(forced.begin(), forced.end(), i) != forced.end();
        encoder.encode(picture, std::int64_t(i) * 33'333, key, sink);
    }
}

std::size_t bytes(const Encoded& e, std::size_t from, std::size_t to) {
    std::size_t total = 0;
    for (std::size_t i = from; i < to; ++i) total += e.frames[i].size();
    return total;
}

TEST(LibavVideoEncoder, X264TakesANewBitRateInFlightWithoutAKeyframe) {
    auto encoder = platform::makeVideoEncoder({320, 240, false, 12'000'000, 30}, {"libx264"});
    EXPECT_EQ(encoder->name(), "libx264");
    EXPECT_FALSE(encoder->isHEVC());
    Encoded out;
    encodeFrames(*encoder, 320, 240, 0, 30, out, {0});
    encoder->setBitRate(1'000'000, 30);
    encodeFrames(*encoder, 320, 240, 30, 30, out);
    ASSERT_EQ(out.frames.size(), 60u);  // one frame out for each frame in, at once
    EXPECT_TRUE(out.keyframes[0]);
    EXPECT_EQ(std::count(out.keyframes.begin(), out.keyframes.end(), true), 1);
    // The last 20 frames at 1 Mbit/s against the 20 before the change at 12 Mbit/s.
    EXPECT_LT(bytes(out, 40, 60) * 4, bytes(out, 10, 30));
}

TEST(LibavVideoEncoder, EncoderThatCannotRetuneIsRemadeAndStartsWithAKeyframe) {
    // libx265 stands in for the hardware encoders: it does not follow a rate change in flight.
    auto encoder = platform::makeVideoEncoder({320, 240, false, 12'000'000, 30}, {"libx265"});
    EXPECT_TRUE(encoder->isHEVC());
    Encoded out;
    encodeFrames(*encoder, 320, 240, 0, 10, out, {0});
    encoder->setBitRate(1'000'000, 15);
    encodeFrames(*encoder, 320, 240, 10, 10, out);
    encoder->flush([&](const VideoEncoder::Output& output) {
        out.frames.emplace_back(output.annexB.begin(), output.annexB.end());
        out.keyframes.push_back(output.isKeyframe);
    });
    ASSERT_EQ(out.frames.size(), 20u);
    EXPECT_TRUE(out.keyframes[0]);
    EXPECT_TRUE(out.keyframes[10]) << "the new encoder's first frame";
    EXPECT_EQ(std::count(out.keyframes.begin(), out.keyframes.end(), true), 2);
}

TEST(LibavVideoEncoder, RequestedKeyframesAreIdrFramesAndPicturesAreScaledToTheEncoderSize) {
    auto encoder = platform::makeVideoEncoder({320, 180, false, 2'000'000, 30}, {"libx264"});
    Encoded out;
    encodeFrames(*encoder, 640, 360, 0, 12, out, {0, 7});
    ASSERT_EQ(out.frames.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.keyframes[i], i == 0 || i == 7) << i;

    // The Annex-B frames decode at the encoder's size.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int decoded = 0;
    for (const auto& bytes : out.frames) {
        av_new_packet(packet, int(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            ++decoded;
            EXPECT_EQ(frame->width, 320);
            EXPECT_EQ(frame->height, 180);
        }
    }
    avcodec_send_packet(context, nullptr);
    while (avcodec_receive_frame(context, frame) == 0) ++decoded;
    EXPECT_EQ(decoded, 12);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

TEST(LibavVideoEncoder, PicturesConvertToLimitedRangeBt601WhereverTheirPixelsSit) {
    // Quadrants of red, green, blue and white, rows padded past the picture with bytes that must not show.
    struct Quadrant {
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Quadrant quadrants[4] = {{255, 0, 0, 81, 90, 240},
                                   {0, 255, 0, 145, 54, 34},
                                   {0, 0, 255, 41, 240, 110},
                                   {255, 255, 255, 235, 128, 128}};
    const int width = 64, height = 48, stride = width * 4 + 32;
    std::vector<std::uint8_t> pixels(std::size_t(stride) * height, 0x7f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Quadrant& q = quadrants[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
            std::uint8_t* p = &pixels[std::size_t(y) * stride + std::size_t(x) * 4];
            p[0] = q.b;
            p[1] = q.g;
            p[2] = q.r;
            p[3] = 0;
        }
    }
    // At the capture's own size, and at half of it (the scaled path).
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const int w = width / scale, h = height / scale;
        auto encoder = platform::makeVideoEncoder({w, h, false, 1'000'000, 30}, {"libx264"});
        const auto picture = encoder->convert({pixels.data(), width, height, stride});
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->format, AV_PIX_FMT_YUV420P);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // The middle of the quadrant, away from its edges.
            const int x = (i % 2) * w / 2 + w / 4, y = (i / 2) * h / 2 + h / 4;
            const int luma = picture->data[0][y * picture->linesize[0] + x];
            const int u = picture->data[1][y / 2 * picture->linesize[1] + x / 2];
            const int v = picture->data[2][y / 2 * picture->linesize[2] + x / 2];
            EXPECT_NEAR(luma, quadrants[i].y, 2);
            EXPECT_NEAR(u, quadrants[i].u, 2);
            EXPECT_NEAR(v, quadrants[i].v, 2);
        }
    }
}

}  // namespace

// A stream converts a picture per frame: the same few are filled again once nobody holds them, whichever thread
// let them go, and never one still held.
TEST(LibavVideoEncoder, PicturesAreFilledAgainOnlyOnceNobodyHoldsThem) {
    auto encoder = platform::makeVideoEncoder({128, 96, false, 1'000'000, 30}, {"libx264"});
    const std::vector<std::uint8_t> pixels(128 * 96 * 4, 0x80);
    const platform::ScreenImage image{pixels.data(), 128, 96, 128 * 4};
    platform::Picture held = encoder->convert(image);
    ASSERT_TRUE(held);
    AVFrame* const first = held.get();
    AVFrame* second = nullptr;
    {
        const platform::Picture next = encoder->convert(image);
        ASSERT_TRUE(next);
        second = next.get();
        EXPECT_NE(second, first) << "one still held is not handed out again";
    }
    std::thread([picture = std::move(held)]() mutable { picture.reset(); }).join();
    const platform::Picture a = encoder->convert(image), b = encoder->convert(image);
    EXPECT_EQ((std::set<AVFrame*>{a.get(), b.get()}), (std::set<AVFrame*>{first, second}));
}
