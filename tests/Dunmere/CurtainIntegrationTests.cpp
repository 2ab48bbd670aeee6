// The curtain on a real X display (Xvfb from scripts/test-services.sh): the monitors go black through their
// gamma ramps, the physical devices are held while the XTEST devices still reach applications, and the X server
// gives every device back when the curtain's process dies.

#include "Dunmere/Curtain.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Capture/DisplayGamma.h"
#include "Platform/Events/LocalInputGrab.h"
#include "Kelderin/channels/SmallFile.h"
#include "support/GammaRamps.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace dunmere;
using platform::DisplayGamma;
using platform::LocalInputGrab;

namespace {

class CurtainIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(qgetenv("DISPLAY"), "") << "needs the X display of scripts/test-services.sh";
        gamma = DisplayGamma::open();
        ASSERT_TRUE(gamma);
        crtcs = gamma->crtcs();
        ASSERT_FALSE(crtcs.empty()) << "the display offers no gamma ramp";
        // Xvfb starts with all-zero ramps: make them linear, so that a change to zero shows.
        ASSERT_TRUE(testsupport::setAllRamps(*gamma, crtcs, false));
        other = LocalInputGrab::open();
        ASSERT_TRUE(other);
        ASSERT_FALSE(other->physicalDevices().empty()) << "the display has no physical keyboard or pointer";
    }

    bool allRamps(bool zero) { return testsupport::allRamps(*gamma, crtcs, zero); }
    void setAllRamps(bool zero) { ASSERT_TRUE(testsupport::setAllRamps(*gamma, crtcs, zero)); }

    // A host in miniature in a child process: it takes hold with `hold` (true when it did), says so, and waits
    // for killHolder. What it holds lives on after `hold` returns.
    static pid_t startHolder(const std::function<bool()>& hold) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            const char held = hold() ? 1 : 0;
            (void)!::write(ready[1], &held, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(held, 1);
        return child;
    }
    static void killHolder(pid_t child) {
        ::kill(child, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
    }

    // How many physical devices another client can grab now (it lets them go again at once).
    std::size_t freeDevices() {
        const std::size_t grabbed = other->grab();
        other->release();
        return grabbed;
    }

    kelderin::FakeClock clock;
    kelderin::ManualQueue queue{clock};
    std::unique_ptr<DisplayGamma> gamma;
    std::vector<std::uint32_t> crtcs;
    std::unique_ptr<LocalInputGrab> other;
};

TEST_F(CurtainIntegration, BlacksOutAndHoldsLocalInputUntilHidden) {
    const std::size_t devices = other->physicalDevices().size();
    Curtain curtain(queue, clock);
    curtain.hide();  // before any show: harmless
    EXPECT_TRUE(allRamps(false));
    EXPECT_EQ(freeDevices(), devices);

    curtain.show();
    EXPECT_TRUE(curtain.isShown());
    EXPECT_TRUE(curtain.isBlocking());
    EXPECT_FALSE(curtain.coversWithWindows());
    EXPECT_TRUE(allRamps(true));
    EXPECT_EQ(freeDevices(), 0u);
    curtain.show();  // a second show changes nothing
    EXPECT_TRUE(allRamps(true));
    EXPECT_EQ(freeDevices(), 0u);

    curtain.hide();
    EXPECT_FALSE(curtain.isShown());
    EXPECT_FALSE(curtain.isBlocking());
    EXPECT_TRUE(allRamps(false));
    EXPECT_EQ(freeDevices(), devices);
}

TEST_F(CurtainIntegration, DestroyingTheCurtainPutsEverythingBack) {
    const std::size_t devices = other->physicalDevices().size();
    {
        Curtain curtain(queue, clock);
        curtain.show();
        EXPECT_TRUE(allRamps(true));
    }
    EXPECT_TRUE(allRamps(false));
    EXPECT_EQ(freeDevices(), devices);
}

TEST_F(CurtainIntegration, BlackRampsLeftByADeadHostComeBackAsPlainColours) {
    for (std::uint32_t crtc : crtcs) {
        const auto size = gamma->ramp(crtc)->red.size();
        const std::vector<std::uint16_t> zero(size, 0);
        ASSERT_TRUE(gamma->setRamp(crtc, {zero, zero, zero}));
    }
    Curtain curtain(queue, clock);
    curtain.show();
    curtain.hide();
    EXPECT_TRUE(allRamps(false));
}

