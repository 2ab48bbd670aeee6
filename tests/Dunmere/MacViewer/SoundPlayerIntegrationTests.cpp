#include "Dunmere/MacViewer/SoundPlayer.h"

#include "Platform/Audio/PulseSoundOutput.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"
#include "support/NullSink.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

using dunmere::SoundPlayer;
using kelderin::MacSound::Frame;

// A 440 Hz tone, encoded as a host encodes its sound and delivered as a network does, each 10 ms packet when it
// is due and once nothing for 300 ms, is played by the player into a null sink of its own on the test services'
// PulseAudio (so no other test's sound mixes in) and recorded back from its monitor with parec. Every packet must
// be heard, the ones after the stall too.
TEST(SoundPlayerIntegration, PlaysATonePulseAudioHearsBack) {
    // A sink that never rewrites what it rendered: its monitor records what was played.
    const testsupport::NullSink nullSink(QString("player_%1").arg(QCoreApplication::applicationPid()), {"norewinds=1"});
    ASSERT_TRUE(nullSink.loaded()) << "no PulseAudio: are the test services running?";
    const QString& sink = nullSink.name();

    auto encoder = platform::SoundEncoder::create();
    ASSERT_TRUE(encoder) << "libfdk-aac2 is not installed";
    const auto frames = std::uint32_t(kelderin::MacSound::sampleRate * 2);
    kelderin::PcmBuffer tone(2, frames);
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            tone.plane(c)[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * i / kelderin::MacSound::sampleRate));
        }
    }
    tone.setFrameLength(frames);
    const auto packets = encoder->encode(tone);
    ASSERT_GT(packets.size(), 150u);

    QProcess recorder;
    recorder.start("parec", {"--device=" + sink + ".monitor", "--format=s16le", "--rate=48000", "--channels=1", "--raw",
                             "--latency-msec=20"});
    ASSERT_TRUE(recorder.waitForStarted(5000)) << "parec";

    SoundPlayer player(std::make_unique<platform::PulseSoundOutput>(sink.toStdString()),
                       [](kelderin::ByteView cookie) -> std::unique_ptr<platform::SoundDecoding> {
                           return platform::SoundDecoder::create(cookie);
                       });
    player.handle(Frame::setup(encoder->magicCookie()));
    const std::size_t stallAt = packets.size() / 2;
    const auto dueAt = [&](std::size_t packet) { return std::int64_t(packet) * 10 + (packet >= stallAt ? 300 : 0); };
    QElapsedTimer clock;
    clock.start();
    std::size_t next = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        while (next < packets.size() && dueAt(next) <= clock.elapsed()) player.handle(Frame::packet(packets[next++]));
        return next == packets.size();
    }, 30000));
    ASSERT_TRUE(player.running()) << "the output did not start: is PulseAudio running?";
    QElapsedTimer tail;
    tail.start();
    testsupport::waitFor([&] { return tail.elapsed() > 500; });
    recorder.terminate();
    recorder.waitForFinished(5000);
    player.stop();

    const QByteArray raw = recorder.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const std::int16_t*>(raw.constData());
    const std::size_t count = raw.size() / 2;
    // Loud 10 ms blocks, and the energy and pitch over them.
    constexpr std::size_t block = 480;
    std::size_t loudBlocks = 0;
    double energy = 0;
    std::size_t loudSamples = 0;
    int crossings = 0;
    for (std::size_t start = 0; start + block <= count; start += block) {
        const std::int16_t* b = samples + start;
        if (std::none_of(b, b + block, [](std::int16_t s) { return std::abs(s) > 1000; })) continue;
        ++loudBlocks;
        loudSamples += block;
        for (std::size_t i = 0; i < block; ++i) {
            energy += double(b[i]) * b[i];
            if (i > 0 && (b[i - 1] < 0) != (b[i] < 0)) ++crossings;
        }
    }
    // The codec's delay and the block edges cost a few; a gap after each late packet would cost dozens.
    EXPECT_GE(loudBlocks, packets.size() - 8) << "heard " << loudBlocks << " of " << packets.size() << " packets";
    ASSERT_GT(loudSamples, 0u);
    const double rms = std::sqrt(energy / double(loudSamples)) / 32768.0;
    const double frequency = crossings / 2.0 / (double(loudSamples) / 48'000.0);
    EXPECT_GT(rms, 0.2) << "a 0.5 sine has an RMS of 0.35";
    EXPECT_NEAR(frequency, 440, 30);
}
