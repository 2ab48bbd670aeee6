// The stream's sound: blocks of the sound server into planes, the frame rules, and the streamer starting and
// stopping its source, on manual queues with a fake encoder and a fake source.
#include "Dunmere/capture/SoundCapture.h"

#include "Dunmere/ScreenStreamer.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Audio/FakeSoundEncoder.h"
#include "Platform/Audio/FakeSoundSource.h"
#include "Platform/Capture/FakeCapturer.h"
#include "Platform/Video/FakeVideoEncoder.h"

#include <gtest/gtest.h>

using dunmere::ScreenStreamer;
using dunmere::SoundCapture;
using kelderin::MacSound::Frame;
using platform::FakeSoundEncoder;
using platform::FakeSoundSource;
using platform::SoundSource;
using Kind = Frame::Kind;

namespace {

// A block over the given samples.
SoundSource::Block block(const std::vector<float>& samples, std::uint32_t channels, bool interleaved,
                         std::uint32_t rate = 48'000, SoundSource::SampleFormat format = SoundSource::SampleFormat::float32) {
    SoundSource::Block b;
    b.format = format;
    b.interleaved = interleaved;
    b.channels = channels;
    b.rate = rate;
    b.frames = channels ? static_cast<std::uint32_t>(samples.size() / channels) : 0;
    b.data = std::as_bytes(std::span(samples));
    return b;
}

kelderin::PcmBuffer silence(std::uint32_t frames) {
    kelderin::PcmBuffer buffer(2, std::max(frames, 1u));
    buffer.setFrameLength(frames);
    return buffer;
}

std::vector<Kind> kinds(const std::vector<Frame>& frames) {
    std::vector<Kind> out;
    for (const auto& f : frames) out.push_back(f.kind());
    return out;
}

}  // namespace

