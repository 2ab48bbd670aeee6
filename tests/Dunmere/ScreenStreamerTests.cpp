// The streamer's decisions on a manual queue and a fake clock, with a fake desktop and a fake encoder.
#include "Dunmere/ScreenStreamer.h"

#include "Dunmere/capture/Packetizer.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Capture/FakeCapturer.h"
#include "Platform/Video/FakeVideoEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>

using dunmere::ScreenStreamer;
using kelderin::Bytes;
using kelderin::VideoPacket;
using platform::FakeCapturer;
using platform::FakeVideoEncoder;
using platform::Monitor;
using Frame = FakeVideoEncoder::Frame;
using Rate = FakeVideoEncoder::Rate;

namespace {

const Monitor left{11, "Left", 0, 0, 1280, 800, false};
const Monitor primary{22, "Main", 1280, 0, 1920, 1080, true};
const Monitor right{33, "Right", 3200, 0, 1024, 768, false};

class StreamerTest : public ::testing::Test {
protected:
    StreamerTest() {
        capturer->state()->monitors = {primary, left, right};
        streamer = std::make_unique<ScreenStreamer>(ScreenStreamer::Parts{
            captureQueue, audioQueue, mainQueue, &clock, capturer, FakeVideoEncoder::factory(encoderState),
            [] { return platform::SoundEncoder::create(); }});
        streamer->onPacket = [this](VideoPacket packet) { packets.push_back(std::move(packet)); };
        // Answers from the script first, then `sendable`.
        streamer->canSend = [this] {
            ++canSendAsked;
            if (!answers.empty()) {
                const bool answer = answers.front();
                answers.pop_front();
                return answer;
            }
            return sendable;
        };
    }

    ~StreamerTest() override {
        // The streamer's teardown runs on the capture queue, as it would on its own thread.
        streamer.reset();
        captureQueue->runPending();
        audioQueue->runPending();
    }

