#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostFilesPanel.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/ui/IPhonesSection.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/SettingsSection.h"
#include "Kelderin/channels/FileDesk.h"
#include "Platform/Workspace/FakeWorkspace.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "support/Wait.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

using namespace dunmere;
namespace fs = std::filesystem;
using kelderin::Permissions;

namespace {

using widgettest::device;
using widgettest::named;

QCheckBox* accessSwitch(QWidget* popover, Permissions bit) {
    return named<QCheckBox>(popover, QString(ObjectNames::accessSwitchPrefix) + QString::number(bit.rawValue()));
}

class SectionsTest : public ::testing::Test {
protected:
    QTemporaryDir files_;
    FakeHost host_{files_.path().toStdString()};
};

TEST_F(SectionsTest, DevicesShowTheirStatusAndThePairingButtonsOnlyWithNothingPending) {
    HostView view(host_, [] { return true; }, [] { return true; });
    auto ana = device("Ana's iPhone", 1);
    auto ben = device("Ben's iPhone", 2);
    ben.linkKey = kelderin::Bytes(32, 1);
    host_.setTrusted({ana, ben});
    host_.setPeerID(ana.id());
    view.show();
    const auto status = [&](const kelderin::TrustedDevice& d) {
        return named<QWidget>(&view, QString(ObjectNames::deviceRowPrefix) + QString::fromStdString(d.id()))
            ->findChild<QLabel*>("status")->text().toStdString();
    };
    EXPECT_EQ(status(ana), "Connected now") << "connected though it has no link key";
    EXPECT_EQ(status(ben), "Paired");
    host_.setPeerID(std::nullopt);
    EXPECT_EQ(status(ana), "Home Wi-Fi only \u00b7 pair again for away");

    auto* pair = named<QPushButton>(&view, ObjectNames::pairAnotherIPhone);
    EXPECT_TRUE(pair->isVisible());
    host_.setApproval(HostApi::ApprovalRequest{"?", "Guest", "123456"});
    EXPECT_FALSE(pair->isVisible());
    EXPECT_FALSE(named<QPushButton>(&view, ObjectNames::letSomeoneHelp)->isVisible());
    host_.setApproval(std::nullopt);
    EXPECT_TRUE(pair->isVisible());

    named<QPushButton>(&view, ObjectNames::letSomeoneHelp)->click();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"showPairingCode"}));
    EXPECT_TRUE(host_.guestPairing());
    EXPECT_EQ(host_.logged, (std::vector<std::string>{"Help code shown: the helper is removed when they disconnect"}));

    // "Remove" asks through the page's confirmation.
    named<QWidget>(&view, QString(ObjectNames::deviceRowPrefix) + QString::fromStdString(ben.id()))
        ->findChild<QPushButton*>("remove")
        ->click();
    ASSERT_NE(view.removeConfirmation(), nullptr);
    EXPECT_EQ(view.removeConfirmation()->text(), "Remove Ben's iPhone?");
}

TEST_F(SectionsTest, AccessSwitchesShowTheStoredStateAndOneOpensAtATime) {
    HostView view(host_, [] { return true; }, [] { return true; });
    auto ana = device("Ana's iPhone", 1);
    auto ben = device("Ben's iPhone", 2);
    host_.setTrusted({ana, ben});
    view.show();
    auto* section = view.findChild<IPhonesSection*>();
    ASSERT_NE(section, nullptr);
    const auto rowButton = [&](const kelderin::TrustedDevice& d) {
        return named<QWidget>(&view, QString(ObjectNames::deviceRowPrefix) + QString::fromStdString(d.id()))
            ->findChild<QPushButton*>("access");
    };

    rowButton(ana)->click();
    QWidget* popover = section->accessPopover();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(section->accessFor(), ana.id());
    EXPECT_EQ(named<QLabel>(popover, "headline")->text(), "What Ana's iPhone can do");
    // No stored permissions: the standard set.
    EXPECT_TRUE(accessSwitch(popover, Permissions::screen)->isChecked());
    EXPECT_TRUE(accessSwitch(popover, Permissions::files)->isChecked());
    EXPECT_FALSE(accessSwitch(popover, Permissions::terminal)->isChecked());

    accessSwitch(popover, Permissions::terminal)->click();
    EXPECT_EQ(host_.trusted()[0].permissions, Permissions(31)) << "sound stays set";
    EXPECT_TRUE(accessSwitch(popover, Permissions::terminal)->isChecked());

    // A host that keeps the old set: the switch goes back to what is stored.
    host_.storesPermissions = false;
    accessSwitch(popover, Permissions::screen)->click();
    EXPECT_EQ(host_.calls.back(), "setPermission 1 off " + ana.id());
    EXPECT_TRUE(accessSwitch(popover, Permissions::screen)->isChecked());
    host_.storesPermissions = true;

    // Removed while open: the popover keeps the row's copy.
    host_.setTrusted({ben});
    EXPECT_EQ(named<QLabel>(popover, "headline")->text(), "What Ana's iPhone can do");

    rowButton(ben)->click();
    EXPECT_EQ(section->accessFor(), ben.id());
    QCoreApplication::processEvents();
    EXPECT_EQ(view.findChildren<QWidget*>(ObjectNames::accessPopover).size(), 1);
    section->accessPopover()->close();
    EXPECT_EQ(section->accessFor(), std::nullopt);
}

