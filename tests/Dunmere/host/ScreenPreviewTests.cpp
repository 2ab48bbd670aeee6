#include "Dunmere/host/FakeScreenGrabber.h"
#include "Dunmere/host/ScreenPreview.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/protocol/HostRecords.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>

using dunmere::FakeScreenGrabber;
using dunmere::ScreenPreview;
using kelderin::Bytes;

namespace {

// A desktop-like picture: flat areas with some text-sized detail.
QImage desktop(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 90, 160));
    QPainter painter(&image);
    painter.fillRect(width / 8, height / 8, width / 2, height / 2, Qt::white);
    for (int y = height / 8; y < height * 5 / 8; y += 12) painter.fillRect(width / 6, y, width / 3, 3, Qt::black);
    return image;
}

// Every pixel random: no JPEG quality makes it small.
QImage noise(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(29);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, random.generate() | 0xff000000u);
    return image;
}

QImage decode(const Bytes& jpeg) {
    QByteArray data(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer, "JPEG");
    return reader.read();
}

struct Harness {
    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> work = std::make_shared<kelderin::ManualQueue>(clock, "work");
    std::shared_ptr<kelderin::ManualQueue> reply = std::make_shared<kelderin::ManualQueue>(clock, "reply");
    std::shared_ptr<FakeScreenGrabber> grabber = std::make_shared<FakeScreenGrabber>();
    ScreenPreview preview{grabber, work, reply};

    // Runs the preview to its answer; the outer optional says whether done was called at all.
    std::optional<std::optional<Bytes>> make(std::uint32_t display) {
        std::optional<std::optional<Bytes>> result;
        preview.makePreview(display, [&](std::optional<Bytes> jpeg) { result = std::move(jpeg); });
        work->runPending();
        reply->runPending();
        return result;
    }
};

}  // namespace

TEST(ScreenPreview, HeightFollowsTheDisplaysProportion) {
    const std::vector<std::tuple<int, int, int>> cases = {
        {2560, 1440, 202}, {1920, 1080, 202}, {1280, 800, 225}, {360, 640, 640}, {100000, 10, 1}, {0, 5, 1800},
        {800, 0, 1},
    };
    for (const auto& [width, height, expected] : cases)
        EXPECT_EQ(ScreenPreview::previewHeight(width, height), expected) << width << "x" << height;
}

TEST(ScreenPreview, FitsBoundsTheBytesAndTheMessageTheyTravelIn) {
    EXPECT_FALSE(ScreenPreview::fits({}));
    EXPECT_TRUE(ScreenPreview::fits(Bytes(kelderin::MacPreview::maxBytes, 0x00)));  // "AAAA…" Base64
    EXPECT_FALSE(ScreenPreview::fits(Bytes(kelderin::MacPreview::maxBytes + 1, 0x00)));
    // Bytes of 0xFF are "////" in Base64 and every "/" is written "\/": 30,000 of them make a message of
    // about 80,000 bytes, which the codec refuses and the connection could not carry.
    EXPECT_FALSE(ScreenPreview::fits(Bytes(30000, 0xff)));
    EXPECT_TRUE(ScreenPreview::fits(Bytes(20000, 0xff)));
}

TEST(ScreenPreview, EncodesA360WideJpegWithinTheLimit) {
    const auto jpeg = ScreenPreview::encode(desktop(2560, 1440));
    ASSERT_TRUE(jpeg);
    EXPECT_LE(jpeg->size(), kelderin::MacPreview::maxBytes);
    const QImage decoded = decode(*jpeg);
    EXPECT_EQ(decoded.width(), 360);
    EXPECT_EQ(decoded.height(), 202);
}

TEST(ScreenPreview, NoPreviewWhenEvenTheLowestQualityIsTooLarge) {
    // Full-size noise at 360 × 1800 stays far above 40,960 bytes at quality 25.
    EXPECT_EQ(ScreenPreview::encode(noise(360, 1800)), std::nullopt);
    EXPECT_EQ(ScreenPreview::encode(QImage()), std::nullopt);
}

TEST(ScreenPreview, GrabsTheNamedDisplayOrTheFirstWhenTheIdIsGone) {
    Harness harness;
    harness.grabber->screens = {{{7, 1920, 1080}, desktop(1920, 1080)}, {{9, 1080, 1920}, desktop(1080, 1920)}};

    const auto named = harness.make(9);
    ASSERT_TRUE(named && *named);
    EXPECT_EQ(decode(**named).size(), QSize(360, 640));

    const auto fallback = harness.make(12345);
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ(decode(**fallback).size(), QSize(360, 202));
    EXPECT_EQ(harness.grabber->grabbed, (std::vector<std::uint32_t>{9, 7}));
}

TEST(ScreenPreview, NoneWithoutDisplaysOrWhenTheGrabFails) {
    const std::optional<std::optional<Bytes>> answeredNone(std::in_place, std::nullopt);
    Harness harness;
    EXPECT_EQ(harness.make(1), answeredNone);
    harness.grabber->screens = {{{1, 800, 600}, QImage()}};
    EXPECT_EQ(harness.make(1), answeredNone);
    harness.grabber->screens = {{{1, 800, 600}, noise(360, 1800)}};
    EXPECT_EQ(harness.make(1), answeredNone);
}

TEST(ScreenPreview, EncodesOnTheWorkQueueAndAnswersOnTheReplyQueue) {
    Harness harness;
    harness.grabber->screens = {{{1, 1280, 800}, desktop(1280, 800)}};
    std::optional<std::optional<Bytes>> result;
    harness.preview.makePreview(1, [&](std::optional<Bytes> jpeg) { result = std::move(jpeg); });
    EXPECT_EQ(harness.reply->runPending(), 0u);
    EXPECT_EQ(harness.work->runPending(), 1u);
    EXPECT_FALSE(result);
    EXPECT_EQ(harness.reply->runPending(), 1u);
    ASSERT_TRUE(result && *result);
}
