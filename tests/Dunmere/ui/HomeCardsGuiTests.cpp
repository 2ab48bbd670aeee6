#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/ActivitySection.h"
#include "Dunmere/ui/ApprovalCard.h"
#include "Dunmere/ui/FileOfferCard.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/InviteCard.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/StatusCard.h"
#include "Kelderin/base/Queue.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace dunmere;

namespace {

template <typename T>
T* named(QObject* root, const char* name) {
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QString labelText(QObject* root, const char* name) { return named<QLabel>(root, name)->text(); }

int count(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

kelderin::PairingInvite invite(std::string name, kelderin::Date expires) {
    return kelderin::PairingInvite(kelderin::Bytes(16, 7), kelderin::Bytes(16, 9), std::move(name), expires);
}

class HomeCardsTest : public ::testing::Test {
protected:
    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
    kelderin::FakeClock clock_{1'797'413'400.0};
    kelderin::ManualQueue queue_{clock_};
};

TEST_F(HomeCardsTest, CountdownTicksEachSecondAndTheInviteIsWithdrawnAtItsExpiry) {
    host_.clock = &clock_;
    const kelderin::Date start = kelderin::Date::now(clock_);
    host_.setInvite(invite("Studio", {start.sinceReference + 95.4}));
    InviteCard card(host_, queue_, clock_);
    EXPECT_EQ(labelText(&card, ObjectNames::inviteCountdown), "Expires in 1:35 \u00B7 works once");
    EXPECT_EQ(card.link(), QString::fromStdString(host_.invite()->url()));
    EXPECT_FALSE(named<QLabel>(&card, ObjectNames::inviteQR)->pixmap().isNull());

    queue_.advance(1.0);
    EXPECT_EQ(labelText(&card, ObjectNames::inviteCountdown), "Expires in 1:34 \u00B7 works once");
    queue_.advance(94.0);  // 0.4 s left: the count reads 0 but the code is still valid
    EXPECT_EQ(labelText(&card, ObjectNames::inviteCountdown), "Expires in 0:00 \u00B7 works once");
    EXPECT_EQ(count(host_.calls, "expirePairingCode"), 0);
    EXPECT_TRUE(host_.invite());

    queue_.advance(0.4);
    EXPECT_EQ(count(host_.calls, "expirePairingCode"), 1);
    EXPECT_FALSE(host_.invite()) << "withdrawn at its expiry, not a second later";
    EXPECT_TRUE(card.link().isEmpty());
    EXPECT_EQ(queue_.pendingTimers(), 0u) << "no ticks without an invite";

    // A new invite brings its own link and countdown.
    host_.setInvite(invite("Studio 2", {kelderin::Date::now(clock_).sinceReference + 120}));
    EXPECT_EQ(labelText(&card, ObjectNames::inviteCountdown), "Expires in 2:00 \u00B7 works once");
    EXPECT_EQ(card.link(), QString::fromStdString(host_.invite()->url()));
}

TEST_F(HomeCardsTest, AnInviteTheHostKeepsPastItsExpiryIsAskedForAgainOnEveryTick) {
    // Without a clock the fake withdraws nothing, as a host whose clock lags would.
    host_.setInvite(invite("Studio", {kelderin::Date::now(clock_).sinceReference + 2}));
    InviteCard card(host_, queue_, clock_);
    queue_.advance(2.0);
    EXPECT_EQ(count(host_.calls, "expirePairingCode"), 2) << "the one-shot at the expiry and the tick at it";
    queue_.advance(3.0);
    EXPECT_EQ(count(host_.calls, "expirePairingCode"), 5);
    EXPECT_EQ(labelText(&card, ObjectNames::inviteCountdown), "Expires in 0:00 \u00B7 works once");
}

TEST_F(HomeCardsTest, CopyPutsTheLinkAsASecretAndCancelWithdraws) {
    host_.setInvite(invite("Studio", {kelderin::Date::now(clock_).sinceReference + 120}));
    InviteCard card(host_, queue_, clock_);
    QApplication::clipboard()->setText("old");
    named<QPushButton>(&card, ObjectNames::copyPairingLink)->click();
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QString::fromStdString(host_.invite()->url()));
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");

    named<QPushButton>(&card, ObjectNames::cancelPairingCode)->click();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"cancelPairingCode"});
    EXPECT_TRUE(host_.logged.empty());
    EXPECT_FALSE(host_.invite());
}

TEST_F(HomeCardsTest, AFileOfferIsAnsweredOnce) {
    std::vector<bool> answers;
    host_.setFileOffer(HostApi::FileOffer{{}, "report.pdf", 4'200'000, [&](bool save) { answers.push_back(save); }});
    FileOfferCard card(host_);
    EXPECT_EQ(labelText(&card, ObjectNames::fileOfferHeadline), "Your iPhone wants to send you a file");
    EXPECT_EQ(labelText(&card, ObjectNames::fileOfferDetail), "report.pdf \u00B7 4.2 MB");
    auto* save = named<QPushButton>(&card, ObjectNames::fileOfferSave);
    save->click();
    card.answer(false);
    named<QPushButton>(&card, ObjectNames::fileOfferDecline)->click();
    EXPECT_EQ(answers, std::vector<bool>{true});

    // A new offer can be answered again; the reply may clear the offer that holds it.
    host_.setFileOffer(HostApi::FileOffer{{}, "b.txt", 3, [&](bool save) {
                                              answers.push_back(save);
                                              host_.setFileOffer(std::nullopt);
                                          }});
    named<QPushButton>(&card, ObjectNames::fileOfferDecline)->click();
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST_F(HomeCardsTest, ApprovalShowsTheNamePlainAndAnswers) {
    host_.setApproval(HostApi::ApprovalRequest{"AB12\u200B", "Ana\u202E\u0007s iPhone", "123456"});
    ApprovalCard card(host_);
    EXPECT_EQ(labelText(&card, ObjectNames::approvalHeadline), "\u201CAnas iPhone\u201D wants to control this Mac");
    EXPECT_EQ(labelText(&card, ObjectNames::approvalDeviceID), "Device ID AB12");
    EXPECT_EQ(labelText(&card, ObjectNames::approvalCode), "123456");
    EXPECT_EQ(named<QLabel>(&card, ObjectNames::approvalCode)->font().pointSize(), 34);
    named<QPushButton>(&card, ObjectNames::approvalDeny)->click();
    named<QPushButton>(&card, ObjectNames::approvalAllow)->click();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"denyPairing"});
}

