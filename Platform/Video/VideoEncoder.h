#pragma once

#include "Kelderin/base/Bytes.h"
#include "Platform/Capture/ScreenSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct AVFrame;

namespace platform {

// A picture ready for an encoder: its size and pixel format are the encoder's own.
using Picture = std::shared_ptr<AVFrame>;

// A real-time H.264 or HEVC encoder without frame reordering: each input frame yields one output frame, in
// order. convert runs on one thread while encode, flush and setBitRate run on another (a stream's capture and
// encode stages), each of the two used by one thread at a time.
class VideoEncoder {
public:
    struct Settings {
        int width = 0;  // even
        int height = 0;
        bool tenBit = false;  // HEVC Main10 where the hardware offers it; H.264 stays 8-bit
        std::int64_t bitRate = 6'000'000;
        int frameRate = 30;  // expected
    };
    // One encoded frame: Annex-B NAL units, valid during the call that hands it over.
    struct Output {
        kelderin::ByteView annexB;
        bool isKeyframe = false;
        std::int64_t micros = 0;  // the presentation time given with the frame
    };
    using Sink = std::function<void(const Output&)>;

    virtual ~VideoEncoder() = default;
    virtual bool isHEVC() const = 0;
    virtual std::string name() const = 0;
    // Scales and converts a captured picture to what the encoder takes; nothing when that fails.
    virtual Picture convert(const ScreenImage& image) = 0;
    // Hands what comes out of the encoder to `sink`, in order. An encoding error drops the frame.
    virtual void encode(const Picture& picture, std::int64_t micros, bool keyframe, const Sink& sink) = 0;
    // Completes every pending frame.
    virtual void flush(const Sink& sink) = 0;
    // A new target: the average rate, at most 1.5 times it in any second, and the frame rate to expect.
    virtual void setBitRate(std::int64_t bitRate, int expectedFrameRate) = 0;
};

// No encoder could be made; status is the last attempt's libavcodec error code.
class EncoderError : public std::runtime_error {
public:
    explicit EncoderError(int status) : std::runtime_error("video encoder failed"), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The threads a software encoder gets: half the cores, at least 2, at most 8. With tune=zerolatency they are
// slice threads and a frame is done when its slowest slice is: on a busy machine, one per core kept waiting for
// the last to get a core (1080p at 60 fps on 8 cores, load 25: p90 18-29 ms, with half as many 17-21 ms). The
// other half leaves room for the capture thread, the X server and the desktop.
int softwareEncoderThreads();

// The encoders tried, in order: hardware HEVC and H.264 through VAAPI when a render node answers and through
// NVENC when an NVIDIA device is present, then libx264.
std::vector<std::string> defaultEncoderCandidates();
// The first candidate that opens. Throws EncoderError with the last attempt's status.
std::unique_ptr<VideoEncoder> makeVideoEncoder(const VideoEncoder::Settings& settings,
                                               const std::vector<std::string>& candidates = defaultEncoderCandidates());

}  // namespace platform
