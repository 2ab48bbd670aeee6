// The host fixture and a phone in a network namespace of their own whose loopback is held to a slow rate by a
// token bucket (tc tbf), as a phone on poor Wi-Fi or mobile data sees the host. The phone watches a changing
// screen while it fetches three files at once. Needs root (ip netns, tc) and the test services' X server.
#include "support/JsonLinesProgram.h"
#include "support/Wait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

bool run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A network namespace whose loopback passes `rate` (tc's notation) and no more, in both directions together.
struct SlowNamespace {
    explicit SlowNamespace(const QString& rate) : name("ostrel-slow-" + QString::number(::getpid())) {
        run("ip", {"netns", "del", name});
        made = run("ip", {"netns", "add", name}) &&
               // A token bucket of 4 kB passes no packet larger than that: loopback's 64 kB frames would all drop.
               run("ip", {"-n", name, "link", "set", "lo", "mtu", "1500", "up"}) &&
               run("tc", {"-n", name, "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "32kbit",
                          "latency", "400ms"});
    }
    ~SlowNamespace() { run("ip", {"netns", "del", name}); }
    QString name;
    bool made = false;
};

// One of the two programs, run inside the namespace.
struct Program : testsupport::JsonLinesProgram {
    Program(const QString& netns, const QString& path, const QStringList& arguments)
        : JsonLinesProgram("ip", QStringList{"netns", "exec", netns, path} + arguments) {}
};

// The five-second windows from `from` on, up to the last that ends by `to`, in which none of `times` falls.
std::vector<int> emptyWindows(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::time_point to) {
    constexpr Seconds window(5);
    std::vector<int> empty;
    for (int k = 0; from + (k + 1) * std::chrono::duration_cast<Clock::duration>(window) <= to; ++k) {
        const auto start = from + k * std::chrono::duration_cast<Clock::duration>(window);
        const auto end = start + std::chrono::duration_cast<Clock::duration>(window);
        if (std::none_of(times.begin(), times.end(), [&](auto at) { return at >= start && at < end; })) empty.push_back(k);
    }
    return empty;
}

struct SlowLink {
    const char* rate;
    qint64 fileSize;
};

class HostSlowLink : public ::testing::TestWithParam<SlowLink> {};

}  // namespace

// The phone fetches three files at once while it watches the screen: the link stays up, every file arrives whole,
// and video and the host's pings reach the phone in every five-second window of it.
TEST_P(HostSlowLink, APhoneFetchingFilesOnASlowLinkKeepsItsLinkAndItsPicture) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace";
    SlowNamespace netns(GetParam().rate);
    ASSERT_TRUE(netns.made) << "no network namespace with a token bucket";

    QTemporaryDir home, phoneKeys;
    QDir().mkpath(home.filePath("Documents"));
    std::vector<QString> names{"one.bin", "two.bin", "three.bin"};
    std::map<QString, QByteArray> digests;
    for (const QString& name : names) {
        QByteArray bytes(GetParam().fileSize, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        QFile file(home.filePath("Documents/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        digests[name] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    }

    Program host(netns.name, OSTREL_HOST_FIXTURE, {"--home", home.path()});
    const auto listening = host.event("listening");
    ASSERT_TRUE(listening) << "the fixture did not start";
    host.say("pair");
    const auto link = host.event("pairingLink");
    ASSERT_TRUE(link);
    Program phone(netns.name, OSTREL_FIXTURE_PHONE,
                  {"--port", QString::number(listening->value("localPort").toInt()), "--keys", phoneKeys.path(),
                   "--pair", link->value("url").toString()});
    ASSERT_TRUE(host.event("approval"));
    host.say("approve");
    ASSERT_TRUE(phone.next([](const QJsonObject& e) { return e["kind"].toString() == "pairResult"; }));

    phone.say("stream 640");
    const auto started = phone.next([](const QJsonObject& e) {
        return e["kind"].toString() == "streamStarted" || e["kind"].toString() == "streamError";
    });
    ASSERT_TRUE(started);
    ASSERT_EQ(started->value("kind").toString(), "streamStarted") << started->value("body").toString().toStdString();
    const auto stamp = [](const QJsonObject& event) {
        return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(event["at"].toDouble()))};
    };
    const auto streaming = stamp(*started);
    for (const QString& name : names) {
        const QJsonObject path{{"path", home.filePath("Documents/" + name)}};
        phone.say("send " + QJsonDocument(QJsonObject{{"fetchFile", path}}).toJson(QJsonDocument::Compact));
    }

    // The screen changes all along: the root window's colour flips and the pointer moves, on their own beat.
    std::map<QString, bool> transfers;
    Clock::time_point finished = streaming;
    bool ended = false;
    for (int round = 0; transfers.size() < names.size() && !ended; ++round) {
        QProcess::startDetached("xsetroot", {"-solid", round % 2 ? "#204080" : "#c08020"});
        QProcess::startDetached("xdotool", {"mousemove_relative", "--", (round / 20) % 2 ? "-7" : "7", "0"});
        phone.next([&](const QJsonObject& e) {
            if (e["event"].toString() == "transfer" && !e["outgoing"].toBool()) {
                transfers[e["name"].toString()] = e["ok"].toBool();
                finished = std::max(finished, stamp(e));
            }
            ended = ended || e["event"].toString() == "ended";
            return false;
        }, 100);
        ASSERT_LT(Seconds(Clock::now() - streaming).count(), 240) << transfers.size() << " of the files arrived";
    }
    ASSERT_FALSE(ended) << "the host ended the link";
    for (const QString& name : names) {
        EXPECT_TRUE(transfers[name]) << name.toStdString() << " did not arrive";
        QFile received(phoneKeys.filePath("received/" + name));
        ASSERT_TRUE(received.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_EQ(QCryptographicHash::hash(received.readAll(), QCryptographicHash::Sha256), digests[name]);
    }

    // When the phone saw each, by its own stamp: this loop may read them late on a busy machine.
    std::vector<Clock::time_point> video, pings;
    for (const QJsonObject& event : phone.events) {
        const auto at = stamp(event);
        if (event["event"].toString() == "video") video.push_back(at);
        if (event["event"].toString() == "message" && event["kind"].toString() == "ping") pings.push_back(at);
    }
    const double took = Seconds(finished - streaming).count();
    EXPECT_EQ(emptyWindows(video, streaming, finished), std::vector<int>{})
        << "five-second windows without video; " << video.size() << " packets in " << took << " s";
    EXPECT_EQ(emptyWindows(pings, streaming, finished), std::vector<int>{})
        << "five-second windows without a ping; " << pings.size() << " in " << took << " s";
    std::cerr << GetParam().rate << ": " << names.size() << " x " << GetParam().fileSize << " bytes in " << took
              << " s, " << video.size() << " video packets, " << pings.size() << " pings\n";

    phone.say("stop");
    phone.say("quit");
    host.say("quit");
}

// Sizes scaled to the rate, so a run takes well under a minute. Below 2 Mbit/s one chunk of a file (262,144
// bytes, fixed by the protocol) holds the link for two seconds or more, and the picture's turns come close to five
// seconds apart on a busy machine: slower rates are measured by hand (add them here to do so).
INSTANTIATE_TEST_SUITE_P(Rates, HostSlowLink, ::testing::Values(SlowLink{"2mbit", 1'500'000}),
                         [](const auto& info) { return std::string(info.param.rate); });
