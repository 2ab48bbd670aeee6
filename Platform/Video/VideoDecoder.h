#pragma once

#include "Kelderin/base/Bytes.h"

#include <QImage>
#include <QSize>

#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform {

// Decodes one H.264 or HEVC (Main, Main10) stream, given access unit by access unit in Annex-B form, into
// 32-bit BGRA images (QImage::Format_ARGB32), converted with each frame's own colour matrix and range.
// Used on one thread at a time.
class VideoDecoder {
public:
    // Nothing when the parameter sets are too few (H.264 needs 2, HEVC 3) or lack a type the codec needs (opening
    // a decoder checks neither; accepts checks more).
    static std::unique_ptr<VideoDecoder> create(bool hevc, const std::vector<kelderin::Bytes>& parameterSets);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    struct Result {
        std::optional<QImage> image;  // a picture came out of this access unit
        bool failed = false;          // the decoder found the data damaged: wait for a keyframe
    };
    // Frames come out at once: no reordering delay, no frame threads.
    Result decode(kelderin::ByteView annexB);
    // Drains what the decoder still holds (for a single keyframe decoded on its own).
    std::optional<QImage> finish();
    // Forgets references after a loss; the next decodable unit is a keyframe.
    void flush();

    // Whether a decoder can be made from these sets: enough of them, of the types the codec needs, and with the
    // keyframe (Annex-B, sets in front) describing a picture the stream parser can size. Cheap: nothing is decoded.
    static bool accepts(bool hevc, const std::vector<kelderin::Bytes>& parameterSets, kelderin::ByteView keyframe) {
        return pictureSize(hevc, parameterSets, keyframe).has_value();
    }
    // The picture size those sets and that keyframe describe, when a decoder can be made from them.
    static std::optional<QSize> pictureSize(bool hevc, const std::vector<kelderin::Bytes>& parameterSets,
                                            kelderin::ByteView keyframe);
    // Annex-B bytes of the sets, each after a start code.
    static kelderin::Bytes annexB(const std::vector<kelderin::Bytes>& parameterSets);

private:
    struct Deleter {
        void operator()(AVCodecContext* context) const;
        void operator()(AVPacket* packet) const;
        void operator()(AVFrame* frame) const;
        void operator()(SwsContext* scaler) const;
    };
    VideoDecoder() = default;
    std::optional<QImage> receive(bool& failed);
    std::optional<QImage> convert();

    std::unique_ptr<AVCodecContext, Deleter> context_;
    std::unique_ptr<AVPacket, Deleter> packet_;
    std::unique_ptr<AVFrame, Deleter> frame_;
    std::unique_ptr<SwsContext, Deleter> scaler_;
    // What the scaler was last set up for (width, height, pixel format, colour matrix, full range).
    std::optional<std::tuple<int, int, int, int, bool>> scalerSetup_;
    // Pictures handed out before: one nobody holds any more is written again instead of allocating 8 MB a frame.
    std::array<QImage, 3> pool_;
    std::size_t nextInPool_ = 0;
};

}  // namespace platform
