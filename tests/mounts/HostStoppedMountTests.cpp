// The host fixture and the fixture phone in processes of their own, the phone fetching files from the host's home
// for minutes: from a user-space file system (bindfs, on FUSE) mounted there whose daemon is stopped under several
// transfers, and as a phone that accepts every file and then answers no block. What the phone sees of the host:
// files from the home's own disk still come, pings are answered, and what the host holds stays bounded.
// Needs root and /dev/fuse; the host runs with no desktop, sound server or bus (fakes stand in), so these tests
// share nothing with the others and run beside them.
#include "support/BindMount.h"
#include "support/JsonLinesProgram.h"
#include "support/RandomFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using Program = testsupport::JsonLinesProgram;
using testsupport::writeRandomFile;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// When the phone says an event happened, on the monotonic clock the test reads too.
Clock::time_point stamp(const QJsonObject& event) {
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(event["at"].toDouble()))};
}

// Descriptors the process holds now.
int descriptors(qint64 pid) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

// Threads of the process that do file work: the pool's and the file search's.
// The file pool's standing workers (WorkerPool::files()): it starts them as work comes, and keeps them.
constexpr int standingFileThreads = 4;

int fileThreads(qint64 pid) {
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator task(fs::path("/proc") / std::to_string(pid) / "task", error), end;
         !error && task != end; task.increment(error)) {
        std::string name;
        std::getline(std::ifstream(task->path() / "comm"), name);
        if (name.rfind("ostrel-files", 0) == 0 || name == "ostrel-search") ++count;
    }
    return count;
}

// The host fixture with a home of its own, and the fixture phone paired with it. The host sees no desktop, sound
// server or bus: the test services' are shared with other tests, which must not meet this host.
struct HostAndPhone {
    QTemporaryDir scratch, home, phoneKeys;
    std::optional<Program> host;
    std::unique_ptr<Program> phone;

    HostAndPhone() {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER"}) qunsetenv(name);
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"})
            qputenv(name, "unix:path=/nonexistent/ostrel-no-bus");
        EXPECT_TRUE(QDir(home.path()).mkpath("Documents"));
    }
    bool start() {
        host.emplace(OSTREL_HOST_FIXTURE, QStringList{"--home", home.path()});
        phone = testsupport::pairedPhone(*host, OSTREL_FIXTURE_PHONE, phoneKeys.path());
        return phone != nullptr;
    }
    qint64 pid() const { return host->process.processId(); }
    // The host's log lines so far that mention `text`, for a failure's message.
    std::string logLines(const QString& text) {
        host->next([](const QJsonObject&) { return false; }, 0);
        std::string lines;
        for (const auto& e : host->events)
            if (e["event"].toString() == "log" && e["text"].toString().contains(text))
                lines += "\n  " + e["text"].toString().toStdString();
        return lines;
    }

    void fetch(const QString& path) {
        const QJsonObject fetchFile{{"fetchFile", QJsonObject{{"path", path}}}};
        phone->say("send " + QJsonDocument(fetchFile).toJson(QJsonDocument::Compact));
    }
    QByteArray received(const QString& name) {
        QFile file(phoneKeys.filePath("received/" + name));
        return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                              : QByteArray();
    }
    std::optional<qint64> heap() {
        host->say("heap");
        const auto event = host->event("heap");
        if (!event) return std::nullopt;
        return qint64(event->value("bytes").toDouble());
    }
};

// Pings the host every 0.2 s while the test waits, and keeps what the phone says meanwhile: the slowest answer,
// pings never answered, and how each transfer ended.
struct Pinger {
    Program& phone;
    std::uint64_t nonce = 0;
    std::map<std::uint64_t, Clock::time_point> asked;
    int answered = 0;
    double slowest = 0;
    std::uint64_t slowestNonce = 0;
    Clock::time_point nextPing = Clock::now();
    std::map<QString, QJsonObject> ended;  // by file name
    std::map<QString, int> offers;         // by file name
    int offered = 0, endedCount = 0;
    int held = 0;  // block answers the phone keeps back

