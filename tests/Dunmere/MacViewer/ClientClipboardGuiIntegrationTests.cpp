#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Kelderin/channels/FileDesk.h"
#include "Platform/Pasteboard/QtPasteboard.h"
#include "support/ChildProcess.h"
#include "support/ScriptedMac.h"
#include "ViewerTestSupport.h"
#include "support/Wait.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>

using dunmere::ClientService;
using dunmere::FakeClientEnvironment;
using kelderin::RemoteMessage;

namespace {

namespace fs = std::filesystem;

// A viewer signed in to a scripted Mac whose file desk takes what comes on the files channel; the viewer reads
// the real clipboard of the test display, which xclip fills as another program would.
class ClipboardToMac : public ::testing::Test {
protected:
    void SetUp() override {
        auto environment = fakes.environment();
        environment.pasteboard = pasteboard;
        service = std::make_unique<ClientService>(environment);
        service->loadIdentity();
        testsupport::pairWith(*service, studio);
        service->startBrowsing();
        fakes.browser->report(platform::ServiceBrowser::State::Kind::ready);
        fakes.browser->show({testsupport::found("Studio")});
        fakes.linkFor = [this](const dunmere::viewer::Endpoint&) { return studio.answer(); };
        service->connect(service->paired().front(), ClientService::Route::automatic, false);
        fakes.queue->runPending();
        ASSERT_TRUE(service->authorized());

        auto& connection = *studio.last().connection;
        macDesk.attach(
            [&connection](kelderin::ByteView data) { connection.sendChannel(kelderin::Channel::files, data); },
            service->deviceID());
        auto record = std::move(connection.onChannel);
        connection.onChannel = [this, record](kelderin::Channel channel, kelderin::Bytes data) {
            if (channel == kelderin::Channel::files) macDesk.handle(data);
            record(channel, std::move(data));
        };
        macDesk.onFile = [this](const fs::path& path, const kelderin::FileTransfer::Manifest&) { received = path; };
    }

    // Fills the display's clipboard; xclip stays behind to serve it, with nothing of ours held open.
    static bool copy(const QString& command) {
        return testsupport::runChild("sh", {"-c", command + " >/dev/null 2>&1"}).exitCode == 0;
    }
    // What xclip reads from the display's clipboard, which this process owns and must serve while it waits.
    static std::optional<QByteArray> paste(const QStringList& arguments) {
        QProcess xclip;
        xclip.start("xclip", QStringList{"-selection", "clipboard", "-o"} + arguments);
        if (!xclip.waitForStarted()) return std::nullopt;
        if (!testsupport::waitFor([&] { return xclip.state() == QProcess::NotRunning; })) {
            xclip.kill();
            xclip.waitForFinished();
            return std::nullopt;
        }
        if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
        return xclip.readAllStandardOutput();
    }
    bool pumpUntil(const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return condition();
        });
    }

    QTemporaryDir scratch;
    FakeClientEnvironment fakes{fs::path(scratch.path().toStdString())};
    testsupport::ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    std::shared_ptr<platform::QtPasteboard> pasteboard = std::make_shared<platform::QtPasteboard>();
    std::unique_ptr<ClientService> service;
    kelderin::FileDesk macDesk{fs::path(scratch.path().toStdString()) / "mac", std::nullopt,
                               kelderin::FileDeskEnvironment{
                                   .mainQueue = fakes.queue, .workQueue = {}, .clock = &fakes.clock, .partialCap = 0}};
    std::optional<fs::path> received;
};

TEST_F(ClipboardToMac, TheDisplaysClipboardTextGoesToTheMac) {
    const std::string text = "über den Wolken · 雲";
    ASSERT_TRUE(copy("printf %s '" + QString::fromStdString(text) + "' | xclip -selection clipboard -i"));
    // Qt learns of the new owner through the display's events.
    ASSERT_TRUE(testsupport::waitFor([&] { return pasteboard->text() == text; }));
    service->sendClipboard();
    EXPECT_EQ(service->clipboardNotice(), "Sent to Mac clipboard");
    ASSERT_TRUE(pumpUntil([&] { return studio.received(RemoteMessage::Clipboard{text}); }));
}

TEST_F(ClipboardToMac, AClipboardImageArrivesAtTheMacsDeskAsThePixelsCopied) {
    QImage image(40, 30, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 6, y * 8, 200));
    const QString png = scratch.filePath("copied.png");
    ASSERT_TRUE(image.save(png));
    ASSERT_TRUE(copy("xclip -selection clipboard -t image/png -i '" + png + "'"));
    ASSERT_TRUE(testsupport::waitFor([&] { return !pasteboard->text() && pasteboard->imagePNG(); }));

    service->sendClipboard();
    EXPECT_EQ(service->clipboardNotice(), "Sending image to Mac clipboard");
    ASSERT_TRUE(pumpUntil([&] { return received.has_value(); }));
    EXPECT_TRUE(received->filename().string().starts_with("ostrel-clipboard-"));
    EXPECT_EQ(received->extension(), ".png");
    EXPECT_EQ(QImage(QString::fromStdString(received->string())).convertToFormat(QImage::Format_ARGB32), image);
    // Sent: the private copy is gone.
    EXPECT_TRUE(pumpUntil([&] { return fs::is_empty(fakes.folder / "scratch"); }));
}

TEST_F(ClipboardToMac, TheMacsClipboardTextIsWhatOtherProgramsPaste) {
    const std::string text = "vom Mac · 雲 & <b>x</b>";
    studio.send({RemoteMessage::Clipboard{text}});
    ASSERT_TRUE(pumpUntil([&] { return service->clipboardNotice() == std::optional<std::string>("Copied on Mac"); }));
    const auto pasted = paste({});
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->toStdString(), text);
}

TEST_F(ClipboardToMac, TheMacsClipboardImagePastesAsAPngOfTheSamePixels) {
    QImage image(48, 20, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(200, x * 5, y * 12));
    const QString file = scratch.filePath("ostrel-clipboard-from-mac.png");
    ASSERT_TRUE(image.save(file));
    macDesk.sendFile(fs::path(file.toStdString()));
    ASSERT_TRUE(pumpUntil([&] { return service->clipboardNotice() == std::optional<std::string>("Image copied on Mac"); }));

    const auto pasted = paste({"-t", "image/png"});
    ASSERT_TRUE(pasted);
    const QImage read = QImage::fromData(*pasted, "PNG");
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.convertToFormat(QImage::Format_ARGB32), image);
}

}  // namespace
