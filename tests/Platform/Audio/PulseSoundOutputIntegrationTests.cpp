#include "Platform/Audio/PulseSoundOutput.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

using platform::PulseSoundOutput;

namespace {

QByteArray pactl(const QStringList& arguments) {
    QProcess process;
    process.start("pactl", arguments);
    process.waitForFinished(10000);
    return process.readAllStandardOutput().trimmed();
}

kelderin::PcmBuffer silence(std::uint32_t channels, std::uint32_t frames) {
    kelderin::PcmBuffer buffer(channels, frames);
    buffer.setFrameLength(frames);
    return buffer;
}

}  // namespace

// A peer that sends faster than sound plays must not grow the output's queue: a write takes what fits the
// bounded queue and says so, and what it took is what it counts as waiting. Stopped, it starts afresh.
TEST(PulseSoundOutputIntegration, TakesNoMoreThanItsQueueAndStartsAfresh) {
    const QString sink = QString("bound_%1").arg(QCoreApplication::applicationPid());
    const QByteArray module = pactl({"load-module", "module-null-sink", "sink_name=" + sink});
    ASSERT_FALSE(module.isEmpty()) << "no PulseAudio: are the test services running?";
    struct Unload {
        QByteArray module;
        ~Unload() { pactl({"unload-module", QString::fromUtf8(module)}); }
    } unload{module};

    PulseSoundOutput output(sink.toStdString());
    EXPECT_EQ(output.write(silence(2, 480)), 0u) << "wrote before it started";
    ASSERT_TRUE(output.start());
    ASSERT_TRUE(output.isRunning());

    const std::uint32_t queue = 48'000 * PulseSoundOutput::queueMs / 1000;
    // A whole second at once, mono: only the queue's worth is taken.
    const std::uint32_t first = output.write(silence(1, 48'000));
    EXPECT_GT(first, queue / 2);
    EXPECT_LE(first, queue);
    // After that, only what has played since makes room again.
    const std::uint32_t second = output.write(silence(2, 48'000));
    EXPECT_LE(std::int64_t(first) + second - output.framesPlayed(), std::int64_t(queue));

    output.stop();
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.framesPlayed(), 0);
    ASSERT_TRUE(output.start());
    EXPECT_EQ(output.write(silence(2, 480)), 480u);
}

// The player asks for a start with every packet; a sink that is missing is looked for again only after a pause,
// and found then.
TEST(PulseSoundOutputIntegration, AMissingSinkIsLookedForAgainOnlyAfterAPause) {
    const QString sink = QString("late_%1").arg(QCoreApplication::applicationPid());
    PulseSoundOutput output(sink.toStdString());
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.write(silence(2, 480)), 0u);

    const QByteArray module = pactl({"load-module", "module-null-sink", "sink_name=" + sink});
    ASSERT_FALSE(module.isEmpty()) << "no PulseAudio: are the test services running?";
    struct Unload {
        QByteArray module;
        ~Unload() { pactl({"unload-module", QString::fromUtf8(module)}); }
    } unload{module};
    EXPECT_FALSE(output.start()) << "asked the server again straight away";
    QThread::sleep(static_cast<unsigned long>(PulseSoundOutput::retryInterval.count()));
    EXPECT_TRUE(output.start());
    EXPECT_TRUE(output.isRunning());
}
