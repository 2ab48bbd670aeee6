// The setup card and the search results in the host window, over a fake host and fake permission checks.
#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostFilesPanel.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace dunmere;

namespace {

using widgettest::device;
using widgettest::named;

kelderin::PairingInvite invite() {
    return kelderin::PairingInvite(kelderin::Bytes(16, 1), kelderin::Bytes(16, 2), "Studio Mac", {1000.0});
}

class OnboardingSearchTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top != &view_) top->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QLabel* stepLabel(const char* step, const char* part) {
        QWidget* row = named<QWidget>(&view_, step);
        return row ? named<QLabel>(row, part) : nullptr;
    }
    // The titles of the result rows on the page, in order.
    std::vector<std::string> rows() {
        std::vector<std::string> titles;
        for (auto* row : view_.findChildren<QAbstractButton*>(ObjectNames::searchRow)) {
            if (row->isVisibleTo(&view_)) titles.push_back(row->property("title").toString().toStdString());
        }
        return titles;
    }
    QAbstractButton* row(const std::string& title) {
        for (auto* row : view_.findChildren<QAbstractButton*>(ObjectNames::searchRow)) {
            if (row->isVisibleTo(&view_) && row->property("title").toString().toStdString() == title) return row;
        }
        ADD_FAILURE() << "no row " << title;
        return nullptr;
    }
    void type(const QString& text) { named<QLineEdit>(&view_, ObjectNames::searchField)->setText(text); }
    QString query() { return view_.query(); }

    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
    bool screen_ = false;
    bool control_ = false;
    bool wayland_ = false;
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_{clock_};
    HostView view_{host_, [this] { return screen_; }, [this] { return control_; }};
};

TEST_F(OnboardingSearchTest, TheCardSaysWhatIsMissingAndLeavesAndReturnsWithTheChecks) {
    view_.permissionLoop().start({[] {}, nullptr, "/x", {}, &queue_, {}, [this] { return wayland_; }});
    view_.show();
    QWidget* onboarding = named<QWidget>(&view_, QString(ObjectNames::sectionPrefix) + "onboarding");
    ASSERT_TRUE(onboarding->isVisible());
    EXPECT_EQ(named<QLabel>(&view_, ObjectNames::onboardingHeading)->text(), "Set up in 3 steps");
    EXPECT_EQ(stepLabel(ObjectNames::screenStep, "title")->text(), "Let your iPhone see this screen");
    EXPECT_EQ(stepLabel(ObjectNames::screenStep, "reason")->text(), "Needs an X11 session");
    EXPECT_EQ(stepLabel(ObjectNames::controlStep, "title")->text(), "Let your iPhone control this Mac");
    EXPECT_EQ(stepLabel(ObjectNames::controlStep, "reason")->text(), "Needs the XTEST extension");
    EXPECT_FALSE(stepLabel(ObjectNames::controlStep, "done")->isVisible());
    auto* hint = named<QLabel>(&view_, ObjectNames::onboardingHint);
    EXPECT_TRUE(hint->text().startsWith("Ostrel Host sees and controls the screen through X11."));
    auto* showCode = named<QPushButton>(&view_, ObjectNames::showCode);
    ASSERT_TRUE(showCode->isVisible());
    showCode->click();
    EXPECT_EQ(host_.calls, std::vector<std::string>{"showPairingCode"});
    host_.setInvite(invite());
    EXPECT_FALSE(showCode->isVisible()) << "the pairing code is on the page already";

    // A Wayland session words step 2 differently.
    wayland_ = true;
    queue_.advance(1.0);
    EXPECT_EQ(stepLabel(ObjectNames::controlStep, "reason")->text(), "Needs an X11 session");

    // Both granted: the next pass shows them done; the store hint waits for a paired phone.
    screen_ = control_ = true;
    queue_.advance(1.0);
    EXPECT_TRUE(stepLabel(ObjectNames::screenStep, "done")->isVisible());
    EXPECT_FALSE(stepLabel(ObjectNames::screenStep, "reason")->isVisible());
    EXPECT_EQ(hint->text(), "Get Ostrel on your iPhone from the App Store, then scan the code.");
    host_.setTrusted({device("Ana's iPhone", 1)});
    EXPECT_FALSE(onboarding->isVisible()) << "all three done: the card leaves the page";

    // Lost later: back within a second, with the step missing again.
    control_ = false;
    queue_.advance(1.0);
    EXPECT_TRUE(onboarding->isVisible());
    EXPECT_TRUE(stepLabel(ObjectNames::controlStep, "reason")->isVisible());
    EXPECT_TRUE(stepLabel(ObjectNames::pairStep, "done")->isVisible());
}

