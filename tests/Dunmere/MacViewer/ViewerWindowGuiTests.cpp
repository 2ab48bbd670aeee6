#include "Dunmere/MacViewer/ViewerWindow.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Dunmere/MacViewer/LinkTexts.h"
#include "Dunmere/MacViewer/MacScreenWidget.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "ViewerTestSupport.h"
#include "support/Wait.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <gtest/gtest.h>

using namespace dunmere;
using kelderin::ConnectionState;
using kelderin::RemoteMessage;
using testsupport::found;
using testsupport::ScriptedMac;
using widgettest::named;
namespace names = dunmere::ObjectNames;

namespace {

// A window over fake collaborators, shown and started, with a scripted Mac "Studio" on the manual queue that
// answers every dial.
class ViewerWindowTest : public ::testing::Test {
protected:
    ViewerWindowTest() {
        fakes.defaults->set(ClientService::relayBaseURLKey, std::string("ws://127.0.0.1:9"));
        window = new ViewerWindow(fakes.environment());
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        QCoreApplication::processEvents();  // the start task: identity, then browsing
        fakes.linkFor = [this](const viewer::Endpoint&) { return studio.answer(); };
    }
    ~ViewerWindowTest() override {
        delete window.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ClientService& client() { return window->client(); }
    void run() { fakes.queue->runPending(); }
    template <typename T>
    T* child(const char* name) { return named<T>(window.data(), name); }
    QWidget* face() { return child<QStackedWidget>(names::viewerFaces)->currentWidget(); }
    QWidget* row(const kelderin::TrustedDevice& mac) {
        return named<QWidget>(window.data(), names::viewerMacRowPrefix + QString::fromStdString(
                                                                             kelderin::DeviceIdentity::fingerprint(mac.publicKey())));
    }
    QAction* action(QWidget* owner, const char* name) { return named<QAction>(owner, name); }
    bool visible(const char* name) { return child<QWidget>(name)->isVisibleTo(window); }
    void signIn() {
        testsupport::pairWith(client(), studio);
        fakes.browser->show({found("Studio")});
        client().connect(testsupport::pairedMac(client(), "Studio"), ClientService::Route::automatic, false);
        run();
        ASSERT_TRUE(client().authorized());
    }

    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    QPointer<ViewerWindow> window;
};

TEST_F(ViewerWindowTest, TheFaceAndTitleFollowSignInStreamAndRedial) {
    EXPECT_EQ(window->windowTitle(), "Control another Mac");
    EXPECT_EQ(face()->objectName(), names::viewerSetupForm);
    EXPECT_GE(window->minimumSizeHint().width(), ViewerWindow::minimumWidth);
    EXPECT_TRUE(visible(names::viewerNoMacs));
    EXPECT_FALSE(visible(names::viewerPairingSection));
    EXPECT_FALSE(visible(names::viewerProblem));

    // Signed in without a stream: the title names the Mac, the form stays.
    signIn();
    EXPECT_EQ(window->windowTitle(), "Ostrel \u00B7 Studio");
    EXPECT_EQ(face()->objectName(), names::viewerSetupForm);

    auto* overlay = child<QLabel>(names::viewerOverlayText);
    auto* menu = child<QToolButton>(names::viewerConnectionMenu)->menu();
    client().streaming = true;
    EXPECT_EQ(face()->objectName(), names::viewerStreamPane);
    EXPECT_EQ(overlay->text(), "Starting screen\u2026");
    EXPECT_EQ(action(menu, "statsLine")->text(), "0 fps \u00B7 0.0 Mbps");
    EXPECT_EQ(action(menu, "routeLine")->text(), "Route: Local Wi-Fi");

    client().streamSize = kelderin::Size{1920, 1080};
    client().fps = 29;
    client().megabitsPerSecond = 4.26;
    EXPECT_FALSE(visible(names::viewerOverlay));
    EXPECT_EQ(child<MacScreenWidget>(names::viewerScreen)->streamSize, (kelderin::Size{1920, 1080}));
    EXPECT_EQ(action(menu, "statsLine")->text(), "29 fps \u00B7 4.3 Mbps");

    // A redial keeps the pane with its own word; once it gives up the form returns.
    client().streaming = false;
    client().reconnecting = true;
    EXPECT_EQ(face()->objectName(), names::viewerStreamPane);
    EXPECT_EQ(overlay->text(), "Reconnecting\u2026");
    client().reconnecting = false;
    EXPECT_EQ(face()->objectName(), names::viewerSetupForm);

    client().connectedMac = std::nullopt;
    EXPECT_EQ(window->windowTitle(), "Control another Mac");
    client().connectedMac = std::string("Mac [*] & Co");
    EXPECT_EQ(window->windowHandle()->title().toStdString(), "Ostrel \u00B7 Mac [*] & Co")
        << "the title bar's marker shows as written";
}

TEST_F(ViewerWindowTest, SoundToggleShowsTheSettingAndWritesIt) {
    auto* sound = action(child<QToolButton>(names::viewerConnectionMenu)->menu(), "soundToggle");
    EXPECT_TRUE(sound->isChecked());
    sound->trigger();
    EXPECT_FALSE(client().soundOn());
    EXPECT_EQ(fakes.defaults->boolValue(ClientService::soundOnKey), false);
}

// The toolbar's "Connection" opens its menu on any press, a kind of button whose menu Qt's own accessibility view
// leaves out of the window's tree: through the window's view the items are there, and pressing them works.
TEST_F(ViewerWindowTest, TheConnectionMenuIsReachableAndWorksThroughAccessibility) {
    signIn();
    client().streaming = true;
    fakes.pasteboard->copyText("copied in the viewer");
    auto* button = child<QToolButton>(names::viewerConnectionMenu);
    QAccessibleInterface* connection = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->text(QAccessible::Name), "Connection");
    EXPECT_TRUE(connection->state().hasPopup);
    ASSERT_EQ(connection->childCount(), 1);
    QAccessibleInterface* menu = connection->child(0);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->role(), QAccessible::PopupMenu);
    EXPECT_EQ(connection->indexOfChild(menu), 0);
    QStringList items;
    QAccessibleInterface* send = nullptr;
    for (int i = 0; i < menu->childCount(); ++i) {
        items << menu->child(i)->text(QAccessible::Name);
        if (items.back() == "Send clipboard") send = menu->child(i);
    }
    ASSERT_NE(send, nullptr) << items.join(" | ").toStdString();