    ScreenStreamer::StartOutcome start(std::optional<std::uint32_t> display = std::nullopt, int width = 1920) {
        std::optional<ScreenStreamer::StartOutcome> outcome;
        streamer->start(display, width, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
        captureQueue->advance(0);
        mainQueue->runPending();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(ScreenStreamer::StartOutcome{});
    }

    // Moves time on, running the capture queue's timers as they fall due.
    // A hair more than asked, so a deadline that falls on the boundary is not missed by a rounding error.
    void advance(double seconds) { captureQueue->advance(seconds + 1e-7); }

    std::vector<Frame> frames() {
        std::lock_guard lock(encoderState->mutex);
        return encoderState->frames;
    }
    std::vector<Rate> rates() {
        std::lock_guard lock(encoderState->mutex);
        return encoderState->rates;
    }
    int grabs() {
        std::lock_guard lock(capturer->state()->mutex);
        return capturer->state()->grabs;
    }
    void setMoving(bool moving) {
        std::lock_guard lock(capturer->state()->mutex);
        capturer->state()->moving = moving;
    }
    std::int64_t micros() const { return static_cast<std::int64_t>(dunmere::timestampMicros(clock.monotonic())); }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> captureQueue = std::make_shared<kelderin::ManualQueue>(clock, "farlink.capture");
    std::shared_ptr<kelderin::ManualQueue> audioQueue = std::make_shared<kelderin::ManualQueue>(clock, "farlink.audio");
    std::shared_ptr<kelderin::ManualQueue> mainQueue = std::make_shared<kelderin::ManualQueue>(clock, "main");
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    std::shared_ptr<FakeVideoEncoder::State> encoderState = std::make_shared<FakeVideoEncoder::State>();
    std::unique_ptr<ScreenStreamer> streamer;
    std::vector<VideoPacket> packets;
    std::deque<bool> answers;
    bool sendable = true;
    int canSendAsked = 0;
};

TEST(ScreenStreamerRules, CaptureSizeFollowsTheRequestTheNativeWidthAndTheCap) {
    struct Case {
        double pointsWidth, pointsHeight, nativeWidth;
        int request;
        ScreenStreamer::Size expected;
    };
    const Case cases[] = {
        {1512, 982, 3024, 1600, {1600, 1038}},  // 1039.15 rounds to 1039, made even
        {1512, 982, 3024, 2560, {1920, 1246}},  // never above 1920
        {1512, 982, 3024, 0, {640, 416}},       // a request under 640 asks for 640
        {1366, 768, 2732, 1920, {1920, 1078}},
        {640, 1001, 640, 640, {640, 1000}},     // an odd height drops one
        {1365, 768, 1365, 2000, {1364, 768}},   // never above the native width; an odd width drops one
        {1280, 720, 1280, 1920, {1280, 720}},   // X11: points are pixels
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScreenStreamer::captureSize(c.pointsWidth, c.pointsHeight, c.nativeWidth, c.request), c.expected)
            << c.pointsWidth << "x" << c.pointsHeight << " request " << c.request;
    }
}

TEST(ScreenStreamerRules, DisplayChoiceFallsBackToTheMainThenTheFirst) {
    const std::vector<Monitor> all{primary, left, right};
    EXPECT_EQ(ScreenStreamer::chooseDisplay(all, 33)->id, 33u);
    EXPECT_EQ(ScreenStreamer::chooseDisplay(all, std::nullopt)->id, 22u);
    EXPECT_EQ(ScreenStreamer::chooseDisplay(all, 99)->id, 22u);
    EXPECT_EQ(ScreenStreamer::chooseDisplay({left, right}, 99)->id, 11u);  // no main among them
    EXPECT_FALSE(ScreenStreamer::chooseDisplay({}, std::nullopt));
}

TEST(ScreenStreamerRules, CaptureRateScalesWithTheCeiling) {
    EXPECT_EQ(ScreenStreamer::captureRate(6'000'000, 30), 30);
    EXPECT_EQ(ScreenStreamer::captureRate(2'058'000, 30), 15);
    EXPECT_EQ(ScreenStreamer::captureRate(2'058'000, 60), 30);
    EXPECT_EQ(ScreenStreamer::captureRate(2'500'000, 120), 120);
    EXPECT_EQ(ScreenStreamer::captureRate(2'499'999, 120), 60);
    EXPECT_EQ(ScreenStreamer::captureRate(6'000'000, 24), 30);
}

TEST(ScreenStreamerRules, MainMonitorIsThePrimaryElseTheOneAtTheOriginElseTheFirst) {
    Monitor a{1, "A", 100, 0, 800, 600, false}, b{2, "B", 0, 0, 800, 600, false}, c{3, "C", 900, 0, 800, 600, true};
    auto ids = [](const std::vector<Monitor>& list) {
        std::vector<std::uint32_t> out;
        for (const auto& m : list) out.push_back(m.id * 10 + (m.isMain ? 1 : 0));
        return out;
    };
    EXPECT_EQ(ids(platform::orderMonitors({a, b, c})), (std::vector<std::uint32_t>{31, 10, 20}));
    EXPECT_EQ(ids(platform::orderMonitors({a, b})), (std::vector<std::uint32_t>{21, 10}));
    EXPECT_EQ(ids(platform::orderMonitors({a})), (std::vector<std::uint32_t>{11}));
}

TEST_F(StreamerTest, DisplaysListTheMainOneFirstInPixels) {
    capturer->state()->monitors = platform::orderMonitors({left, primary, right});
    const auto list = ScreenStreamer::displays(*capturer);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (kelderin::DisplayInfo{22, "Main", 1920, 1080, true}));
    EXPECT_EQ(list[1], (kelderin::DisplayInfo{11, "Left", 1280, 800, false}));
    EXPECT_EQ(list[2], (kelderin::DisplayInfo{33, "Right", 1024, 768, false}));
}

TEST_F(StreamerTest, StartCapturesTheChosenDisplayAtTheRuleSize) {
    const auto outcome = start(33, 800);
    ASSERT_TRUE(outcome.started) << outcome.error;
    EXPECT_EQ(outcome.started->width, 800);
    EXPECT_EQ(outcome.started->height, 600);
    EXPECT_EQ(outcome.started->displayID, 33u);
    EXPECT_EQ(capturer->state()->opened, right);
    ASSERT_EQ(encoderState->created.size(), 1u);
    EXPECT_EQ(encoderState->created[0].width, 800);
    EXPECT_EQ(encoderState->created[0].bitRate, 6'000'000);
    EXPECT_EQ(encoderState->created[0].frameRate, 30);
}

