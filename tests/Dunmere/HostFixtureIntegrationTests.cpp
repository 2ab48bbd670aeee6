#include "Dunmere/Curtain.h"
#include "Dunmere/host/QuitSignals.h"
#include "Kelderin/routes/Relay.h"
#include "Platform/Capture/DisplayGamma.h"
#include "Platform/Keychain/FileKeyStore.h"
#include "support/GammaRamps.h"
#include "support/JsonLinesProgram.h"
#include "support/RelayStandIn.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include <csignal>
#include <filesystem>

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>


#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Program = testsupport::JsonLinesProgram;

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

// A free port in the remote port's range, for the fixture's --remote-port.
quint16 freeRemotePort() {
    for (;;) {
        QTcpServer probe;
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(45000));
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
}

// The relay room of a fixture phone that paired: named from the link key it keeps in its folder.
QString roomOf(const QTemporaryDir& keys) {
    const auto key = platform::FileKeyStore(keys.path().toStdString(), "link-key").load();
    return key ? QString::fromStdString(kelderin::Relay::roomID(*key)) : QString();
}

// Pairs a new phone over the local network and lets it go again.
void pairPhone(Program& host, const QTemporaryDir& keys, const QString& localPort, const QString& name) {
    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);
    Program phone(OSTREL_FIXTURE_PHONE, {"--port", localPort, "--keys", keys.path(), "--pair",
                                         link->value("url").toString(), "--name", name});
    ASSERT_TRUE(host.event("approval"));
    host.say("approve");
    ASSERT_EQ(phone.kinds(4), (QStringList{"pairResult", "recap", "health", "remoteAccess"}));
    phone.say("quit");
    ASSERT_TRUE(phone.event("ended"));
    ASSERT_FALSE(roomOf(keys).isEmpty());
}

// Pairs a phone with the host, signs it in again and has it put the curtain up.
std::unique_ptr<Program> curtainUp(Program& host, const QTemporaryDir& keys) {
    const auto listening = host.event("listening");
    EXPECT_TRUE(listening) << "the fixture did not start";
    if (!listening) return nullptr;
    const QString port = QString::number(listening->value("localPort").toInt());
    pairPhone(host, keys, port, "Curtain Phone");
    if (::testing::Test::HasFatalFailure()) return nullptr;
    auto phone = std::make_unique<Program>(OSTREL_FIXTURE_PHONE, QStringList{"--port", port, "--keys", keys.path()});
    EXPECT_TRUE(phone->next([](const QJsonObject& e) { return e["kind"].toString() == "authorized"; }));
    phone->say("curtain on");
    EXPECT_TRUE(host.logLine("Curtain on: this Mac's screen is black"));
    return phone;
}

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