TEST_F(CurtainIntegration, WatchdogGivesLocalInputBackAfterTwentySilentSeconds) {
    const std::size_t devices = other->physicalDevices().size();
    Curtain curtain(queue, clock);
    curtain.show();
    // A peer heard from every few seconds keeps local input held.
    for (int i = 0; i < 20; ++i) {
        queue.advance(5);
        curtain.touch();
    }
    EXPECT_TRUE(curtain.isBlocking());
    EXPECT_EQ(freeDevices(), 0u);

    queue.advance(20);
    EXPECT_TRUE(curtain.isBlocking());
    queue.advance(2);  // 22 s silent: the next tick after the limit
    EXPECT_FALSE(curtain.isBlocking());
    EXPECT_EQ(freeDevices(), devices);
    EXPECT_TRUE(curtain.isShown());
    EXPECT_TRUE(allRamps(true));  // the room still sees black
    // ...and stays black: the ramps are still watched.
    EXPECT_EQ(queue.pendingTimers(), 1u);
    setAllRamps(false);
    queue.advance(2);
    EXPECT_TRUE(allRamps(true));

    curtain.show();  // the phone asking again changes nothing
    EXPECT_FALSE(curtain.isBlocking());
    curtain.hide();
    EXPECT_TRUE(allRamps(false));
    EXPECT_EQ(queue.pendingTimers(), 0u);
}

TEST_F(CurtainIntegration, RampsAnotherProgramSetsGoBlackAgainAtTheNextTick) {
    Curtain curtain(queue, clock);
    curtain.show();
    ASSERT_TRUE(allRamps(true));
    // A night-light tool sets its own ramps while the curtain is up.
    setAllRamps(false);
    queue.advance(1.9);
    EXPECT_TRUE(allRamps(false));
    queue.advance(0.1);
    EXPECT_TRUE(allRamps(true));
    curtain.touch();
    setAllRamps(false);
    queue.advance(2);
    EXPECT_TRUE(allRamps(true));
    EXPECT_TRUE(curtain.isBlocking());
    curtain.hide();
    EXPECT_TRUE(allRamps(false));
}

// What a host killed with its curtain up leaves, and how the next curtain mends it: never while the one that
// recorded the ramps still runs.
TEST_F(CurtainIntegration, TheNextCurtainPutsBackTheRampsOfAKilledHost) {
    const std::string record = Curtain::rampRecord();
    // The screens go black as its curtain makes them.
    const pid_t child = startHolder([&] {
        static auto black = DisplayGamma::open();
        black->keepRecord(record);
        return black->darken();
    });
    EXPECT_TRUE(allRamps(true));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(record)));

    // While it lives, a second curtain leaves its screens black.
    { Curtain second(queue, clock); }
    EXPECT_TRUE(allRamps(true));

    killHolder(child);
    EXPECT_TRUE(allRamps(true));
    Curtain next(queue, clock);
    EXPECT_TRUE(allRamps(false));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(record)));
}

// Before: a record was trusted while any process had its id, so a host started again where it got the same id
// (a container, a sandbox) or any other process that happened to get it kept the screens black for good.
TEST_F(CurtainIntegration, ARecordWhoseWriterIsGoneIsMendedWhoeverHoldsItsIdNow) {
    const std::string record = Curtain::rampRecord();
    ASSERT_FALSE(record.empty());
    // A live process that wrote nothing: it started after this one, so a record with an earlier start is not its.
    const pid_t other = startHolder([] { return true; });
    const struct {
        const char* what;
        DisplayGamma::Recorder recorder;
    } cases[] = {
        {"this very process's id", DisplayGamma::thisProcess()},
        {"this very process's id, in an older record", {::getpid(), 0}},
        {"the id of a live process started after the record was written", {other, 1}},
    };
    for (const auto& c : cases) {
        setAllRamps(true);
        DisplayGamma::Saved saved;
        for (std::uint32_t crtc : crtcs) saved.emplace_back(crtc, DisplayGamma::linear(gamma->ramp(crtc)->red.size()));
        const auto bytes = DisplayGamma::encodeRecord(c.recorder, saved);
        ASSERT_TRUE(kelderin::SmallFile::writeAtomically(record, bytes, kelderin::SmallFile::Flush::no)) << c.what;
        { Curtain next(queue, clock); }
        EXPECT_TRUE(allRamps(false)) << c.what;
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(record))) << c.what;
    }
    killHolder(other);
}

