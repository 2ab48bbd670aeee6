// Needs dunst on the session bus of scripts/test-services.sh.
#include "Platform/Notifications/Notifier.h"

#include "Dunmere/host/ConnectedNotice.h"
#include "Kelderin/channels/SmallFile.h"
#include "support/Wait.h"

#include <QCoreApplication>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    dunstctl({"close-all"});
    dunstctl({"history-clear"});
    platform::DBusNotifier notifier;
    notifier.prepare();
    dunmere::notifyConnected(notifier, "Ana & <b>Bo</b>");
    // Other tests' questions may still be up on the shared desktop: look for ours among them.
    QStringList ours;
    ASSERT_TRUE(testsupport::waitFor([&] {
        ours = shownNotices().filter(QRegularExpression("^Ostrel \\| "));
        return !ours.isEmpty();
    })) << "dunst showed nothing";
    // dunst lists body-markup among its capabilities, so the name went out escaped: it shows as the peer typed
    // it, not bold and not cut at the "<".
    EXPECT_EQ(ours.join('\n').toStdString(), "Ostrel | Ana &amp; &lt;b&gt;Bo&lt;/b&gt; connected to this Mac.");
}

namespace {

std::filesystem::path servicesFolder() { return qEnvironmentVariable("SVC_DIR").toStdString(); }

int shownCount() { return dunstctl({"count", "displayed"}).toInt(); }

}  // namespace

// Two windows ask questions with the same id; dunst's context menu (a script standing in for dmenu that picks
// "Allow" on the question the test names) answers one, and only its owner hears it. Signals forged by another
// bus client answer nothing.
TEST(NotificationsIntegration, AnAllowFromTheServerReachesOnlyTheWindowThatAsked) {
    ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) << "start the test services first";
    ASSERT_TRUE(std::filesystem::exists(servicesFolder() / "dunst-menu")) << "start the test services first";
    dunstctl({"close-all"});
    dunstctl({"history-clear"});
    platform::DBusNotifier notifier;
    QObject windowA;
    QObject windowB;
    std::vector<std::pair<char, bool>> answers;
    const auto answerFor = [&](QObject* owner, char name) {
        return [&, owner, name](bool allow) {
            answers.emplace_back(name, allow);
            notifier.withdraw(owner, "7");
        };
    };
    notifier.ask(&windowA, "7", "Run the tests?", "asked by <b>A</b>", answerFor(&windowA, 'A'));
    notifier.ask(&windowB, "7", "Deploy now?", "asked by B", answerFor(&windowB, 'B'));
    ASSERT_TRUE(testsupport::waitFor([] { return shownCount() == 2; })) << "dunst shows " << shownCount();

    // Another client cannot answer for the user.
    for (int id = 1; id <= 64; ++id) {
        QProcess::execute("dbus-send", {"--session", "--type=signal", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications.ActionInvoked", "uint32:" + QString::number(id),
                                        "string:allow"});
    }
    QCoreApplication::processEvents();

    std::ofstream(servicesFolder() / "dunst-menu.pick") << "Deploy now?";
    dunstctl({"context"});
    ASSERT_TRUE(testsupport::waitFor([&] { return !answers.empty(); }))
        << "dunst offered: " << kelderin::SmallFile::read(servicesFolder() / "dunst-menu.offered", 1 << 16).value_or("");
    EXPECT_EQ(answers, (std::vector<std::pair<char, bool>>{{'B', true}}));
    // B's notice is gone; A's question stays up, unanswered.
    EXPECT_TRUE(testsupport::waitFor([] { return shownCount() == 1; })) << "dunst shows " << shownCount();
    EXPECT_EQ(answers.size(), 1u);

    notifier.withdraw(&windowA, "7");
    EXPECT_TRUE(testsupport::waitFor([] { return shownCount() == 0; })) << "dunst shows " << shownCount();
}

// The user clicks a question's notice away (dunst closes it, as for a dismissal): the Mac's agent still waits, so
// the question comes back and can still be answered.
TEST(NotificationsIntegration, AQuestionClosedByTheServerComesBackUntilAnswered) {
    ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty()) << "start the test services first";
    ASSERT_TRUE(std::filesystem::exists(servicesFolder() / "dunst-menu")) << "start the test services first";
    dunstctl({"close-all"});
    dunstctl({"history-clear"});
    platform::DBusNotifier notifier;
    QObject window;
    std::vector<bool> answers;
    notifier.ask(&window, "9", "Delete the branch?", "asked by the agent", [&](bool allow) {
        answers.push_back(allow);
        notifier.withdraw(&window, "9");
    });
    ASSERT_TRUE(testsupport::waitFor([] { return shownCount() == 1; })) << "dunst shows " << shownCount();

    const auto closed = [] { return dunstctl({"count", "history"}).toInt(); };
    const int closedBefore = closed();
    dunstctl({"close"});
    ASSERT_TRUE(testsupport::waitFor([&] { return closed() > closedBefore; }));
    ASSERT_TRUE(testsupport::waitFor([] { return shownCount() == 1; })) << "the question did not come back";
    EXPECT_TRUE(answers.empty());

    std::ofstream(servicesFolder() / "dunst-menu.pick") << "Delete the branch?";
    dunstctl({"context"});
    ASSERT_TRUE(testsupport::waitFor([&] { return !answers.empty(); }))
        << "dunst offered: " << kelderin::SmallFile::read(servicesFolder() / "dunst-menu.offered", 1 << 16).value_or("");
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(testsupport::waitFor([] { return shownCount() == 0; }));
}