TEST_F(StreamerTest, StartFailuresCarryTheirTexts) {
    capturer->state()->monitors.clear();
    EXPECT_EQ(start().error, "No display to capture");

    capturer->state()->monitors = {primary};
    encoderState->failWith = -22;
    EXPECT_EQ(start().error, "Video encoder failed (-22)");

    encoderState->failWith = 0;
    capturer->state()->openError = "Couldn't open the X display";
    EXPECT_EQ(start().error, "Couldn't open the X display");
    EXPECT_EQ(captureQueue->pendingTimers(), 0u);  // nothing runs after a failed start
}

TEST_F(StreamerTest, PacketsCarryTheCaptureTimeAndParameterSetsOnKeyframesOnly) {
    const std::int64_t startMicros = micros();
    start();
    advance(1.0 / 30);
    capturer->change();
    advance(1.0 / 30);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[0].isKeyframe);
    EXPECT_FALSE(packets[0].isHEVC);
    EXPECT_EQ(packets[0].timestampMicros, std::uint64_t(startMicros));
    EXPECT_EQ(packets[0].parameterSets, (std::vector<Bytes>{{0x67, 0x64, 0x00, 0x1f}, {0x68, 0xee, 0x3c, 0x80}}));
    // The delimiter and the sets are gone; the slice stands behind its 4-byte length.
    EXPECT_EQ(packets[0].data.size(), 4u + 10u);
    EXPECT_EQ(packets[0].data[4], 0x65);
    EXPECT_FALSE(packets[1].isKeyframe);
    EXPECT_TRUE(packets[1].parameterSets.empty());
    EXPECT_EQ(packets[1].data[4], 0x41);
    EXPECT_GT(packets[1].timestampMicros, packets[0].timestampMicros);
}

TEST_F(StreamerTest, StillScreenSendsNothingAfterTheFirstFrame) {
    start();
    advance(3.0);
    EXPECT_EQ(frames().size(), 1u);
    EXPECT_EQ(packets.size(), 1u);
    // A change is sent with the next capture tick.
    capturer->change();
    advance(1.0 / 30);
    EXPECT_EQ(frames().size(), 2u);
}

TEST_F(StreamerTest, KeyframesComeFirstOnRequestAndAtLeastEveryTwoSeconds) {
    start();
    setMoving(true);
    advance(0.5);
    streamer->requestKeyframe();
    captureQueue->runPending();
    advance(1.0 / 30);
    advance(2.5);
    std::vector<std::int64_t> keyTimes;
    const auto all = frames();
    for (const Frame& f : all)
        if (f.keyframe) keyTimes.push_back(f.micros);
    ASSERT_GE(keyTimes.size(), 3u);
    EXPECT_EQ(keyTimes[0], all[0].micros);
    EXPECT_NEAR(double(keyTimes[1] - keyTimes[0]), 0.5e6 + 1e6 / 30, 1e6 / 30 + 1);  // the requested one
    for (std::size_t i = 1; i < keyTimes.size(); ++i) EXPECT_LE(keyTimes[i] - keyTimes[i - 1], 2'000'000);
    // Not every frame is a keyframe.
    EXPECT_LT(keyTimes.size() * 10, all.size());
}

TEST_F(StreamerTest, KeyframeAskedForOnAStillScreenEncodesTheLastPictureAgainOnce) {
    start();
    advance(1.0);
    ASSERT_EQ(frames().size(), 1u);
    streamer->requestKeyframe();
    captureQueue->runPending();
    advance(1.0 / 30);
    auto all = frames();
    ASSERT_EQ(all.size(), 2u) << "no frame came within one capture interval: the last picture goes again";
    EXPECT_TRUE(all[1].keyframe);
    EXPECT_GT(all[1].micros, all[0].micros);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(packets[1].isKeyframe);
    EXPECT_FALSE(packets[1].parameterSets.empty());
    advance(1.0);
    EXPECT_EQ(frames().size(), 2u) << "once";

    // A change captured within the interval carries the keyframe; the old picture does not go again.
    streamer->requestKeyframe();
    captureQueue->runPending();
    capturer->change();
    advance(1.0 / 30);
    advance(1.0);
    all = frames();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[2].keyframe);
}

