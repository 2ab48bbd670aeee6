// The Advanced sheet over the host service on this machine's real parts: the Secret Service keyring, the settings
// file and the journal (the services of scripts/test-services.sh). Only the dynamic-DNS updater is a fake, so no
// request with the token leaves the machine.
#include "Dunmere/HostService.h"
#include "Dunmere/host/RemoteAccessApi.h"
#include "Dunmere/host/SystemHostEnvironment.h"
#include "Dunmere/ui/HostView.h"
#include "Dunmere/shared/ObjectNames.h"
#include "Dunmere/ui/WidgetTestSupport.h"
#include "Kelderin/channels/SmallFile.h"
#include "support/ScopedEnv.h"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

using widgettest::named;

QString output(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.start(program, arguments);
    EXPECT_TRUE(tool.waitForFinished(30000)) << program.toStdString();
    EXPECT_EQ(tool.exitCode(), 0) << program.toStdString() << " " << tool.readAllStandardError().toStdString();
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The host's items in the run's keyring: this test makes them and leaves none behind for others.
void clearItems() {
    for (const char* account : {"device-identity-v2", "duckdns-token"})
        QProcess::execute("secret-tool", {"clear", "service", "com.ambrevale.farlink", "account", account});
}

std::string fileText(const std::filesystem::path& path) {
    const auto text = kelderin::SmallFile::read(path, 1 << 20);
    EXPECT_TRUE(text) << path;
    return text.value_or("");
}

}  // namespace

TEST(AdvancedSheetOnTheRealHost, TheTokenGoesToTheKeyringAloneAndAnAcceptedOverrideIsStoredNormalised) {
    ASSERT_FALSE(qgetenv("DBUS_SYSTEM_BUS_ADDRESS").isEmpty()) << "start the test services first";
    QTemporaryDir scratch;
    const std::filesystem::path root = scratch.path().toStdString();
    const testsupport::ScopedHome home(scratch.path());
    clearItems();
    struct Cleanup {
        ~Cleanup() { clearItems(); }
    } cleanup;

    dunmere::HostEnvironment env = dunmere::systemHostEnvironment();
    auto updater = std::make_shared<dunmere::FakeDynamicDNS>();
    env.dynamicDNS = updater;
    dunmere::HostService host(env);
    host.start();
    ASSERT_TRUE(host.listening());
    ASSERT_TRUE(host.remoteEnabled());

    dunmere::HostView view(host, [] { return true; }, [] { return true; });
    view.show();
    view.showAdvanced();
    QDialog* sheet = view.advancedSheet();
    ASSERT_NE(sheet, nullptr);
    named<QToolButton>(sheet, dunmere::ObjectNames::directRouteToggle)->click();

    const std::string token = "tok-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    QTest::keyClicks(named<QLineEdit>(sheet, dunmere::ObjectNames::ddnsDomainField), "ostrel-sheet-test");
    QTest::keyClicks(named<QLineEdit>(sheet, dunmere::ObjectNames::ddnsTokenField), QString::fromStdString(token));
    named<QPushButton>(sheet, dunmere::ObjectNames::ddnsSave)->click();
    EXPECT_TRUE(named<QLineEdit>(sheet, dunmere::ObjectNames::ddnsTokenField)->text().isEmpty());
    EXPECT_EQ(named<QLineEdit>(sheet, dunmere::ObjectNames::ddnsTokenField)->placeholderText(),
              "token saved \u2014 enter to replace");

    // Another Secret Service client reads it back; the updater got it to send.
    EXPECT_EQ(output("secret-tool", {"lookup", "service", "com.ambrevale.farlink", "account", "duckdns-token"})
                  .toStdString(),
              token);
    EXPECT_EQ(updater->domain, "ostrel-sheet-test");
    EXPECT_EQ(updater->token, token);

    QTest::keyClicks(named<QLineEdit>(sheet, dunmere::ObjectNames::ipv6Field), " [2600::1] ");
    named<QPushButton>(sheet, dunmere::ObjectNames::ipv6Save)->click();
    const std::filesystem::path settings = root / "config" / "ostrel" / "standard.json";
    const auto jq = [&](const char* filter) {
        return output("jq", {"-r", filter, QString::fromStdString(settings.string())}).trimmed().toStdString();
    };
    EXPECT_EQ(jq(".manualIPv6"), "[2600::1]:" + std::to_string(host.remotePort()));
    EXPECT_EQ(jq(".ddnsDomain"), "ostrel-sheet-test");

    // Nowhere else: not the settings file, the journal or the activity log.
    EXPECT_EQ(fileText(settings).find(token), std::string::npos);
    EXPECT_EQ(fileText(root / "state" / "Farlink" / "sessions.jsonl").find(token), std::string::npos);
    for (const std::string& line : host.log()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}
