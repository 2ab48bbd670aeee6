// The host window's layout on the offscreen platform (HostLayoutChecks.h holds the checks), and the symbols'
// pictures.
#include "Dunmere/ui/HostLayoutChecks.h"

#include "Dunmere/ui/CardText.h"
#include "Dunmere/ui/HostFilesPanel.h"
#include "Dunmere/ui/HostTray.h"
#include "Dunmere/ui/SettingsSearch.h"
#include "Dunmere/ui/Symbols.h"
#include "Platform/Workspace/FakeWorkspace.h"

#include <QSystemTrayIcon>

#include <set>

namespace {

using namespace hostlayout;

TEST_F(HostLayout, NoRowIsWiderThanTheWindow) { checkNoRowWiderThanTheWindow(view_, scroll()); }

TEST_F(HostLayout, TheAccessPopoverHoldsItsContents) {
    checkPopoverHoldsItsContents(view_->findChild<IPhonesSection*>(), host_->trusted()[0]);
}

TEST_F(HostLayout, AJumpScrollsTheTargetIntoView) { checkJumpScrollsTheTargetIntoView(view_, scroll()); }

TEST_F(HostLayout, EverySymbolShownHasItsOwnPicture) {
    std::set<std::string> symbols;
    const auto collect = [&] {
        for (QObject* object : window_.findChildren<QObject*>()) {
            const QString symbol = object->property("symbol").toString();
            if (!symbol.isEmpty()) symbols.insert(symbol.toStdString());
        }
    };
    collect();
    view_->setQuery(" ");
    for (const char* query : {"e", "a", "o"}) {
        view_->setQuery(query);
        collect();
    }
    // And those the page shows in other states.
    for (HostPage::Spot spot : HostPage::allSpots) symbols.insert(std::string(HostPage::symbol(spot)));
    for (auto route : {HostApi::Route::wifi, HostApi::Route::direct, HostApi::Route::relay}) {
        symbols.insert(std::string(HostPage::routeSymbol(route)));
    }
    for (auto kind : {HostPage::ActivityKind::problem, HostPage::ActivityKind::success,
                      HostPage::ActivityKind::information}) {
        symbols.insert(std::string(HostPage::activitySymbol(kind)));
    }
    for (bool authorized : {false, true}) {
        for (bool controlling : {false, true}) {
            for (bool streaming : {false, true}) {
                symbols.insert(std::string(HostPage::traySymbol(authorized, controlling, streaming)));
            }
        }
    }
    SettingsSearch::State everything;
    everything.authorized = true;
    everything.deviceNames = {"Ana's iPhone"};
    for (const auto& item : SettingsSearch::searchCatalogue(everything)) symbols.insert(item.icon);
    for (const auto& chip : HostPage::statusChips({})) symbols.insert(std::string(chip.icon));
    EXPECT_GE(symbols.size(), 30u);
    for (const std::string& symbol : symbols) {
        EXPECT_TRUE(hasSymbolPicture(symbol)) << symbol;
        const QImage picture = ownSymbolIcon(symbol, Qt::black).pixmap(24, 24).toImage();
        int inked = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) inked += qAlpha(picture.pixel(x, y)) > 128;
        }
        EXPECT_GT(inked, 20) << symbol << " draws something";
    }
}

TEST_F(HostLayout, TheTrayPictureTellsWhetherAPhoneIsConnected) {
    const auto picture = [](HostTray& tray) { return tray.icon()->icon().pixmap(32, 32).toImage(); };
    host_->setAuthorized(false);
    HostTray tray(*host_);
    EXPECT_EQ(tray.symbol(), "iphone");
    const QImage alone = picture(tray);
    host_->setAuthorized(true);
    EXPECT_EQ(tray.symbol(), "iphone.radiowaves.left.and.right");
    const QImage connected = picture(tray);
    EXPECT_NE(alone, connected);
    host_->setControlling(true);
    EXPECT_NE(picture(tray), connected);
    EXPECT_NE(picture(tray), alone);
}

TEST(HostFilesPanelDates, HistoryDatesMoveOnEachMinuteWhileTheHistoryIsOpen) {
    QTemporaryDir files;
    kelderin::FakeClock clock(1'797'413'400.0);
    kelderin::ManualQueue queue(clock);
    kelderin::FileDesk::HistoryEntry entry;
    entry.id = kelderin::UUID::random();
    entry.name = "Receipt.pdf";
    entry.ok = true;
    entry.note = "Saved";
    entry.date = kelderin::Date::now(clock);
    std::ofstream(std::filesystem::path(files.path().toStdString()) / kelderin::FileDesk::historyFileName)
        << kelderin::Json::encode(std::vector{entry});
    FakeHost host(files.path().toStdString());
    HostFilesPanel panel(host, std::make_unique<platform::FakeWorkspace>(), clock, queue);
    panel.show();
    const auto note = [&] { return panel.findChild<QWidget*>(ObjectNames::historyRow)->findChild<QLabel*>("note")->text(); };
    EXPECT_TRUE(note().endsWith("just now")) << note().toStdString();
    widgettest::named<QToolButton>(&panel, ObjectNames::historyToggle)->setChecked(true);
    queue.advance(61);
    EXPECT_TRUE(note().endsWith("1 minute ago")) << note().toStdString();
    queue.advance(3 * 3600);
    EXPECT_TRUE(note().endsWith("3 hours ago")) << note().toStdString();

    // Closed, the list is not kept up to date (it is redrawn when opened again).
    widgettest::named<QToolButton>(&panel, ObjectNames::historyToggle)->setChecked(false);
    queue.advance(24 * 3600);
    EXPECT_TRUE(note().endsWith("3 hours ago")) << note().toStdString();
    widgettest::named<QToolButton>(&panel, ObjectNames::historyToggle)->setChecked(true);
    EXPECT_TRUE(note().endsWith("yesterday")) << note().toStdString();
}

}  // namespace
