#include "Platform/Audio/PulseSoundOutput.h"
#include "support/NullSink.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using platform::PulseSoundOutput;

namespace {

kelderin::PcmBuffer silence(std::uint32_t channels, std::uint32_t frames) {
    kelderin::PcmBuffer buffer(channels, frames);
    buffer.setFrameLength(frames);
    return buffer;
}

// Starting only asks the server; the packets that follow find the stream playing.
bool startsSoon(PulseSoundOutput& output) {
    return testsupport::waitFor([&] { return output.start(); });
}

}  // namespace

// A peer that sends faster than sound plays must not grow the output's queue: a write takes what fits the
// bounded queue and says so, and what it took is what it counts as waiting. Stopped, it starts afresh.
TEST(PulseSoundOutputIntegration, TakesNoMoreThanItsQueueAndStartsAfresh) {
    const testsupport::NullSink sink(QString("bound_%1").arg(QCoreApplication::applicationPid()));
    ASSERT_TRUE(sink.loaded()) << "no PulseAudio: are the test services running?";

    PulseSoundOutput output(sink.name().toStdString());
    EXPECT_EQ(output.write(silence(2, 480)), 0u) << "wrote before it started";
    ASSERT_TRUE(startsSoon(output));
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
    ASSERT_TRUE(startsSoon(output));
    EXPECT_EQ(output.write(silence(2, 480)), 480u);
}

// The player asks for a start with every packet; a sink that is missing is looked for again only after a pause,
// and found then.
TEST(PulseSoundOutputIntegration, AMissingSinkIsLookedForAgainOnlyAfterAPause) {
    const QString name = QString("late_%1").arg(QCoreApplication::applicationPid());
    PulseSoundOutput output(name.toStdString());
    // The server says no to the missing sink.
    EXPECT_FALSE(output.start());
    ASSERT_TRUE(testsupport::waitFor([&] { return !output.start() && !output.isStarting(); }));
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.write(silence(2, 480)), 0u);

    const testsupport::NullSink sink(name);
    ASSERT_TRUE(sink.loaded()) << "no PulseAudio: are the test services running?";
    EXPECT_FALSE(output.start());
    EXPECT_FALSE(output.isStarting()) << "asked the server again straight away";
    QThread::sleep(static_cast<unsigned long>(PulseSoundOutput::retryInterval.count()));
    EXPECT_TRUE(startsSoon(output));
    EXPECT_TRUE(output.isRunning());
}

// A server that takes the connection and never says a word: no start waits for it, each gives up after the
// answer time, and a later packet asks again.
TEST(PulseSoundOutputIntegration, AServerThatNeverAnswersHoldsNoStartUp) {
    QTemporaryDir dir;
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(dir.filePath("native")));
    int accepted = 0;
    int hungUpOn = 0;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = silent.nextPendingConnection()) {
            ++accepted;
            QObject::connect(socket, &QLocalSocket::disconnected, [&] { ++hungUpOn; });
        }
    });
    const testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + dir.filePath("native"));

    PulseSoundOutput output;
    QElapsedTimer slowest;
    qint64 longestCall = 0;
    const auto start = [&] {
        slowest.start();
        const bool started = output.start();
        longestCall = std::max(longestCall, slowest.elapsed());
        return started;
    };
    EXPECT_FALSE(start());
    EXPECT_TRUE(output.isStarting());
    ASSERT_TRUE(testsupport::waitFor([&] { return accepted == 1; }));
    // Given up on after the answer time: the connection is closed and nothing plays.
    ASSERT_TRUE(testsupport::waitFor([&] { return !start() && !output.isStarting(); }));
    EXPECT_TRUE(testsupport::waitFor([&] { return hungUpOn == 1; }));
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(output.write(silence(2, 480)), 0u);
    // The next packets ask again.
    ASSERT_TRUE(testsupport::waitFor([&] { return !start() && accepted == 2; }));
    output.stop();
    // No call waited out the answer time itself: that is the packets' to notice.
    EXPECT_LT(longestCall, std::chrono::milliseconds(PulseSoundOutput::answerTimeout).count()) << "ms in one start()";
}
