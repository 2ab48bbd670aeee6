// The host fixture and the fixture phone in processes of their own, the phone fetching files from the host's home
// for minutes: from user-space file systems (bindfs, on FUSE) mounted there, one or several, whose daemons are
// stopped under transfers, offers being hashed or fetches (through a link in the home too), and as a phone that
// accepts every file and then answers no block. What the phone sees of the host: files from the home's own disk
// still come, pings are answered, and what the host holds stays bounded.
// Needs root and /dev/fuse; the host runs with no desktop, sound server or bus (fakes stand in), so these tests
// share nothing with the others and run beside them.
#include "support/BindMount.h"
#include "support/JsonLinesProgram.h"
#include "support/RandomFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Threads of the process that do file work: each file system's pool's and the file search's.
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

    // Files of 1 MB in the home's Documents, by name, with their digests.
    std::map<QString, QByteArray> homeFiles(const QStringList& names) {
        std::map<QString, QByteArray> digests;
        for (const QString& name : names) digests[name] = writeRandomFile(home.filePath("Documents/" + name), 1'000'000);
        return digests;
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

// A file of `size` bytes that takes no room: the host hashes and sends its zeros as any other file's bytes.
void writeSparseFile(const QString& path, qint64 size) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size)) << path.toStdString();
}

// Bytes a process has read so far (rchar): a bindfs daemon's grows while the host reads a file through its mount.
std::uint64_t bytesRead(qint64 pid) {
    std::ifstream io(fs::path("/proc") / std::to_string(pid) / "io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

// Bindfs mounts of fresh folders in the scratch folder, at home/<name>-<i>.
struct Mounts {
    std::vector<QString> sources;
    std::vector<std::unique_ptr<testsupport::BindMount>> all;

    Mounts(HostAndPhone& run, int count, const QString& name) {
        for (int i = 0; i < count; ++i) {
            sources.push_back(run.scratch.filePath(QString("%1-source-%2").arg(name).arg(i)));
            EXPECT_TRUE(QDir().mkpath(sources.back()));
        }
    }
    // Mounts every source, once its files are written.
    bool mount(HostAndPhone& run, const QString& name) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto point = run.home.filePath(QString("%1-%2").arg(name).arg(i)).toStdString();
            all.push_back(std::make_unique<testsupport::BindMount>(sources[i].toStdString(), fs::path(point)));
            if (!all.back()->isMounted()) return false;
        }
        return true;
    }
    void stop() {
        for (auto& mount : all) mount->stop();
    }
    void resume() {
        for (auto& mount : all) mount->resume();
    }
};

// The home's files home-1.bin, home-25.bin and home-45.bin fetched 1, 25 and 45 s after `stopped`: each offered and
// whole within 10 s, and every ping answered within a second meanwhile.
void homeFetchesComeWhole(HostAndPhone& run, Pinger& pinger, Clock::time_point stopped,
                          std::map<QString, QByteArray>& digests) {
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
        EXPECT_EQ(run.received(name), digests[name]) << name.toStdString();
    }
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
    EXPECT_EQ(pinger.overdue(), 0u);
    EXPECT_GT(pinger.answered, 200);
    std::cout << "until the resume: " << pinger.answered << " pings answered, slowest " << pinger.slowest << " s\n";
}

// Fetches each of `paths` at once and waits up to 10 s for each to come whole with its digest.
void fetchedWhole(HostAndPhone& run, Pinger& pinger, const std::map<QString, QByteArray>& files, const char* what) {
    const auto asked = Clock::now();
    for (const auto& [path, digest] : files) run.fetch(path);
    const auto name = [](const QString& path) { return QFileInfo(path).fileName(); };
    pinger.run([&] {
        return std::all_of(files.begin(), files.end(), [&](const auto& file) { return pinger.ended.contains(name(file.first)); });
    }, std::chrono::seconds(10));
    for (const auto& [path, digest] : files) {
        const auto ended = pinger.ended.find(name(path));
        EXPECT_TRUE(ended != pinger.ended.end() && ended->second["ok"].toBool())
            << what << " " << path.toStdString() << ", " << seconds(Clock::now() - asked) << " s after its fetch:"
            << run.logLines(name(path));
        EXPECT_EQ(run.received(name(path)), digest) << path.toStdString();
    }
}