    // Runs until `until` holds or `limit` passes; whether it held.
    bool run(const std::function<bool()>& until, Clock::duration limit) { return runTill(until, Clock::now() + limit); }
    bool runTill(const std::function<bool()>& until, Clock::time_point end) {
        while (Clock::now() < end) {
            if (Clock::now() >= nextPing) {
                nextPing += std::chrono::milliseconds(200);
                const QJsonObject ping{{"ping", QJsonObject{{"nonce", qint64(++nonce)}}}};
                asked[nonce] = Clock::now();
                phone.say("send " + QJsonDocument(ping).toJson(QJsonDocument::Compact));
            }
            phone.next([&](const QJsonObject& e) {
                take(e);
                return false;
            }, 20);
            if (until()) return true;
        }
        return until();
    }
    void take(const QJsonObject& e) {
        if (e["event"].toString() == "transfer" && !e["outgoing"].toBool()) {
            ended[e["name"].toString()] = e;
            ++endedCount;
        }
        if (e["event"].toString() == "offer") ++offers[e["name"].toString()], ++offered;
        if (e["event"].toString() == "held") held = e["count"].toInt();
        if (e["event"].toString() == "cancelled") ++endedCount;
        const auto body = QJsonDocument::fromJson(e["body"].toString().toUtf8()).object();
        if (!body.contains("pong")) return;
        const auto number = std::uint64_t(body["pong"].toObject()["nonce"].toInteger());
        const auto sent = asked.find(number);
        if (sent == asked.end()) return;
        const double delay = seconds(stamp(e) - sent->second);
        if (delay > slowest) slowest = delay, slowestNonce = number;
        ++answered;
        asked.erase(sent);
    }
    // Pings asked more than a second ago and not answered.
    std::size_t overdue() const {
        const auto now = Clock::now();
        return std::size_t(std::count_if(asked.begin(), asked.end(),
                                         [&](const auto& ping) { return now - ping.second > std::chrono::seconds(1); }));
    }
};

}  // namespace

