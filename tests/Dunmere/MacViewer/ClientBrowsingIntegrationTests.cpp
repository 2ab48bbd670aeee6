// Needs avahi-daemon on the private system bus of scripts/test-services.sh (DBUS_SYSTEM_BUS_ADDRESS); it runs
// in a namespace of its own holding only a loopback, whose 127.0.0.1 it announces, and a connection to that
// address from here reaches this process's loopback.
#include "Dunmere/ClientService.h"

#include "Dunmere/MacViewer/FakeClientEnvironment.h"
#include "Dunmere/RelayParking.h"
#include "Platform/Bonjour/ServiceLink.h"
#include "support/RelayStandIn.h"
#include "support/ScriptedMac.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>

#include <signal.h>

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

    // An empty relay base leaves the built-in one.
    explicit ViewerOnTheNetwork(const std::string& relayBase = {}) {
        if (!relayBase.empty()) fakes.defaults->set(ClientService::relayBaseURLKey, relayBase);
        auto environment = fakes.environment();
        environment.makeLink = ClientEnvironment::systemLink;
        environment.makeBrowser = ClientEnvironment::systemBrowser;
        environment.peerEnvironment = {};
        service = std::make_unique<ClientService>(environment);
        service->loadIdentity();
    }
    // Waits on the real sockets and browser, running the viewer's own queue as it goes.
    bool until(const std::function<bool()>& condition, int milliseconds = 20000) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return condition();
        }, milliseconds);
    }
    std::string lastStep() const { return service->recentSteps().empty() ? "" : service->recentSteps().back(); }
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

// The route log lines a Mac received over all its connections, in order, without their time of day.
std::vector<std::string> routeLog(const testsupport::ScriptedMac& mac) {
    std::vector<std::string> lines;
    for (const auto& session : mac.sessions)
        for (const auto& message : session->record.messages)
            if (const auto* line = std::get_if<kelderin::RemoteMessage::RouteLog>(&message.value))
                lines.push_back(line->line.substr(line->line.find(' ') + 1));
    return lines;
}

TEST(ViewerBrowsing, AMacAppearingOnTheLocalNetworkTakesTheRelaySessionOntoWiFi) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "no system bus: start scripts/test-services.sh";
    testsupport::RelayStandIn relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    testsupport::ScriptedMac mac("Hand-over Mac");
    mac.answerPings = true;
    const quint16 port = mac.listen();
    // Parked on the relay in its room, as a Mac away from the phone is: a phone arriving there reaches it.
    dunmere::RelayParking parking(relay.base().toString().toStdString(), [&] { return std::vector<kelderin::Bytes>{mac.linkKey}; },
                                  kelderin::Queue::sharedMain(), kelderin::Clock::system());
    parking.onIncoming = [&](std::shared_ptr<kelderin::ByteLink> link) { mac.answerLink(std::move(link), mac.stealth()); };
    parking.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !parking.readyRooms().empty(); })) << relay.errors().toStdString();

    ViewerOnTheNetwork viewer(relay.base().toString().toStdString());
    auto& service = *viewer.service;
    service.trust().add(mac.trusted());
    service.paired = service.trust().devices();
    service.startBrowsing();
    service.connect(mac.trusted(), ClientService::Route::automatic, false);
    ASSERT_TRUE(viewer.until([&] { return service.authorized(); })) << viewer.lastStep();
    ASSERT_EQ(service.connectionRoute(), "Pontreve");

    // The Mac comes home: its service appears on the local network while the session runs over the relay.
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start("avahi-publish", {"-s", "Hand-over Mac", "_farlink._tcp", QString::number(port)});
    ASSERT_TRUE(publisher.waitForStarted());
    ASSERT_TRUE(viewer.until([&] { return service.connectionRoute() == "Local Wi-Fi"; }, 60000))
        << viewer.lastStep() << " " << publisher.readAll().toStdString();
    EXPECT_TRUE(service.authorized());
    EXPECT_EQ(service.routeNote(), "Now on Wi-Fi");
    EXPECT_TRUE(service.loadDrops("Hand-over Mac").empty());

    // What the Mac was told: the move over the relay, then its arrival over Wi-Fi; the relay link ends with a bye.
    const kelderin::RemoteMessage bye{kelderin::RemoteMessage::Bye{"moved to Local Wi-Fi"}};
    ASSERT_TRUE(viewer.until([&] {
        const auto& messages = mac.sessions.front()->record.messages;
        return std::find(messages.begin(), messages.end(), bye) != messages.end();
    })) << mac.sessions.size();
    EXPECT_EQ(mac.sessions.size(), 2u);
    ASSERT_TRUE(viewer.until([&] {
        const auto lines = routeLog(mac);
        return std::find(lines.begin(), lines.end(), "Now on Wi-Fi") != lines.end();
    }));
    const auto lines = routeLog(mac);
    const auto moving = std::find(lines.begin(), lines.end(), "Wi-Fi and Mac in sight: moving to Wi-Fi");
    const auto now = std::find(lines.begin(), lines.end(), "Now on Wi-Fi");
    EXPECT_LT(moving, now) << ::testing::PrintToString(lines);
    // For a reader of the test's output (ctest -V): the moves as the Mac saw them.
    for (const auto& line : lines) std::cout << "route log: " << line << '\n';
    publisher.terminate();
    publisher.waitForFinished();
}