// Two paired phones away from home: one dials the router's port directly, the other goes through the relay.
TEST(HostFixture, PairedPhonesReachTheHostFromAwayDirectlyAndThroughTheRelay) {
    auto relay = std::make_unique<testsupport::RelayStandIn>();
    ASSERT_TRUE(relay->started()) << relay->errors().toStdString();
    const quint16 relayPort = relay->port();
    const QString relayBase = relay->base().toString();
    const QString remotePort = QString::number(freeRemotePort());
    Program host(OSTREL_HOST_FIXTURE, {"--remote-port", remotePort, "--relay", relayBase});
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    EXPECT_EQ(listening->value("remotePort").toInt(), remotePort.toInt());
    ASSERT_TRUE(host.logLine("Remote access on port " + remotePort));
    const QString localPort = QString::number(listening->value("localPort").toInt());

    QTemporaryDir nearKeys, farKeys;
    pairPhone(host, nearKeys, localPort, "Direct Phone");
    pairPhone(host, farKeys, localPort, "Relay Phone");
    // A phone paired now is parked at the next refresh; turning remote access off and on refreshes at once.
    host.say("remote off");
    ASSERT_TRUE(host.logLine("Pontreve off on this Mac"));
    host.say("remote on");
    for (const auto& keys : {&nearKeys, &farKeys})
        ASSERT_TRUE(relay->waitForEvent("open " + roomOf(*keys) + " wait"));
    ASSERT_TRUE(host.logLine("Pontreve ready: this Mac can be reached from anywhere"));

    {
        Program direct(OSTREL_FIXTURE_PHONE, {"--port", remotePort, "--keys", nearKeys.path(), "--route", "direct"});
        EXPECT_EQ(direct.kinds(2), (QStringList{"authorized", "recap"}));
        EXPECT_TRUE(host.logLine("Remote connection in from IPv4 127.0.0.1"));
        EXPECT_TRUE(host.logLine("Session authorized for Direct Phone (remote)"));
        direct.say("quit");
        ASSERT_TRUE(direct.event("ended"));
        ASSERT_TRUE(host.logLine("iPhone disconnected"));
    }

    Program far(OSTREL_FIXTURE_PHONE, {"--route", "relay", "--relay", relayBase, "--keys", farKeys.path()});
    EXPECT_EQ(far.kinds(2), (QStringList{"authorized", "recap"}));
    EXPECT_TRUE(host.logLine("Phone arriving through Pontreve"));
    EXPECT_TRUE(host.logLine("Remote connection in from Pontreve"));
    EXPECT_TRUE(host.logLine("Session authorized for Relay Phone (remote)"));
    EXPECT_TRUE(relay->waitForEvent("open " + roomOf(farKeys) + " mac"));

    // Remote access off: the phone from away is sent off with the reason.
    host.say("remote off");
    const auto bye = far.next([](const QJsonObject& e) { return e["kind"].toString() == "bye"; });
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->value("reason").toString(), "remote access turned off");
    ASSERT_TRUE(far.event("ended"));

    // The relay restarts on the same address: every room is parked again.
    host.say("remote on");
    for (const auto& keys : {&nearKeys, &farKeys})
        ASSERT_TRUE(relay->waitForEvent("open " + roomOf(*keys) + " wait"));
    relay.reset();
    // Both rooms say so; the second within a second shows as the same line with its count.
    const QString closed = "Pontreve wait socket closed; parking again";
    ASSERT_TRUE(host.logLine(closed));
    ASSERT_TRUE(host.next([&](const QJsonObject& e) {
        const QString text = e["text"].toString();
        return text == closed || text.startsWith(closed + QString::fromUtf8(" (\u00d7"));
    }));
    relay = std::make_unique<testsupport::RelayStandIn>(testsupport::RelayStandInOptions{.port = relayPort});
    ASSERT_TRUE(relay->started()) << relay->errors().toStdString();
    for (const auto& keys : {&nearKeys, &farKeys})
        ASSERT_TRUE(relay->waitForEvent("open " + roomOf(*keys) + " wait"));
}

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

    // Moving the pointer changes the screen, so packets keep coming for as long as it moves: the host goes on
    // sending while the phone answers its pings. The pointer moves on its own beat: a still screen sends nothing,
    // so waiting for an event before each move could wait for ever. A gap is allowed to be long (a loaded
    // machine), but video that stops for good while the screen changes fails.
    using Seconds = std::chrono::duration<double>;
    constexpr Seconds streamedFor(6), longestGap(15);
    int packets = 0;
    std::optional<std::chrono::steady_clock::time_point> first;
    auto last = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
        // To and fro, so the pointer never comes to rest at an edge of the screen.
        const QString step = (round / 20) % 2 ? "-7" : "7";
        QProcess::execute("xdotool", {"mousemove_relative", "--", step, "0"});
        const auto video = phone.next([](const QJsonObject& e) { return e["event"].toString() == "video"; }, 200);
        const auto now = std::chrono::steady_clock::now();
        if (video) {
            ++packets;
            last = now;
            if (!first) first = now;
            if (now - *first >= streamedFor && packets >= 3) break;
        }
        ASSERT_LT(now - last, longestGap) << "video stopped after " << packets << " packets, "
                                          << (first ? Seconds(last - *first).count() : 0.0) << " s";
    }
    ASSERT_GE(packets, 3) << "no video from the host";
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