// Ten files on a mount fetched and accepted, four of them mid-file when the mount's daemon stops: fetches from the
// home's own disk made 1, 25 and 45 seconds later each come whole within 10 s, every ping is answered within a
// second, and once the daemon answers again a file from the mount and one from the home come as quickly, and the
// host's file threads and descriptors come back to where they were.
TEST(HostStoppedMount, TransfersStuckOnAStoppedMountHoldBackNoFileFromTheHomesOwnDisk) {
    HostAndPhone run;
    const QString source = run.scratch.filePath("cloud");
    ASSERT_TRUE(QDir().mkpath(source));
    constexpr int mountFiles = 10;
    for (int i = 0; i < mountFiles; ++i) writeRandomFile(QString("%1/large-%2.bin").arg(source).arg(i), 40'000'000);
    const QByteArray remoteDigest = writeRandomFile(source + "/after.bin", 6'000'000);
    std::map<QString, QByteArray> homeDigests;
    for (const QString name : {"first.bin", "home-1.bin", "home-25.bin", "home-45.bin", "home-after.bin"})
        homeDigests[name] = writeRandomFile(run.home.filePath("Documents/" + name), 1'000'000);
    testsupport::BindMount mount(source.toStdString(), fs::path(run.home.filePath("Cloud").toStdString()));
    ASSERT_TRUE(mount.isMounted());
    const auto resume = qScopeGuard([&] { mount.resume(); });
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Program& phone = *run.phone;
    Pinger pinger{phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};
    const auto whole = [&](const QString& name) {
        const auto ended = pinger.ended.find(name);
        return ended != pinger.ended.end() && ended->second["ok"].toBool();
    };

    // A file from the home first, so the host has done file work on both disks before its figures are taken.
    run.fetch(run.home.filePath("Documents/first.bin"));
    ASSERT_TRUE(pinger.run([&] { return pinger.ended.contains("first.bin"); }, std::chrono::seconds(60)));
    ASSERT_TRUE(whole("first.bin")) << pinger.ended["first.bin"]["note"].toString().toStdString();

    // The phone keeps its block answers back: each send that has a place stops after its window of blocks, mid-file.
    phone.say("blocks hold");
    for (int i = 0; i < mountFiles; ++i) {
        const QString name = QString("large-%1.bin").arg(i);
        run.fetch(run.home.filePath("Cloud/" + name));
        ASSERT_TRUE(pinger.run([&] { return pinger.offers.contains(name); }, std::chrono::seconds(60)))
            << name.toStdString() << " was not offered:" << run.logLines(name);
    }
    // Four sends with a place, three blocks each in flight.
    ASSERT_TRUE(pinger.run([&] { return pinger.held >= 12; }, std::chrono::seconds(120)))
        << "block answers held: " << pinger.held;
    const int threadsBefore = fileThreads(run.pid()), descriptorsBefore = descriptors(run.pid());

    // The daemon stops, then the phone answers: the sends read on, into the stopped mount.
    mount.stop();
    phone.say("blocks answer");
    const auto stopped = Clock::now();
    for (const int at : {1, 25, 45}) {
        const QString name = QString("home-%1.bin").arg(at);
        pinger.runTill([] { return false; }, stopped + std::chrono::seconds(at));
        const auto asked = Clock::now();
        run.fetch(run.home.filePath("Documents/" + name));
        pinger.run([&] { return pinger.ended.contains(name); }, std::chrono::seconds(10));
        const auto ended = pinger.ended.find(name);
        if (ended == pinger.ended.end()) {
            ADD_FAILURE() << name.toStdString() << " fetched at +" << at << " s did not come within 10 s ("
                          << (pinger.offers.contains(name) ? "offered" : "not offered") << "):" << run.logLines(name);
            continue;
        }
        EXPECT_TRUE(ended->second["ok"].toBool()) << name.toStdString() << ": " << ended->second["note"].toString().toStdString();
        EXPECT_LT(seconds(stamp(ended->second) - asked), 10.0) << name.toStdString();
        EXPECT_EQ(run.received(name), homeDigests[name]) << name.toStdString();
    }
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
    EXPECT_EQ(pinger.overdue(), 0u);
    EXPECT_GT(pinger.answered, 200);
    std::cout << "until the resume: " << pinger.answered << " pings answered, slowest " << pinger.slowest << " s\n";

    // The daemon answers again: a file from the home comes within 10 s while the mount's sends move on. Those end
    // (sent, or given up while stuck), and then a new file from the mount comes within 10 s too: nothing of the
    // stop is left in its way. (It is not fetched at once: the sends accepted before it, 300 MB, go first.)
    mount.resume();
    const auto resumed = Clock::now();
    run.fetch(run.home.filePath("Documents/home-after.bin"));
    pinger.run([&] { return pinger.ended.contains("home-after.bin"); }, std::chrono::seconds(10));
    EXPECT_TRUE(whole("home-after.bin")) << "the home's file, " << seconds(Clock::now() - resumed) << " s after";
    EXPECT_EQ(run.received("home-after.bin"), homeDigests["home-after.bin"]);
    const auto mountSendsEnded = [&] {
        for (int i = 0; i < mountFiles; ++i)
            if (!pinger.ended.contains(QString("large-%1.bin").arg(i))) return false;
        return true;
    };
    EXPECT_TRUE(pinger.run(mountSendsEnded, std::chrono::seconds(180))) << "the mount's sends did not end";
    int mountSent = 0;
    for (int i = 0; i < mountFiles; ++i) mountSent += whole(QString("large-%1.bin").arg(i));
    const auto asked = Clock::now();
    run.fetch(run.home.filePath("Cloud/after.bin"));
    pinger.run([&] { return pinger.ended.contains("after.bin"); }, std::chrono::seconds(10));
    EXPECT_TRUE(whole("after.bin")) << "the mount's file, " << seconds(Clock::now() - asked) << " s after its fetch";
    EXPECT_EQ(run.received("after.bin"), remoteDigest);
    std::cout << "resumed: " << mountSent << " of the mount's " << mountFiles << " sends whole, the rest given up; the "
              << "mount's backlog cleared " << seconds(asked - resumed) << " s after the resume\n";

    // The sends stuck in the mount end one way or another, and nothing they held stays.
    int threads = 0, open = 0;
    const bool settled = pinger.run([&] {
        threads = fileThreads(run.pid());
        open = descriptors(run.pid());
        return threads <= std::max(threadsBefore, standingFileThreads) && open <= descriptorsBefore;
    }, std::chrono::seconds(120));
    EXPECT_TRUE(settled) << "file threads " << threads << " (before the stop " << threadsBefore << "), descriptors "
                         << open << " (before " << descriptorsBefore << ")";
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
    std::cout << "file threads " << threadsBefore << " -> " << threads << ", descriptors " << descriptorsBefore
              << " -> " << open << "\n";
}