// Before: with no runtime folder and the shared temporary one's name taken by another user, the record's path
// became "/ostrel-curtain-_N"; the write failed, and black windows the phone sees too stood in for the ramps,
// under a log line blaming the display.
TEST_F(CurtainIntegration, TheRecordStaysInAPrivateFolderOfTheUsersOwnWhenTheRuntimeFolderIsTaken) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    const testsupport::ScopedEnv tmp("TMPDIR", scratch.path());
    const testsupport::ScopedHome home(scratch.path());
    // Someone else made the names this user would take in the shared temporary folder.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user);
    for (const std::string& name : {std::string("runtime-") + user->pw_name,
                                    std::string(Curtain::recordFolder) + "-" + std::to_string(::geteuid())}) {
        const QByteArray path = QFile::encodeName(scratch.filePath(QString::fromStdString(name)));
        ASSERT_EQ(::mkdir(path.constData(), 0777), 0);
        ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0) << "needs root to play the other user";
    }

    Curtain curtain(queue, clock);
    const std::filesystem::path record = Curtain::rampRecord();
    ASSERT_FALSE(record.empty());
    curtain.show();
    EXPECT_TRUE(allRamps(true));
    EXPECT_FALSE(curtain.coversWithWindows()) << "the phone sees the screen, not black windows";
    ASSERT_TRUE(std::filesystem::exists(record));
    struct stat folder {};
    ASSERT_EQ(::lstat(record.parent_path().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, ::geteuid());
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(record.string().starts_with(scratch.path().toStdString() + "/state/")) << record;
    curtain.hide();
    EXPECT_TRUE(allRamps(false));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(CurtainIntegration, InjectedClickAndKeysStillReachAnXterm) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString clicks = folder.filePath("clicks"), line = folder.filePath("line");
    // The shell asks xterm for mouse reports, reads a press and its release (six bytes each), then reads a typed line.
    const QString script = QString("stty raw -echo; printf '\\033[?1000h'; head -c 12 | od -An -tx1 > '%1'; "
                                   "printf '\\033[?1000l'; stty sane; read x; echo \"$x\" > '%2'")
                               .arg(clicks, line);
    QProcess xterm;
    xterm.start("xterm", {"-T", "curtain-probe", "-geometry", "60x10+40+40", "-e", "sh", "-c", script});
    ASSERT_TRUE(xterm.waitForStarted());
    QProcess search;
    search.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", "curtain-probe"});
    ASSERT_TRUE(search.waitForFinished(20000));
    const QString window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').front().trimmed();
    ASSERT_FALSE(window.isEmpty());

    Curtain curtain(queue, clock);
    curtain.show();
    ASSERT_TRUE(curtain.isBlocking());
    const auto xdotool = [](const QStringList& arguments) {
        QProcess process;
        process.start("xdotool", arguments);
        return process.waitForFinished(20000) && process.exitCode() == 0;
    };
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    ASSERT_TRUE(xdotool({"mousemove", "--window", window, "30", "30", "click", "1"}));
    ASSERT_TRUE(testsupport::waitFor([&] { return QFileInfo(clicks).size() > 0; }));
    QFile clickFile(clicks);
    ASSERT_TRUE(clickFile.open(QIODevice::ReadOnly));
    // ESC [ M with button 1 down, then ESC [ M with the buttons up, at the same cell.
    const QList<QByteArray> bytes = clickFile.readAll().simplified().split(' ');
    ASSERT_EQ(bytes.size(), 12);
    EXPECT_EQ(bytes.mid(0, 4), (QList<QByteArray>{"1b", "5b", "4d", "20"}));
    EXPECT_EQ(bytes.mid(6, 4), (QList<QByteArray>{"1b", "5b", "4d", "23"}));

    ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
    ASSERT_TRUE(xdotool({"type", "still here"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(testsupport::waitFor([&] { return QFileInfo(line).size() > 0; }));
    QFile lineFile(line);
    ASSERT_TRUE(lineFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(lineFile.readAll(), "still here\n");
    EXPECT_TRUE(curtain.isBlocking());
    curtain.hide();
    xterm.kill();
    xterm.waitForFinished(5000);
}

TEST_F(CurtainIntegration, KilledHolderLeavesNoGrabBehind) {
    const std::size_t devices = other->physicalDevices().size();
    // It holds the devices.
    const pid_t child = startHolder([] {
        static auto grab = LocalInputGrab::open();
        return grab && grab->grab() > 0;
    });
    EXPECT_EQ(freeDevices(), 0u);

    killHolder(child);
    EXPECT_TRUE(testsupport::waitFor([&] { return freeDevices() == devices; }, 10000));
}

}  // namespace