TEST_F(StreamerTest, LateTickKeepsTheCaptureBeat) {
    streamer->maxFrameRate = 60;
    start();
    setMoving(true);
    advance(0.5);
    const int before = grabs();
    // A stall of 40 ms (2.4 beats) with nothing run, as on a busy machine: beat 31 runs late, beat 32 is
    // skipped rather than run in a burst, and from beat 33 on the captures fall on the beats of the start
    // again, where counting again from the late tick would shift every later one by 0.4 of a beat.
    clock.advance(0.04);
    advance(1.0);
    EXPECT_EQ(grabs() - before, 61) << "the late beat, then beats 33 to 92";
    std::vector<std::int64_t> times;
    for (const Frame& f : frames()) times.push_back(f.micros);
    const std::int64_t origin = times.front();
    const std::int64_t last = times.back();
    const double beats = double(last - origin) * 60 / 1e6;
    EXPECT_NEAR(beats, std::round(beats), 0.01) << "the last capture falls on a beat of the start";
}

TEST_F(StreamerTest, RefusedFramesAreCountedAndOnlyTheNewestIsHeldAndReofferedWithItsOwnTime) {
    start();
    advance(0);  // the first capture tick
    answers = {};
    sendable = false;
    setMoving(true);
    std::vector<std::int64_t> captureTimes;
    for (int i = 0; i < 5; ++i) {
        advance(1.0 / 30);
        captureTimes.push_back(micros());
    }
    setMoving(false);
    // The first frame went out at start; five more were refused before the first 200 ms tick.
    EXPECT_EQ(streamer->counters().skippedThisSecond, 5);
    EXPECT_EQ(streamer->counters().sentThisSecond, 1);
    EXPECT_TRUE(streamer->counters().holding);
    EXPECT_EQ(frames().size(), 1u);

    sendable = true;
    advance(0.2 - 5.0 / 30 + 0.001);  // the first tick
    const auto all = frames();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NEAR(double(all[1].micros), double(captureTimes.back()), 1.0);  // the fifth refused frame's time
    EXPECT_EQ(streamer->counters().sentThisSecond, 1);  // a re-offer is not counted as sent
    EXPECT_FALSE(streamer->counters().holding);
}