// Stops the test services' avahi-daemon and starts it again as scripts/test-services.sh does, its log and pid
// with the others so the services' stop ends it.
void restartAvahiDaemon() {
    const QString dir = qEnvironmentVariable("SVC_DIR");
    const QString netns = qEnvironmentVariable("OSTREL_MDNS_NETNS");
    ASSERT_FALSE(dir.isEmpty() || netns.isEmpty()) << "no test services: start scripts/test-services.sh";
    auto* bus = QDBusConnection::systemBus().interface();
    const auto daemon = bus->servicePid("org.freedesktop.Avahi");
    ASSERT_TRUE(daemon.isValid()) << daemon.error().message().toStdString();
    ASSERT_EQ(::kill(pid_t(daemon.value()), SIGTERM), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return !bus->isServiceRegistered("org.freedesktop.Avahi").value(); }));

    QProcess start;
    start.setProgram("ip");
    start.setArguments({"netns", "exec", netns, "unshare", "-m", "sh", "-c",
                        "mount --make-rprivate / && mount -t tmpfs -o mode=755 tmpfs /run/avahi-daemon && "
                        "exec avahi-daemon -f \"$1\" --no-drop-root --no-chroot --no-rlimits",
                        "avahi", dir + "/avahi-daemon.conf"});
    start.setStandardInputFile(QProcess::nullDevice());
    start.setStandardOutputFile(dir + "/avahi.log", QIODevice::Append);
    start.setStandardErrorFile(dir + "/avahi.log", QIODevice::Append);
    qint64 pid = 0;
    ASSERT_TRUE(start.startDetached(&pid));
    QFile pids(dir + "/pids");
    ASSERT_TRUE(pids.open(QIODevice::Append));
    pids.write(QByteArray::number(pid) + "\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return bus->isServiceRegistered("org.freedesktop.Avahi").value(); }));
}

// The daemon restarts under a window that browses: the Macs it showed leave the list, the problem shows, and
// when it is back the search runs again and finds them.
TEST(ViewerBrowsing, AfterTheDaemonRestartsTheMacsAreFoundAgain) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "no system bus: start scripts/test-services.sh";
    const auto publish = [](QProcess& publisher) {
        publisher.setProcessChannelMode(QProcess::MergedChannels);
        publisher.start("avahi-publish", {"-s", "Restart Mac", "_farlink._tcp", "4242"});
        return publisher.waitForStarted();
    };
    QProcess before;
    ASSERT_TRUE(publish(before));
    ViewerOnTheNetwork viewer;
    viewer.service->startBrowsing();
    ASSERT_TRUE(viewer.until([&] { return viewer.sees("Restart Mac"); })) << before.readAll().toStdString();
    before.terminate();
    before.waitForFinished();

    // The daemon may be back before this looks: what the window went through is recorded as it happens.
    bool stopped = false, gone = false, told = false;
    QObject::connect(viewer.service.get(), &ClientService::changed, [&] {
        stopped = stopped || !viewer.service->browsing();
        gone = gone || !viewer.sees("Restart Mac");
        const auto& problem = viewer.service->problem();
        told = told || (problem && problem->kind == kelderin::LinkProblem::Kind::localNetwork);
    });
    ASSERT_NO_FATAL_FAILURE(restartAvahiDaemon());
    ASSERT_TRUE(viewer.until([&] { return stopped && gone && told; })) << stopped << gone << told;

    QProcess after;
    ASSERT_TRUE(publish(after));
    EXPECT_TRUE(viewer.until([&] { return viewer.sees("Restart Mac"); })) << after.readAll().toStdString();
    EXPECT_TRUE(viewer.service->browsing());
    EXPECT_FALSE(viewer.service->problem().has_value());
    after.terminate();
    after.waitForFinished();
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