// File threads and descriptors come back to `threadsBefore` and `descriptorsBefore` within two minutes.
void threadsAndDescriptorsComeBack(HostAndPhone& run, Pinger& pinger, int threadsBefore, int descriptorsBefore) {
    int threads = 0, open = 0;
    const bool settled = pinger.run([&] {
        threads = fileThreads(run.pid());
        open = descriptors(run.pid());
        return threads <= threadsBefore && open <= descriptorsBefore;
    }, std::chrono::seconds(120));
    EXPECT_TRUE(settled) << "file threads " << threads << " (before the stop " << threadsBefore << "), descriptors "
                         << open << " (before " << descriptorsBefore << ")";
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
    std::cout << "file threads " << threadsBefore << " -> " << threads << ", descriptors " << descriptorsBefore
              << " -> " << open << "\n";
}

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
    homeFetchesComeWhole(run, pinger, Clock::now(), homeDigests);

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
    threadsAndDescriptorsComeBack(run, pinger, threadsBefore, descriptorsBefore);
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

// Six mounts, each stopped under four accepted sends mid-file and one large offer still being hashed: the home's files
// fetched 1, 25 and 45 s later come whole within 10 s each and every ping is answered within a second; once the
// daemons answer again, a file from the home and one from each mount come within 10 s, and the host's file threads and
// descriptors come back to where they were.
TEST(HostStoppedMount, SixMountsStoppedUnderSendsAndHashingHoldBackNoFileFromTheHomesOwnDisk) {
    constexpr int mountCount = 6, sendsPerMount = 4;
    HostAndPhone run;
    auto homeDigests = run.homeFiles({"first.bin", "home-1.bin", "home-25.bin", "home-45.bin", "home-after.bin"});
    Mounts mounts(run, mountCount, "cloud");
    std::map<QString, QByteArray> mountAfter;
    for (int m = 0; m < mountCount; ++m) {
        // Of different sizes, so the phone takes each for a file of its own; larger than a window of blocks.
        for (int i = 0; i < sendsPerMount; ++i)
            writeSparseFile(QString("%1/large-%2-%3.bin").arg(mounts.sources[m]).arg(m).arg(i),
                            24'000'000 + 4096 * (m * sendsPerMount + i));
        writeSparseFile(QString("%1/huge-%2.bin").arg(mounts.sources[m]).arg(m), 16'000'000'000 + 4096 * m);
        mountAfter[run.home.filePath(QString("cloud-%1/after-%1.bin").arg(m))] =
            writeRandomFile(QString("%1/after-%2.bin").arg(mounts.sources[m]).arg(m), 1'000'000);
    }
    ASSERT_TRUE(mounts.mount(run, "cloud"));
    const auto resume = qScopeGuard([&] { mounts.resume(); });
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Program& phone = *run.phone;
    Pinger pinger{phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};

    fetchedWhole(run, pinger, {{run.home.filePath("Documents/first.bin"), homeDigests["first.bin"]}}, "the first file");
    // Every send has a place (four on each file system) and stops after its window of blocks, mid-file.
    phone.say("blocks hold");
    for (int m = 0; m < mountCount; ++m)
        for (int i = 0; i < sendsPerMount; ++i) {
            const QString name = QString("large-%1-%2.bin").arg(m).arg(i);
            run.fetch(run.home.filePath(QString("cloud-%1/%2").arg(m).arg(name)));
            ASSERT_TRUE(pinger.run([&] { return pinger.offers.contains(name); }, std::chrono::seconds(60)))
                << name.toStdString() << " was not offered:" << run.logLines(name);
        }
    ASSERT_TRUE(pinger.run([&] { return pinger.held >= 3 * mountCount * sendsPerMount; }, std::chrono::seconds(120)))
        << "block answers held: " << pinger.held;

    // A large file of each mount fetched: its hashing is under way (the daemon reads it) when the daemons stop.
    std::vector<std::uint64_t> readBefore;
    for (int m = 0; m < mountCount; ++m) {
        readBefore.push_back(bytesRead(mounts.all[std::size_t(m)]->daemon.processId()));
        run.fetch(run.home.filePath(QString("cloud-%1/huge-%1.bin").arg(m)));
    }
    ASSERT_TRUE(pinger.run([&] {
        for (int m = 0; m < mountCount; ++m)
            if (bytesRead(mounts.all[std::size_t(m)]->daemon.processId()) < readBefore[std::size_t(m)] + 64'000'000)
                return false;
        return true;
    }, std::chrono::seconds(60))) << "the large files were not being hashed";
    const int threadsBefore = fileThreads(run.pid()), descriptorsBefore = descriptors(run.pid());
    mounts.stop();
    phone.say("blocks answer");
    const auto stopped = Clock::now();
    for (int m = 0; m < mountCount; ++m)
        EXPECT_FALSE(pinger.offers.contains(QString("huge-%1.bin").arg(m))) << "hashed before the stop: " << m;

    homeFetchesComeWhole(run, pinger, stopped, homeDigests);

    mounts.resume();
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/home-after.bin"), homeDigests["home-after.bin"]}},
                 "after the resume, the home's file");
    // The sends stuck in the mounts end (sent, or given up while stuck); then a new file of each mount comes.
    const auto mountSendsEnded = [&] {
        for (int m = 0; m < mountCount; ++m)
            for (int i = 0; i < sendsPerMount; ++i)
                if (!pinger.ended.contains(QString("large-%1-%2.bin").arg(m).arg(i))) return false;
        return true;
    };
    EXPECT_TRUE(pinger.run(mountSendsEnded, std::chrono::seconds(180))) << "the mounts' sends did not end";
    fetchedWhole(run, pinger, mountAfter, "after the resume, the mount's file");
    threadsAndDescriptorsComeBack(run, pinger, threadsBefore, descriptorsBefore);
}

