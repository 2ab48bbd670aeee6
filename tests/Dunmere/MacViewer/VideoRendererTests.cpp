#include "Dunmere/MacViewer/VideoRenderer.h"

#include "support/TestVideo.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

using dunmere::VideoRenderer;
using kelderin::Bytes;
using kelderin::VideoPacket;
using testsupport::TestStream;

namespace {

const std::vector<VideoPacket>& h264() {
    static const auto stream = testsupport::encodeTestStream({});
    return stream;
}

// Packets as they arrive from a host: each one decoded before the next comes.
std::vector<bool> enqueueAll(VideoRenderer& renderer, const std::vector<VideoPacket>& packets) {
    std::vector<bool> accepted;
    for (const auto& packet : packets) {
        accepted.push_back(renderer.enqueue(packet));
        renderer.drain();
    }
    return accepted;
}

QByteArray run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    return process.readAllStandardOutput();
}

TEST(VideoRenderer, ShowsRealStreamsFromTheirFirstKeyframe) {
    struct Case {
        TestStream shape;
        bool hevc;
    };
    for (const Case& c : {Case{{}, false}, Case{{.encoder = "libx265"}, true},
                          Case{{.encoder = "libx265", .tenBit = true}, true}}) {
        const auto packets = testsupport::encodeTestStream(c.shape);
        ASSERT_GE(packets.size(), 20u);
        ASSERT_TRUE(packets[0].isKeyframe);
        ASSERT_EQ(packets[0].parameterSets.size(), c.hevc ? 3u : 2u);

        VideoRenderer renderer;
        EXPECT_FALSE(renderer.enqueue(packets[1])) << "a frame before any keyframe";
        const auto accepted = enqueueAll(renderer, packets);
        EXPECT_EQ(std::count(accepted.begin(), accepted.end(), true), static_cast<long>(packets.size()))
            << c.shape.encoder << (c.shape.tenBit ? " 10-bit" : "");
        ASSERT_TRUE(renderer.layer.hasImage());
        EXPECT_EQ(renderer.layer.image().size(), QSize(320, 240));
        EXPECT_EQ(renderer.layer.image().format(), QImage::Format_ARGB32);
        EXPECT_EQ(renderer.loupeLayer.image().cacheKey(), renderer.layer.image().cacheKey()) << "decoded once";
    }
}

TEST(VideoRenderer, ParameterSetsMustBeEnoughAndUsable) {
    const auto& packets = h264();
    const auto format = [](const VideoPacket& key, bool hevc) {
        const auto unit = VideoRenderer::makeSampleBuffer(key.data, &key.parameterSets);
        return VideoRenderer::makeFormat(key.parameterSets, hevc, *unit).has_value();
    };
    VideoPacket twoSetsAsHevc = packets[0];
    twoSetsAsHevc.isHEVC = true;
    EXPECT_FALSE(format(twoSetsAsHevc, true));
    EXPECT_TRUE(format(packets[0], false));
    VideoPacket oneSet = packets[0];
    oneSet.parameterSets.pop_back();
    EXPECT_FALSE(format(oneSet, false));
    VideoPacket noSequenceSet = packets[0];
    noSequenceSet.parameterSets[0] = noSequenceSet.parameterSets[1];
    EXPECT_FALSE(format(noSequenceSet, false)) << "two picture sets and no sequence set";
    VideoPacket garbled = packets[0];
    std::fill(garbled.parameterSets[0].begin() + 1, garbled.parameterSets[0].end(), 0xFF);
    EXPECT_FALSE(format(garbled, false));

    // A keyframe with unusable sets leaves the stream that shows alone.
    VideoRenderer renderer;
    ASSERT_TRUE(renderer.enqueue(packets[0]));
    ASSERT_TRUE(renderer.enqueue(packets[1]));
    EXPECT_FALSE(renderer.enqueue(twoSetsAsHevc));
    EXPECT_FALSE(renderer.enqueue(garbled));
    EXPECT_TRUE(renderer.enqueue(packets[2]));
    EXPECT_FALSE(renderer.format()->hevc);
}

