// An avahi-daemon of this test's own (its own system bus and network namespace; needs root), so that it can be
// stopped and started again without touching the daemon other tests of the run share. libdbus reads the system
// bus's address once per process, so the scenario runs in a child process of its own: it is the disabled test
// below, which the enabled one starts.
#include "Platform/Bonjour/ServicePublisher.h"

#include "Kelderin/base/Queue.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using Report = platform::ServicePublisher::Report;

namespace {

bool run(const QStringList& command) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(command.first(), command.mid(1));
    const bool ok = tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    EXPECT_TRUE(ok) << command.join(' ').toStdString() << ": " << tool.readAll().toStdString();
    return ok;
}

void write(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

struct PrivateAvahi : ::testing::Test {
    QTemporaryDir scratch;
    QString netns = "ostrel-avahi-" + QString::number(::getpid());
    QString bus;
    QProcess busDaemon;
    std::unique_ptr<QProcess> avahi;
    QByteArray savedBus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "a private avahi-daemon needs root";
        bus = "unix:path=" + scratch.filePath("system_bus_socket");
        write(scratch.filePath("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" + bus + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)");
        write(scratch.filePath("avahi.conf"),
              "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
              "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        busDaemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        busDaemon.start("dbus-daemon", {"--config-file=" + scratch.filePath("bus.conf"), "--nofork", "--nopidfile"});
        ASSERT_TRUE(busDaemon.waitForStarted());
        ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(scratch.filePath("system_bus_socket")); }));
        ASSERT_TRUE(run({"ip", "netns", "add", netns}));
        ASSERT_TRUE(run({"ip", "-n", netns, "link", "set", "lo", "up"}));
        ASSERT_TRUE(run({"ip", "-n", netns, "link", "set", "lo", "multicast", "on"}));
        QDir().mkpath("/run/avahi-daemon");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.toUtf8());
    }

    void TearDown() override {
        stopAvahi();
        busDaemon.terminate();
        busDaemon.waitForFinished();
        run({"ip", "netns", "delete", netns});
        if (savedBus.isNull()) qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else qputenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus);
    }

    // avahi-daemon in the namespace, with a /run/avahi-daemon (pid file, socket) of its own.
    void startAvahi() {
        avahi = std::make_unique<QProcess>();
        avahi->setProcessChannelMode(QProcess::MergedChannels);
        avahi->start("ip", {"netns", "exec", netns, "unshare", "-m", "sh", "-c",
                            "mount --make-rprivate / && mount -t tmpfs tmpfs /run/avahi-daemon && "
                            "exec avahi-daemon -f \"$1\" --no-drop-root --no-chroot --no-rlimits",
                            "avahi", scratch.filePath("avahi.conf")});
        ASSERT_TRUE(avahi->waitForStarted());
    }
    void stopAvahi() {
        if (!avahi) return;
        avahi->terminate();
        avahi->waitForFinished(10000);
        avahi.reset();
    }

    bool browseShows(const QString& needle) {
        QProcess tool;
        tool.start("avahi-browse", {"-rpt", "_farlink._tcp"});
        tool.waitForFinished(30000);
        return QString::fromUtf8(tool.readAllStandardOutput()).contains(needle);
    }
};

}  // namespace

TEST(PrivateAvahiRun, ThePublisherWaitsForADaemonAndPublishesAgainAfterItRestarts) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=PrivateAvahi.DISABLED_*"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
}

TEST_F(PrivateAvahi, DISABLED_WaitsForADaemonThatIsNotRunningAndPublishesAgainAfterItRestarts) {
    platform::AvahiPublisher publisher(kelderin::Queue::sharedMain());
    std::vector<Report> reports;
    publisher.publish("Restarting", "_farlink._tcp", 4242, [&](Report report) { reports.push_back(report); });

    // No daemon yet: nothing fails, the publisher waits.
    testsupport::waitFor([] { return false; }, 300);
    EXPECT_TRUE(reports.empty());

    startAvahi();
    ASSERT_TRUE(testsupport::waitFor([&] { return reports.size() == 1; })) << avahi->readAll().toStdString();
    EXPECT_EQ(reports[0].kind, Report::Kind::registered) << reports[0].error;
    EXPECT_EQ(reports[0].name, "Restarting");
    EXPECT_TRUE(testsupport::waitFor([&] { return browseShows(";Restarting;_farlink._tcp;local;"); }));

    stopAvahi();
    startAvahi();
    ASSERT_TRUE(testsupport::waitFor([&] { return reports.size() == 2; })) << avahi->readAll().toStdString();
    EXPECT_EQ(reports[1].kind, Report::Kind::registered) << reports[1].error;
    EXPECT_TRUE(testsupport::waitFor([&] { return browseShows(";Restarting;_farlink._tcp;local;"); }));
}
