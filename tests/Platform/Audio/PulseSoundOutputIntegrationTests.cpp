#include "Platform/Audio/PulseSoundOutput.h"
#include "support/NullSink.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

using platform::PulseSoundOutput;

namespace {

kelderin::PcmBuffer silence(std::uint32_t channels, std::uint32_t frames) {
    kelderin::PcmBuffer buffer(channels, frames);
    buffer.setFrameLength(frames);
    return buffer;
}

}  // namespace

// A peer that sends faster than sound plays must not grow the output's queue: a write takes what fits the
// bounded queue and says so, and what it took is what it counts as waiting. Stopped, it starts afresh.
TEST(PulseSoundOutputIntegration, TakesNoMoreThanItsQueueAndStartsAfresh) {
    const testsupport::NullSink sink(QString("bound_%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(sink.loaded()) << "no PulseAudio: are the test services running?";

    PulseSoundOutput output(sink.name().toStdString());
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
    const QString name = QString("late_%1").arg(QCoreApplication::applicationPid());
    PulseSoundOutput output(name.toStdString());
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.write(silence(2, 480)), 0u);

    const testsupport::NullSink sink(name);
    ASSERT_TRUE(sink.loaded()) << "no PulseAudio: are the test services running?";
    EXPECT_FALSE(output.start()) << "asked the server again straight away";
    QThread::sleep(static_cast<unsigned long>(PulseSoundOutput::retryInterval.count()));
    EXPECT_TRUE(output.start());
    EXPECT_TRUE(output.isRunning());
}