TEST(VideoRenderer, AStreamThatOutrunsTheDecoderWaitsForAKeyframe) {
    const auto& packets = h264();
    VideoRenderer renderer;
    int accepted = 0;
    for (const auto& packet : packets) accepted += renderer.enqueue(packet);
    EXPECT_LT(accepted, static_cast<int>(packets.size()));
    EXPECT_TRUE(renderer.needsKeyframe());
    renderer.drain();
    EXPECT_TRUE(renderer.enqueue(packets[0]));
}

TEST(VideoRenderer, EmptyOrBrokenDataWaitsForTheNextKeyframe) {
    const auto& packets = h264();
    ASSERT_TRUE(packets[10].isKeyframe);
    VideoPacket empty = packets[1];
    empty.data.clear();
    VideoPacket emptyKey = packets[10];
    emptyKey.data.clear();
    VideoPacket keyPastItsEnd = packets[10];
    // The first unit's length reaches past the end of the data.
    const auto size = static_cast<std::uint32_t>(keyPastItsEnd.data.size());
    for (int i = 0; i < 4; ++i) keyPastItsEnd.data[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    for (const auto& [broken, name] : {std::pair{empty, "empty frame"}, std::pair{emptyKey, "empty keyframe"},
                                       std::pair{keyPastItsEnd, "keyframe with a length past its end"}}) {
        SCOPED_TRACE(name);
        VideoRenderer renderer;
        ASSERT_TRUE(renderer.enqueue(packets[0]));
        EXPECT_FALSE(renderer.enqueue(broken));
        EXPECT_TRUE(renderer.needsKeyframe());
        EXPECT_FALSE(renderer.enqueue(packets[2]));
        EXPECT_TRUE(renderer.enqueue(packets[10]));
        EXPECT_TRUE(renderer.enqueue(packets[11]));
    }
}

TEST(VideoRenderer, APictureMoreThanTwiceAsWideAsAskedIsDamageLoggedOnce) {
    const auto wide = testsupport::encodeTestStream({.width = 640, .height = 48, .frames = 12});
    ASSERT_TRUE(wide[10].isKeyframe);
    static int warnings = 0;
    warnings = 0;
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && text.startsWith("Refusing video 640 pixels wide")) ++warnings;
    });

    VideoRenderer renderer;
    renderer.setAskedWidth(319);
    EXPECT_FALSE(renderer.enqueue(wide[0]));
    EXPECT_TRUE(renderer.needsKeyframe());
    EXPECT_FALSE(renderer.format());
    EXPECT_FALSE(renderer.enqueue(wide[1]));
    EXPECT_FALSE(renderer.enqueue(wide[10]));
    renderer.drain();
    EXPECT_FALSE(renderer.layer.hasImage());
    EXPECT_EQ(warnings, 1);

    // Twice the asked width exactly is shown.
    renderer.setAskedWidth(320);
    EXPECT_TRUE(renderer.enqueue(wide[10]));
    EXPECT_TRUE(renderer.enqueue(wide[11]));
    renderer.drain();
    ASSERT_TRUE(renderer.layer.hasImage());
    EXPECT_EQ(renderer.layer.image().width(), 640);
    qInstallMessageHandler(previous);
}

TEST(VideoRenderer, ADamagedFrameIsRefusedAtTheNextEnqueueUntilAKeyframe) {
    const auto& packets = h264();
    VideoRenderer renderer;
    enqueueAll(renderer, {packets[0], packets[1], packets[2]});
    const qint64 shown = renderer.layer.image().cacheKey();

    VideoPacket damaged = packets[3];
    // Keep the length prefixes and the NAL header; scramble the first slice.
    const std::size_t first = 4 + ((std::size_t(damaged.data[0]) << 24) | (std::size_t(damaged.data[1]) << 16) |
                                   (std::size_t(damaged.data[2]) << 8) | damaged.data[3]);
    for (std::size_t i = 6; i < first; ++i) damaged.data[i] ^= 0x5A;
    ASSERT_TRUE(renderer.enqueue(damaged));
    renderer.drain();
    EXPECT_FALSE(renderer.enqueue(packets[4])) << "the failure is read at the next enqueue";
    EXPECT_TRUE(renderer.layer.hasImage()) << "a flush keeps the picture";
    EXPECT_FALSE(renderer.enqueue(packets[5]));
    EXPECT_TRUE(renderer.enqueue(packets[10]));
    renderer.drain();
    EXPECT_NE(renderer.layer.image().cacheKey(), shown);
}

