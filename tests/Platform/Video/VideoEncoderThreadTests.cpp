// One encoder between two threads, as a stream's capture and encode stages use it: pictures are converted on
// one while the other encodes them and changes the rate. Built under ThreadSanitizer by scripts/tsan.sh.
#include "Platform/Video/VideoEncoder.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using platform::VideoEncoder;

// libx265 stands in for the hardware encoders: a rate change remakes it on the encode thread, at full size and
// scaled, while the capture thread goes on converting.
TEST(VideoEncoderThreads, ARateChangeThatRemakesTheEncoderLeavesConversionAlone) {
    constexpr int width = 128, height = 96;
    auto encoder = platform::makeVideoEncoder({width, height, false, 2'000'000, 30}, {"libx265"});
    ASSERT_TRUE(encoder->isHEVC());

    // The capture thread hands its latest picture over as the capture queue does, under a lock.
    std::mutex lock;
    std::condition_variable changed;
    platform::Picture latest;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        // Full-size pictures and larger ones to scale down, alternately: both ways of converting run.
        const std::vector<std::uint8_t> small(std::size_t(width) * height * 4, 0x80);
        const std::vector<std::uint8_t> large(std::size_t(width) * 2 * height * 2 * 4, 0x40);
        for (int i = 0; !done; ++i) {
            const bool scaled = i % 2 == 1;
            const platform::ScreenImage image = scaled ? platform::ScreenImage{large.data(), width * 2, height * 2, width * 8}
                                                       : platform::ScreenImage{small.data(), width, height, width * 4};
            platform::Picture picture = encoder->convert(image);
            std::lock_guard hold(lock);
            if (picture) latest = std::move(picture);
            changed.notify_one();
        }
    });

    int out = 0, keyframes = 0;
    const auto sink = [&](const VideoEncoder::Output& output) {
        ++out;
        keyframes += output.isKeyframe;
    };
    constexpr int frames = 8;
    for (int i = 0; i < frames; ++i) {
        platform::Picture picture;
        {
            std::unique_lock hold(lock);
            changed.wait(hold, [&] { return latest != nullptr; });
            picture = std::move(latest);
        }
        encoder->encode(picture, std::int64_t(i) * 33'333, i == 0, sink);
        picture.reset();
        encoder->setBitRate(i % 2 ? 2'000'000 : 1'000'000, 30);
    }
    encoder->flush(sink);
    done = true;
    capture.join();

    // Every frame came out, each from a freshly made encoder and so a keyframe.
    EXPECT_EQ(out, frames);
    EXPECT_EQ(keyframes, frames);
}