TEST_F(SectionsTest, SettingsWriteThroughAndTheRelayRowAndWakeHintFollowTheirConditions) {
    SettingsSection settings(host_);
    settings.show();
    host_.setRelayEnabled(true);
    host_.setStayAvailable(false);
    auto* remote = named<QCheckBox>(&settings, ObjectNames::remoteEnabledSwitch);
    auto* relay = named<QCheckBox>(&settings, ObjectNames::relayEnabledSwitch);
    auto* hint = named<QWidget>(&settings, ObjectNames::wakeHint);
    EXPECT_TRUE(relay->isVisible());
    EXPECT_FALSE(hint->isVisible()) << "unknown wake setting: no hint";

    remote->click();
    EXPECT_FALSE(host_.remoteEnabled());
    EXPECT_FALSE(relay->isVisible()) << "removed, not greyed";
    EXPECT_TRUE(host_.relayEnabled());
    remote->click();
    EXPECT_TRUE(relay->isVisible());
    EXPECT_TRUE(relay->isChecked()) << "comes back as it was";

    host_.setWakeForNetwork(false);
    EXPECT_TRUE(hint->isVisible());
    named<QCheckBox>(&settings, ObjectNames::stayAvailableSwitch)->click();
    EXPECT_TRUE(host_.stayAvailable());
    EXPECT_FALSE(hint->isVisible());
    host_.setStayAvailable(false);
    EXPECT_FALSE(named<QCheckBox>(&settings, ObjectNames::stayAvailableSwitch)->isChecked());
    host_.setWakeForNetwork(true);
    EXPECT_FALSE(hint->isVisible());

    named<QCheckBox>(&settings, ObjectNames::keepAwakeSwitch)->click();
    EXPECT_FALSE(host_.keepAwake());
}

// Two desks joined in memory: every message waits in a list until pumped, so each step can be looked at.
class FilesPanelTest : public SectionsTest {
protected:
    void SetUp() override {
        host_.setAuthorized(true);
        host_.setPeerAllowed(Permissions::standard);
        workspace_ = new platform::FakeWorkspace;
        panel_ = std::make_unique<HostFilesPanel>(host_, std::unique_ptr<platform::Workspace>(workspace_));
        panel_->show();
    }
    void TearDown() override {
        panel_.reset();
    }
    fs::path makeFile(const std::string& name, std::size_t size) {
        const fs::path path = fs::path(outbox_.path().toStdString()) / name;
        std::ofstream(path) << std::string(size, 'x');
        return path;
    }
    void connect() {
        host_.files().attach([this](kelderin::Bytes m) { toPhone_.push_back(std::move(m)); }, "phone");
        phone_.attach([this](kelderin::Bytes m) { toHost_.push_back(std::move(m)); }, "host");
    }
    // Delivers one message; false when none is waiting.
    bool pumpOne() {
        QCoreApplication::processEvents();
        if (!toPhone_.empty()) {
            auto m = std::move(toPhone_.front());
            toPhone_.pop_front();
            phone_.handle(m);
            return true;
        }
        if (!toHost_.empty()) {
            auto m = std::move(toHost_.front());
            toHost_.pop_front();
            host_.files().handle(m);
            return true;
        }
        return false;
    }
    template <typename Condition>
    bool pumpUntil(Condition condition) {
        return testsupport::waitFor([&] {
            if (condition()) return true;
            pumpOne();
            return condition();
        });
    }
    std::vector<QWidget*> liveRows() {
        std::vector<QWidget*> rows;
        for (QWidget* w : panel_->findChildren<QWidget*>()) {
            if (w->objectName().startsWith(ObjectNames::transferRowPrefix)) rows.push_back(w);
        }
        return rows;
    }

