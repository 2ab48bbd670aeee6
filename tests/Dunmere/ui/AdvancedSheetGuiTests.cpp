#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/WidgetTestSupport.h"

#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace dunmere;
using widgettest::named;

namespace {

constexpr const char* toggles[] = {ObjectNames::directRouteToggle, ObjectNames::thisMacToggle,
                                   ObjectNames::activityLogToggle};
constexpr const char* contents[] = {ObjectNames::directRouteSetup, ObjectNames::thisMacDetails,
                                    ObjectNames::activityLog};

class AdvancedSheetTest : public ::testing::Test {
protected:
    void SetUp() override { view_.show(); }

    QDialog* open() {
        view_.showAdvanced();
        return view_.advancedSheet();
    }
    // "Done", then the sheet's deferred deletion.
    void done(QDialog* sheet) {
        named<QPushButton>(sheet, ObjectNames::advancedDone)->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(view_.advancedSheet(), nullptr);
    }
    QDialog* openWithDirectRoute() {
        QDialog* sheet = open();
        named<QToolButton>(sheet, ObjectNames::directRouteToggle)->click();
        return sheet;
    }
    QString label(QDialog* sheet, const char* name) { return named<QLabel>(sheet, name)->text(); }
    bool shown(QDialog* sheet, const char* name) { return named<QWidget>(sheet, name)->isVisible(); }
    QWidget* routeRow(QDialog* sheet, const char* title) {
        return named<QWidget>(sheet, QString(ObjectNames::advancedRoutePrefix) + title);
    }

    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
    HostView view_{host_, [] { return true; }, [] { return true; }};
};

TEST_F(AdvancedSheetTest, DisclosuresStartCollapsedAtEveryOpeningWhileTheTypedOverrideStays) {
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        QDialog* sheet = open();
        ASSERT_NE(sheet, nullptr);
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->size(), QSize(520, 560));
        EXPECT_TRUE(named<QPushButton>(sheet, ObjectNames::advancedDone)->isDefault());
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(named<QToolButton>(sheet, toggles[i])->isChecked()) << toggles[i];
            EXPECT_FALSE(shown(sheet, contents[i])) << contents[i];
        }
        for (std::size_t i = 0; i < 3; ++i) {
            named<QToolButton>(sheet, toggles[i])->click();
            EXPECT_TRUE(shown(sheet, contents[i])) << contents[i];
        }
        auto* field = named<QLineEdit>(sheet, ObjectNames::ipv6Field);
        if (opening == 0) QTest::keyClicks(field, "[2600::");
        EXPECT_EQ(field->text(), "[2600::") << "kept by the window for the next opening";
        done(sheet);
    }
}

TEST_F(AdvancedSheetTest, RoutesAndTheRouterSectionFollowTheHostWhileOpen) {
    host_.setListening(true);
    QDialog* sheet = openWithDirectRoute();
    EXPECT_FALSE(shown(sheet, ObjectNames::advancedConnected));
    EXPECT_TRUE(shown(sheet, ObjectNames::routerSection));
    EXPECT_TRUE(routeRow(sheet, "Home Wi-Fi")->property("on").toBool());
    EXPECT_EQ(routeRow(sheet, "Home Wi-Fi")->findChild<QLabel*>("symbol")->property("symbol"), "checkmark.circle.fill");

    // A route known while the link is still being set up shows no line.
    host_.setPeerRoute(HostApi::Route::relay);
    host_.setState(kelderin::ConnectionState::connecting);
    EXPECT_FALSE(shown(sheet, ObjectNames::advancedConnected));
    host_.setState(kelderin::ConnectionState::connected);
    EXPECT_TRUE(shown(sheet, ObjectNames::advancedConnected));
    EXPECT_TRUE(named<QWidget>(sheet, ObjectNames::advancedConnected)
                    ->findChildren<QLabel*>()
                    .constLast()
                    ->text()
                    .startsWith("iPhone is connected through Pontreve"));

    EXPECT_EQ(label(sheet, ObjectNames::listeningLine), "Starting\u2026");
    EXPECT_FALSE(shown(sheet, ObjectNames::publicAddressLine));
    EXPECT_FALSE(routeRow(sheet, "Direct internet")->property("on").toBool());
    host_.setRemoteListening(true);
    host_.setRouterMapping("Router maps port 20000");
    host_.setRemoteAddress(std::string("203.0.113.24:20000"));
    EXPECT_EQ(label(sheet, ObjectNames::listeningLine), "Listening silently on port 20000");
    EXPECT_EQ(label(sheet, ObjectNames::routerMappingLine), "Router maps port 20000");
    EXPECT_EQ(label(sheet, ObjectNames::publicAddressLine), "Public address: 203.0.113.24:20000");
    EXPECT_TRUE(routeRow(sheet, "Direct internet")->property("on").toBool());

    host_.setRemoteEnabled(false);
    EXPECT_FALSE(shown(sheet, ObjectNames::routerSection));
    EXPECT_EQ(routeRow(sheet, "Pontreve")->findChild<QLabel*>("detail")->text(),
              "Off. Turn on \u201cAllow connecting when I'm away\u201d");
    EXPECT_EQ(routeRow(sheet, "Pontreve")->findChild<QLabel*>("symbol")->property("symbol"), "minus.circle");
    host_.setRemoteEnabled(true);
    EXPECT_TRUE(shown(sheet, ObjectNames::routerSection));
}

