// Needs dunst on the session bus of scripts/test-services.sh.
#include "Platform/Notifications/Notifier.h"

#include "Dunmere/host/ConnectedNotice.h"
#include "support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

QString dunstctl(const QStringList& arguments) {
    QProcess tool;
    tool.start("dunstctl", arguments);
    EXPECT_TRUE(tool.waitForFinished(30000));
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

// Closes what dunst shows, so it moves to the history, and reads back the summaries and bodies there.
QStringList shownNotices() {
    dunstctl({"close-all"});
    const auto history = QJsonDocument::fromJson(dunstctl({"history"}).toUtf8()).object()["data"].toArray();
    QStringList notices;
    for (const auto& group : history) {
        for (const auto& notice : group.toArray()) {
            const auto object = notice.toObject();
            notices << object["summary"].toObject()["data"].toString() + " | " +
                           object["body"].toObject()["data"].toString();
        }
    }
    return notices;
}

}  // namespace

TEST(NotificationsIntegration, TheConnectedNoticeReachesTheNotificationServerWithTheNameShownAsTyped) {
    ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) << "start the test services first";
    dunstctl({"history-clear"});
    platform::DBusNotifier notifier;
    notifier.prepare();
    dunmere::notifyConnected(notifier, "Ana & <b>Bo</b>");
    QStringList notices;
    ASSERT_TRUE(testsupport::waitFor([&] {
        notices = shownNotices();
        return !notices.isEmpty();
    })) << "dunst showed nothing";
    // dunst lists body-markup among its capabilities, so the name went out escaped: it shows as the peer typed
    // it, not bold and not cut at the "<".
    EXPECT_EQ(notices.join('\n').toStdString(),
              "Ostrel | Ana &amp; &lt;b&gt;Bo&lt;/b&gt; connected to this Mac.");
}