    QTemporaryDir outbox_;
    QTemporaryDir phoneFolder_;
    kelderin::FileDesk phone_{phoneFolder_.path().toStdString()};
    std::deque<kelderin::Bytes> toPhone_;
    std::deque<kelderin::Bytes> toHost_;
    platform::FakeWorkspace* workspace_ = nullptr;
    std::unique_ptr<HostFilesPanel> panel_;
};

TEST_F(FilesPanelTest, ARowGoesFromWaitingToSendingWithItsBarThenIntoTheHistory) {
    const fs::path file = makeFile("report.bin", 3'000'000);
    panel_->setFileChooser([&](QWidget*) { return std::vector<fs::path>{file}; });
    auto* send = named<QPushButton>(panel_.get(), ObjectNames::sendFileToIPhone);
    send->click();
    EXPECT_FALSE(send->isEnabled()) << "disabled while the file is prepared";
    // A row a layout takes is shown by a posted event: wait for that too.
    ASSERT_TRUE(testsupport::waitFor([&] { return liveRows().size() == 1 && liveRows()[0]->isVisible(); }));
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(host_.files().transfers().size(), 1u);

    QWidget* row = liveRows()[0];
    EXPECT_EQ(row->findChild<QLabel*>("detail")->text(), "Waiting for connection");
    EXPECT_FALSE(row->findChild<QProgressBar*>("bar")->isVisible());
    EXPECT_TRUE(row->findChild<QToolButton*>("cancel")->isVisible());

    connect();
    ASSERT_TRUE(pumpUntil([&] {
        const auto& t = host_.files().transfers();
        return !t.empty() && t[0].state.kind == kelderin::TransferProgress::State::Kind::sending;
    }));
    EXPECT_TRUE(liveRows()[0]->findChild<QProgressBar*>("bar")->isVisible());

    ASSERT_TRUE(pumpUntil([&] { return !host_.files().history().empty(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(liveRows().empty() || !liveRows()[0]->isVisible());
    EXPECT_EQ(named<QToolButton>(panel_.get(), ObjectNames::historyToggle)->text(), "History (1)");
    EXPECT_EQ(host_.files().history()[0].note, "Sent");
}

TEST_F(FilesPanelTest, CancelStopsATransfer) {
    const fs::path file = makeFile("big.bin", 3'000'000);
    panel_->setFileChooser([&](QWidget*) { return std::vector<fs::path>{file}; });
    panel_->sendFiles();
    ASSERT_TRUE(testsupport::waitFor([&] { return !host_.files().transfers().empty(); }));
    connect();
    ASSERT_TRUE(pumpUntil([&] {
        return host_.files().transfers()[0].state.kind == kelderin::TransferProgress::State::Kind::sending;
    }));
    liveRows()[0]->findChild<QToolButton*>("cancel")->click();
    QCoreApplication::processEvents();
    while (pumpOne()) {
    }
    EXPECT_TRUE(host_.files().transfers()[0].state.isFinished());
    EXPECT_TRUE(liveRows().empty());
    EXPECT_TRUE(phone_.history().empty() || !phone_.history()[0].ok) << "the phone kept no file";
}

TEST_F(FilesPanelTest, SeveralChosenFilesAllGoToTheDeskInOrder) {
    const std::vector<fs::path> chosen{makeFile("1.txt", 10), makeFile("2.txt", 10), makeFile("3.txt", 10)};
    panel_->setFileChooser([&](QWidget*) { return chosen; });
    panel_->sendFiles();
    ASSERT_TRUE(
        testsupport::waitFor([&] { return host_.files().transfers().size() == 3 && !host_.files().preparing(); }));
    std::vector<std::string> names;
    for (const auto& row : host_.files().transfers()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"3.txt", "2.txt", "1.txt"})) << "newest first";
    EXPECT_EQ(liveRows().size(), 3u);
}

TEST_F(FilesPanelTest, FilesChosenAfterThePermissionWasLostAreNotSent) {
    const fs::path a = makeFile("a.txt", 10);
    const fs::path b = makeFile("b.txt", 10);
    // The files permission goes while the dialog is open.
    panel_->setFileChooser([&](QWidget*) {
        host_.setPeerAllowed(Permissions(3));
        return std::vector<fs::path>{a, b};
    });
    panel_->sendFiles();
    EXPECT_FALSE(host_.files().preparing().has_value());
    QCoreApplication::processEvents();
    EXPECT_TRUE(host_.files().transfers().empty());

    host_.setAuthorized(false);
    EXPECT_FALSE(named<QPushButton>(panel_.get(), ObjectNames::sendFileToIPhone)->isEnabled());
}

TEST_F(FilesPanelTest, OpenReceivedFilesRevealsTheLastFileElseOpensTheFolderMadeAgain) {
    const fs::path folder = host_.files().folder();
    fs::remove_all(folder);
    named<QPushButton>(panel_.get(), ObjectNames::openReceivedFiles)->click();
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_EQ(workspace_->calls.size(), 1u);
    EXPECT_EQ(workspace_->calls[0], "openFolder " + folder.string());
    host_.setLastReceivedFile(folder / "photo.jpg");
    panel_->openReceivedFiles();
    EXPECT_EQ(workspace_->calls.back(), "reveal " + (folder / "photo.jpg").string());
}

// 45 entries written before the desk reads them; the newest has its file on disk, the second lost it.
TEST(FilesPanelHistory, ShowsTheCountOfAllAnd30RowsAndRevealsOnlyFilesStillThere) {
    QTemporaryDir dir;
    const fs::path folder = dir.path().toStdString();
    std::ofstream(folder / "kept.pdf") << "x";
    std::vector<kelderin::FileDesk::HistoryEntry> entries;
    for (int i = 0; i < 45; ++i) {
        kelderin::FileDesk::HistoryEntry entry;
        entry.id = kelderin::UUID::random();
        entry.name = "file " + std::to_string(i);
        entry.ok = i != 2;
        entry.note = entry.ok ? "Saved" : "Cancelled";
        if (i == 0) entry.path = (folder / "kept.pdf").string();
        if (i == 1) entry.path = (folder / "gone.pdf").string();
        entries.push_back(entry);
    }
    std::ofstream(folder / kelderin::FileDesk::historyFileName) << kelderin::Json::encode(entries);
    FakeHost host(folder);
    auto* workspace = new platform::FakeWorkspace;
    HostFilesPanel panel(host, std::unique_ptr<platform::Workspace>(workspace));
    panel.show();
    auto* toggle = named<QToolButton>(&panel, ObjectNames::historyToggle);
    EXPECT_EQ(toggle->text(), "History (45)");
    EXPECT_FALSE(named<QWidget>(&panel, ObjectNames::historyList)->isVisible()) << "starts collapsed";
    toggle->click();
    const auto rows = panel.findChildren<QWidget*>(ObjectNames::historyRow);
    ASSERT_EQ(rows.size(), 30);
    EXPECT_NE(rows[0]->findChild<QToolButton*>("reveal"), nullptr);
    EXPECT_EQ(rows[1]->findChild<QToolButton*>("reveal"), nullptr) << "its file was moved or deleted";
    EXPECT_EQ(rows[3]->findChild<QToolButton*>("reveal"), nullptr) << "no path";
    EXPECT_EQ(rows[2]->findChild<QLabel*>("note")->text().left(9), "Cancelled");
    rows[0]->findChild<QToolButton*>("reveal")->click();
    EXPECT_EQ(workspace->calls, (std::vector<std::string>{"reveal " + (folder / "kept.pdf").string()}));
    EXPECT_EQ(rows[0]->findChild<QToolButton*>("reveal")->toolTip(), "Show in folder");

    named<QPushButton>(&panel, ObjectNames::clearHistory)->click();
    EXPECT_TRUE(host.files().history().empty());
    EXPECT_FALSE(toggle->parentWidget()->isVisible()) << "the whole group goes";
}

}  // namespace
