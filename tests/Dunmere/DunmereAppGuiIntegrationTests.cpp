// The app on the test services' desktop, whose tray host is trayer.
#include "Dunmere/DunmereApp.h"

#include "Dunmere/FakeHost.h"
#include "Dunmere/capture/ChromeReader.h"
#include "Dunmere/ui/HostTray.h"

#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace dunmere;

TEST(DunmereAppDesktop, ThePhoneLearnsWhereTheAppsTrayIconSits) {
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server";
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        << "no tray host on the display";
    QTemporaryDir files;
    DunmereApp app([&] { return std::make_unique<FakeHost>(files.path().toStdString()); }, {});
    HostEnvironment environment;
    environment.mainQueue = kelderin::Queue::sharedMain();
    environment.clock = &kelderin::Clock::system();
    app.useDesktop(environment);
    const auto displays = environment.listDisplays();
    ASSERT_FALSE(displays.empty());
    const std::uint32_t display = displays.front().id;
    const auto bounds = environment.displayBounds(display);
    ASSERT_TRUE(bounds);

    // No tray icon yet: nothing to point at.
    const auto before = environment.chromeReader->read(display);
    ASSERT_TRUE(before) << "the chrome reader found no desktop";
    EXPECT_EQ(before->ostrelItem, std::nullopt);

    HostTray& tray = app.tray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.icon()->isVisible() && !tray.icon()->geometry().isEmpty(); },
                                10000));
    const QRect icon = tray.icon()->geometry();
    const auto expected = ChromeReader::normalizedRect(
        kelderin::Rect{double(icon.x()), double(icon.y()), double(icon.width()), double(icon.height())}, *bounds);
    ASSERT_TRUE(expected) << "the tray shows the icon off the display";
    std::optional<kelderin::ScreenChrome> chrome;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        chrome = environment.chromeReader->read(display);
        return chrome && chrome->ostrelItem == expected;
    }, 10000));
    ASSERT_TRUE(chrome && chrome->ostrelItem);
    // The icon lies inside the display, in the band along its top edge where trayer sits.
    EXPECT_GT(chrome->ostrelItem->width, 0);
    EXPECT_LE(chrome->ostrelItem->y + chrome->ostrelItem->height, chrome->menuBarHeight + 1e-9);
}
