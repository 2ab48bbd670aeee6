#include "support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A program of the tests, read line by line as JSON events.
struct Program {
    explicit Program(const QString& path, const QStringList& arguments = {}) {
        process.setProgram(path);
        process.setArguments(arguments);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
    }
    ~Program() {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(5000)) process.kill();
            process.waitForFinished(2000);
        }
    }
    void say(const char* line) {
        process.write(QByteArray(line) + "\n");
        process.waitForBytesWritten(1000);
    }
    // The first event not yet taken that matches, waiting up to 20 s for it.
    std::optional<QJsonObject> next(const std::function<bool(const QJsonObject&)>& match) {
        std::optional<QJsonObject> found;
        testsupport::waitFor([&] {
            while (process.canReadLine()) {
                const auto line = process.readLine();
                events.push_back(QJsonDocument::fromJson(line).object());
            }
            for (; taken < events.size(); ++taken) {
                if (match(events[taken])) {
                    found = events[taken++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<QJsonObject> event(const QString& name) {
        return next([&](const QJsonObject& e) { return e["event"].toString() == name; });
    }
    std::optional<QJsonObject> logLine(const QString& text) {
        return next([&](const QJsonObject& e) { return e["event"].toString() == "log" && e["text"].toString() == text; });
    }
    // The kinds of the messages received so far, waiting until `count` of them came or the program ended.
    QStringList kinds(int count) {
        QStringList result;
        next([&](const QJsonObject& e) {
            if (e["event"].toString() == "message") result << e["kind"].toString();
            return result.size() >= count || e["event"].toString() == "ended";
        });
        return result;
    }

    QProcess process;
    std::vector<QJsonObject> events;
    std::size_t taken = 0;
};

}  // namespace

// The real host service in the fixture program, a phone in another process, real TCP over loopback.
TEST(HostFixture, APhonePairsOverLoopbackAndComesBackToItsSession) {
    QTemporaryDir phoneKeys;
    Program host(OSTREL_HOST_FIXTURE);
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    const QString port = QString::number(listening->value("localPort").toInt());
    EXPECT_GE(listening->value("remotePort").toInt(), 20000);

    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);
    ASSERT_TRUE(host.logLine("Pairing code shown (expires in 2 min)"));

    {
        Program phone(OSTREL_FIXTURE_PHONE, {"--port", port, "--keys", phoneKeys.path(), "--pair",
                                             link->value("url").toString(), "--name", "Fixture Phone"});
        const auto connected = phone.event("connected");
        const auto approval = host.event("approval");
        ASSERT_TRUE(connected && approval);
        // Both screens show the same six digits.
        EXPECT_EQ(approval->value("code").toString(), connected->value("code").toString());
        EXPECT_EQ(approval->value("deviceName").toString(), "Fixture Phone");
        host.say("approve");
        EXPECT_EQ(phone.kinds(4), (QStringList{"pairResult", "recap", "health", "remoteAccess"}));
        ASSERT_TRUE(host.logLine("Paired with Fixture Phone (" + approval->value("deviceID").toString() + ")"));
        ASSERT_TRUE(host.logLine("Session authorized for Fixture Phone"));
        phone.say("quit");
        ASSERT_TRUE(phone.event("ended"));
        EXPECT_TRUE(host.logLine("iPhone said bye: done here"));
        EXPECT_TRUE(host.logLine("iPhone disconnected"));
    }

    // The same phone (same keys) comes back without a code; with remote access off it hears no remote details.
    host.say("remote off");
    Program again(OSTREL_FIXTURE_PHONE, {"--port", port, "--keys", phoneKeys.path()});
    const auto kinds = again.kinds(3);
    EXPECT_EQ(kinds, (QStringList{"authorized", "recap", "health"}));
    ASSERT_TRUE(host.logLine("Session authorized for Fixture Phone"));
    // Then wakeInfo, when this machine's wake facts are known, and nothing else.
    again.say("quit");
    ASSERT_TRUE(again.event("ended"));
    for (std::size_t i = 0; i < again.events.size(); ++i)
        if (again.events[i]["event"].toString() == "message") {
            const auto kind = again.events[i]["kind"].toString();
            EXPECT_TRUE(kind == "authorized" || kind == "recap" || kind == "health" || kind == "wakeInfo" || kind == "bye") << kind.toStdString();
        }

    // An unknown phone without a code on show is turned away.
    QTemporaryDir strangerKeys;
    Program stranger(OSTREL_FIXTURE_PHONE, {"--port", port, "--keys", strangerKeys.path()});
    const auto refused = stranger.next([](const QJsonObject& e) { return e["kind"].toString() == "bye"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("reason").toString(), "not paired with this Mac");
    EXPECT_TRUE(host.next([](const QJsonObject& e) { return e["text"].toString().startsWith("Rejected unpaired device "); }));

    host.say("quit");
    EXPECT_TRUE(host.process.waitForFinished(10000));
    EXPECT_EQ(host.process.exitCode(), 0);
}
