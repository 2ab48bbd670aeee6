#include "support/Wait.h"

#include <QJsonArray>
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

namespace {

// The pointer of the X server as xdotool reads it.
std::optional<std::pair<int, int>> pointerLocation() {
    QProcess xdotool;
    xdotool.start("xdotool", {"getmouselocation", "--shell"});
    if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0) return std::nullopt;
    int x = -1, y = -1;
    for (const auto& line : QString::fromUtf8(xdotool.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("X=")) x = line.mid(2).toInt();
        if (line.startsWith("Y=")) y = line.mid(2).toInt();
    }
    if (x < 0 || y < 0) return std::nullopt;
    return std::pair{x, y};
}

}  // namespace

// The real streamer and injector on the test X server, driven by a phone in another process.
TEST(HostFixture, APairedPhoneWatchesTheScreenAndTapsMoveThePointer) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    QTemporaryDir phoneKeys, scratch;
    Program host(OSTREL_HOST_FIXTURE);
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    const QString port = QString::number(listening->value("localPort").toInt());
    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);

    const QString video = scratch.filePath("stream.h264");
    Program phone(OSTREL_FIXTURE_PHONE, {"--port", port, "--keys", phoneKeys.path(), "--pair",
                                         link->value("url").toString(), "--video", video});
    ASSERT_TRUE(host.event("approval"));
    host.say("approve");
    ASSERT_TRUE(host.logLine("Session authorized for Fixture Phone"));

    phone.say("stream 640");
    const auto started = phone.next([](const QJsonObject& e) {
        return e["kind"].toString() == "streamStarted" || e["kind"].toString() == "streamError";
    });
    ASSERT_TRUE(started);
    ASSERT_EQ(started->value("kind").toString(), "streamStarted") << started->value("body").toString().toStdString();
    const auto size = QJsonDocument::fromJson(started->value("body").toString().toUtf8()).object();
    ASSERT_TRUE(host.next([](const QJsonObject& e) { return e["text"].toString().startsWith("Streaming screen at "); }));

    // A tap in the middle of the streamed display moves the X pointer there.
    const auto displays = phone.next([](const QJsonObject& e) { return e["kind"].toString() == "displays"; });
    ASSERT_TRUE(displays);
    phone.say("tap 0.25 0.75");
    ASSERT_TRUE(host.next([](const QJsonObject& e) { return e["text"].toString().startsWith("Tap: left click \u00d71 at "); }));
    const auto tapLine = host.events[host.taken - 1]["text"].toString();
    EXPECT_FALSE(tapLine.endsWith("refused")) << tapLine.toStdString();
    // "Tap: left click ×1 at X,Y on display …": the pointer is where the host says it clicked.
    const auto at = tapLine.section(" at ", 1).section(' ', 0, 0).split(',');
    ASSERT_EQ(at.size(), 2);
    std::optional<std::pair<int, int>> pointer;
    EXPECT_TRUE(testsupport::waitFor([&] {
        pointer = pointerLocation();
        return pointer && pointer->first == at[0].toInt() && pointer->second == at[1].toInt();
    }, 10000)) << "pointer at " << (pointer ? pointer->first : -1) << "," << (pointer ? pointer->second : -1)
               << ", tap at " << tapLine.toStdString();

    // Moving the pointer changes the screen, so packets keep coming; a few are enough for ffprobe.
    int packets = 0;
    ASSERT_TRUE(phone.next([&](const QJsonObject& e) {
        if (e["event"].toString() == "video") ++packets;
        if (packets < 3) QProcess::execute("xdotool", {"mousemove_relative", "--", "7", "3"});
        return packets >= 3;
    })) << "no video from the host";
    phone.say("stop");
    ASSERT_TRUE(host.logLine("Screen streaming stopped"));
    phone.say("quit");
    ASSERT_TRUE(phone.event("ended"));

    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json", video});
    ASSERT_TRUE(probe.waitForFinished(60000));
    ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const auto stream = QJsonDocument::fromJson(probe.readAllStandardOutput()).object()["streams"].toArray().at(0).toObject();
    EXPECT_EQ(stream["codec_name"].toString(), "h264");
    EXPECT_EQ(stream["width"].toInt(), size["streamStarted"].toObject()["width"].toInt());
    EXPECT_EQ(stream["height"].toInt(), size["streamStarted"].toObject()["height"].toInt());
    EXPECT_GE(stream["nb_read_frames"].toString().toInt(), packets);

    host.say("quit");
    EXPECT_TRUE(host.process.waitForFinished(10000));
}