    // "Press" opens the menu as a click does. The open menu runs its own loop: the item is pressed from inside.
    bool pressedInside = false;
    QTimer inside;
    QObject::connect(&inside, &QTimer::timeout, [&] {
        if (!button->menu()->isVisible()) return;
        inside.stop();
        pressedInside = true;
        send->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        button->menu()->hide();
    });
    inside.start(10);
    connection->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_TRUE(testsupport::waitFor([&] { return pressedInside && !button->menu()->isVisible(); }, 5000));
    run();
    EXPECT_TRUE(studio.received({RemoteMessage::Clipboard{"copied in the viewer"}}));
}

TEST_F(ViewerWindowTest, RowsSayWhereEachMacIsAndWhichRoutesItOffers) {
    // One Mac in sight with a link key; one paired before remote access, away, named like markup.
    testsupport::pairWith(client(), studio);
    const auto away = widgettest::device("<b>x</b> & co", 7);
    client().trust().add(away);
    client().paired = client().trust().devices();
    fakes.browser->show({found("Studio")});
    const auto studioMac = testsupport::pairedMac(client(), "Studio");

    EXPECT_FALSE(visible(names::viewerNoMacs));
    struct Case {
        kelderin::TrustedDevice mac;
        const char* sight;
        bool wifi;
        bool relay;
    };
    for (const Case& c : {Case{studioMac, "On this network", true, true},
                          Case{away, "Away \u00B7 over the internet", false, false}}) {
        SCOPED_TRACE(c.mac.name());
        QWidget* macRow = row(c.mac);
        ASSERT_NE(macRow, nullptr);
        auto* name = named<QLabel>(macRow, "name");
        EXPECT_EQ(name->text().toStdString(), c.mac.name());
        EXPECT_EQ(name->textFormat(), Qt::PlainText);
        EXPECT_EQ(named<QLabel>(macRow, "sight")->text(), c.sight);
        auto* connect = named<QToolButton>(macRow, "connect");
        EXPECT_EQ(connect->popupMode(), QToolButton::MenuButtonPopup);
        QStringList titles;
        for (QAction* item : connect->menu()->actions()) titles << item->text();
        EXPECT_EQ(titles, (QStringList{"Best route", "Local network", "Pontreve"}));
        EXPECT_EQ(action(connect->menu(), "connectWifi")->isEnabled(), c.wifi);
        EXPECT_EQ(action(connect->menu(), "connectRelay")->isEnabled(), c.relay);
    }

    // Every "Connect" waits while a dial is under way, and only then.
    for (const auto state : {ConnectionState::connecting, ConnectionState::handshaking, ConnectionState::connected,
                             ConnectionState::idle}) {
        client().state = state;
        const bool dialing = state == ConnectionState::connecting || state == ConnectionState::handshaking;
        EXPECT_EQ(named<QToolButton>(row(studioMac), "connect")->isEnabled(), !dialing) << int(state);
        EXPECT_EQ(named<QToolButton>(row(away), "connect")->isEnabled(), !dialing) << int(state);
    }

    client().problem = kelderin::LinkProblem{kelderin::LinkProblem::Kind::lost, "<i>gone</i>"};
    EXPECT_TRUE(visible(names::viewerProblem));
    EXPECT_EQ(child<QLabel>(names::viewerProblem)->text(), "<i>gone</i>");
    EXPECT_EQ(child<QLabel>(names::viewerProblem)->textFormat(), Qt::PlainText);

    // "Remove this Mac" forgets it at once.
    action(row(away), "removeMac")->trigger();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(client().paired().size(), 1u);
    EXPECT_EQ(window->findChildren<QWidget*>(QRegularExpression("^viewerMacRow-")).size(), 1);
}