// A phone that fetches and accepts files for three minutes and answers no block: the host's live memory grows by at
// most 40 MB, its descriptors stay bounded, and every ping is answered within a second.
TEST(HostStoppedMount, APhoneThatAcceptsEveryFileAndAnswersNoBlockCostsTheHostABoundedAmount) {
    HostAndPhone run;
    // Each of different content, as files a phone would keep.
    constexpr int files = 10'000;
    for (int i = 0; i < files; ++i)
        writeRandomFile(run.home.filePath(QString("Documents/report-%1.bin").arg(i)), 4096);
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Program& phone = *run.phone;
    phone.say("blocks drop");
    Pinger pinger{phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};
    pinger.run([] { return false; }, std::chrono::seconds(1));
    const auto heapBefore = run.heap();
    ASSERT_TRUE(heapBefore);
    const int descriptorsBefore = descriptors(run.pid());

    qint64 heapMost = *heapBefore;
    int descriptorsMost = descriptorsBefore, fetches = 0, outstandingMost = 0;
    const auto began = Clock::now();
    auto nextLook = began;
    while (Clock::now() - began < std::chrono::minutes(3)) {
        // Four fetches every 0.1 s: far more than the host offers at once.
        for (int i = 0; i < 4; ++i, ++fetches)
            run.fetch(run.home.filePath(QString("Documents/report-%1.bin").arg(fetches % files)));
        pinger.run([] { return false; }, std::chrono::milliseconds(100));
        descriptorsMost = std::max(descriptorsMost, descriptors(run.pid()));
        // Offers the phone took that the host neither finished nor gave up: what it keeps for this phone.
        outstandingMost = std::max(outstandingMost, pinger.offered - pinger.endedCount);
        if (Clock::now() >= nextLook) {
            nextLook += std::chrono::seconds(10);
            const auto heap = run.heap();
            ASSERT_TRUE(heap);
            heapMost = std::max(heapMost, *heap);
            std::cout << "  at " << seconds(Clock::now() - began) << " s: live heap " << *heap / 1e6 << " MB, "
                      << descriptors(run.pid()) << " descriptors\n";
        }
    }
    const auto heapAfter = run.heap();
    ASSERT_TRUE(heapAfter);
    heapMost = std::max(heapMost, *heapAfter);
    const int offered = pinger.offered;
    std::cout << fetches << " fetches, " << offered << " offered; live heap " << *heapBefore / 1e6 << " MB -> "
              << *heapAfter / 1e6 << " MB (most " << heapMost / 1e6 << "), descriptors " << descriptorsBefore
              << " -> most " << descriptorsMost << "; " << pinger.answered << " pings, slowest " << pinger.slowest
              << " s; at most " << outstandingMost << " offers taken and not ended, " << pinger.endedCount << " ended\n";
    EXPECT_GT(offered, 4) << "the phone was offered hardly a file";
    EXPECT_LE(outstandingMost, 64) << "sends kept for a phone that answers nothing";
    EXPECT_LE(heapMost - *heapBefore, 40'000'000);
    EXPECT_LE(descriptorsMost, descriptorsBefore + 16);
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
    EXPECT_EQ(pinger.overdue(), 0u);
    EXPECT_GT(pinger.answered, 800);
}
