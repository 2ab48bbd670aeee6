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

// The session inhibitors a desktop's own power manager watches, as a GNOME session and a freedesktop power
// manager offer them: each records what it was asked.
class SessionManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
public:
    QStringList calls;

public Q_SLOTS:
    uint Inhibit(const QString& application, uint window, const QString& reason, uint flags) {
        calls << QString("Inhibit %1 %2 %3 flags %4 -> 7").arg(application).arg(window).arg(reason).arg(flags);
        return 7;
    }
    void Uninhibit(uint cookie) { calls << "Uninhibit " + QString::number(cookie); }
};

class PowerManagement : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PowerManagement.Inhibit")
public:
    QStringList calls;

public Q_SLOTS:
    uint Inhibit(const QString& application, const QString& reason) {
        calls << "Inhibit " + application + " " + reason + " -> 0";
        return 0;  // a valid cookie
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

TEST(PowerIntegration, TheSessionsOwnInhibitorsAreTakenAndReleasedWithLoginds) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "start the test services first";
    QDBusConnection standIn = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "session-inhibitors");
    ASSERT_TRUE(standIn.isConnected()) << "start the test services first";
    SessionManager session;
    PowerManagement power;
    ASSERT_TRUE(standIn.registerService("org.gnome.SessionManager"));
    ASSERT_TRUE(standIn.registerObject("/org/gnome/SessionManager", &session, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(standIn.registerService("org.freedesktop.PowerManagement"));
    ASSERT_TRUE(standIn.registerObject("/org/freedesktop/PowerManagement/Inhibit", &power,
                                       QDBusConnection::ExportAllSlots));

    LinuxPowerAssertions assertions;
    const std::string reason = "Ostrel: keep this Mac available for your iPhone";
    const auto handle = create(assertions, Kind::idleSystemSleep, reason);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(inhibitors().contains("\"idle\" \"Ostrel\" \"" + QString::fromStdString(reason) + "\" \"block\""));
    // Idle (8) and suspend (4), with no window.
    EXPECT_EQ(session.calls, (QStringList{"Inhibit Ostrel 0 " + QString::fromStdString(reason) + " flags 12 -> 7"}));
    EXPECT_EQ(power.calls, (QStringList{"Inhibit Ostrel " + QString::fromStdString(reason) + " -> 0"}));

    assertions.release(Kind::idleSystemSleep, *handle);
    EXPECT_TRUE(testsupport::waitFor([&] { return session.calls.size() == 2 && power.calls.size() == 2; }));
    EXPECT_EQ(session.calls.value(1), "Uninhibit 7");
    EXPECT_EQ(power.calls.value(1), "UnInhibit 0");
    EXPECT_TRUE(testsupport::waitFor([&] { return !inhibitors().contains("Ostrel"); }));

    // A desktop that offers only one of them: that one and logind's.
    standIn.unregisterService("org.gnome.SessionManager");
    const auto again = create(assertions, Kind::idleSystemSleep, "again");
    ASSERT_TRUE(again);
    EXPECT_EQ(power.calls.value(2), "Inhibit Ostrel again -> 0");
    EXPECT_EQ(session.calls.size(), 2);
    assertions.release(Kind::idleSystemSleep, *again);
    EXPECT_TRUE(testsupport::waitFor([&] { return power.calls.size() == 4; }));
    EXPECT_EQ(power.calls.value(3), "UnInhibit 0");
    standIn.unregisterService("org.freedesktop.PowerManagement");
    QDBusConnection::disconnectFromBus("session-inhibitors");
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