// The remote port says nothing to anyone who cannot knock with a paired phone's key, names in the log only a
// knock that opened, and lets 30 attempts a minute from one address through.
TEST(HostFixture, TheRemotePortIsSilentToStrangersAndRefusesThe31stAttemptInAMinute) {
    const QString remotePort = QString::number(freeRemotePort());
    Program host(OSTREL_HOST_FIXTURE, {"--remote-port", remotePort});
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening);
    ASSERT_TRUE(host.logLine("Remote access on port " + remotePort));
    QTemporaryDir keys;
    pairPhone(host, keys, QString::number(listening->value("localPort").toInt()), "Fixture Phone");
    const QString arrival = "Remote connection in from IPv4 127.0.0.1";
    const auto isArrival = [&](const QJsonObject& e) {
        return e["event"].toString() == "log" && e["text"].toString().startsWith(arrival);
    };

    // The owner's phone from away: its knock opens, and that arrival is logged.
    {
        Program owner(OSTREL_FIXTURE_PHONE, {"--port", remotePort, "--keys", keys.path(), "--route", "direct"});
        ASSERT_TRUE(host.next(isArrival));
        ASSERT_TRUE(owner.next([](const QJsonObject& e) { return e["kind"].toString() == "authorized"; }));
        owner.say("quit");
        ASSERT_TRUE(owner.event("ended"));
    }
    // A plain hello, as on the home network, and a knock under a key the host does not know.
    for (const QStringList& extra : {QStringList{}, QStringList{"--route", "direct", "--link-key", QString(64, 'e')}}) {
        Program stranger(OSTREL_FIXTURE_PHONE, QStringList{"--port", remotePort, "--keys", keys.path()} + extra);
        const auto ended = stranger.event("ended");
        ASSERT_TRUE(ended);
        for (const auto& event : stranger.events) EXPECT_NE(event["event"].toString(), "message");
    }
    // Bytes that are no knock at all: nothing comes back before the host closes.
    for (int attempt = 3; attempt < 30; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, remotePort.toUShort());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(QByteArray(300, char(attempt)));
        ASSERT_TRUE(testsupport::waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }))
            << attempt;
        EXPECT_EQ(socket.readAll().size(), 0);
    }
    // The 31st, though it knocks with the right key, is closed unheard and unlogged.
    Program late(OSTREL_FIXTURE_PHONE, {"--port", remotePort, "--keys", keys.path(), "--route", "direct"});
    ASSERT_TRUE(late.event("ended"));
    for (const auto& event : late.events) EXPECT_NE(event["event"].toString(), "message");
    host.say("quit");
    EXPECT_TRUE(host.process.waitForFinished(10000));
    // Only the owner's arrival was named: strangers stay as silent in the log as on the wire.
    int arrivals = 0;
    for (const auto& event : host.events) arrivals += isArrival(event);
    for (const auto& line : host.process.readAllStandardOutput().split('\n'))
        arrivals += isArrival(QJsonDocument::fromJson(line).object());
    EXPECT_EQ(arrivals, 1);
}


namespace {

QString writeFile(const QTemporaryDir& folder, const QString& name, const QByteArray& content) {
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) return {};
    return file.fileName();
}