TEST_F(AdvancedSheetTest, ThePickerWritesTheModeAndSwapsTheHostnameBlockForTheStatus) {
    host_.setRendezvousStatus("iCloud unavailable: needs a paid Apple Developer account");
    QDialog* sheet = openWithDirectRoute();
    auto* duckDNS = named<QPushButton>(sheet, "rendezvous-DuckDNS");
    auto* iCloud = named<QPushButton>(sheet, "rendezvous-iCloud");
    EXPECT_TRUE(duckDNS->isChecked());
    EXPECT_TRUE(shown(sheet, ObjectNames::dynamicDNSSettings));
    EXPECT_FALSE(shown(sheet, ObjectNames::rendezvousStatus));

    iCloud->click();
    EXPECT_EQ(host_.rendezvousMode(), kelderin::RendezvousMode::iCloud);
    EXPECT_TRUE(iCloud->isChecked());
    EXPECT_FALSE(duckDNS->isChecked());
    EXPECT_FALSE(shown(sheet, ObjectNames::dynamicDNSSettings));
    EXPECT_TRUE(shown(sheet, ObjectNames::rendezvousStatus));
    EXPECT_EQ(label(sheet, ObjectNames::rendezvousStatus), "iCloud unavailable: needs a paid Apple Developer account");

    // Changed elsewhere: the picker follows.
    host_.setRendezvousMode(kelderin::RendezvousMode::duckDNS);
    EXPECT_TRUE(duckDNS->isChecked());
    EXPECT_TRUE(shown(sheet, ObjectNames::dynamicDNSSettings));
}

TEST_F(AdvancedSheetTest, TypingTheDomainEditsTheHostWhoseEchoLeavesTextAndCursorAlone) {
    host_.setDdnsDomain("mymc");
    QDialog* sheet = openWithDirectRoute();
    auto* field = named<QLineEdit>(sheet, ObjectNames::ddnsDomainField);
    EXPECT_EQ(field->text(), "mymc");
    int echoes = 0;
    QObject::connect(&host_, &HostApi::ddnsDomainChanged, [&] { ++echoes; });
    field->setFocus();
    field->setCursorPosition(3);
    QTest::keyClicks(field, "a");
    field->setCursorPosition(1);
    QTest::keyClick(field, Qt::Key_Delete);
    EXPECT_EQ(echoes, 2);
    EXPECT_EQ(host_.ddnsDomain(), "mmac");
    EXPECT_EQ(field->text(), "mmac");
    EXPECT_EQ(field->cursorPosition(), 1);
    EXPECT_TRUE(host_.calls.empty()) << "nothing is stored before Save";

    host_.setDdnsDomain("studio");
    EXPECT_EQ(field->text(), "studio") << "a change from elsewhere reaches the field";
}

TEST_F(AdvancedSheetTest, SavingTheTokenHandsItToTheHostAndEmptiesTheField) {
    host_.setDdnsDomain("mymac");
    QDialog* sheet = openWithDirectRoute();
    auto* token = named<QLineEdit>(sheet, ObjectNames::ddnsTokenField);
    auto* save = named<QPushButton>(sheet, ObjectNames::ddnsSave);
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    EXPECT_EQ(token->placeholderText(), "token");
    EXPECT_FALSE(save->isEnabled()) << "no token typed and none stored";

    const QString secret = "9f1c-secret-token";
    QTest::keyClicks(token, secret);
    EXPECT_TRUE(save->isEnabled());
    save->click();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"setDynamicDNS mymac (token)"});
    EXPECT_TRUE(token->text().isEmpty());
    EXPECT_EQ(token->placeholderText(), "token saved \u2014 enter to replace");
    EXPECT_TRUE(save->isEnabled()) << "a stored token and a domain";
    for (QWidget* widget : sheet->findChildren<QWidget*>()) {
        const auto* label = qobject_cast<QLabel*>(widget);
        EXPECT_FALSE((label && label->text().contains(secret)) || widget->toolTip().contains(secret) ||
                     widget->accessibleName().contains(secret))
            << widget->objectName().toStdString();
    }

    // Saving again with the field empty keeps the stored token.
    save->click();
    EXPECT_EQ(host_.calls.back(), "setDynamicDNS mymac (no token)");
    done(sheet);
    sheet = openWithDirectRoute();
    EXPECT_TRUE(named<QLineEdit>(sheet, ObjectNames::ddnsTokenField)->text().isEmpty());
}

