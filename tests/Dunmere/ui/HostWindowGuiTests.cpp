#include "Dunmere/DunmereApp.h"
#include "Dunmere/FakeHost.h"
#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Dunmere/MacViewer/ViewerWindow.h"
#include "Dunmere/ui/HostTray.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace dunmere;

namespace {

using widgettest::device;
using widgettest::named;

QWidget* section(HostView& view, const char* name) {
    return named<QWidget>(&view, QString(ObjectNames::sectionPrefix) + name);
}

class HostWindowTest : public ::testing::Test {
protected:
    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
};

TEST_F(HostWindowTest, SectionsFollowTheHostInPlaceAndAQueryOfSpacesKeepsThem) {
    HostView view(host_, [] { return true; }, [] { return true; });
    view.show();
    QWidget* iphones = section(view, "iphones");
    QWidget* onboarding = section(view, "onboarding");
    EXPECT_FALSE(iphones->isVisible());
    EXPECT_TRUE(onboarding->isVisible());

    host_.setTrusted({device("Ana's iPhone", 1)});
    EXPECT_EQ(section(view, "iphones"), iphones) << "updated in place, not rebuilt";
    EXPECT_TRUE(iphones->isVisible());
    EXPECT_FALSE(onboarding->isVisible()) << "ready once a device is paired";

    auto* search = named<QLineEdit>(&view, ObjectNames::searchField);
    search->setText("   ");
    EXPECT_TRUE(section(view, "settings")->isVisible());
    EXPECT_FALSE(named<QWidget>(&view, ObjectNames::searchResults)->isVisible());
    search->setText(" pair ");
    EXPECT_FALSE(section(view, "settings")->isVisible());
    EXPECT_TRUE(named<QWidget>(&view, ObjectNames::searchResults)->isVisible());

    // The rail clears the query and brings the sections back.
    named<QToolButton>(&view, "railButton-settings")->click();
    EXPECT_EQ(view.spot(), HostPage::Spot::settings);
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(section(view, "settings")->isVisible());
    EXPECT_TRUE(named<QToolButton>(&view, "railButton-settings")->isChecked());
}

TEST_F(HostWindowTest, ChipsAndAvatarShowTheHostsState) {
    HostView view(host_, [] { return true; }, [] { return false; });
    host_.setRemoteEnabled(false);
    host_.setRelayEnabled(true);
    const auto on = [&](const char* title) {
        return named<QWidget>(&view, QString(ObjectNames::chipPrefix) + title)->property("on").toBool();
    };
    EXPECT_TRUE(on("Screen"));
    EXPECT_FALSE(on("Control"));
    EXPECT_FALSE(on("Pontreve")) << "off while Away is off";
    host_.setRemoteEnabled(true);
    EXPECT_TRUE(on("Away"));
    EXPECT_TRUE(on("Pontreve"));
    EXPECT_EQ(named<QWidget>(&view, "chip-Pontreve")->toolTip(), "Pontreve: on");

    auto* avatar = named<QWidget>(&view, ObjectNames::statusAvatar);
    EXPECT_EQ(avatar->toolTip(), "Starting\u2026");
    host_.setListening(true);
    EXPECT_EQ(avatar->toolTip(), "This Mac is ready for your iPhone");
}

TEST_F(HostWindowTest, RemovalAsksFirstAndShowsTheNameLiterally) {
    host_.setTrusted({device("<b>A&B</b>", 2)});
    HostView view(host_, [] { return true; }, [] { return true; });
    view.show();

    view.confirmRemoval(host_.trusted()[0]);
    QMessageBox* box = view.removeConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Remove <b>A&B</b>?");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    box->button(QMessageBox::Cancel)->click();
    EXPECT_TRUE(host_.calls.empty()) << "cancel removes nothing";

    view.confirmRemoval(host_.trusted()[0]);
    named<QPushButton>(view.removeConfirmation(), ObjectNames::removeAndDisconnect)->click();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"removeDevice " + host_.trusted()[0].id()}));
}

TEST_F(HostWindowTest, TheTraySaysWhoIsThereAndEndsTheSession) {
    HostTray tray(host_);
    QMenu* menu = tray.menu();
    auto* line = named<QAction>(menu, ObjectNames::trayLine);
    auto* end = named<QAction>(menu, ObjectNames::trayEndSession);
    EXPECT_EQ(line->text(), "No active session");
    EXPECT_FALSE(end->isVisible());
    EXPECT_EQ(tray.symbol(), "iphone");

    host_.setAuthorized(true);
    host_.setPeerName(std::string("<b>A&B</b>"));
    host_.setControlling(true);
    EXPECT_EQ(line->text(), "<b>A&&B</b> is controlling this Mac") << "& is doubled so it shows";
    EXPECT_EQ(tray.symbol(), "hand.tap.fill");
    ASSERT_TRUE(end->isVisible());
    end->trigger();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"closePeer ended on Mac"}));
}

TEST_F(HostWindowTest, TheAppKeepsOneHostAndOpensAViewerWindowPerCommand) {
    int made = 0;
    FakeClientEnvironment viewerFakes(files_.path().toStdString());
    DunmereApp app(
        [&] {
            ++made;
            return std::make_unique<FakeHost>(files_.path().toStdString());
        },
        {[] { return true; }, [] { return true; }},
        [&] { return new ViewerWindow(viewerFakes.environment()); });
    app.showMainWindow();
    QPointer<QMainWindow> first = app.mainWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), "Ostrel Host");
    EXPECT_EQ(first->width(), HostView::width);
    auto& host = static_cast<FakeHost&>(app.host());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"start"}));

    EXPECT_FALSE(app.checkForUpdatesAction()->isEnabled());
    EXPECT_EQ(app.controlAnotherMacAction()->shortcut(), QKeySequence("Ctrl+Shift+K"));
    app.controlAnotherMacAction()->trigger();
    app.controlAnotherMacAction()->trigger();
    int viewers = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        viewers += top->isVisible() && top->windowTitle() == "Control another Mac";
    }
    EXPECT_EQ(viewers, 2);

    // Closing the window leaves the host; showing it again makes a fresh window over the same host.
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    app.showMainWindow();
    EXPECT_NE(app.mainWindow(), nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"start", "start"}));
    for (QWidget* top : QApplication::topLevelWidgets()) top->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A second start in the same desktop session hands over to the running host, which shows its window; a start on
// another display of the same user is a host of its own.
TEST_F(HostWindowTest, ALaterStartInTheSameSessionShowsTheRunningWindowOneOnAnotherDisplayDoesNot) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    testsupport::ScopedEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.path());
    testsupport::ScopedEnv display("DISPLAY", ":71");
    EXPECT_FALSE(DunmereApp::handOverToRunning()) << "handed over with nothing running";

    DunmereApp app([&] { return std::make_unique<FakeHost>(files_.path().toStdString()); },
                   {[] { return true; }, [] { return true; }});
    app.listenForLaterStarts();
    EXPECT_EQ(app.mainWindow(), nullptr);
    ASSERT_TRUE(DunmereApp::handOverToRunning());
    ASSERT_TRUE(testsupport::waitFor([&] { return app.mainWindow() && app.mainWindow()->isVisible(); }));

    testsupport::ScopedEnv otherDisplay("DISPLAY", ":72");
    EXPECT_FALSE(DunmereApp::handOverToRunning()) << "a host on :72 handed over to the one on :71";
    for (QWidget* top : QApplication::topLevelWidgets()) top->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
