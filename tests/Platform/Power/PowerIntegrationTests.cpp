// Needs systemd-logind on the private system bus and a session bus of scripts/test-services.sh.
#include "Platform/Power/PowerAssertions.h"

#include "support/Wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <gtest/gtest.h>

using platform::LinuxPowerAssertions;
using Kind = platform::PowerAssertions::Kind;

namespace {

QString inhibitors() {
    QProcess tool;
    tool.start("busctl", {"--system", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "ListInhibitors"});
    EXPECT_TRUE(tool.waitForFinished(30000));
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The display side's stand-in: records what the screen saver was asked, on a bus connection of its own.
class ScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QStringList calls;
    uint next = 0;  // 0 is a valid cookie

public Q_SLOTS:
    uint Inhibit(const QString& application, const QString& reason) {
        calls << "Inhibit " + application + " " + reason + " -> " + QString::number(next);
        return next++;
    }
    void UnInhibit(uint cookie) { calls << "UnInhibit " + QString::number(cookie); }
};

std::optional<LinuxPowerAssertions::Handle> create(LinuxPowerAssertions& power, Kind kind, const std::string& reason) {
    bool done = false;
    std::optional<LinuxPowerAssertions::Handle> handle;
    power.create(kind, reason, [&](auto h) {
        handle = h;
        done = true;
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return done; }));
    return handle;
}

}  // namespace

TEST(PowerIntegration, LogindHoldsTheIdleInhibitorUntilItsDescriptorCloses) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "start the test services first";
    LinuxPowerAssertions power;
    const std::string reason = "Ostrel: a paired device is connected";
    const auto handle = create(power, Kind::idleSystemSleep, reason);
    ASSERT_TRUE(handle);
    const QString held = inhibitors();
    const QString expected = "\"idle\" \"Ostrel\" \"" + QString::fromStdString(reason) + "\" \"block\"";
    EXPECT_TRUE(held.contains(expected)) << held.toStdString();

    power.release(Kind::idleSystemSleep, *handle);
    EXPECT_TRUE(testsupport::waitFor([&] { return !inhibitors().contains("Ostrel"); }));
}

TEST(PowerIntegration, TheScreenSaverIsInhibitedAndReleasedByItsCookie) {
    QDBusConnection standIn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "screensaver-stand-in");
    ASSERT_TRUE(standIn.isConnected()) << "start the test services first";
    ScreenSaver saver;
    ASSERT_TRUE(standIn.registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(standIn.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots));

    LinuxPowerAssertions power;
    const auto cookie = create(power, Kind::idleDisplaySleep, "Ostrel: screen is being shared");
    ASSERT_EQ(cookie, 0u);
    power.release(Kind::idleDisplaySleep, *cookie);
    ASSERT_TRUE(testsupport::waitFor([&] { return saver.calls.size() == 2; }));
    EXPECT_EQ(saver.calls, (QStringList{"Inhibit Ostrel Ostrel: screen is being shared -> 0", "UnInhibit 0"}));

    standIn.unregisterService("org.freedesktop.ScreenSaver");
    // With nobody serving the screen saver, a creation is refused and may be asked for again later.
    EXPECT_EQ(create(power, Kind::idleDisplaySleep, "again"), std::nullopt);
    QDBusConnection::disconnectFromBus("screensaver-stand-in");
}

#include "PowerIntegrationTests.moc"