class PageTest : public HomeCardsTest {
protected:
    void SetUp() override {
        host_.setTrusted({kelderin::TrustedDevice(kelderin::Bytes(65, 4), "Ana", kelderin::Date{})});
        window_.resize(HostView::width, 900);
        window_.show();
        window_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    }
    void pressReturn() {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &view_;
        QTest::keyClick(target, Qt::Key_Return);
    }

    QWidget window_;
    HostView view_{host_, [] { return true; }, [] { return true; }, clock_, &window_};
};

TEST_F(PageTest, ReturnRunsTheDefaultActionOnlyOutsideTextFieldsAndOnlyWithOneCard) {
    std::vector<bool> answers;
    host_.setApproval(HostApi::ApprovalRequest{"AB12", "Ana", "123456"});
    auto* search = named<QLineEdit>(&view_, ObjectNames::searchField);
    search->setFocus();
    pressReturn();
    EXPECT_TRUE(host_.calls.empty()) << "Return in the search field allows nobody";

    // Both cards: Return answers neither.
    host_.setFileOffer(HostApi::FileOffer{{}, "a.txt", 1, [&](bool save) { answers.push_back(save); }});
    named<QPushButton>(&view_, ObjectNames::approvalDeny)->setFocus();
    pressReturn();
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_TRUE(answers.empty());

    host_.setFileOffer(std::nullopt);
    pressReturn();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"approvePairing"});

    host_.setApproval(std::nullopt);
    host_.setFileOffer(HostApi::FileOffer{{}, "a.txt", 1, [&](bool save) { answers.push_back(save); }});
    search->setFocus();
    pressReturn();
    EXPECT_TRUE(answers.empty());
    named<QPushButton>(&view_, ObjectNames::fileOfferDecline)->setFocus();
    pressReturn();
    EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST_F(PageTest, StatusCardEndAndRoutePopover) {
    auto* end = named<QPushButton>(&view_, ObjectNames::statusEnd);
    auto* link = named<QPushButton>(&view_, ObjectNames::statusRouteLink);
    EXPECT_EQ(labelText(&view_, ObjectNames::statusTitle), "Ready");
    EXPECT_FALSE(end->isVisible());
    host_.setState(kelderin::ConnectionState::connected);
    EXPECT_TRUE(end->isVisible()) << "a pairing in progress can be ended";
    EXPECT_EQ(labelText(&view_, ObjectNames::statusTitle), "Ready");
    end->click();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"closePeer ended on Mac"});

    host_.setAuthorized(true);
    host_.setPeerName(std::string("Ana"));
    EXPECT_FALSE(link->isVisible()) << "no route, no link";
    EXPECT_FALSE(named<QLabel>(&view_, ObjectNames::statusSubtitle)->isVisible());
    host_.setPeerRoute(HostApi::Route::relay);
    EXPECT_TRUE(link->isVisible());
    EXPECT_EQ(link->text(), "Connected through Pontreve");

    auto* card = named<StatusCard>(&view_, ObjectNames::statusCard);
    link->click();
    ASSERT_TRUE(card->showRoute());
    RoutePopover* popover = card->routePopover();
    EXPECT_EQ(popover->width(), RoutePopover::popoverWidth);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(labelText(popover, ObjectNames::routeHeadline), "How Ana connects");
    auto* remote = named<QCheckBox>(popover, ObjectNames::routeRemoteSwitch);
    auto* relay = named<QCheckBox>(popover, ObjectNames::routeRelaySwitch);
    remote->click();
    EXPECT_FALSE(host_.remoteEnabled());
    EXPECT_FALSE(relay->isEnabled());
    EXPECT_TRUE(relay->isChecked()) << "greyed out, keeping its value";
    EXPECT_TRUE(host_.relayEnabled());
    remote->click();
    EXPECT_TRUE(relay->isEnabled());
    relay->click();
    EXPECT_FALSE(host_.relayEnabled());
    // A click on a switch's title flips it, as on a check box's own text.
    QLabel* remoteTitle = nullptr;
    for (QLabel* label : popover->findChildren<QLabel*>()) {
        if (label->text() == "Allow connecting when I'm away from home") remoteTitle = label;
    }
    ASSERT_NE(remoteTitle, nullptr);
    QTest::mouseClick(remoteTitle, Qt::LeftButton);
    EXPECT_FALSE(host_.remoteEnabled());
    EXPECT_FALSE(relay->isEnabled());
    QTest::mouseClick(remoteTitle, Qt::LeftButton);
    EXPECT_TRUE(host_.remoteEnabled());

    // A click outside dismisses it.
    QTest::mouseClick(popover, Qt::LeftButton, {}, QPoint(-30, -30));
    QApplication::processEvents();
    EXPECT_FALSE(card->showRoute());

    // "Advanced…" closes it, then opens the sheet.
    link->click();
    ASSERT_TRUE(card->showRoute());
    named<QPushButton>(card->routePopover(), ObjectNames::routeAdvanced)->click();
    EXPECT_FALSE(card->showRoute());
    ASSERT_NE(view_.advancedSheet(), nullptr);
    EXPECT_TRUE(view_.advancedSheet()->isVisible());
    view_.advancedSheet()->close();

    // It goes with its link.
    link->click();
    ASSERT_TRUE(card->showRoute());
    host_.setPeerRoute(std::nullopt);
    EXPECT_FALSE(card->showRoute());
    EXPECT_FALSE(link->isVisible());
}