TEST_F(AdvancedSheetTest, AnAcceptedOverrideEmptiesTheFieldARefusedOneStaysAndAutoRemovesIt) {
    QDialog* sheet = openWithDirectRoute();
    auto* field = named<QLineEdit>(sheet, ObjectNames::ipv6Field);
    auto* save = named<QPushButton>(sheet, ObjectNames::ipv6Save);
    auto* autoButton = named<QPushButton>(sheet, ObjectNames::ipv6Auto);
    EXPECT_EQ(field->placeholderText(), "override, e.g. [2600:\u2026]:20000");
    EXPECT_EQ(field->width(), 300);
    QTest::keyClicks(field, " \t ");
    EXPECT_FALSE(save->isEnabled());
    field->clear();
    EXPECT_FALSE(autoButton->isVisible());

    QTest::keyClicks(field, "[2600::1]");
    save->click();
    EXPECT_EQ(host_.manualIPv6(), "[2600::1]:20000");
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), "[2600::1]:20000");
    EXPECT_EQ(label(sheet, ObjectNames::ipv6Override), "Advertising override: [2600::1]:20000");
    EXPECT_TRUE(autoButton->isVisible());
    EXPECT_FALSE(shown(sheet, ObjectNames::ipv6Error));

    for (const char* refused : {"fe80::1", "[fd00::1]", "[2600::1]:0"}) {
        SCOPED_TRACE(refused);
        field->clear();
        QTest::keyClicks(field, refused);
        save->click();
        EXPECT_EQ(field->text(), refused) << "kept to be corrected";
        EXPECT_TRUE(shown(sheet, ObjectNames::ipv6Error));
        EXPECT_EQ(label(sheet, ObjectNames::ipv6Error),
                  "Enter a global IPv6 like [2600:\u2026]:20000 (or leave blank to auto-detect).");
        EXPECT_TRUE(shown(sheet, ObjectNames::ipv6Override)) << "the previous override stays in force";
    }

    autoButton->click();
    EXPECT_EQ(host_.calls.back(), "setManualIPv6 ");
    EXPECT_EQ(host_.manualIPv6(), std::nullopt);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(autoButton->isVisible());
    EXPECT_FALSE(shown(sheet, ObjectNames::ipv6Override));
    EXPECT_FALSE(shown(sheet, ObjectNames::ipv6Error));
    EXPECT_EQ(field->placeholderText(), "override, e.g. [2600:\u2026]:20000");
}

TEST_F(AdvancedSheetTest, TheCostlyReadingsAreTakenAtOpeningAndSetUpNotOnEveryRedraw) {
    host_.globalIPv6 = "2a02:8071::5";
    QDialog* sheet = open();
    EXPECT_EQ(host_.tokenChecks, 1);
    EXPECT_EQ(host_.ipv6Detections, 1);
    host_.setRouterMapping("Router maps port 20000");
    host_.setDdnsStatus("Updating hostname\u2026");
    host_.log("Listening on port 20000");
    EXPECT_EQ(host_.tokenChecks, 1);
    EXPECT_EQ(host_.ipv6Detections, 1);

    host_.globalIPv6.reset();
    named<QToolButton>(sheet, ObjectNames::directRouteToggle)->click();
    EXPECT_EQ(host_.tokenChecks, 2);
    EXPECT_EQ(host_.ipv6Detections, 2);
    EXPECT_EQ(label(sheet, ObjectNames::detectedIPv6), "none on this network");

    host_.setDdnsDomain("mymac");
    QTest::keyClicks(named<QLineEdit>(sheet, ObjectNames::ddnsTokenField), "abc");
    named<QPushButton>(sheet, ObjectNames::ddnsSave)->click();
    EXPECT_EQ(host_.tokenChecks, 3) << "asked again after Save";
}

TEST_F(AdvancedSheetTest, ThisMacAndEveryLogLineOldestFirst) {
    host_.setDeviceID("7F3A9C21D04B86E5");
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back("line " + std::to_string(i));
    host_.setLog(lines);
    QDialog* sheet = open();
    EXPECT_EQ(label(sheet, ObjectNames::deviceIDValue), "7F3A9C21D04B86E5");
    EXPECT_EQ(label(sheet, ObjectNames::keyStorageValue), "Keychain");
    EXPECT_TRUE(named<QLabel>(sheet, ObjectNames::deviceIDValue)->textInteractionFlags() & Qt::TextSelectableByMouse);

    const auto shownLines = [&] {
        QStringList texts;
        for (QLabel* line : named<QWidget>(sheet, ObjectNames::activityLog)->findChildren<QLabel*>(ObjectNames::activityLogLine))
            texts << line->text();
        return texts;
    };
    QStringList expected;
    for (const std::string& line : lines) expected << QString::fromStdString(line);
    EXPECT_EQ(shownLines(), expected);
    host_.log("<b>line 50</b>");
    expected.removeFirst();
    expected << "<b>line 50</b>";
    EXPECT_EQ(shownLines(), expected);
    EXPECT_EQ(named<QWidget>(sheet, ObjectNames::activityLog)->findChildren<QLabel*>().constLast()->textFormat(),
              Qt::PlainText);
    EXPECT_FALSE(named<QPushButton>(sheet, ObjectNames::reportSecurityLink)->isEnabled())
        << "this build names no support address";
}

}  // namespace