// Where a received file landed somewhere in the host's home, if it did.
QString findIn(const QString& home, const QString& name) {
    QDirIterator it(home, {name}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

}  // namespace

// The owner's side from outside the process: permissions, removing a device and answering file offers, as the
// device settings and the offer card do, in a home the test chose and keeps.
TEST(HostFixture, TheOwnerGrantsAndWithdrawsAccessAnswersFileOffersAndRemovesThePhone) {
    QTemporaryDir home, phoneKeys, scratch;
    Program host(OSTREL_HOST_FIXTURE, {"--home", home.path()});
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    const auto error = [&] { return host.event("error").value_or(QJsonObject())["text"].toString(); };
    // Bad input says what is wrong and changes nothing.
    host.say("permit files off");
    EXPECT_EQ(error(), "no paired device");
    for (const char* bad : {"permit bogus on", "permit files maybe", "permit files", "permit files on now"}) {
        host.say(bad);
        EXPECT_TRUE(error().startsWith("usage: permit ")) << bad;
    }
    host.say("ddns example.duckdns.org");
    EXPECT_EQ(error(), "usage: ddns <domain> <token>");
    host.say("accept");
    EXPECT_EQ(error(), "no file offer waiting");

    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);
    Program phone(OSTREL_FIXTURE_PHONE, {"--port", QString::number(listening->value("localPort").toInt()), "--keys",
                                         phoneKeys.path(), "--pair", link->value("url").toString()});
    const auto approval = host.event("approval");
    ASSERT_TRUE(approval);
    host.say("approve");
    ASSERT_TRUE(host.logLine("Session authorized for Fixture Phone"));
    const auto transfer = [&] { return phone.event("transfer").value_or(QJsonObject()); };

    // An offer is announced with its sender, waits for the owner, and is saved once accepted.
    const QByteArray content = "hello from the phone\n";
    phone.say("send-file " + writeFile(scratch, "hello.txt", content));
    const auto offer = host.event("fileOffer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->value("name").toString(), "hello.txt");
    EXPECT_EQ(offer->value("size").toInteger(), content.size());
    EXPECT_EQ(offer->value("deviceName").toString(), "Fixture Phone");
    host.say("accept");
    ASSERT_TRUE(host.logLine("Saved hello.txt from the iPhone"));
    auto sent = transfer();
    EXPECT_TRUE(sent["ok"].toBool()) << sent["note"].toString().toStdString();
    QFile saved(findIn(home.path(), "hello.txt"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << "not in the home given";
    EXPECT_EQ(saved.readAll(), content);

    // A declined offer fails on the phone and leaves nothing waiting.
    phone.say("send-file " + writeFile(scratch, "unwanted.txt", "no thanks"));
    ASSERT_TRUE(host.event("fileOffer"));
    host.say("decline");
    sent = transfer();
    EXPECT_EQ(sent["name"].toString(), "unwanted.txt");
    EXPECT_FALSE(sent["ok"].toBool());
    host.say("accept");
    EXPECT_EQ(error(), "no file offer waiting");

    // Access taken away from the paired phone holds for the session in progress at once.
    host.say("permit screen off");
    ASSERT_TRUE(host.logLine("Fixture Phone: See the screen off"));
    phone.say("stream 640");
    const auto refusal = phone.next([](const QJsonObject& e) {
        return e["kind"].toString() == "streamStarted" || e["kind"].toString() == "streamError";
    });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->value("kind").toString(), "streamError");
    host.say("permit terminal on");
    ASSERT_TRUE(host.logLine("Fixture Phone: Terminal on"));

    // Removed: the phone is sent off, and turned away when it comes back.
    host.say("remove");
    ASSERT_TRUE(host.logLine("Removed Fixture Phone (" + approval->value("deviceID").toString() + ")"));
    const auto bye = phone.next([](const QJsonObject& e) { return e["kind"].toString() == "bye"; });
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->value("reason").toString(), "device removed on Mac");
    ASSERT_TRUE(phone.event("ended"));
    Program again(OSTREL_FIXTURE_PHONE,
                  {"--port", QString::number(listening->value("localPort").toInt()), "--keys", phoneKeys.path()});
    const auto refused = again.next([](const QJsonObject& e) { return e["kind"].toString() == "bye"; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("reason").toString(), "not paired with this Mac");
    host.say("remove");
    EXPECT_EQ(error(), "no paired device");

    host.say("quit");
    EXPECT_TRUE(host.process.waitForFinished(10000));
    EXPECT_EQ(host.process.exitCode(), 0);
    // The home given is the test's: kept at exit.
    EXPECT_FALSE(findIn(home.path(), "hello.txt").isEmpty());
}

namespace {

// A session bus of the test's own with nothing on it: no accessibility bus, and no service files to start one.
struct BareSessionBus {
    BareSessionBus() {
        QFile config(folder.filePath("bus.conf"));
        if (!config.open(QIODevice::WriteOnly)) return;
        config.write(("<busconfig><type>session</type><listen>unix:dir=" + folder.path().toUtf8() +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
        config.close();
        // Its complaint that it cannot raise its descriptor limit is harmless.
        daemon.setStandardErrorFile(QProcess::nullDevice());
        daemon.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
        testsupport::waitFor([&] { return daemon.canReadLine() || daemon.state() == QProcess::NotRunning; }, 20000);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~BareSessionBus() {
        daemon.terminate();
        if (!daemon.waitForFinished(5000)) daemon.kill();
        daemon.waitForFinished(2000);
    }
    QTemporaryDir folder;
    QProcess daemon;
    QString address;
};

QJsonObject bodyOf(const std::optional<QJsonObject>& message) {
    return message ? QJsonDocument::fromJson(message->value("body").toString().toUtf8()).object() : QJsonObject();
}

}  // namespace

// A desktop whose session bus has no accessibility bus: the requests that walk the frontmost application answer
// as when nothing is found, the host goes on, and says once why.
TEST(HostFixture, WithoutAnAccessibilityBusControlsAndMenusAnswerEmptyAndTheHostSaysWhyOnce) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    BareSessionBus bus;
    ASSERT_TRUE(bus.address.startsWith("unix:")) << "dbus-daemon did not start";
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.address);
    Program host(OSTREL_HOST_FIXTURE, {}, environment);
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);
    QTemporaryDir phoneKeys;
    Program phone(OSTREL_FIXTURE_PHONE, {"--port", QString::number(listening->value("localPort").toInt()), "--keys",
                                         phoneKeys.path(), "--pair", link->value("url").toString()});
    ASSERT_TRUE(host.event("approval"));
    host.say("approve");
    ASSERT_TRUE(host.logLine("Session authorized for Fixture Phone"));
    const auto reply = [&](const QString& kind) {
        return bodyOf(phone.next([&](const QJsonObject& e) { return e["kind"].toString() == kind; }));
    };

    for (int round = 0; round < 2; ++round) {
        phone.say(R"(send {"controlsRequest":{}})");
        EXPECT_EQ(reply("controls"), (QJsonObject{{"controls", QJsonObject{{"_0", QJsonArray()}}}}));
        phone.say(R"(send {"pressNamed":{"_0":"Save"}})");
        EXPECT_EQ(reply("pressedNamed"), (QJsonObject{{"pressedNamed", QJsonObject{{"name", ""}}}}));
        // The same line again within a second shows as that line with its count.
        EXPECT_TRUE(host.next([](const QJsonObject& e) {
            return e["text"].toString().startsWith(QString::fromUtf8("No control named \u201cSave\u201d"));
        }));
        // A menu press answers nothing; the menu read after it shows the host went on.
        phone.say(R"(send {"pressMenu":{"path":["File","Save"]}})");
        phone.say(R"(send {"menuRequest":{}})");
        EXPECT_EQ(reply("menu"), (QJsonObject{{"menu", QJsonObject{{"app", ""}, {"items", QJsonArray()}}}}));
    }
    phone.say("quit");
    host.say("quit");
    ASSERT_TRUE(host.process.waitForFinished(10000));
    const QString errors = QString::fromUtf8(host.process.readAllStandardError());
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(host.process.exitCode(), 0) << errors.toStdString();
    EXPECT_EQ(errors.count("No accessibility, so controls and menus by name find nothing: the session bus has no "
                           "accessibility bus (org.a11y.Bus"), 1)
        << errors.toStdString();
    for (const auto& event : host.events) EXPECT_FALSE(event["text"].toString().startsWith("Menu: ")) << "pressed";
}

// A host ended with its curtain up: SIGTERM lifts it as a quit does, and the phone hears why; after SIGKILL the
// screens stay black only until the app starts again, which SIGTERM then ends as cleanly.
TEST(HostFixture, AHostEndedWithItsCurtainUpLeavesNoScreenBlack) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    auto gamma = platform::DisplayGamma::open();
    ASSERT_TRUE(gamma);
    const auto crtcs = gamma->crtcs();
    ASSERT_FALSE(crtcs.empty()) << "the display offers no gamma ramp";
    // Xvfb starts with all-zero ramps: plain colours first, so that black shows.
    ASSERT_TRUE(testsupport::setAllRamps(*gamma, crtcs, false));
    const auto allRamps = [&](bool black) { return testsupport::allRamps(*gamma, crtcs, black); };
    // The fixtures' homes, left behind by the one killed, go with this folder.
    QTemporaryDir scratch;
    const testsupport::ScopedEnv tmp("TMPDIR", scratch.path());
    const std::filesystem::path record = dunmere::Curtain::rampRecord();

    {
        QTemporaryDir keys;
        Program host(OSTREL_HOST_FIXTURE);
        const auto phone = curtainUp(host, keys);
        ASSERT_TRUE(phone);
        ASSERT_TRUE(testsupport::waitFor([&] { return allRamps(true); }));
        ASSERT_TRUE(std::filesystem::exists(record));
        ASSERT_EQ(::kill(pid_t(host.process.processId()), SIGTERM), 0);
        const auto bye = phone->next([](const QJsonObject& e) { return e["kind"].toString() == "bye"; });
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->value("reason").toString(), dunmere::QuitSignals::byeReason);
        ASSERT_TRUE(host.process.waitForFinished(10000));
        EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.process.exitCode(), 0);
        EXPECT_TRUE(allRamps(false));
        EXPECT_FALSE(std::filesystem::exists(record));
    }
    {
        QTemporaryDir keys;
        Program host(OSTREL_HOST_FIXTURE);
        const auto phone = curtainUp(host, keys);
        ASSERT_TRUE(phone);
        ASSERT_TRUE(testsupport::waitFor([&] { return allRamps(true); }));
        // Only its user may read what it kept.
        EXPECT_EQ(std::filesystem::status(record).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        host.process.kill();
        ASSERT_TRUE(host.process.waitForFinished(10000));
        EXPECT_TRUE(phone->event("ended"));
        EXPECT_TRUE(allRamps(true)) << "nothing but the next host puts the screens back";
    }
    // The next start of the app puts them back; ended by SIGTERM, the app quits as "Quit" does.
    const testsupport::ScopedHome home(scratch.path());
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Its leaks at exit are not what this checks.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(OSTREL_APP, QStringList{});
    ASSERT_TRUE(app.waitForStarted());
    EXPECT_TRUE(testsupport::waitFor([&] { return allRamps(false) && !std::filesystem::exists(record); }, 30000));
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    // The identity the app made in the run's keyring goes with it, so that no other test finds it.
    QProcess::execute("secret-tool", {"clear", "service", "com.ambrevale.farlink", "account", "device-identity-v2"});
}

