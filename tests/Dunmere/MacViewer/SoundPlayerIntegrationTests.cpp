#include "Dunmere/MacViewer/SoundPlayer.h"

#include "Platform/Audio/QtSoundOutput.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"
#include "support/Wait.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using dunmere::SoundPlayer;
using kelderin::MacSound::Frame;

namespace {

QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return process.readAllStandardOutput().trimmed();
}

}  // namespace

// A 440 Hz tone, encoded as a host encodes its sound, played by the player into a null sink of its own on the
// test services' PulseAudio (so no other test's sound mixes in), and recorded back from its monitor with parec.
TEST(SoundPlayerIntegration, PlaysATonePulseAudioHearsBack) {
    const QString sink = QString("player_%1").arg(QCoreApplication::applicationPid());
    const QByteArray module = run("pactl", {"load-module", "module-null-sink", "sink_name=" + sink});
    ASSERT_FALSE(module.isEmpty()) << "no PulseAudio: are the test services running?";
    struct Unload {
        QByteArray module;
        ~Unload() { run("pactl", {"unload-module", QString::fromUtf8(module)}); }
    } unload{module};
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const QAudioDevice& device : QMediaDevices::audioOutputs()) {
            if (device.id() == sink.toUtf8()) return true;
        }
        return false;
    })) << "Qt never listed the new sink";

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

    SoundPlayer player(std::make_unique<platform::QtSoundOutput>(sink.toUtf8()),
                       [](kelderin::ByteView cookie) -> std::unique_ptr<platform::SoundDecoding> {
                           return platform::SoundDecoder::create(cookie);
                       });
    player.handle(Frame::setup(encoder->magicCookie()));
    // Packets as they come over a network: about as fast as they play, never more than 50 ms ahead.
    std::size_t next = 0;
    ASSERT_TRUE(testsupport::waitFor([&] {
        while (next < packets.size() && player.queued() < 2'400) player.handle(Frame::packet(packets[next++]));
        return next == packets.size();
    }, 30000));
    ASSERT_TRUE(player.running()) << "the output did not start: is PulseAudio running?";
    QElapsedTimer tail;
    tail.start();
    testsupport::waitFor([&] { return tail.elapsed() > 400; });
    recorder.terminate();
    recorder.waitForFinished(5000);
    player.stop();

    const QByteArray raw = recorder.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const std::int16_t*>(raw.constData());
    const std::size_t count = raw.size() / 2;
    // The loud stretch: what the player wrote, after the silence before the first buffer.
    std::size_t first = 0;
    while (first < count && std::abs(samples[first]) < 1000) ++first;
    std::size_t last = count;
    while (last > first && std::abs(samples[last - 1]) < 1000) --last;
    ASSERT_GT(last - first, 48'000u) << "heard less than a second of sound";

    double energy = 0;
    int crossings = 0;
    for (std::size_t i = first; i < last; ++i) {
        energy += double(samples[i]) * samples[i];
        if (i > first && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    const double rms = std::sqrt(energy / double(last - first)) / 32768.0;
    const double frequency = crossings / 2.0 / (double(last - first) / 48'000.0);
    EXPECT_GT(rms, 0.2) << "a 0.5 sine has an RMS of 0.35";
    EXPECT_NEAR(frequency, 440, 30);
}
