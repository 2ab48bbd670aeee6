// The host service on this machine's real parts: settings file, keyring, journal, Avahi, logind (the services
// of scripts/test-services.sh, with the clipboard of its X display).
#include "Dunmere/HostService.h"

#include "Dunmere/host/ComputerName.h"
#include "Dunmere/host/SystemHostEnvironment.h"
#include "Kelderin/channels/SmallFile.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {


QString output(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    EXPECT_TRUE(tool.waitForFinished(30000)) << program.toStdString();
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The host's own identity item in the run's keyring: this test makes it, and leaves none behind for others.
void clearIdentity() {
    QProcess::execute("secret-tool", {"clear", "service", "com.ambrevale.farlink", "account", "device-identity-v2"});
}

}  // namespace

TEST(SystemHost, StartsOnTheRealPartsAndLeavesItsTracesWhereTheUserLooks) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "start the test services first";
    QTemporaryDir scratch;
    const std::filesystem::path root = scratch.path().toStdString();
    const testsupport::ScopedHome home(scratch.path());

    clearIdentity();
    struct Cleanup {
        ~Cleanup() { clearIdentity(); }
    } cleanup;
    dunmere::HostService host(dunmere::systemHostEnvironment());
    EXPECT_EQ(host.hostName(), dunmere::computerName().substr(0, 63));
    host.start();
    ASSERT_TRUE(host.listening());
    EXPECT_EQ(host.deviceID().size(), 16u);
    ASSERT_TRUE(testsupport::waitFor([&] { return host.announced(); })) << "never announced";
    const QString port = ";" + QString::number(*host.localPort()) + ";";
    EXPECT_TRUE(output("avahi-browse", {"-rpt", "_farlink._tcp"}).contains(port));

    host.setStayAvailable(true);
    EXPECT_TRUE(testsupport::waitFor([&] {
        return output("busctl", {"--system", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "ListInhibitors"})
            .contains("Ostrel: keep this Mac available for your iPhone");
    }));

    const auto settings = kelderin::SmallFile::read(root / "config" / "ostrel" / "standard.json", 1 << 20);
    ASSERT_TRUE(settings);
    EXPECT_NE(settings->find("\"remotePort\":" + std::to_string(host.remotePort())), std::string::npos) << *settings;
    EXPECT_NE(settings->find("\"stayAvailable\":true"), std::string::npos) << *settings;
    const auto journal = kelderin::SmallFile::read(root / "state" / "Farlink" / "sessions.jsonl", 1 << 20);
    ASSERT_TRUE(journal);
    EXPECT_NE(journal->find("\"event\":\"Waiting for iPhone\""), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(root / "home" / "Downloads" / "Ostrel"));

    // A second process of the host, built on the same parts, keeps the same identity and port.
    dunmere::HostService again(dunmere::systemHostEnvironment());
    again.start();
    EXPECT_EQ(again.deviceID(), host.deviceID());
    EXPECT_EQ(again.remotePort(), host.remotePort());
}
