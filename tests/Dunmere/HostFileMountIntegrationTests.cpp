// The host fixture and the fixture phone in processes of their own, fetching files from a user-space file system
// (bindfs, on FUSE) mounted in the host's home, whose daemon is then stopped mid-transfer. Needs root and /dev/fuse.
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

#include <chrono>
#include <filesystem>

namespace {

using Program = testsupport::JsonLinesProgram;
using testsupport::writeRandomFile;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void fetch(Program& phone, const QString& path) {
    const QJsonObject fetchFile{{"fetchFile", QJsonObject{{"path", path}}}};
    phone.say("send " + QJsonDocument(fetchFile).toJson(QJsonDocument::Compact));
}

// Whether `event` says how the phone's transfer of `name` ended.
bool endsTransfer(const QJsonObject& event, const QString& name) {
    return event["event"].toString() == "transfer" && event["name"].toString() == name && !event["outgoing"].toBool();
}

std::optional<QJsonObject> transferEnded(Program& phone, const QString& name) {
    return phone.next([&](const QJsonObject& e) { return endsTransfer(e, name); }, 60000);
}

// The state of a process's main thread as /proc shows it ('t' while a tracer holds it, 'Z' once it ended); 0 once
// the process is gone.
char threadState(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    const auto close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() ? line[close + 2] : 0;
}

Clock::time_point stamp(const QJsonObject& event) {
    return Clock::time_point{std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(event["at"].toDouble()))};
}

}  // namespace

TEST(HostFixture, FilesOnAUserSpaceMountAreFetchedAndAStoppedMountStallsOnlyItsOwnTransfer) {
    QTemporaryDir scratch, home, phoneKeys;
    ASSERT_TRUE(QDir(home.path()).mkpath("Documents"));
    const QString source = scratch.filePath("cloud");
    ASSERT_TRUE(QDir().mkpath(source));
    const QByteArray remoteDigest = writeRandomFile(source + "/remote.bin", 6'000'000);
    // Large enough that the phone is still receiving it when the daemon stops.
    const QByteArray largeDigest = writeRandomFile(source + "/large.bin", 256'000'000);
    const QByteArray localDigest = writeRandomFile(home.filePath("Documents/local.bin"), 3'000'000);
    testsupport::BindMount mount(source.toStdString(), fs::path(home.filePath("Cloud").toStdString()));
    ASSERT_TRUE(mount.isMounted());

    Program host(OSTREL_HOST_FIXTURE, {"--home", home.path()});
    const auto paired = testsupport::pairedPhone(host, OSTREL_FIXTURE_PHONE, phoneKeys.path());
    ASSERT_TRUE(paired) << "the phone did not pair";
    Program& phone = *paired;
    const auto received = [&](const QString& name) {
        QFile file(phoneKeys.filePath("received/" + name));
        return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                              : QByteArray();
    };

    // A file on the live mount is offered, sent and checks out.
    fetch(phone, home.filePath("Cloud/remote.bin"));
    const auto remote = transferEnded(phone, "remote.bin");
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->value("ok").toBool()) << remote->value("note").toString().toStdString();
    EXPECT_EQ(received("remote.bin"), remoteDigest);

    // The daemon stops once the large file is offered: the host's reads of it hang in the kernel.
    fetch(phone, home.filePath("Cloud/large.bin"));
    ASSERT_TRUE(host.logLine("Sent large.bin to the iPhone (Find on Mac)"));
    mount.stop();
    const auto resume = qScopeGuard([&] { mount.resume(); });

    // Pings are answered at once for the next ten seconds, and a file from the home's own disk comes meanwhile.
    fetch(phone, home.filePath("Documents/local.bin"));
    std::optional<QJsonObject> local;
    const auto stopped = Clock::now();
    int pings = 0;
    for (std::uint64_t nonce = 1; Clock::now() - stopped < std::chrono::seconds(10); ++nonce, ++pings) {
        const auto asked = Clock::now();
        const QJsonObject ping{{"ping", QJsonObject{{"nonce", qint64(nonce)}}}};
        phone.say("send " + QJsonDocument(ping).toJson(QJsonDocument::Compact));
        const QString pong = "{\"pong\":{\"nonce\":" + QString::number(nonce) + "}}";
        const auto answer = phone.next([&](const QJsonObject& e) {
            if (endsTransfer(e, "local.bin")) local = e;
            return e["body"].toString() == pong;
        }, 5000);
        ASSERT_TRUE(answer) << "ping " << nonce << " was not answered";
        EXPECT_LT(std::chrono::duration<double>(stamp(*answer) - asked).count(), 1.0) << "ping " << nonce;
    }
    EXPECT_GT(pings, 5);
    if (!local) local = transferEnded(phone, "local.bin");
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->value("ok").toBool()) << local->value("note").toString().toStdString();
    EXPECT_EQ(received("local.bin"), localDigest);

    // The stalled transfer is given up at its time-out, the owner and the phone told.
    EXPECT_TRUE(host.next([](const QJsonObject& e) {
        return e["text"].toString() == "Stopped sending large.bin to the iPhone: The file stopped answering";
    }, 60000));
    const auto large = transferEnded(phone, "large.bin");
    ASSERT_TRUE(large);
    EXPECT_FALSE(large->value("ok").toBool());
    EXPECT_NE(received("large.bin"), largeDigest);

    // Told to quit while one of its threads still sleeps in the stopped mount, the host joins no such thread: its
    // main thread reaches the end of the program (where the leak checker stops every thread, and waits on the
    // sleeping one until the daemon answers). Resumed, it ends clean.
    phone.say("quit");
    ASSERT_TRUE(phone.event("ended"));
    const qint64 pid = host.process.processId();
    host.say("quit");
    EXPECT_TRUE(testsupport::waitFor([&] {
        const char state = threadState(pid);
        return state == 't' || state == 'Z' || state == 0;
    })) << "the host's main thread waits in state " << threadState(pid);
    mount.resume();
    EXPECT_TRUE(host.process.waitForFinished(20000));
    EXPECT_EQ(host.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.process.exitCode(), 0);
}
