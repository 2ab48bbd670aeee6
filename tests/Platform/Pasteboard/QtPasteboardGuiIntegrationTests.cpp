#include "Platform/Pasteboard/QtPasteboard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The desktop clipboard of the test services' X server, driven from the outside with xclip.
namespace {

bool waitFor(const std::function<bool()>& predicate, int milliseconds = 20000) {
    QDeadlineTimer deadline(milliseconds);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs xclip while this process keeps serving its own selection; returns its standard output.
QByteArray xclip(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start("xclip", arguments);
    if (!process.waitForStarted(5000)) return "<xclip did not start>";
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    waitFor([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput();
}

class QtPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server"; }
    platform::QtPasteboard pasteboard_;
};

TEST_F(QtPasteboardTest, TextGoesBothWaysAndEveryChangeCounts) {
    const auto before = pasteboard_.changeCount();
    xclip({"-selection", "clipboard", "-i"}, "copied elsewhere é");
    ASSERT_TRUE(waitFor([&] { return pasteboard_.changeCount() > before; }));
    EXPECT_EQ(pasteboard_.text(), "copied elsewhere é");
    EXPECT_FALSE(pasteboard_.isConcealed());

    const auto seen = pasteboard_.changeCount();
    pasteboard_.writeText("from the phone", false);
    EXPECT_GT(pasteboard_.changeCount(), seen) << "our own write counts at once";
    EXPECT_EQ(xclip({"-selection", "clipboard", "-o"}), "from the phone");

    pasteboard_.writeText("one-time link", true);
    EXPECT_TRUE(pasteboard_.isConcealed());
    EXPECT_EQ(xclip({"-selection", "clipboard", "-o", "-t", "x-kde-passwordManagerHint"}), "secret");
}

TEST_F(QtPasteboardTest, ImagesGoBothWaysAsPNG) {
    QTemporaryDir dir;
    const QString file = dir.filePath("picture.png");
    QImage picture(7, 5, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(file, "PNG"));

    const auto before = pasteboard_.changeCount();
    xclip({"-selection", "clipboard", "-t", "image/png", "-i", file});
    ASSERT_TRUE(waitFor([&] { return pasteboard_.changeCount() > before; }));
    EXPECT_FALSE(pasteboard_.text());
    const auto png = pasteboard_.imagePNG();
    ASSERT_TRUE(png);
    EXPECT_EQ(QImage::fromData(png->data(), static_cast<int>(png->size())).pixelColor(3, 2), QColor(Qt::blue));

    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(file, "PNG"));
    ASSERT_TRUE(pasteboard_.writeImageFile(file.toStdString()));
    const QByteArray out = xclip({"-selection", "clipboard", "-o", "-t", "image/png"});
    EXPECT_EQ(QImage::fromData(out).pixelColor(3, 2), QColor(Qt::green));
    EXPECT_FALSE(pasteboard_.writeImageFile(dir.filePath("missing.png").toStdString()));
}

}  // namespace