TEST(VideoRenderer, ResetRemovesThePictureAndSnapshotsLeaveTheStreamAlone) {
    const auto& packets = h264();
    VideoRenderer renderer;
    enqueueAll(renderer, {packets[0], packets[1]});
    ASSERT_TRUE(renderer.layer.hasImage());
    const qint64 shown = renderer.layer.image().cacheKey();

    EXPECT_FALSE(renderer.snapshot(packets[1]));
    const auto still = renderer.snapshot(packets[10]);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->size(), QSize(320, 240));
    EXPECT_EQ(renderer.layer.image().cacheKey(), shown);
    EXPECT_TRUE(renderer.enqueue(packets[2])) << "the live stream goes on";

    renderer.reset();
    EXPECT_FALSE(renderer.layer.hasImage());
    EXPECT_FALSE(renderer.loupeLayer.hasImage());
    EXPECT_FALSE(renderer.enqueue(packets[3]));
    renderer.drain();
    EXPECT_FALSE(renderer.layer.hasImage()) << "frames queued before the reset show nothing";
}

TEST(VideoRenderer, SampleBuffersAreAnnexBOfWellFormedUnits) {
    const std::vector<Bytes> sets{{0x67, 1}, {0x68, 2}};
    struct Case {
        Bytes data;
        bool withSets;
        std::optional<Bytes> expected;
    };
    for (const Case& c : std::vector<Case>{
             {{}, false, std::nullopt},
             {{0, 0, 0, 0}, false, std::nullopt},
             {{0, 0, 0, 3, 0x65, 1}, false, std::nullopt},
             {{0, 0, 0, 2, 0x65, 1, 0, 0}, false, std::nullopt},
             {{0, 0, 0, 2, 0x65, 1}, false, Bytes{0, 0, 0, 1, 0x65, 1}},
             {{0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65}, true,
              Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65}},
         }) {
        EXPECT_EQ(VideoRenderer::makeSampleBuffer(c.data, c.withSets ? &sets : nullptr), c.expected);
    }
}

// Checked against tools we did not write: ffprobe reads every frame of the stream as we hand it to the decoder,
// and ffmpeg's own decode of the keyframe matches the snapshot.
TEST(VideoRenderer, FFmpegAgreesWithWhatTheRendererDecodes) {
    const auto& packets = h264();
    QTemporaryDir dir;
    const QString file = dir.filePath("stream.h264");
    {
        std::ofstream out(file.toStdString(), std::ios::binary);
        for (const auto& packet : packets) {
            const auto unit =
                VideoRenderer::makeSampleBuffer(packet.data, packet.isKeyframe ? &packet.parameterSets : nullptr);
            ASSERT_TRUE(unit);
            out.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
        }
    }
    const QByteArray frames = run("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                              "frame=width,height", "-of", "csv=p=0", file});
    int sized = 0;
    for (const QByteArray& line : frames.split('\n')) sized += line.startsWith("320,240");
    EXPECT_EQ(sized, static_cast<int>(packets.size())) << frames.toStdString();

    const QString key = dir.filePath("key.h264");
    {
        const auto unit = VideoRenderer::makeSampleBuffer(packets[0].data, &packets[0].parameterSets);
        std::ofstream(key.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
    }
    const QByteArray raw = run("ffmpeg", {"-v", "error", "-i", key, "-frames:v", "1", "-pix_fmt", "bgra", "-f",
                                          "rawvideo", "-"});
    ASSERT_EQ(raw.size(), 320 * 240 * 4);
    VideoRenderer renderer;
    const auto still = renderer.snapshot(packets[0]);
    ASSERT_TRUE(still);
    int worst = 0;
    for (int y = 0; y < 240; ++y) {
        const auto* ours = still->constScanLine(y);
        const auto* theirs = reinterpret_cast<const std::uint8_t*>(raw.constData()) + y * 320 * 4;
        for (int x = 0; x < 320 * 4; ++x) {
            if (x % 4 == 3) continue;  // alpha
            worst = std::max(worst, std::abs(int(ours[x]) - int(theirs[x])));
        }
    }
    EXPECT_LE(worst, 6) << "largest channel difference from ffmpeg's decode";
}

}  // namespace
