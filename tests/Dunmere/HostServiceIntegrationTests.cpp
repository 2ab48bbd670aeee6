// Needs avahi-daemon on the private system bus of scripts/test-services.sh (DBUS_SYSTEM_BUS_ADDRESS).
#include "Dunmere/HostService.h"

#include "Dunmere/host/FakeHostEnvironment.h"
#include "support/Wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

// avahi-browse's resolved lines for the host's service type:
// "=;lo;IPv4;<name>;_farlink._tcp;local;<host>;<address>;<port>;<txt>".
QStringList browse() {
    QProcess tool;
    tool.start("avahi-browse", {"-rpt", "_farlink._tcp"});
    EXPECT_TRUE(tool.waitForFinished(30000)) << "avahi-browse did not finish";
    QStringList resolved;
    for (const QString& line : QString::fromUtf8(tool.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("=;")) resolved << line;
    }
    return resolved;
}

// avahi-browse -p writes a name's dots, semicolons, backslashes and spaces as \DDD (decimal).
QString unescaped(const QString& field) {
    QByteArray out;
    const QByteArray in = field.toUtf8();
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && digit(in[i + 1]) && digit(in[i + 2]) &&
            digit(in[i + 3])) {
            out += char(in.mid(i + 1, 3).toInt());
            i += 3;
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

bool browseShows(const QString& name, std::uint16_t port) {
    for (const QString& line : browse()) {
        const QStringList fields = line.split(';');
        if (fields.size() >= 9 && unescaped(fields[3]) == name && fields[8] == QString::number(port)) return true;
    }
    return false;
}

struct HostOnAvahi : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty())
            << "start the test services (scripts/test-services.sh) first";
    }
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    // A name no other run on this daemon uses.
    QString name = "Ostrel test " + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
};

}  // namespace

TEST_F(HostOnAvahi, StartAnnouncesTheComputerNameAndListenerPort) {
    fakes.computerName = name.toStdString();
    dunmere::HostEnvironment env = fakes.environment();
    env.mainQueue = kelderin::Queue::sharedMain();
    env.publisher = std::make_shared<platform::AvahiPublisher>(env.mainQueue);
    dunmere::HostService host(env);
    host.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return host.announced(); })) << "the service was never registered";
    EXPECT_EQ(std::count(host.log().begin(), host.log().end(), host.log().back()), 1);
    EXPECT_NE(host.log().back().find("Visible to iPhones on this Wi-Fi"), std::string::npos);
    EXPECT_TRUE(testsupport::waitFor([&] { return browseShows(name, *host.localPort()); }, 30000))
        << browse().join('\n').toStdString();
}

TEST_F(HostOnAvahi, ANameTakenOnTheNetworkIsPublishedUnderAvahisAlternative) {
    QProcess other;
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start("avahi-publish", {"-s", name, "_farlink._tcp", "1234"});
    ASSERT_TRUE(testsupport::waitFor([&] { return other.readAll().contains("Established"); }, 30000) ||
                browseShows(name, 1234));

    platform::AvahiPublisher publisher(kelderin::Queue::sharedMain());
    std::optional<platform::ServicePublisher::Report> report;
    publisher.publish(name.toStdString(), "_farlink._tcp", 4321, [&](auto r) { report = r; });
    ASSERT_TRUE(testsupport::waitFor([&] { return report.has_value(); }, 30000));
    ASSERT_EQ(report->kind, platform::ServicePublisher::Report::Kind::registered) << report->error;
    EXPECT_EQ(QString::fromStdString(report->name), name + " #2");
    EXPECT_TRUE(testsupport::waitFor([&] { return browseShows(name + " #2", 4321); }, 30000));

    publisher.withdraw();
    EXPECT_TRUE(testsupport::waitFor([&] { return !browseShows(name + " #2", 4321); }, 30000));
    other.kill();
    other.waitForFinished();
}
