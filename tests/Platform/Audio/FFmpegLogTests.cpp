#include "Kelderin/base/Clock.h"
#include "Platform/Audio/FFmpegLog.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"

#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <vector>

using kelderin::FakeClock;
using platform::FFmpegLog;

namespace {

struct Capture {
    FakeClock clock;
    std::vector<std::string> lines;
    FFmpegLog log{clock, [this](const std::string& line) { lines.push_back(line); }};
};

// What reaches Qt's log under the FFmpeg category while it is installed.
std::vector<std::string>* captured = nullptr;
void captureMessage(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (captured && context.category && std::string(context.category) == "ostrel.ffmpeg")
        captured->push_back(text.toStdString());
}

}  // namespace

TEST(FFmpegLog, PassesWarningsAndWorseOnly) {
    const std::pair<int, bool> levels[] = {
        {AV_LOG_PANIC, true}, {AV_LOG_FATAL, true}, {AV_LOG_ERROR, true}, {AV_LOG_WARNING, true},
        {AV_LOG_INFO, false}, {AV_LOG_VERBOSE, false}, {AV_LOG_DEBUG, false}, {AV_LOG_TRACE, false},
    };
    for (const auto& [level, passes] : levels) {
        Capture capture;
        capture.log.log(level, "line\n");
        EXPECT_EQ(capture.lines, passes ? std::vector<std::string>{"line"} : std::vector<std::string>{}) << level;
    }
}

TEST(FFmpegLog, WritesABurstPerWindowAndCountsWhatItHeldBack) {
    Capture capture;
    for (int n = 0; n < 100; ++n) capture.log.log(AV_LOG_ERROR, "bad packet " + std::to_string(n));
    ASSERT_EQ(capture.lines.size(), std::size_t(FFmpegLog::burst));
    EXPECT_EQ(capture.lines.front(), "bad packet 0");
    EXPECT_EQ(capture.lines.back(), "bad packet " + std::to_string(FFmpegLog::burst - 1));

    capture.clock.advance(FFmpegLog::window - 1);
    capture.log.log(AV_LOG_ERROR, "still held");
    EXPECT_EQ(capture.lines.size(), std::size_t(FFmpegLog::burst));

    capture.lines.clear();
    capture.clock.advance(1);
    capture.log.log(AV_LOG_ERROR, "next window");
    EXPECT_EQ(capture.lines, (std::vector<std::string>{
                                 std::to_string(100 - FFmpegLog::burst + 1) + " more FFmpeg messages were held back",
                                 "next window"}));
}

TEST(FFmpegLog, APeersBadPacketsWriteABoundedNumberOfLines) {
    std::vector<std::string> lines;
    captured = &lines;
    const auto previous = qInstallMessageHandler(captureMessage);
    {
        auto encoder = platform::SoundEncoder::create();
        ASSERT_TRUE(encoder) << "run scripts/deps.sh";
        auto decoder = platform::SoundDecoder::create(encoder->magicCookie());
        ASSERT_TRUE(decoder);
        int refused = 0;
        for (int n = 0; n < 2'000; ++n)
            if (!decoder->decode(kelderin::Bytes(200, static_cast<std::uint8_t>(0xA5 ^ n)))) ++refused;
        EXPECT_GT(refused, 1'000) << "the packets were meant to be bad";
    }
    qInstallMessageHandler(previous);
    captured = nullptr;
    EXPECT_GE(lines.size(), 1u) << "the codec's complaints arrive through our log";
    EXPECT_LE(lines.size(), std::size_t(FFmpegLog::burst) + 1) << "and not one for each packet";
}
