#pragma once

#include "Dunmere/capture/StreamerApi.h"
#include "Kelderin/channels/PcmBuffer.h"
#include "Platform/Audio/SoundEncoder.h"
#include "Platform/Audio/SoundSource.h"
#include "Platform/Capture/ScreenSource.h"
#include "Platform/Video/VideoEncoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kelderin {
class Clock;
class Queue;
}  // namespace kelderin

namespace dunmere {

// Streams one display to the phone: grabs the monitor whenever it changed, encodes it as H.264 or HEVC and
// hands each frame to onPacket as a VideoPacket. A refused frame is held (only the newest) and offered again
// every 200 ms; once a second the bit rate follows what the link took.
//
// With onSound set it also sends the desktop's sound: the default output's monitor recorded through the sound
// server, encoded as AAC-ELD and handed to onSound as MacSound frames. When libfdk-aac is missing or no sound
// server answers, the stream goes on without sound and one log line says why.
//
// A keyframe asked for on a still screen (nothing captured within one capture interval) re-encodes the last
// captured picture, so a phone whose decoder lost its place gets a picture back without waiting for a change.
//
// Threads: grab, conversion, the 200 ms timer and the adaptation run on the capture queue ("farlink.capture");
// encoding, packets and onPacket on the encode queue ("farlink.encode"), so frame n is encoded while frame n+1
// is grabbed. At most one frame waits for the encoder: while one waits, the capture tick grabs nothing and the
// damage stays for the next tick. Sound runs on the audio queue ("farlink.audio"), after the sound server's
// thread has split its blocks into planes. All three are user-interactive queues. start, stop, requestKeyframe
// and setCursorVisible are called on the main thread, and start reports on it.
class ScreenStreamer final : public StreamerApi {
public:
    using MakeEncoder = std::function<std::unique_ptr<platform::VideoEncoder>(const platform::VideoEncoder::Settings&)>;

    // What the streamer runs on; tests give a manual queue, a fake clock, a fake desktop and a fake encoder.
    struct Parts {
        std::shared_ptr<kelderin::Queue> captureQueue;
        std::shared_ptr<kelderin::Queue> audioQueue;
        std::shared_ptr<kelderin::Queue> mainQueue;
        kelderin::Clock* clock = nullptr;
        std::shared_ptr<platform::ScreenCapturer> capturer;
        MakeEncoder makeEncoder;
        // Made at start when onSound is set; nothing (libfdk-aac missing) means a stream without sound.
        platform::SoundEncoderFactory makeSoundEncoder;
        // Where the desktop's sound comes from, made and started once the sound encoder exists; none: sound
        // arrives only through handleAudio.
        std::function<std::unique_ptr<platform::SoundSource>()> makeSoundSource = nullptr;
        // Where frames are encoded and packets built, beside the capture of the next frame; none: on the
        // capture queue, one frame after the other (the tests' manual queue).
        std::shared_ptr<kelderin::Queue> encodeQueue = nullptr;
    };

    // The texts of the streamer's own failures, as the host sends them to the phone.
    static constexpr const char* noDisplayText = "No display to capture";
    static std::string encoderFailedText(int status);

    // The real streamer: the X display of DISPLAY, libavcodec, queues of its own.
    ScreenStreamer();
    explicit ScreenStreamer(Parts parts);
    // Stops the stream when it runs.
    ~ScreenStreamer() override;
    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;

    void start(std::optional<std::uint32_t> display, int maxPixelWidth,
               std::function<void(StartOutcome)> done) override;
    void stop() override;
    void requestKeyframe() override;
    void setCursorVisible(bool visible) override;

    // One captured sound buffer (MacSound::pcmFormat), from any thread: encoded on the audio queue and handed
    // to onSound, behind a setup frame the first time and whenever more than 3 s passed since the last one.
    // Nothing happens for a stream without a sound encoder or onSound, or for an empty buffer.
    void handleAudio(kelderin::PcmBuffer buffer);

    // The displays of the X screen, the main one first.
    static std::vector<kelderin::DisplayInfo> displays();
    static std::vector<kelderin::DisplayInfo> displays(platform::ScreenCapturer& capturer);

    // The monitor to capture: the wanted one, else the main one, else the first; nothing when there is none.
    // display: none = the main one.
    static std::optional<platform::Monitor> chooseDisplay(const std::vector<platform::Monitor>& monitors,
                                                          std::optional<std::uint32_t> display);
    struct Size {
        int width = 0;
        int height = 0;
        friend bool operator==(const Size&, const Size&) = default;
    };
    // The picture size for a display of pointsWidth x pointsHeight points whose native width is nativeWidth
    // pixels: min(1920, native, max(640, requested)) wide, the display's shape, both even.
    static Size captureSize(double pointsWidth, double pointsHeight, double nativeWidth, int maxPixelWidth);
    // Frames per second captured at a bit rate, for a stream whose ceiling is maxFrameRate.
    static int captureRate(std::int64_t bitRate, int maxFrameRate);

    // The capture queue's counts, for tests that run that queue by hand; read them on it.
    struct Counters {
        std::int64_t sentThisSecond = 0;
        std::int64_t skippedThisSecond = 0;
        bool holding = false;
        std::int64_t bitRate = 0;
        int captureRate = 0;
    };
    Counters counters() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace dunmere
