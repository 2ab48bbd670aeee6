#pragma once

// One run of the host fixture and the fixture phone in a network namespace of their own whose loopback is held to
// a slow rate by a token bucket (tc tbf) with a deep queue, as a phone on poor Wi-Fi or mobile data sees the host,
// on an X server of the run's own: runs at different rates go side by side. The phone watches a busy, changing
// screen, first alone once the stream has settled, then while it fetches files sized to the link; both phases run
// back to back, so the picture with files is measured against the picture without them on the same machine at the
// same time. For the slow-link test and its benchmark; needs root (ip netns, tc) and Xvfb.
#include "support/JsonLinesProgram.h"
#include "support/ScopedEnv.h"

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

    // The picture alone is measured this long once the stream has settled.
    static constexpr auto aloneTime = std::chrono::seconds(10);
    // The files together would fill the whole link this long: beside the picture they take longer, so the phase
    // with files is a sustained one too, and a picture they crowd out has that long to show it.
    static constexpr double filesFillSeconds = 20;
    static constexpr int fileCount = 3;

    // `rate` in tc's notation, `bitsPerSecond` the same as a number.
    SlowLinkRun(QString rate, double bitsPerSecond, Screen screen = Screen::busy)
        : rate(std::move(rate)), bitsPerSecond(bitsPerSecond),
          fileSize(qint64(bitsPerSecond / 8 * filesFillSeconds / fileCount) / 4 * 4), screen(screen) {}

    const QString rate;
    const double bitsPerSecond;
    const int files = fileCount;
    const qint64 fileSize;  // random bytes each
    const Screen screen;

    // Filled by run().
    Phase alone, withFiles;
    double fileRate = 0;  // bits a second, from the fetch to the last file's arrival
    double settleSeconds = 0;  // from the stream's start until it settled
    std::int64_t pingsSent = 0, pingsAnswered = 0;

    // Runs both phases; the reason it could not, or none.
    std::optional<std::string> run() {
        if (::geteuid() != 0) return "needs root for a network namespace";
        const SlowNamespace netns(rate);
        if (!netns.made) return "no network namespace with a token bucket";
        // What this run captures and changes is on its own X server, so runs at other rates do not see it.
        const OwnDisplay display;
        if (display.name.isEmpty()) return "Xvfb did not start";
        const ScopedEnv useDisplay("DISPLAY", display.name);
        // Nor do the other tests, which share the services' buses: the host's notices and its published service
        // go nowhere.
        const ScopedEnv noSessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-no-bus");
        const ScopedEnv noSystemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-no-bus");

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
        // several seconds to bring it down to what this one carries, while the link's queue drains what went
        // before), then the picture alone.
        const auto settleBy = Clock::now() + std::chrono::seconds(90);
        drive([&] { return hasSettled(phone.events, Clock::now()) || Clock::now() >= settleBy; }, true);
        if (Clock::now() >= settleBy) return "the picture did not settle in 90 s";
        const auto aloneFrom = Clock::now();
        settleSeconds = Seconds(aloneFrom - stamp(*started)).count();
        const auto filesFrom = aloneFrom + aloneTime;
        drive(until(filesFrom), true);
        if (ended) return "the host ended the link with no file moving";

        for (const QString& name : names) {
            const QJsonObject path{{"path", home.filePath("Documents/" + name)}};
            phone.say("send " + QJsonDocument(QJsonObject{{"fetchFile", path}}).toJson(QJsonDocument::Compact));
        }
        // Files keep a share of the link whatever the picture does: five times their fill time is room enough.
        const auto deadline = Clock::now() + std::chrono::seconds(int(5 * filesFillSeconds) + 60);
        drive([&] { return transfers.size() == names.size() || Clock::now() >= deadline; }, true);
        if (ended) return "the host ended the link";
        if (transfers.size() != names.size()) return "files still missing at the deadline";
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

        alone = measure(phone.events, aloneFrom, filesFrom);
        withFiles = measure(phone.events, filesFrom, lastArrival);
        fileRate = 8.0 * double(fileSize) * files / withFiles.seconds();
        phone.say("stop");
        phone.say("quit");
        host.say("quit");
        return std::nullopt;
    }

    std::string summary() const {
        return rate.toStdString() + ": settled after " + std::to_string(settleSeconds) + " s; no file: video " + std::to_string(alone.videoRate() / 1000) +
               " kbit/s, longest video gap " + std::to_string(alone.longestVideoGap) + " s, longest ping gap " +
               std::to_string(alone.longestPingGap) + " s; with files (" + std::to_string(withFiles.seconds()) +
               " s): video " + std::to_string(withFiles.videoRate() / 1000) + " kbit/s, longest video gap " +
               std::to_string(withFiles.longestVideoGap) + " s, longest ping gap " +
               std::to_string(withFiles.longestPingGap) + " s, files " + std::to_string(fileRate / 1000) +
               " kbit/s; " + std::to_string(pingsAnswered) + " of " + std::to_string(pingsSent) + " pings answered";
    }

private:
    // Settled: over each of the last four 2-s windows the phone received about as many bits. While the encoder's
    // rate comes down from a fast link's, the link's queue still carries its large frames at the link's full rate,
    // and once that queue has drained the picture falls to what it takes now; a still screen sends nothing to
    // measure.
    static bool hasSettled(const std::vector<QJsonObject>& events, Clock::time_point now) {
        constexpr auto window = std::chrono::seconds(2);
        constexpr int windows = 4;
        double bits[windows] = {};
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if ((*e)["event"].toString() != "video") continue;
            const auto ago = now - stamp(*e);
            if (ago < Clock::duration::zero()) continue;
            const auto index = ago / window;
            if (index >= windows) break;
            bits[index] += 8 * (*e)["bytes"].toDouble();
        }
        const auto [least, most] = std::minmax_element(bits, bits + windows);
        return *least > 0 && *most <= 1.5 * *least;
    }

    // An Xvfb on a display number it picks free, as large as the test services' one; gone with the run.
    struct OwnDisplay {
        OwnDisplay() {
            server.setProgram("Xvfb");
            server.setArguments({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
            server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            server.start();
            QByteArray number;
            testsupport::waitFor([&] {
                number += server.readAllStandardOutput();
                return number.endsWith('\n') || server.state() == QProcess::NotRunning;
            }, 30000);
            if (number.trimmed().isEmpty()) return;
            name = ":" + QString::fromLatin1(number.trimmed());
        }
        ~OwnDisplay() {
            server.terminate();
            if (!server.waitForFinished(5000)) server.kill();
            server.waitForFinished(2000);
        }
        QProcess server;
        QString name;
    };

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