namespace {

// Mounts stopped, then the phone asks for files on them, `fetchesPerMount` each, by their own paths or through a
// link in the home into the first: the home's files fetched 1, 25 and 45 s after the stop come whole within 10 s
// each; once the daemons answer again, a file from the home and one from each mount (through the link too) come
// within 10 s, and the host's file threads and descriptors come back.
void fetchesIntoStoppedMounts(int mountCount, int fetchesPerMount, bool throughALink) {
    HostAndPhone run;
    auto homeDigests = run.homeFiles({"first.bin", "home-1.bin", "home-25.bin", "home-45.bin", "home-after.bin"});
    Mounts mounts(run, mountCount, "share");
    std::map<QString, QByteArray> mountAfter;
    const auto mountFolder = [&](int m) {
        return throughALink && m == 0 ? run.home.filePath("Documents/Shared") : run.home.filePath(QString("share-%1").arg(m));
    };
    for (int m = 0; m < mountCount; ++m) {
        for (int i = 0; i < fetchesPerMount; ++i)
            writeRandomFile(QString("%1/asked-%2-%3.bin").arg(mounts.sources[m]).arg(m).arg(i), 100'000);
        mountAfter[QString("%1/after-%2.bin").arg(mountFolder(m)).arg(m)] =
            writeRandomFile(QString("%1/after-%2.bin").arg(mounts.sources[m]).arg(m), 1'000'000);
    }
    ASSERT_TRUE(mounts.mount(run, "share"));
    if (throughALink) {
        ASSERT_TRUE(QFile::link(run.home.filePath("share-0"), run.home.filePath("Documents/Shared")));
    }
    const auto resume = qScopeGuard([&] { mounts.resume(); });
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Pinger pinger{*run.phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/first.bin"), homeDigests["first.bin"]}}, "the first file");
    const int threadsBefore = fileThreads(run.pid()), descriptorsBefore = descriptors(run.pid());

    mounts.stop();
    const auto stopped = Clock::now();
    for (int m = 0; m < mountCount; ++m)
        for (int i = 0; i < fetchesPerMount; ++i) run.fetch(QString("%1/asked-%2-%3.bin").arg(mountFolder(m)).arg(m).arg(i));
    homeFetchesComeWhole(run, pinger, stopped, homeDigests);

    mounts.resume();
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/home-after.bin"), homeDigests["home-after.bin"]}},
                 "after the resume, the home's file");
    fetchedWhole(run, pinger, mountAfter, "after the resume, the mount's file");
    threadsAndDescriptorsComeBack(run, pinger, threadsBefore, descriptorsBefore);
}

}  // namespace

TEST(HostStoppedMount, FetchesThroughALinkIntoAStoppedMountHoldBackNoFileFromTheHomesOwnDisk) {
    fetchesIntoStoppedMounts(1, 6, true);
}

TEST(HostStoppedMount, FetchesFromFiveStoppedMountsHoldBackNoFileFromTheHomesOwnDisk) {
    fetchesIntoStoppedMounts(5, 4, false);
}

// A mount stopped while five of its large files are being hashed for their offers: a file of the home fetched right
// after is offered and whole within 10 s. The mount's offers are given up (those hashing as stuck, those waiting for
// a place as waiting too long), after which the phone may ask for its files again, and gets them once it answers.
TEST(HostStoppedMount, OffersHashedOnAStoppedMountHoldBackNoFileFromTheHomesOwnDisk) {
    constexpr int hashed = 5;
    HostAndPhone run;
    auto homeDigests = run.homeFiles({"first.bin", "home-now.bin"});
    Mounts mounts(run, 1, "cloud");
    for (int i = 0; i < hashed; ++i) writeSparseFile(QString("%1/huge-%2.bin").arg(mounts.sources[0]).arg(i), 16'000'000'000 + 4096 * i);
    const QByteArray afterDigest = writeRandomFile(mounts.sources[0] + "/after.bin", 1'000'000);
    ASSERT_TRUE(mounts.mount(run, "cloud"));
    const auto resume = qScopeGuard([&] { mounts.resume(); });
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Pinger pinger{*run.phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/first.bin"), homeDigests["first.bin"]}}, "the first file");
    const int offeredBefore = pinger.offered;

    const auto daemon = mounts.all[0]->daemon.processId();
    const std::uint64_t readBefore = bytesRead(daemon);
    for (int i = 0; i < hashed; ++i) run.fetch(run.home.filePath(QString("cloud-0/huge-%1.bin").arg(i)));
    ASSERT_TRUE(pinger.run([&] { return bytesRead(daemon) >= readBefore + 64'000'000; }, std::chrono::seconds(60)))
        << "the large files were not being hashed";
    mounts.stop();
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/home-now.bin"), homeDigests["home-now.bin"]}},
                 "right after the stop, the home's file");

    // Every offer of the mount is given up, with why, and none was made.
    const auto givenUp = [&] {
        int count = 0;
        for (int i = 0; i < hashed; ++i)
            count += !run.logLines(QString("huge-%1.bin to the iPhone").arg(i)).empty();
        return count;
    };
    EXPECT_TRUE(pinger.run([&] { return givenUp() == hashed; }, std::chrono::seconds(120)))
        << run.logLines("huge-");
    EXPECT_NE(run.logLines("Waited too long for its disk to answer"), "") << run.logLines("huge-");
    EXPECT_EQ(pinger.offered, offeredBefore + 1) << "only the home's file was offered";

    mounts.resume();
    fetchedWhole(run, pinger, {{run.home.filePath("cloud-0/after.bin"), afterDigest}}, "after the resume, the mount's file");
    EXPECT_LT(pinger.slowest, 1.0) << "ping " << pinger.slowestNonce;
}

// A large file of the home being hashed for its offer holds back no small one asked for after it: the small file is
// offered and whole while the large one's hashing still runs.
TEST(HostStoppedMount, ALargeFileBeingHashedHoldsBackNoSmallOneOfTheSameDisk) {
    HostAndPhone run;
    auto homeDigests = run.homeFiles({"first.bin", "small.bin"});
    writeSparseFile(run.home.filePath("Documents/large.bin"), 8'000'000'000);
    ASSERT_TRUE(run.start()) << "the phone did not pair";
    Pinger pinger{*run.phone, 0, {}, 0, 0, 0, Clock::now(), {}, {}, 0, 0, 0};
    fetchedWhole(run, pinger, {{run.home.filePath("Documents/first.bin"), homeDigests["first.bin"]}}, "the first file");

    const std::uint64_t readBefore = bytesRead(run.pid());
    run.fetch(run.home.filePath("Documents/large.bin"));
    ASSERT_TRUE(pinger.run([&] { return bytesRead(run.pid()) >= readBefore + 64'000'000; }, std::chrono::seconds(60)))
        << "the large file was not being hashed";
    const auto asked = Clock::now();
    run.fetch(run.home.filePath("Documents/small.bin"));
    pinger.run([&] { return pinger.ended.contains("small.bin") || pinger.offers.contains("large.bin"); },
               std::chrono::seconds(60));
    EXPECT_TRUE(pinger.ended.contains("small.bin") && !pinger.offers.contains("large.bin"))
        << "the small file waited for the large one's offer";
    EXPECT_EQ(run.received("small.bin"), homeDigests["small.bin"]);
    std::cout << "the small file came " << seconds(Clock::now() - asked) << " s after its fetch\n";
}
