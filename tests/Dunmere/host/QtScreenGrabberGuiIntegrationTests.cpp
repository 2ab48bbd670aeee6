// The X server of the test services, grabbed in-process through Qt.
#include "Dunmere/host/QtScreenGrabber.h"
#include "Dunmere/host/ScreenPreview.h"
#include "Kelderin/base/Queue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <gtest/gtest.h>

#include <optional>

using dunmere::QtScreenGrabber;
using dunmere::ScreenPreview;

TEST(QtScreenGrabber, ListsEveryScreenMainFirstAndGrabsItWhole) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs the X server of scripts/test-services.sh";
    QtScreenGrabber grabber;
    const auto displays = grabber.displays();
    ASSERT_EQ(displays.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
    const QRect main = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(QSize(displays.front().width, displays.front().height), main.size());
    for (const auto& display : displays) {
        EXPECT_NE(display.id, 0u);  // a monitor atom
        const QImage picture = grabber.grab(display.id);
        EXPECT_EQ(picture.size(), QSize(display.width, display.height));
    }
    EXPECT_TRUE(grabber.grab(0).isNull());
}

TEST(QtScreenGrabber, PreviewOfTheMainDisplayThroughTheMainQueue) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs the X server of scripts/test-services.sh";
    auto grabber = std::make_shared<QtScreenGrabber>();
    auto work = std::make_shared<kelderin::SerialQueue>("preview");
    ScreenPreview preview(grabber, work, kelderin::Queue::sharedMain());
    std::optional<std::optional<kelderin::Bytes>> result;
    preview.makePreview(grabber->displays().front().id, [&](std::optional<kelderin::Bytes> jpeg) { result = jpeg; });
    QDeadlineTimer deadline(20000);
    while (!result && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(result && *result);
    const QImage decoded = QImage::fromData(kelderin::toQByteArray(**result), "JPEG");
    const QRect main = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(decoded.size(), QSize(360, ScreenPreview::previewHeight(main.width(), main.height())));
}
