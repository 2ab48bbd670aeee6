#pragma once

#include "Platform/Video/VideoEncoder.h"

#include <mutex>

namespace platform {

// An H.264 encoder for tests: records what it was asked, and puts out small Annex-B frames (an access-unit
// delimiter, then SPS, PPS and an IDR slice for a keyframe, a single slice otherwise) whose slice carries the
// frame's time in 8 bytes and a stop byte. With `delayed`, frames come out only at the next frame or at
// flush, as a pipelined hardware encoder's do.
class FakeVideoEncoder final : public VideoEncoder {
public:
    struct Frame {
        std::int64_t micros = 0;
        bool keyframe = false;
        friend bool operator==(const Frame&, const Frame&) = default;
    };
    struct Rate {
        std::int64_t bitRate = 0;
        int frameRate = 0;
        friend bool operator==(const Rate&, const Rate&) = default;
    };
    struct State {
        std::mutex mutex;
        std::vector<Settings> created;
        std::vector<Frame> frames;  // every frame encoded, in order
        std::vector<Rate> rates;    // every setBitRate
        int flushes = 0;
        bool delayed = false;
        int failWith = 0;  // when not 0, creation throws EncoderError with it
    };

    // A factory for the streamer whose encoders share `state`.
    static std::function<std::unique_ptr<VideoEncoder>(const Settings&)> factory(std::shared_ptr<State> state);

    explicit FakeVideoEncoder(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool isHEVC() const override { return false; }
    std::string name() const override { return "fake"; }
    Picture convert(const ScreenImage& image) override;
    void encode(const Picture& picture, std::int64_t micros, bool keyframe, const Sink& sink) override;
    void flush(const Sink& sink) override;
    void setBitRate(std::int64_t bitRate, int expectedFrameRate) override;

    // The Annex-B bytes this fake puts out for a frame.
    static kelderin::Bytes annexB(std::int64_t micros, bool keyframe);

private:
    std::shared_ptr<State> state_;
    std::optional<Frame> pending_;
};

}  // namespace platform
