#include "Dunmere/MacViewer/ViewerWindow.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Kelderin/channels/SmallFile.h"
#include "Platform/Notifications/Notifier.h"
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
#include <filesystem>
#include <fstream>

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

// One viewer window signed in to its own scripted Mac, its questions shown through the given notifier.
struct SignedInViewer {
    SignedInViewer(const std::string& name, std::shared_ptr<platform::AskNotifier> notices) : mac(name, peers()) {
        auto environment = fakes.environment();
        environment.asks = std::move(notices);
        window = new ViewerWindow(environment);
        window->show();
        QCoreApplication::processEvents();  // the start task
        testsupport::pairWith(window->client(), mac);
        fakes.browser->show({found(name)});
        fakes.linkFor = [this](const viewer::Endpoint&) { return mac.answer(); };
        window->client().connect(testsupport::pairedMac(window->client(), name), ClientService::Route::automatic,
                                 false);
    }
    ~SignedInViewer() { delete window.data(); }
    kelderin::PeerConnection::Environment peers() { return {fakes.queue, fakes.queue, &fakes.clock}; }
    bool answered() {
        const auto& sent = mac.last().record.messages;
        return std::any_of(sent.begin(), sent.end(), [](const RemoteMessage& message) {
            return std::holds_alternative<RemoteMessage::AlertReply>(message.value);
        });
    }

    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac mac;
    QPointer<ViewerWindow> window;
};

int shownNotices() { return QString::fromStdString(testsupport::runChild("dunstctl", {"count", "displayed"}).output).toInt(); }

// Two windows, two Macs asking with the same id: "Allow" picked in dunst's menu on one question reaches only
// the Mac that asked it.
TEST(ViewerWindowsOnTheDesktop, AnAllowInTheNoticeReachesTheMacThatAsked) {
    const std::filesystem::path services = qEnvironmentVariable("SVC_DIR").toStdString();
    ASSERT_TRUE(std::filesystem::exists(services / "dunst-menu")) << "start the test services first";
    testsupport::runChild("dunstctl", {"close-all"});
    const auto notices = platform::DBusNotifier::shared();
    SignedInViewer studio("Studio", notices);
    SignedInViewer attic("Attic", notices);
    const auto pumpUntil = [&](const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            studio.fakes.queue->runPending();
            attic.fakes.queue->runPending();
            return condition();
        });
    };
    ASSERT_TRUE(pumpUntil([&] { return studio.window->client().authorized() && attic.window->client().authorized(); }));

    studio.mac.send({RemoteMessage::AgentAsk{"7", "Run the tests?", "asked by Studio"}});
    attic.mac.send({RemoteMessage::AgentAsk{"7", "Deploy now?", "asked by Attic"}});
    ASSERT_TRUE(pumpUntil([&] { return shownNotices() == 2; })) << "dunst shows " << shownNotices();

    std::ofstream(services / "dunst-menu.pick") << "Deploy now?";
    testsupport::runChild("dunstctl", {"context"});
    ASSERT_TRUE(pumpUntil([&] { return attic.answered(); }))
        << "dunst offered: " << kelderin::SmallFile::read(services / "dunst-menu.offered", 1 << 16).value_or("");
    EXPECT_TRUE(attic.mac.received({RemoteMessage::AlertReply{"7", true}}));
    EXPECT_TRUE(attic.window->client().agentAsks().empty());
    // Studio's question stays open, unanswered.
    EXPECT_FALSE(studio.answered());
    EXPECT_EQ(studio.window->client().agentAsks().size(), 1u);
    EXPECT_TRUE(pumpUntil([&] { return shownNotices() == 1; })) << "dunst shows " << shownNotices();
    studio.window->client().answerAgentAsk("7", false);
    EXPECT_TRUE(pumpUntil([&] { return shownNotices() == 0; })) << "dunst shows " << shownNotices();
}

}  // namespace