TEST(ViewerWindowWithoutRelay, OffersNoRelayRouteAndSaysWhy) {
    QTemporaryDir scratch;
    FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    ScriptedMac studio{"Studio", {fakes.queue, fakes.queue, &fakes.clock}};
    ViewerWindow window(fakes.environment());
    window.show();
    QCoreApplication::processEvents();
    testsupport::pairWith(window.client(), studio);
    const auto mac = testsupport::pairedMac(window.client(), "Studio");
    auto* row = named<QWidget>(&window, names::viewerMacRowPrefix +
                                            QString::fromStdString(kelderin::DeviceIdentity::fingerprint(mac.publicKey())));
    ASSERT_NE(row, nullptr);
    auto* relay = named<QAction>(named<QToolButton>(row, "connect")->menu(), "connectRelay");
    EXPECT_FALSE(relay->isEnabled());
    EXPECT_EQ(relay->toolTip(), "Pontreve isn't set up on this computer: no relay address is configured.");
}

TEST_F(ViewerWindowTest, ConnectOpensTheMacsScreen) {
    testsupport::pairWith(client(), studio);
    fakes.browser->show({found("Studio")});
    named<QToolButton>(row(testsupport::pairedMac(client(), "Studio")), "connect")->click();
    EXPECT_EQ(client().assignedMac(), "Studio");
    run();
    ASSERT_TRUE(client().authorized());
    const auto& sent = studio.last().record.messages;
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const RemoteMessage& message) {
        return std::holds_alternative<RemoteMessage::StartStream>(message.value);
    }));
    EXPECT_EQ(face()->objectName(), names::viewerStreamPane);
}