TEST_F(PageTest, ActivityShowsTheNewestFiveAndOpensTheLog) {
    auto* section = named<ActivitySection>(&view_, ObjectNames::activitySection);
    EXPECT_NE(section->findChild<QLabel*>(ObjectNames::activityEmpty), nullptr);
    std::vector<std::string> log;
    for (int i = 1; i <= 12; ++i) log.push_back("10:00:0" + std::to_string(i % 10) + "  line " + std::to_string(i));
    log.back() = "10:00:12  Connection failed";
    host_.setLog(log);
    EXPECT_EQ(section->findChild<QLabel*>(ObjectNames::activityEmpty), nullptr);
    const auto rows = section->findChildren<QPushButton*>(ObjectNames::activityRow);
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows.front()->accessibleName(), "10:00:08  line 8");
    EXPECT_EQ(rows.back()->accessibleName(), "10:00:12  Connection failed");
    EXPECT_EQ(rows.back()->property("symbol").toString(), "exclamationmark.triangle.fill");
    QTest::mouseClick(rows[2], Qt::LeftButton, {}, QPoint(rows[2]->width() - 3, rows[2]->height() / 2));
    ASSERT_NE(view_.advancedSheet(), nullptr);
    EXPECT_TRUE(view_.advancedSheet()->isVisible());
}

// The window may open on Activity as its lines arrive, in one turn: the jump lays the page out with the new lines,
// lands on the section, and leaves the page its full height, so no section above is squeezed.
TEST_F(PageTest, AJumpInTheTurnNewLinesArriveLandsOnActivityWithThePageLaidOut) {
    std::vector<kelderin::TrustedDevice> devices;
    for (int i = 0; i < 8; ++i) {
        devices.emplace_back(kelderin::Bytes(65, std::uint8_t(i + 1)), "Phone " + std::to_string(i), kelderin::Date{});
    }
    host_.setTrusted(devices);
    auto* scroll = named<QScrollArea>(&view_, ObjectNames::pageScroll);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scroll->verticalScrollBar()->maximum() > 0; })) << "the page fits";
    QWidget* page = scroll->widget();

    host_.setLog({"09:14:02  Paired with Ana", "09:20:11  Session authorized for Ana", "09:27:30  Connection failed",
                  "09:28:03  iPhone disconnected", "09:30:00  Listening on port 20000"});
    view_.jump(HostPage::Spot::activity);
    auto* section = named<ActivitySection>(&view_, ObjectNames::activitySection);
    const auto rows = section->findChildren<QPushButton*>(ObjectNames::activityRow);
    ASSERT_EQ(rows.size(), 5);
    for (QPushButton* row : rows) {
        EXPECT_TRUE(row->isVisible());
        EXPECT_GE(row->height(), row->minimumHeight());
    }
    EXPECT_GE(page->height(), page->layout()->totalHeightForWidth(page->width()));
    QScrollBar* bar = scroll->verticalScrollBar();
    EXPECT_EQ(bar->value(), std::min(section->mapTo(page, QPoint(0, 0)).y(), bar->maximum()));
}

}  // namespace
