#include "Platform/Pasteboard/QtPasteboard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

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

// xclip owning the clipboard in the foreground, serving every request until another copy takes over.
struct XclipOwner {
    XclipOwner(const QStringList& arguments, const QByteArray& input = {}) {
        process.start("xclip", QStringList{"-quiet", "-selection", "clipboard"} + arguments);
        EXPECT_TRUE(process.waitForStarted(5000)) << "xclip did not start";
        if (!input.isEmpty()) process.write(input);
        process.closeWriteChannel();
    }
    ~XclipOwner() {
        ::kill(pid(), SIGCONT);
        process.kill();
        process.waitForFinished(5000);
    }
    pid_t pid() const { return pid_t(process.processId()); }
    QProcess process;
};

// readCopy on a thread of its own, the main thread serving its events meanwhile (our own copies need it).
std::optional<platform::Pasteboard::Copy> readElsewhere(const platform::Pasteboard& pasteboard,
                                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
    auto read = std::async(std::launch::async, [&] { return pasteboard.readCopy(timeout); });
    waitFor([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return read.get();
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

TEST_F(QtPasteboardTest, ACopyIsReadOffTheMainThreadWhoeverOwnsIt) {
    auto before = pasteboard_.changeCount();
    {
        XclipOwner owner({"-i"}, "read on a worker é");
        ASSERT_TRUE(waitFor([&] { return pasteboard_.changeCount() > before; }));
        EXPECT_EQ(readElsewhere(pasteboard_), (platform::Pasteboard::Copy{false, "read on a worker é", std::nullopt}));
    }
    // Three megabytes come in pieces (INCR).
    before = pasteboard_.changeCount();
    const QByteArray large(3 << 20, 'L');
    {
        XclipOwner owner({"-i"}, large);
        // The count also rises when the last owner goes; xclip owns the copy once it has read all of it.
        std::optional<platform::Pasteboard::Copy> copy;
        ASSERT_TRUE(waitFor([&] {
            copy = readElsewhere(pasteboard_, std::chrono::milliseconds(10000));
            return copy && copy->text;
        }));
        EXPECT_EQ(copy->text->size(), std::size_t(large.size()));
    }
    QTemporaryDir dir;
    const QString file = dir.filePath("picture.png");
    QImage picture(7, 5, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(file, "PNG"));
    before = pasteboard_.changeCount();
    {
        XclipOwner owner({"-t", "image/png", "-i", file});
        std::optional<platform::Pasteboard::Copy> copy;
        ASSERT_TRUE(waitFor([&] {
            copy = readElsewhere(pasteboard_);
            return copy && copy->png;
        }));
        EXPECT_FALSE(copy->text);
        EXPECT_EQ(QImage::fromData(copy->png->data(), int(copy->png->size())).pixelColor(3, 2), QColor(Qt::blue));
    }
    // Our own copies: the plain one is read, the secret one only known as concealed.
    pasteboard_.writeText("from the phone", false);
    EXPECT_EQ(readElsewhere(pasteboard_), (platform::Pasteboard::Copy{false, "from the phone", std::nullopt}));
    pasteboard_.writeText("one-time link", true);
    EXPECT_EQ(readElsewhere(pasteboard_), (platform::Pasteboard::Copy{true, std::nullopt, std::nullopt}));
}

TEST_F(QtPasteboardTest, AStoppedOwnerGivesNothingOnceTheTimeOutHasPassed) {
    const auto before = pasteboard_.changeCount();
    XclipOwner owner({"-i"}, "never answered");
    ASSERT_TRUE(waitFor([&] { return pasteboard_.changeCount() > before; }));
    ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
    EXPECT_EQ(readElsewhere(pasteboard_, std::chrono::milliseconds(500)), std::nullopt);
}

}  // namespace
