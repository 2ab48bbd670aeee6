// The streamer on its real queues (fake desktop and encoder): what crosses between the main thread, the
// capture queue and the encode queue. Built under ThreadSanitizer by scripts/tsan.sh.
#include "Dunmere/ScreenStreamer.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Capture/FakeCapturer.h"
#include "Platform/Video/FakeVideoEncoder.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>

using dunmere::ScreenStreamer;

TEST(ScreenStreamerThreads, MainThreadDrivesAStreamOnItsOwnQueue) {
    auto capturer = std::make_shared<platform::FakeCapturer>();
    capturer->state()->monitors = {{5, "Screen", 0, 0, 640, 480, true}};
    capturer->state()->moving = true;
    auto encoderState = std::make_shared<platform::FakeVideoEncoder::State>();
    encoderState->delayed = true;
    auto streamer = std::make_unique<ScreenStreamer>(ScreenStreamer::Parts{
        std::make_shared<kelderin::SerialQueue>("farlink.capture"), std::make_shared<kelderin::SerialQueue>("farlink.audio"),
        kelderin::Queue::sharedMain(), &kelderin::Clock::system(), capturer,
        platform::FakeVideoEncoder::factory(encoderState), [] { return platform::SoundEncoder::create(); }, nullptr,
        std::make_shared<kelderin::SerialQueue>("farlink.encode")});
    streamer->maxFrameRate = 120;
    auto packets = std::make_shared<std::atomic<int>>(0);
    auto keyframes = std::make_shared<std::atomic<int>>(0);
    auto open = std::make_shared<std::atomic<bool>>(true);
    streamer->onPacket = [packets, keyframes](kelderin::VideoPacket packet) {
        ++*packets;
        if (packet.isKeyframe) ++*keyframes;
    };
    streamer->canSend = [open] { return open->load(); };
    auto sound = std::make_shared<std::atomic<int>>(0);
    streamer->onSound = [sound](kelderin::MacSound::Frame) { ++*sound; };

    std::optional<ScreenStreamer::StartOutcome> outcome;
    streamer->start(std::nullopt, 1920, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(testsupport::waitFor([&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->started) << outcome->error;
    EXPECT_EQ(outcome->started->width, 640);

    ASSERT_TRUE(testsupport::waitFor([&] { return *packets >= 10; }));
    for (int i = 0; i < 5; ++i) {
        kelderin::PcmBuffer buffer(2, 960);
        buffer.setFrameLength(960);
        streamer->handleAudio(std::move(buffer));
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return *sound >= 2; })) << "libfdk-aac (libfdk-aac2) is needed for sound";
    streamer->requestKeyframe();
    streamer->setCursorVisible(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return *keyframes >= 2; }));
    open->store(false);  // the link refuses: frames are held, then re-offered by the 200 ms timer
    const int before = *packets;
    open->store(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return *packets > before + 5; }));

    streamer->stop();
    streamer.reset();
    ASSERT_TRUE(testsupport::waitFor([] { return kelderin::SerialQueue::running() == 0; }));
    std::lock_guard lock(encoderState->mutex);
    EXPECT_EQ(encoderState->flushes, 1);
    EXPECT_EQ(int(encoderState->frames.size()), packets->load()) << "every frame in the encoder came out";
    EXPECT_FALSE(capturer->state()->cursorVisible);
}