// An agent waiting in a real terminal on the test services' X display: only a question the host asked this session
// is answered there, and only once; an answer made up by the phone types nothing.
TEST(HostFixture, OnlyAQuestionTheHostAskedIsAnsweredInTheAgentsTerminalAndOnlyOnce) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs the X display of scripts/test-services.sh";
    QTemporaryDir home, phoneKeys, scratch;
    const QString project = "bank-" + QString::number(QRandomGenerator::global()->generate(), 16);
    // Each line entered in the terminal is written down.
    const QString typed = scratch.filePath("typed");
    QProcess xterm;
    xterm.start("xterm", {"-T", "~/src/" + project + " \u2014 claude", "-geometry", "50x8+300+200", "-e", "sh", "-c",
                          QString("while read x; do echo line >> '%1'; done").arg(typed)});
    ASSERT_TRUE(xterm.waitForStarted());
    const auto stopTerminal = qScopeGuard([&] {
        xterm.kill();
        xterm.waitForFinished(5000);
    });
    QProcess search;
    search.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", project});
    ASSERT_TRUE(search.waitForFinished(20000));
    const auto linesTyped = [&] {
        QFile file(typed);
        return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
    };

    Program host(OSTREL_HOST_FIXTURE, {"--alerts", "--home", home.path()});
    const auto phone = testsupport::pairedPhone(host, OSTREL_FIXTURE_PHONE, phoneKeys.path());
    ASSERT_TRUE(phone) << "the phone did not pair";
    const auto reply = [&](const QString& id) {
        phone->say("send " + QJsonDocument(QJsonObject{{"alertReply", QJsonObject{{"id", id}, {"allow", true}}}})
                                .toJson(QJsonDocument::Compact));
    };

    reply("0.0|" + project);
    ASSERT_TRUE(host.logLine("Ignored an agent answer to no open question"));

    // The agent asks; the phone answers the question it was sent.
    QDir(home.path()).mkpath(".local/share/ClaudeAlerts");
    QFile events(home.filePath(".local/share/ClaudeAlerts/events.jsonl"));
    ASSERT_TRUE(events.open(QIODevice::Append));
    const QJsonObject record{{"ts", double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + 1},
                             {"kind", "permission"},
                             {"project", project},
                             {"message", "Claude needs your permission to use Bash"}};
    events.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
    events.close();
    const auto ask = phone->next([](const QJsonObject& e) { return e["kind"].toString() == "agentAsk"; });
    ASSERT_TRUE(ask);
    const QString id = QJsonDocument::fromJson(ask->value("body").toString().toUtf8())["agentAsk"]["id"].toString();
    ASSERT_TRUE(id.endsWith("|" + project)) << id.toStdString();
    reply(id);
    ASSERT_TRUE(host.logLine("Allowed agent in " + project));
    ASSERT_TRUE(testsupport::waitFor([&] { return linesTyped() == 1; }));

    reply(id);
    ASSERT_TRUE(host.logLine("Ignored an agent answer to no open question"));
    EXPECT_EQ(linesTyped(), 1) << "the made-up answer and the second one typed nothing";

    host.say("quit");
    EXPECT_TRUE(host.process.waitForFinished(10000));
}