TEST_F(OnboardingSearchTest, ResultsReplaceThePageAndEachRowDoesItsJob) {
    host_.setTrusted({device("Work iPhone", 1)});
    host_.setAuthorized(true);
    host_.setPeerName(std::string("Work iPhone"));
    host_.setRemoteEnabled(true);
    view_.show();

    type("  PAIR ");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pair a new iPhone", "Work iPhone"}));
    type("iphone");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pair a new iPhone", "Send a file to iPhone", "End session",
                                                "Work iPhone"}));

    // A switch: inverted through the host, and the results close.
    type("away");
    ASSERT_EQ(rows(), std::vector<std::string>{"Away from home"});
    row("Away from home")->click();
    EXPECT_FALSE(host_.remoteEnabled());
    EXPECT_TRUE(query().isEmpty());
    EXPECT_FALSE(named<QWidget>(&view_, ObjectNames::searchResults)->isVisible());
    type("away");
    EXPECT_EQ(row("Away from home")->findChild<QLabel*>("detail")->text(), "Off");

    // The help page leaves the results on screen.
    type("help page");
    row("How Ostrel works")->click();
    EXPECT_EQ(query(), "help page");

    type("end");
    row("End session")->click();
    EXPECT_EQ(host_.calls.back(), "closePeer ended on Mac");

    // A device: the removal asks first.
    type("click to remove");
    row("Work iPhone")->click();
    auto* confirmation = view_.removeConfirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), "Remove Work iPhone?");
    confirmation->close();

    // Send a file: the files panel's chooser, with the query cleared first.
    int chosen = 0;
    named<HostFilesPanel>(&view_, ObjectNames::filesPanel)->setFileChooser([&](QWidget*) {
        ++chosen;
        EXPECT_TRUE(query().isEmpty());
        return std::vector<std::filesystem::path>{};
    });
    type("send a file");
    row("Send a file to iPhone")->click();
    EXPECT_EQ(chosen, 1);

    // Without a session the two session items are gone.
    host_.setAuthorized(false);
    type("iphone");
    EXPECT_EQ(rows(), (std::vector<std::string>{"Pair a new iPhone", "Work iPhone"}));
}

TEST_F(OnboardingSearchTest, AskingForAMissingPermissionExplainsAndNoMatchQuotesTheQuery) {
    view_.show();
    type("  Zebra");
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(named<QLabel>(&view_, ObjectNames::searchNoMatch)->text(), "Nothing matches \u201c  Zebra\u201d.");

    type("screen rec");
    ASSERT_EQ(rows(), std::vector<std::string>{"Screen Recording permission"});
    EXPECT_EQ(row("Screen Recording permission")->findChild<QLabel*>("detail")->text(), "Needed");
    row("Screen Recording permission")->click();
    EXPECT_EQ(view_.permissionLoop().opening(), OnboardingRules::Permission::screen);
    QMessageBox* box = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == ObjectNames::permissionInfo && top->isVisible()) box = qobject_cast<QMessageBox*>(top);
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Needs an X11 session");
    EXPECT_TRUE(box->informativeText().startsWith("Ostrel Host sees and controls the screen through X11."));
    box->close();

    // Allowed: the ask clears `opening` at once and explains nothing.
    control_ = true;
    view_.refreshPermissions();
    type("accessib");
    EXPECT_EQ(row("Accessibility permission")->findChild<QLabel*>("detail")->text(), "Allowed");
    row("Accessibility permission")->click();
    EXPECT_EQ(view_.permissionLoop().opening(), std::nullopt);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(top->objectName() == ObjectNames::permissionInfo && top->isVisible());
    }
}

}  // namespace