TEST(SoundCapture, SplitsTheServersInterleavedFramesIntoPlanes) {
    const std::vector<float> interleaved{1, -1, 2, -2, 3, -3};
    const auto buffer = SoundCapture::pcmBuffer(block(interleaved, 2, true));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 3u);
    EXPECT_EQ(std::vector<float>(buffer->samples(0).begin(), buffer->samples(0).end()), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(buffer->samples(1).begin(), buffer->samples(1).end()), (std::vector<float>{-1, -2, -3}));

    const auto planar = SoundCapture::pcmBuffer(block({1, 2, 3, -1, -2, -3}, 2, false));
    ASSERT_TRUE(planar);
    EXPECT_EQ(std::vector<float>(planar->samples(1).begin(), planar->samples(1).end()), (std::vector<float>{-1, -2, -3}));

    const struct {
        const char* name;
        SoundSource::Block block;
    } dropped[] = {
        {"16-bit samples", block(interleaved, 2, true, 48'000, SoundSource::SampleFormat::int16)},
        {"another rate", block(interleaved, 2, true, 44'100)},
        {"no frames", block({}, 2, true)},
        {"no channels", block(interleaved, 0, true)},
    };
    for (const auto& d : dropped) EXPECT_FALSE(SoundCapture::pcmBuffer(d.block)) << d.name;
    auto truncated = block(interleaved, 2, true);
    truncated.frames = 4;  // more frames than the bytes hold
    EXPECT_FALSE(SoundCapture::pcmBuffer(truncated));
}

TEST(SoundCapture, SendsASetupFrameAheadOfPacketsAndAgainAfterMoreThanThreeSeconds) {
    kelderin::FakeClock clock;
    auto record = std::make_shared<FakeSoundEncoder::Record>();
    std::vector<Frame> sent;
    SoundCapture capture(std::make_unique<FakeSoundEncoder>(record), clock, [&](Frame f) { sent.push_back(std::move(f)); });

    capture.encode(silence(1'000));  // two packets, 40 frames left over
    EXPECT_EQ(kinds(sent), (std::vector<Kind>{Kind::setup, Kind::packet, Kind::packet}));
    EXPECT_EQ(sent[0].bytes(), record->cookie);
    EXPECT_EQ(sent[1].bytes(), FakeSoundEncoder::packetBytes(0));

    const struct {
        double after;
        std::uint32_t frames;
        std::vector<Kind> expected;
    } steps[] = {
        {3.5, 100, {}},  // completes no packet: nothing, not even the setup frame that is due
        {0, 340, {Kind::setup, Kind::packet}},
        {3.0, 480, {Kind::packet}},  // exactly 3 s after the last setup frame is not more than 3 s
        {0.01, 480, {Kind::setup, Kind::packet}},
    };
    for (const auto& step : steps) {
        clock.advance(step.after);
        sent.clear();
        capture.encode(silence(step.frames));
        EXPECT_EQ(kinds(sent), step.expected) << step.after << " s later, " << step.frames << " frames";
    }

    record->cookie.clear();
    clock.advance(4);
    sent.clear();
    capture.encode(silence(480));
    ASSERT_EQ(kinds(sent), (std::vector<Kind>{Kind::setup, Kind::packet}));
    EXPECT_TRUE(sent[0].bytes().empty()) << "an encoder without a cookie sends an empty one";
}

namespace {

struct Stream {
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> captureQueue = std::make_shared<kelderin::ManualQueue>(clock, "capture");
    std::shared_ptr<kelderin::ManualQueue> audioQueue = std::make_shared<kelderin::ManualQueue>(clock, "audio");
    std::shared_ptr<kelderin::ManualQueue> mainQueue = std::make_shared<kelderin::ManualQueue>(clock, "main");
    std::shared_ptr<platform::FakeCapturer> capturer = std::make_shared<platform::FakeCapturer>();
    std::shared_ptr<platform::FakeVideoEncoder::State> video = std::make_shared<platform::FakeVideoEncoder::State>();
    std::shared_ptr<FakeSoundEncoder::Record> encoder = std::make_shared<FakeSoundEncoder::Record>();
    std::shared_ptr<FakeSoundSource::Record> source = std::make_shared<FakeSoundSource::Record>();
    std::unique_ptr<ScreenStreamer> streamer;
    std::vector<Frame> sound;

    Stream() {
        capturer->state()->monitors = {{1, "Main", 0, 0, 1280, 800, true}};
        streamer = std::make_unique<ScreenStreamer>(ScreenStreamer::Parts{
            captureQueue, audioQueue, mainQueue, &clock, capturer, platform::FakeVideoEncoder::factory(video),
            FakeSoundEncoder::factory(encoder),
            [record = source] { return std::make_unique<FakeSoundSource>(record); }});
    }
    ~Stream() {
        streamer.reset();
        captureQueue->runPending();
        audioQueue->runPending();
    }
    bool start(bool withSound = true) {
        if (withSound) streamer->onSound = [this](Frame f) { sound.push_back(std::move(f)); };
        std::optional<ScreenStreamer::StartOutcome> outcome;
        streamer->start(std::nullopt, 1280, [&](ScreenStreamer::StartOutcome o) { outcome = std::move(o); });
        audioQueue->runPending();
        captureQueue->advance(0);
        mainQueue->runPending();
        return outcome && outcome->started;
    }
};

}  // namespace

TEST(SoundCapture, StreamerRecordsTheOutputOnlyWhileSoundIsWantedAndEncodable) {
    Stream s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.source->starts, 1);
    std::vector<float> samples(2 * 960, 0.25f);
    ASSERT_TRUE(FakeSoundSource::push(*s.source, block(samples, 2, true)));
    s.audioQueue->runPending();
    EXPECT_EQ(kinds(s.sound), (std::vector<Kind>{Kind::setup, Kind::packet, Kind::packet}));
    ASSERT_EQ(s.encoder->inputs.size(), 1u);
    EXPECT_EQ(s.encoder->inputs[0], (FakeSoundEncoder::Input{2, 960}));

    s.streamer->stop();
    s.audioQueue->runPending();
    EXPECT_EQ(s.source->stops, 1);
    EXPECT_FALSE(FakeSoundSource::push(*s.source, block(samples, 2, true)));

    const struct {
        const char* name;
        bool onSound, encoderMissing, serverMissing;
        int sourceStarts;
    } silent[] = {
        {"no onSound", false, false, false, 0},
        {"no libfdk-aac", true, true, false, 0},
        {"no sound server", true, false, true, 1},
    };
    for (const auto& c : silent) {
        Stream t;
        t.encoder->unavailable = c.encoderMissing;
        t.source->failing = c.serverMissing;
        EXPECT_TRUE(t.start(c.onSound)) << c.name << ": the picture streams without sound";
        EXPECT_EQ(t.source->starts, c.sourceStarts) << c.name;
        EXPECT_EQ(t.encoder->created, c.onSound && !c.encoderMissing ? 1 : 0) << c.name;
        EXPECT_FALSE(FakeSoundSource::push(*t.source, block(samples, 2, true))) << c.name;
    }
}
