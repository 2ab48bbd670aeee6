// The stream's sound against the test services' PulseAudio: a tone played on the default output (the null sink
// "ci_sink") arrives as sound frames that FFmpeg's AAC decoder turns back into that tone.
#include "Dunmere/ScreenStreamer.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Audio/PulseSoundSource.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Capture/FakeCapturer.h"
#include "Platform/Video/FakeVideoEncoder.h"
#include "support/Wait.h"

#include <QProcess>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

using dunmere::ScreenStreamer;
using kelderin::MacSound::Frame;

namespace {

// The frequency in `step` Hz steps from 50 Hz to 5 kHz where the samples are strongest.
double strongestFrequency(const std::vector<float>& samples, double step = 10) {
    double best = 0, bestPower = -1;
    for (double f = 50; f <= 5000; f += step) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double phase = 2 * std::numbers::pi * f * double(i) / 48'000.0;
            re += samples[i] * std::cos(phase);
            im += samples[i] * std::sin(phase);
        }
        if (re * re + im * im > bestPower) {
            bestPower = re * re + im * im;
            best = f;
        }
    }
    return best;
}

}  // namespace

TEST(SoundCaptureOnPulseAudio, ToneOnTheOutputArrivesAsFramesThatDecodeToIt) {
    ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "needs the test services' PulseAudio";
    ASSERT_TRUE(platform::SoundEncoder::create()) << "libfdk-aac (libfdk-aac2) is needed for sound";

    auto capturer = std::make_shared<platform::FakeCapturer>();
    capturer->state()->monitors = {{1, "Main", 0, 0, 640, 480, true}};
    ScreenStreamer streamer(ScreenStreamer::Parts{
        std::make_shared<kelderin::SerialQueue>("farlink.capture"), std::make_shared<kelderin::SerialQueue>("farlink.audio"),
        kelderin::Queue::sharedMain(), &kelderin::Clock::system(), capturer,
        platform::FakeVideoEncoder::factory(std::make_shared<platform::FakeVideoEncoder::State>()),
        platform::SoundEncoder::factory(), [] { return std::make_unique<platform::PulseSoundSource>(); }});
    std::mutex mutex;
    std::vector<Frame> frames;
    streamer.onSound = [&](Frame frame) {
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    };
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return frames.size();
    };
    bool started = false;
    streamer.start(std::nullopt, 640, [&](ScreenStreamer::StartOutcome outcome) { started = outcome.started.has_value(); });
    ASSERT_TRUE(testsupport::waitFor([&] { return started; }, 10000));
    // "Started" is the picture's: the sound source connects to the server on the audio queue meanwhile. The
    // monitor delivers (silence) as soon as it records, so the first frame is the sign that recording has begun;
    // a tone played before then is partly lost, the more so the busier the machine.
    ASSERT_TRUE(testsupport::waitFor([&] { return count() > 0; }, 20000)) << "the sound source never recorded";
    const std::size_t beforeTone = count();

    // Two seconds of a 1 kHz tone, 16-bit stereo, played by the server's own client.
    QTemporaryFile tone;
    ASSERT_TRUE(tone.open());
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 96'000; ++i) {
        const auto value = static_cast<std::int16_t>(12'000 * std::sin(2 * std::numbers::pi * 1000 * i / 48'000.0));
        samples.push_back(value);
        samples.push_back(value);
    }
    tone.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * sizeof(std::int16_t)));
    tone.flush();
    QProcess play;
    play.setProcessChannelMode(QProcess::ForwardedChannels);
    play.start("paplay", {"--raw", "--format=s16le", "--rate=48000", "--channels=2", tone.fileName()});
    ASSERT_TRUE(testsupport::waitFor([&] { return play.state() == QProcess::NotRunning; }, 20000));
    EXPECT_EQ(play.exitCode(), 0);
    // The monitor goes on delivering (silence) after the tone: half a second more of it is plenty.
    const std::size_t afterTone = count();
    ASSERT_TRUE(testsupport::waitFor([&] { return count() >= afterTone + 50; }, 10000)) << "no sound frames arrive";
    streamer.stop();

    std::vector<Frame> received;
    {
        std::lock_guard lock(mutex);
        received = frames;
    }
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(received.front().kind(), Frame::Kind::setup) << "a setup frame comes first";
    EXPECT_GE(received.size() - beforeTone, 200u) << "10 ms packets for at least the two seconds of the tone";
    auto decoder = platform::SoundDecoder::create(received.front().bytes());
    ASSERT_TRUE(decoder);
    std::vector<float> left;
    for (const Frame& frame : received) {
        if (frame.kind() != Frame::Kind::packet) continue;
        if (const auto pcm = decoder->decode(frame.bytes())) {
            const auto plane = pcm->samples(0);
            left.insert(left.end(), plane.begin(), plane.end());
        }
    }
    // The loudest tenth of a second is the tone's.
    constexpr std::size_t window = 4'800;
    ASSERT_GE(left.size(), window);
    std::size_t loudest = 0;
    double loudestEnergy = -1;
    for (std::size_t start = 0; start + window <= left.size(); start += window) {
        double energy = 0;
        for (std::size_t i = start; i < start + window; ++i) energy += double(left[i]) * left[i];
        if (energy > loudestEnergy) {
            loudestEnergy = energy;
            loudest = start;
        }
    }
    EXPECT_GT(loudestEnergy / window, 0.01) << "the tone is heard";
    const std::vector<float> tonePart(left.begin() + long(loudest), left.begin() + long(loudest + window));
    EXPECT_NEAR(strongestFrequency(tonePart), 1000, 20);
}