TEST_F(StreamerTest, HeldFrameStaysWhileTheLinkRefusesAndFrameWithoutChangeIsNotAskedAbout) {
    start();
    sendable = false;
    capturer->change();
    advance(1.0 / 30);
    const int asked = canSendAsked;
    advance(0.2);  // one tick: asked again, still refused
    EXPECT_EQ(canSendAsked, asked + 1);
    EXPECT_TRUE(streamer->counters().holding);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(StreamerTest, SkippedSecondLowersTheRateAndRetunesTheEncoder) {
    start();
    setMoving(true);
    answers = {true, false, true, false};  // two refused frames in the first second
    advance(1.0);
    EXPECT_EQ(rates(), (std::vector<Rate>{{4'200'000, 30}}));
    EXPECT_EQ(streamer->counters().captureRate, 30);

    // Clean seconds do not change the rate until the third.
    advance(2.0);
    EXPECT_EQ(rates().size(), 1u);
    advance(1.0);
    EXPECT_EQ(rates().back(), (Rate{4'830'000, 30}));
}

TEST_F(StreamerTest, LowRateLowersTheCaptureRateWithTheCeiling) {
    streamer->maxFrameRate = 60;
    start();
    setMoving(true);
    sendable = false;  // every second skips
    advance(3.0);
    EXPECT_EQ(rates(), (std::vector<Rate>{{4'200'000, 30}, {2'940'000, 30}, {2'057'999, 15}}));
    EXPECT_EQ(streamer->counters().captureRate, 30);
    const int before = grabs();
    advance(1.0);
    EXPECT_NEAR(grabs() - before, 30, 1);
}

TEST_F(StreamerTest, IdleSecondChangesNothing) {
    start();
    advance(10.0);
    EXPECT_TRUE(rates().empty());
    EXPECT_EQ(streamer->counters().bitRate, 6'000'000);
}

TEST_F(StreamerTest, StopEndsTimersAndFlushesFramesStillInTheEncoder) {
    encoderState->delayed = true;
    start();
    capturer->change();
    advance(1.0 / 30);
    EXPECT_EQ(packets.size(), 1u);  // the second frame is still inside the encoder
    streamer->stop();
    streamer->stop();  // harmless
    EXPECT_EQ(packets.size(), 1u);
    captureQueue->runPending();
    ASSERT_EQ(packets.size(), 2u);  // it arrives after stop returned
    EXPECT_EQ(encoderState->flushes, 1);
    advance(5.0);
    EXPECT_EQ(frames().size(), 2u);
    EXPECT_TRUE(rates().empty());
    EXPECT_EQ(captureQueue->pendingTimers(), 0u);
}

TEST_F(StreamerTest, StopBeforeStartEndsPreventsTheStream) {
    std::optional<ScreenStreamer::StartOutcome> outcome;
    streamer->start(std::nullopt, 1920, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
    streamer->stop();
    advance(2.0);
    mainQueue->runPending();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->started);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(captureQueue->pendingTimers(), 0u);
}

TEST_F(StreamerTest, DroppedStreamerRunsNoQueuedWork) {
    start();
    streamer.reset();  // stops, then its teardown runs on the capture queue
    captureQueue->runPending();
    advance(5.0);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(StreamerTest, CursorVisibilityBeforeAndDuringTheStream) {
    streamer->setCursorVisible(false);
    start();
    EXPECT_FALSE(capturer->state()->cursorVisible);
    streamer->setCursorVisible(true);
    advance(1.0 / 30);
    EXPECT_TRUE(capturer->state()->cursorVisible);
}

TEST_F(StreamerTest, CaptureErrorReportsTheStopAndEndsTheTimers) {
    std::optional<std::string> stopped;
    streamer->onStopped = [&](std::string error) { stopped = std::move(error); };
    start();
    capturer->state()->grabError = "The X display closed";
    advance(1.0 / 30);
    EXPECT_EQ(stopped, "The X display closed");
    advance(1.0);
    EXPECT_EQ(captureQueue->pendingTimers(), 0u);
    EXPECT_EQ(frames().size(), 1u);
}

}  // namespace

namespace {

// One second of a 440 Hz tone in the capture's sound format.
kelderin::PcmBuffer tone(std::uint32_t frames) {
    kelderin::PcmBuffer buffer(2, frames);
    for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer.plane(c)[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * i / 48'000.0));
    buffer.setFrameLength(frames);
    return buffer;
}

using Kind = kelderin::MacSound::Frame::Kind;

TEST_F(StreamerTest, SoundComesBehindASetupFrameRepeatedAfterThreeSeconds) {
    std::vector<kelderin::MacSound::Frame> sound;
    streamer->onSound = [&](kelderin::MacSound::Frame frame) { sound.push_back(std::move(frame)); };
    start();
    audioQueue->runPending();
    auto kinds = [&] {
        std::vector<Kind> out;
        for (const auto& f : sound) out.push_back(f.kind());
        return out;
    };

    streamer->handleAudio(tone(0));  // an empty buffer sends nothing
    streamer->handleAudio(tone(4'800));
    audioQueue->runPending();
    ASSERT_GE(sound.size(), 2u) << "libfdk-aac (libfdk-aac2) is needed for sound";
    EXPECT_EQ(sound[0].kind(), Kind::setup);
    EXPECT_FALSE(sound[0].bytes().empty());
    for (std::size_t i = 1; i < sound.size(); ++i) EXPECT_EQ(sound[i].kind(), Kind::packet);

    const std::size_t first = sound.size();
    clock.advance(3.0);
    streamer->handleAudio(tone(4'800));
    audioQueue->runPending();
    const auto afterThree = kinds();
    EXPECT_EQ(std::count(afterThree.begin() + long(first), afterThree.end(), Kind::setup), 0)
        << "3 s is not more than 3 s";

    const std::size_t second = sound.size();
    clock.advance(0.5);
    streamer->handleAudio(tone(4'800));
    audioQueue->runPending();
    ASSERT_GT(sound.size(), second);
    EXPECT_EQ(sound[second].kind(), Kind::setup);
}

TEST_F(StreamerTest, StreamWithoutOnSoundMakesNoSoundEncoder) {
    int made = 0;
    auto parts = ScreenStreamer::Parts{captureQueue, audioQueue, mainQueue, &clock, capturer,
                                       FakeVideoEncoder::factory(encoderState), [&made] {
                                           ++made;
                                           return platform::SoundEncoder::create();
                                       }};
    ScreenStreamer silent(parts);
    std::optional<ScreenStreamer::StartOutcome> outcome;
    silent.start(std::nullopt, 1920, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
    captureQueue->advance(0);
    audioQueue->runPending();
    silent.handleAudio(tone(4'800));
    audioQueue->runPending();
    EXPECT_EQ(made, 0);
    silent.stop();
    captureQueue->runPending();
    audioQueue->runPending();
}

}  // namespace
