#pragma once

// One run of the host fixture and the fixture phone in a network namespace of their own whose loopback is held to
// a slow rate by a token bucket (tc tbf) with a deep queue, as a phone on poor Wi-Fi or mobile data sees the host.
// The phone watches a busy, changing screen, first alone, then while it fetches files; both phases run back to
// back, so the picture with files is measured against the picture without them on the same machine at the same
// time. For the slow-link test and its benchmark; needs root (ip netns, tc) and an X display.
#include "support/JsonLinesProgram.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct SlowLinkRun {
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    // What the phone saw of one phase.
    struct Phase {
        Clock::time_point from, to;
        double videoBits = 0;
        int frames = 0;
        double longestVideoGap = 0;  // seconds, the phase's edges included
        double longestPingGap = 0;   // between the host's pings

        double seconds() const { return Seconds(to - from).count(); }
        double videoRate() const { return videoBits / seconds(); }  // bits a second
    };

    // What the screen shows: a busy one changes much of itself several times a second (a scrolling page, a video);
    // a plain one, as an ordinary desktop on a link this slow, changes its flat colour about once a second.
    enum class Screen { busy, plain };

    // `rate` in tc's notation; `files` files of `fileSize` random bytes.
    SlowLinkRun(QString rate, int files, qint64 fileSize, Screen screen = Screen::busy)
        : rate(std::move(rate)), files(files), fileSize(fileSize), screen(screen) {}

    const QString rate;
    const int files;
    const qint64 fileSize;
    const Screen screen;

    // Filled by run().
    Phase alone, withFiles;
    double fileRate = 0;  // bits a second, from the fetch to the last file's arrival
    std::int64_t pingsSent = 0, pingsAnswered = 0;

    // Runs both phases; the reason it could not, or none.
    std::optional<std::string> run() {
        if (qgetenv("DISPLAY").isEmpty()) return "needs an X display (scripts/test-services.sh starts Xvfb)";
        if (::geteuid() != 0) return "needs root for a network namespace";
        const SlowNamespace netns(rate);
        if (!netns.made) return "no network namespace with a token bucket";

        QTemporaryDir home, phoneKeys;
        QDir().mkpath(home.filePath("Documents"));
        std::vector<QString> names;
        std::map<QString, QByteArray> digests;
        for (int i = 0; i < files; ++i) {
            names.push_back("file" + QString::number(i) + ".bin");
            QByteArray bytes(fileSize, Qt::Uninitialized);
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
            QFile file(home.filePath("Documents/" + names.back()));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return "cannot write the files";
            digests[names.back()] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        }
        // A busy picture: the root window shows a fine grid whose colours change every third round, as a scrolling
        // page or a video changes much of the screen. A plain one: one flat colour, another every tenth round.
        const char* colours[] = {"#204080", "#c08020", "#30a050", "#a03060"};
        const int changeRounds = screen == Screen::busy ? 3 : 10;

        const QStringList inside{"netns", "exec", netns.name};
        JsonLinesProgram host("ip", inside + QStringList{OSTREL_HOST_FIXTURE, "--home", home.path()});
        const auto listening = host.event("listening");
        if (!listening) return "the fixture did not start";
        host.say("pair");
        const auto pairing = host.event("pairingLink");
        if (!pairing) return "no pairing link";
        JsonLinesProgram phone("ip", inside + QStringList{OSTREL_FIXTURE_PHONE, "--port",
                                                           QString::number(listening->value("localPort").toInt()),
                                                           "--keys", phoneKeys.path(), "--pair",
                                                           pairing->value("url").toString()});
        if (!host.event("approval")) return "no approval asked";
        host.say("approve");
        if (!phone.next([](const QJsonObject& e) { return e["kind"].toString() == "pairResult"; })) return "not paired";
        phone.say("stream 640");
        const auto started = phone.next([](const QJsonObject& e) {
            return e["kind"].toString() == "streamStarted" || e["kind"].toString() == "streamError";
        });
        if (!started || started->value("kind").toString() != "streamStarted") return "the stream did not start";

        // The screen changes all along and the pointer moves, on their own beat; the phone pings the host about
        // once a second. Runs until `done` or the link ends.
        std::map<QString, bool> transfers;
        Clock::time_point lastArrival;
        bool ended = false;
        int round = 0;
        std::set<QString> answered;
        auto lastPing = Clock::now();
        const auto drive = [&](const std::function<bool()>& done, bool pinging) {
            while (!done() && !ended) {
                const int change = round / changeRounds;
                if (round % changeRounds == 0 && screen == Screen::busy)
                    QProcess::startDetached("xsetroot", {"-mod", "8", "8", "-fg", colours[change % 4], "-bg",
                                                         colours[(change + 1) % 4]});
                else if (round % changeRounds == 0)
                    QProcess::startDetached("xsetroot", {"-solid", colours[change % 4]});
                QProcess::startDetached("xdotool", {"mousemove_relative", "--", (round / 20) % 2 ? "-7" : "7", "0"});
                ++round;
                if (pinging && Clock::now() - lastPing >= std::chrono::seconds(1)) {
                    lastPing = Clock::now();
                    phone.say("send {\"ping\":{\"nonce\":" + QString::number(++pingsSent) + "}}");
                }
                phone.next([&](const QJsonObject& e) {
                    if (e["event"].toString() == "transfer" && !e["outgoing"].toBool()) {
                        transfers[e["name"].toString()] = e["ok"].toBool();
                        lastArrival = std::max(lastArrival, stamp(e));
                    }
                    if (e["kind"].toString() == "pong") answered.insert(e["body"].toString());
                    ended = ended || e["event"].toString() == "ended";
                    return false;
                }, 100);
            }
        };
        const auto until = [](Clock::time_point at) { return [at] { return Clock::now() >= at; }; };

        // The stream settles (its encoder starts at a rate for a fast link, and the picture's adaptation takes
        // several seconds to bring it down to what this one carries), then the picture alone.
        drive(until(stamp(*started) + std::chrono::seconds(10)), true);
        const auto filesFrom = Clock::now() + std::chrono::seconds(6);
        drive(until(filesFrom), true);
        if (ended) return "the host ended the link with no file moving";

        for (const QString& name : names) {
            const QJsonObject path{{"path", home.filePath("Documents/" + name)}};
            phone.say("send " + QJsonDocument(QJsonObject{{"fetchFile", path}}).toJson(QJsonDocument::Compact));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(150);
        drive([&] { return transfers.size() == names.size() || Clock::now() >= deadline; }, true);
        if (ended) return "the host ended the link";
        if (transfers.size() != names.size()) return "files still missing after 150 s";
        for (const QString& name : names) {
            QFile received(phoneKeys.filePath("received/" + name));
            if (!transfers[name] || !received.open(QIODevice::ReadOnly) ||
                QCryptographicHash::hash(received.readAll(), QCryptographicHash::Sha256) != digests[name])
                return name.toStdString() + " did not arrive whole";
        }
        // The last pongs are on their way.
        const auto answers = Clock::now() + std::chrono::seconds(20);
        drive([&] { return std::int64_t(answered.size()) == pingsSent || Clock::now() >= answers; }, false);
        pingsAnswered = std::int64_t(answered.size());

        alone = measure(phone.events, filesFrom - std::chrono::seconds(6), filesFrom);
        withFiles = measure(phone.events, filesFrom, lastArrival);
        fileRate = 8.0 * double(fileSize) * files / withFiles.seconds();
        phone.say("stop");
        phone.say("quit");
        host.say("quit");
        return std::nullopt;
    }

    std::string summary() const {
        return rate.toStdString() + ": no file: video " + std::to_string(alone.videoRate() / 1000) +
               " kbit/s, longest video gap " + std::to_string(alone.longestVideoGap) + " s, longest ping gap " +
               std::to_string(alone.longestPingGap) + " s; with files (" + std::to_string(withFiles.seconds()) +
               " s): video " + std::to_string(withFiles.videoRate() / 1000) + " kbit/s, longest video gap " +
               std::to_string(withFiles.longestVideoGap) + " s, longest ping gap " +
               std::to_string(withFiles.longestPingGap) + " s, files " + std::to_string(fileRate / 1000) +
               " kbit/s; " + std::to_string(pingsAnswered) + " of " + std::to_string(pingsSent) + " pings answered";
    }

private:
    // A network namespace whose loopback passes `rate` and no more, in both directions together, queueing up to
    // 400 ms of it.
    struct SlowNamespace {
        explicit SlowNamespace(const QString& rate) : name("ostrel-slow-" + QString::number(::getpid())) {
            run({"ip", "netns", "del", name});
            made = run({"ip", "netns", "add", name}) &&
                   // A token bucket of 4 kB passes no packet larger than that: loopback's 64 kB frames would all drop.
                   run({"ip", "-n", name, "link", "set", "lo", "mtu", "1500", "up"}) &&
                   run({"tc", "-n", name, "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate, "burst", "32kbit",
                        "latency", "400ms"});
        }
        ~SlowNamespace() { run({"ip", "netns", "del", name}); }
        static bool run(const QStringList& command) {
            QProcess process;
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            process.start(command.front(), command.mid(1));
            return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                   process.exitCode() == 0;
        }
        QString name;
        bool made = false;
    };

    static Clock::time_point stamp(const QJsonObject& event) {
        return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(event["at"].toDouble()))};
    }

    static double longestGap(std::vector<Clock::time_point> times, Clock::time_point from, Clock::time_point to) {
        times.push_back(from);
        times.push_back(to);
        std::sort(times.begin(), times.end());
        double longest = 0;
        for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, Seconds(times[i] - times[i - 1]).count());
        return longest;
    }

    // The phone stamps each event with when it happened: a loop reading them late on a busy machine still
    // measures the link.
    static Phase measure(const std::vector<QJsonObject>& events, Clock::time_point from, Clock::time_point to) {
        Phase phase{from, to};
        std::vector<Clock::time_point> video, pings;
        for (const QJsonObject& event : events) {
            const auto at = stamp(event);
            if (at < from || at > to) continue;
            if (event["event"].toString() == "video") {
                video.push_back(at);
                phase.videoBits += 8 * event["bytes"].toDouble();
                ++phase.frames;
            }
            if (event["event"].toString() == "message" && event["kind"].toString() == "ping") pings.push_back(at);
        }
        phase.longestVideoGap = longestGap(video, from, to);
        phase.longestPingGap = longestGap(pings, from, to);
        return phase;
    }
};

}  // namespace testsupport
