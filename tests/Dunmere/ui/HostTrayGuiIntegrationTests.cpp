#include "Dunmere/FakeHost.h"
#include "Dunmere/ui/HostTray.h"

#include <QDeadlineTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

// The tray icon on the test services' X server, whose tray host is trayer.
TEST(HostTrayIntegration, TheIconSitsInTheDesktopsTrayAndItsMenuOpens) {
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server";
    QDeadlineTimer deadline(10000);
    while (!QSystemTrayIcon::isSystemTrayAvailable() && !deadline.hasExpired()) QTest::qWait(100);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on the display";

    QTemporaryDir files;
    dunmere::FakeHost host(files.path().toStdString());
    dunmere::HostTray tray(host);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.icon()->isVisible() && tray.icon()->geometry().isValid(); }, 10000));
    EXPECT_FALSE(tray.icon()->geometry().isEmpty());

    host.setAuthorized(true);
    host.setPeerName(std::string("Ana's iPhone"));
    tray.menu()->popup(tray.icon()->geometry().center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray.menu()->isVisible(); }, 5000));
    EXPECT_EQ(tray.menu()->actions().first()->text(), "Ana's iPhone is connected");
    tray.menu()->hide();
}
