// Needs avahi-daemon on the private system bus of scripts/test-services.sh (DBUS_SYSTEM_BUS_ADDRESS); it runs
// in a namespace of its own holding only a loopback, whose 127.0.0.1 it announces, and a connection to that
// address from here reaches this process's loopback.
#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Platform/Bonjour/ServiceLink.h"
#include "support/ScriptedMac.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using dunmere::ClientEnvironment;
using dunmere::ClientService;

namespace {

QString browseOutput() {
    QProcess tool;
    tool.start("avahi-browse", {"-rpt", "_farlink._tcp"});
    EXPECT_TRUE(tool.waitForFinished(30000)) << "avahi-browse did not finish";
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// A viewer on the machine's Avahi and sockets; settings, keys and timers stay fakes.
struct ViewerOnTheNetwork {
    QTemporaryDir scratch;
    dunmere::FakeClientEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    std::unique_ptr<ClientService> service;

    ViewerOnTheNetwork() {
        auto environment = fakes.environment();
        environment.makeLink = ClientEnvironment::systemLink;
        environment.makeBrowser = ClientEnvironment::systemBrowser;
        environment.peerEnvironment = {};
        service = std::make_unique<ClientService>(environment);
        service->loadIdentity();
    }
    bool sees(const std::string& name) const {
        const auto& macs = service->macs();
        return std::any_of(macs.begin(), macs.end(), [&](const auto& mac) { return mac.name == name; });
    }
};

}  // namespace

TEST(ViewerBrowsing, ListsAMacOnTheLocalNetworkDialsItAndSignsIn) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "no system bus: start scripts/test-services.sh";
    testsupport::ScriptedMac mac("Test Mac");
    const quint16 port = mac.listen();
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start("avahi-publish", {"-s", "Test Mac", "_farlink._tcp", QString::number(port)});
    ASSERT_TRUE(publisher.waitForStarted());

    ViewerOnTheNetwork viewer;
    viewer.service->trust().add(mac.trusted());
    viewer.service->paired = viewer.service->trust().devices();
    viewer.service->startBrowsing();
    ASSERT_TRUE(testsupport::waitFor([&] { return viewer.sees("Test Mac"); }))
        << publisher.readAll().toStdString() << viewer.service->problem().value_or(kelderin::LinkProblem{}).text;
    EXPECT_TRUE(viewer.service->browsing());
    // One entry however many interfaces and families announce it.
    EXPECT_EQ(std::count_if(viewer.service->macs().begin(), viewer.service->macs().end(),
                            [](const auto& found) { return found.name == "Test Mac"; }),
              1);
    // Another Avahi client sees the same service, on the port the Mac listens on.
    EXPECT_TRUE(browseOutput().contains(";Test\\032Mac;_farlink._tcp;local;")) << browseOutput().toStdString();
    EXPECT_TRUE(browseOutput().contains(";" + QString::number(port) + ";")) << browseOutput().toStdString();

    viewer.service->connect(mac.trusted(), ClientService::Route::wifi, false);
    ASSERT_TRUE(testsupport::waitFor([&] { return viewer.service->authorized(); }))
        << (viewer.service->recentSteps().empty() ? "" : viewer.service->recentSteps().back());
    EXPECT_EQ(viewer.service->connectedMac(), "Test Mac");
    EXPECT_EQ(viewer.service->connectionRoute(), "Local Wi-Fi");
    ASSERT_TRUE(testsupport::waitFor([&] { return mac.received({kelderin::RemoteMessage::HealthRequest{true}}); }));

    // Gone from the network: it leaves the list.
    publisher.terminate();
    publisher.waitForFinished();
    EXPECT_TRUE(testsupport::waitFor([&] { return !viewer.sees("Test Mac"); }));
}

TEST(ViewerBrowsing, AServiceThatDoesNotResolveFailsTheLink) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "no system bus: start scripts/test-services.sh";
    auto link = platform::ServiceLink::create({"Nobody Here", "_farlink._tcp", "local", -1});
    std::optional<kelderin::ByteLinkState> reported;
    link->start(kelderin::Queue::sharedMain(), [&](kelderin::ByteLinkState state) { reported = state; });
    ASSERT_TRUE(testsupport::waitFor([&] { return reported.has_value(); }, 60000));
    EXPECT_EQ(*reported, kelderin::ByteLinkState::failed);
}

// A system bus without an Avahi daemon on it. libdbus reads the bus address once per process, so the viewer
// runs in a child process: the disabled test below.
TEST(ViewerBrowsing, WithoutADaemonTheProblemShows) {
    QTemporaryDir scratch;
    const QString address = "unix:path=" + scratch.filePath("bus");
    QProcess bus;
    bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(scratch.filePath("bus")); }));

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=ViewerBrowsing.DISABLED_*"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test.")) << output.toStdString();
    bus.terminate();
    bus.waitForFinished();
}

TEST(ViewerBrowsing, DISABLED_ShowsTheProblemOfABusWithoutDaemon) {
    ViewerOnTheNetwork viewer;
    viewer.service->startBrowsing();
    ASSERT_TRUE(testsupport::waitFor([&] { return viewer.service->problem().has_value(); }));
    EXPECT_FALSE(viewer.service->browsing());
    EXPECT_EQ(viewer.service->problem()->kind, kelderin::LinkProblem::Kind::localNetwork);
    EXPECT_EQ(viewer.service->problem()->text,
              "Can't search the network (Daemon not running). Check Settings → Privacy & Security → Local Network.");
}