TEST_F(ViewerWindowTest, PairingShowsTheMacsNameAsWrittenThenItsCode) {
    client().pairingWith = std::string("<b>x</b> & co");
    EXPECT_TRUE(visible(names::viewerPairingSection));
    EXPECT_EQ(child<QGroupBox>(names::viewerPairingSection)->title(), "Pairing with <b>x</b> && co");
    EXPECT_EQ(child<QLabel>(names::viewerLookingFor)->text(), "Looking for <b>x</b> & co on this network\u2026");
    EXPECT_TRUE(visible(names::viewerLookingFor));
    EXPECT_FALSE(visible(names::viewerPairingCode));

    client().verificationCode = std::string("042 117");
    EXPECT_FALSE(visible(names::viewerLookingFor));
    EXPECT_EQ(child<QLabel>(names::viewerPairingPrompt)->text(),
              "Check that <b>x</b> & co shows this number, then click Allow there:");
    auto* code = child<QLabel>(names::viewerPairingCode);
    EXPECT_EQ(code->text(), "042 117");
    EXPECT_EQ(code->font().pointSize(), 34);
    EXPECT_TRUE(code->font().bold());
    for (const char* label : {names::viewerLookingFor, names::viewerPairingPrompt, names::viewerPairingCode})
        EXPECT_EQ(child<QLabel>(label)->textFormat(), Qt::PlainText) << label;

    child<QPushButton>(names::viewerCancelPairing)->click();
    EXPECT_FALSE(client().pairingWith());
    EXPECT_FALSE(visible(names::viewerPairingSection));
}

TEST_F(ViewerWindowTest, PairTakesTheTypedTextTrimmedAndClearsTheField) {
    auto* field = child<QLineEdit>(names::viewerPairingLink);
    auto* pair = child<QPushButton>(names::viewerPair);
    EXPECT_EQ(field->placeholderText(), "Pairing link");
    EXPECT_FALSE(pair->isEnabled());

    // Spaces alone enable "Pair", which then hands the service an empty link.
    field->setText("   ");
    ASSERT_TRUE(pair->isEnabled());
    pair->click();
    EXPECT_EQ(client().problem(), LinkTexts::notAPairingCode());
    EXPECT_EQ(field->text(), "");
    EXPECT_FALSE(pair->isEnabled());

    // A real link with space around it pairs with the Mac that made it, which then has a row.
    fakes.browser->show({found("Studio")});
    field->setText("  " + QString::fromStdString(studio.makeInvite(kelderin::Date::now(fakes.clock)).url()) + " \t");
    pair->click();
    EXPECT_EQ(client().pairingWith(), "Studio");
    run();
    ASSERT_EQ(client().paired().size(), 1u);
    EXPECT_NE(row(client().paired().front()), nullptr);
}

// "Disconnect", closing the window and Ctrl+W over the other screen all end the session the same way: the Mac
// hears why, and nothing redials.
TEST_F(ViewerWindowTest, EndingTheSessionSaysByeAndNeverRedials) {
    for (const char* way : {"Disconnect", "close", "Ctrl+W"}) {
        SCOPED_TRACE(way);
        if (!window) {
            window = new ViewerWindow(fakes.environment());
            window->setAttribute(Qt::WA_DeleteOnClose);
            window->show();
            QCoreApplication::processEvents();
        }
        signIn();
        client().streaming = true;
        const std::size_t dials = fakes.dialled.size();
        const std::string_view ending = way;
        if (ending == "Disconnect") {
            child<QToolButton>(names::viewerDisconnect)->click();
        } else {
            if (ending == "close") {
                window->close();
            } else {
                window->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(window));
                auto* screen = child<MacScreenWidget>(names::viewerScreen);
                ASSERT_TRUE(screen->hasFocus());
                QTest::keyClick(screen, Qt::Key_W, Qt::ControlModifier);
            }
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_FALSE(window) << "the window and its service are gone before the bye goes out";
        }
        run();
        EXPECT_TRUE(studio.received({RemoteMessage::Bye{ClientService::endedReason}}));
        EXPECT_EQ(fakes.defaults->boolValue(ClientService::autoConnectKey), false);
        fakes.queue->advance(120);
        EXPECT_EQ(fakes.dialled.size(), dials);
        if (window) {
            EXPECT_FALSE(client().authorized());
            EXPECT_EQ(face()->objectName(), names::viewerSetupForm);
        }
    }
}

}  // namespace
