#include "Dunmere/MacViewer/ViewerWindow.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/ui/ObjectNames.h"
#include "support/ChildProcess.h"
#include "support/Wait.h"
#include "ViewerTestSupport.h"

#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

using namespace dunmere;
using kelderin::RemoteMessage;
using testsupport::found;
using testsupport::ScriptedMac;
namespace names = dunmere::ObjectNames;

namespace {

// The viewer window on the test display under openbox, driven with xdotool and photographed with ImageMagick's
// import; a scripted Mac "Studio" answers every dial over in-memory links on the fake environment's queue.
class ViewerOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // OSTREL_KEEP_SHOTS=1 leaves the pictures behind for a look.
        if (qEnvironmentVariableIsSet("OSTREL_KEEP_SHOTS")) {
            shots.setAutoRemove(false);
            std::printf("shots in %s\n", qPrintable(shots.path()));
        }
        window = new ViewerWindow(fakes.environment());
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        id = QString::number(window->winId());
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", id}));
        ASSERT_TRUE(pumpUntil([&] { return window->isActiveWindow() && fakes.browser != nullptr; }));
        fakes.browser->show({found("Studio")});
        fakes.linkFor = [this](const viewer::Endpoint&) { return studio.answer(); };
    }
    void TearDown() override {
        delete window.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static bool xdotool(const QStringList& arguments) {
        return testsupport::runChild("xdotool", arguments).exitCode == 0;
    }
    bool pumpUntil(const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return condition();
        });
    }
    template <typename T>
    T* child(const char* name) {
        T* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Clicks the middle of a widget as a user would.
    bool click(QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }
    // The whole display as import sees it, once it shows what `shows` looks for.
    QImage shotUntil(const QString& name, const std::function<bool(const QImage&)>& shows) {
        const QString path = shots.filePath(name);
        QImage image;
        testsupport::waitFor([&] {
            if (testsupport::runChild("import", {"-window", "root", path}).exitCode != 0) return false;
            image = QImage(path).convertToFormat(QImage::Format_RGB32);
            return !image.isNull() && shows(image);
        });
        return image;
    }

    QTemporaryDir scratch;
    QTemporaryDir shots;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    QPointer<ViewerWindow> window;
    QString id;
};

TEST_F(ViewerOnTheDesktop, BothFacesReachTheDisplay) {
    // A point in the screen view's upper left, clear of the spinner in its middle: form there, black later.
    auto* screen = child<MacScreenWidget>(names::viewerScreen);
    auto* faces = child<QStackedWidget>(names::viewerFaces);
    const QPoint probe = faces->mapToGlobal(QPoint(faces->width() / 4, faces->height() * 3 / 4));
    const auto isBlack = [&](const QImage& image) { return image.pixel(probe) == qRgb(0, 0, 0); };
    const auto differs = [](const QImage& a, const QImage& b) { return a.size() == b.size() && a != b; };

    const QImage form = shotUntil("form.png", [&](const QImage& image) { return !isBlack(image); });
    ASSERT_FALSE(form.isNull());
    EXPECT_GT(QColor(form.pixel(probe)).lightness(), 60) << "the form is drawn in the window's colours";

    testsupport::pairWith(window->client(), studio);
    window->client().connect(testsupport::pairedMac(window->client(), "Studio"), ClientService::Route::automatic, true);
    ASSERT_TRUE(pumpUntil([&] { return window->client().streaming(); }));
    ASSERT_TRUE(pumpUntil([&] { return screen->isVisible(); }));
    const QImage stream = shotUntil("stream.png", isBlack);
    ASSERT_FALSE(stream.isNull());
    EXPECT_TRUE(isBlack(stream));
    EXPECT_TRUE(differs(form, stream));
    EXPECT_EQ(window->windowTitle(), "Ostrel \u00B7 Studio");
}

TEST_F(ViewerOnTheDesktop, ATypedLinkPairsAndClosingTheWindowSaysByeWithoutRedial) {
    const std::string link = studio.makeInvite(kelderin::Date::now(fakes.clock)).url();
    auto* field = child<QLineEdit>(names::viewerPairingLink);
    auto* pair = child<QPushButton>(names::viewerPair);
    ASSERT_TRUE(click(field));
    ASSERT_TRUE(pumpUntil([&] { return field->hasFocus(); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "2", QString::fromStdString(link)}));
    ASSERT_TRUE(pumpUntil([&] { return field->text().toStdString() == link && pair->isEnabled(); }));
    ASSERT_TRUE(click(pair));
    ASSERT_TRUE(pumpUntil([&] { return window->client().authorized(); }));
    EXPECT_EQ(field->text(), "");
    ASSERT_EQ(window->client().paired().size(), 1u);
    EXPECT_EQ(window->client().paired().front().name(), "Studio");
    const std::size_t dials = fakes.dialled.size();

    // openbox's close binding: the window manager asks, the window closes and goes.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", id}));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "alt+F4"}));
    ASSERT_TRUE(pumpUntil([&] { return window.isNull(); }));
    ASSERT_TRUE(pumpUntil([&] { return studio.received({RemoteMessage::Bye{ClientService::endedReason}}); }));
    fakes.queue->advance(120);
    EXPECT_EQ(fakes.dialled.size(), dials);
}

}  // namespace
