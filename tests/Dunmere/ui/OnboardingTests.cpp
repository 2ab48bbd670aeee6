// The setup card's rules, the app-location rules and the permission loop on fake checks and a manual queue.
#include "Dunmere/ui/AppLocation.h"
#include "Dunmere/ui/OnboardingRules.h"
#include "Dunmere/ui/PermissionLoop.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <gtest/gtest.h>

#include "support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdlib>

using namespace dunmere;
using OnboardingRules::Permission;

namespace {

TEST(OnboardingRules, StepsSayWhatTheSessionLacksAndTheHintFollowsTheChecks) {
    EXPECT_EQ(OnboardingRules::missingReason(Permission::screen, false), "Needs an X11 session");
    EXPECT_EQ(OnboardingRules::missingReason(Permission::screen, true), "Needs an X11 session");
    EXPECT_EQ(OnboardingRules::missingReason(Permission::accessibility, false), "Needs the XTEST extension");
    EXPECT_EQ(OnboardingRules::missingReason(Permission::accessibility, true), "Needs an X11 session");

    const std::string x11 = "Ostrel Host sees and controls the screen through X11. Sign out, choose an X11 (Xorg) "
                            "session at the login screen, then open Ostrel Host again.";
    const std::string xtest = "This X server lacks the XTEST extension, which Ostrel Host needs to control the "
                              "screen. Turn XTEST on in the X server's settings (Xorg has it on by default), then "
                              "open Ostrel Host again.";
    struct Case {
        bool screen, control, paired, wayland;
        std::optional<std::string> hint;
    };
    for (const Case& c : std::initializer_list<Case>{
             {true, true, false, false, "Get Ostrel on your iPhone from the App Store, then scan the code."},
             {true, true, true, false, std::nullopt},
             {false, true, true, false, x11},
             {false, false, true, false, x11},
             // X11 whose server cannot be driven: choosing X11 again would not help.
             {true, false, false, false, xtest},
             {false, false, false, true, x11},
         }) {
        const auto hint = OnboardingRules::hint(c.screen, c.control, c.paired, c.wayland);
        EXPECT_EQ(hint ? std::optional<std::string>(*hint) : std::nullopt, c.hint)
            << c.screen << c.control << c.paired << c.wayland;
    }
    EXPECT_EQ(OnboardingRules::missingHint(Permission::accessibility, false), xtest);
    EXPECT_EQ(OnboardingRules::missingHint(Permission::accessibility, true), x11);
    EXPECT_EQ(OnboardingRules::missingHint(Permission::screen, false), x11);

    using PT = OnboardingRules::PairTrailing;
    EXPECT_EQ(OnboardingRules::pairTrailing(true, true, false), PT::done);
    EXPECT_EQ(OnboardingRules::pairTrailing(false, false, false), PT::showCode);
    EXPECT_EQ(OnboardingRules::pairTrailing(false, true, false), PT::nothing);
    EXPECT_EQ(OnboardingRules::pairTrailing(false, false, true), PT::nothing);
}

TEST(OnboardingRules, OpeningClearsOnlyForItsOwnPermission) {
    struct Case {
        std::optional<Permission> opening;
        bool screen, control;
        std::optional<Permission> after;
    };
    for (const Case& c : std::initializer_list<Case>{
             {Permission::screen, true, false, std::nullopt},
             {Permission::screen, false, true, Permission::screen},
             {Permission::accessibility, true, false, Permission::accessibility},
             {Permission::accessibility, false, true, std::nullopt},
             {std::nullopt, true, true, std::nullopt},
         }) {
        EXPECT_EQ(OnboardingRules::refreshedOpening(c.opening, c.screen, c.control), c.after);
    }
    EXPECT_TRUE(OnboardingRules::promptsOnce(false, false, true));
    EXPECT_FALSE(OnboardingRules::promptsOnce(true, false, false)) << "asked here already";
    EXPECT_FALSE(OnboardingRules::promptsOnce(false, true, true)) << "nothing missing";
    EXPECT_TRUE(OnboardingRules::relaunches(Permission::screen, false, true));
    EXPECT_FALSE(OnboardingRules::relaunches(Permission::screen, true, true)) << "the running copy sees it";
    EXPECT_FALSE(OnboardingRules::relaunches(std::nullopt, false, true)) << "not sent for the screen";
    EXPECT_FALSE(OnboardingRules::relaunches(Permission::accessibility, false, true));
}

TEST(AppLocation, WarningsFollowTheCleanedPathAndTheSlashOfEachPrefix) {
    const std::string_view home = "/home/ana";
    struct Case {
        const char* path;
        std::optional<std::string_view> warning;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"/Applications/Ostrel Host.app", std::nullopt},
             {"/home/ana/Applications/Ostrel Host.app", std::nullopt},
             {"/Applications/./Ostrel Host.app", std::nullopt},
             {"/Applications/Tools/../Ostrel Host.app", std::nullopt},
             {"/home/ana/Downloads/Ostrel Host.app", AppLocation::outsideWarning},
             {"/ApplicationsOld/Ostrel Host.app", AppLocation::outsideWarning},
             {"/home/ana/ApplicationsOld/Ostrel Host.app", AppLocation::outsideWarning},
             {"/Applications/../Users/Ostrel Host.app", AppLocation::outsideWarning},
             {"/Applications/AppTranslocation/X/Ostrel Host.app", AppLocation::translocatedWarning},
             {"/private/var/folders/AppTranslocation/1/d/Ostrel Host.app", AppLocation::translocatedWarning},
         }) {
        EXPECT_EQ(AppLocation::appLocationWarning(c.path, home), c.warning) << c.path;
    }
}

TEST(AppLocation, AskedHereComparesThePathExactly) {
    platform::MemoryDefaults defaults;
    EXPECT_FALSE(AppLocation::permissionsAskedHere(defaults, "/usr/bin/ostrel")) << "nothing stored";
    defaults.set("permissionsAskedAt", "/usr/bin/ostrel");
    EXPECT_TRUE(AppLocation::permissionsAskedHere(defaults, "/usr/bin/ostrel"));
    EXPECT_FALSE(AppLocation::permissionsAskedHere(defaults, "/usr/bin/ostrel/"));
    EXPECT_FALSE(AppLocation::permissionsAskedHere(defaults, "/usr/local/bin/ostrel"));
    defaults.set("permissionsAskedAt", true);
    EXPECT_FALSE(AppLocation::permissionsAskedHere(defaults, "/usr/bin/ostrel")) << "not a text";
}

TEST(AppLocation, ARelaunchedCopyWaitsForItsPredecessorToEnd) {
    QProcess old;
    old.start("sleep", {"0.4"});
    ASSERT_TRUE(old.waitForStarted());
    setenv(AppLocation::predecessorVariable, std::to_string(old.processId()).c_str(), 1);
    const auto began = std::chrono::steady_clock::now();
    AppLocation::waitForPredecessor(5000);
    const auto waited = std::chrono::steady_clock::now() - began;
    old.waitForFinished(5000);
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << "returned before the old process ended";
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    EXPECT_EQ(std::getenv(AppLocation::predecessorVariable), nullptr) << "left for programs started from here";

    for (const char* junk : {"", "abc", "12x", "-5", "1"}) {
        setenv(AppLocation::predecessorVariable, junk, 1);
        const auto start = std::chrono::steady_clock::now();
        AppLocation::waitForPredecessor(3000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << junk;
    }
}

// Runs in three processes: the test, the "old" copy it starts (which relaunches and quits), and the "new" copy
// (which writes down its arguments and whom it must outlive).
TEST(AppLocation, RelaunchStartsTheSameProgramWithItsArgumentsAndQuits) {
    if (const char* stage = std::getenv("OSTREL_RELAUNCH_STAGE")) {
        if (std::string_view(stage) == "old") {
            setenv("OSTREL_RELAUNCH_STAGE", "new", 1);
            QTimer::singleShot(0, [] { AppLocation::relaunch(); });
            std::_Exit(QCoreApplication::exec() == 0 ? 0 : 3);
        }
        QFile out(qEnvironmentVariable("OSTREL_RELAUNCH_OUT"));
        const bool written = out.open(QIODevice::WriteOnly) &&
                             out.write((QCoreApplication::arguments().mid(1).join("|") + "\n" +
                                        qEnvironmentVariable(AppLocation::predecessorVariable))
                                           .toUtf8()) > 0;
        out.close();
        std::_Exit(written ? 0 : 4);
    }
    QTemporaryDir folder;
    const QString outPath = folder.filePath("relaunched");
    // The filter goes by the environment: the test framework takes its flags out of the arguments, which the
    // copies must see as they were given.
    const QStringList arguments{"an argument with spaces; and $(no shell)", "second"};
    QProcess old;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GTEST_FILTER", "AppLocation.RelaunchStartsTheSameProgramWithItsArgumentsAndQuits");
    environment.insert("OSTREL_RELAUNCH_STAGE", "old");
    environment.insert("OSTREL_RELAUNCH_OUT", outPath);
    old.setProcessEnvironment(environment);
    // The new copy inherits the old one's output, which must outlive the old one: not a pipe to us.
    old.setStandardOutputFile(QProcess::nullDevice());
    old.setStandardErrorFile(QProcess::nullDevice());
    old.start(QCoreApplication::applicationFilePath(), arguments);
    ASSERT_TRUE(old.waitForStarted());
    const qint64 oldPid = old.processId();
    ASSERT_TRUE(old.waitForFinished(20000)) << "the old copy did not quit";
    EXPECT_EQ(old.exitCode(), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return QFile(outPath).size() > 0; }, 20000)) << "no new copy started";
    QFile out(outPath);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(out.readAll()).split("\n");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], arguments.join("|"));
    EXPECT_EQ(lines[1], QString::number(oldPid));
}

// The loop over fake checks: each pass reads them once a second on the manual queue.
class PermissionLoopTest : public ::testing::Test {
protected:
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_{clock_};
    bool screen_ = false;
    bool control_ = false;
    bool usable_ = false;
    int reads_ = 0;
    int starts_ = 0;
    int relaunches_ = 0;
    std::shared_ptr<platform::MemoryDefaults> defaults_ = std::make_shared<platform::MemoryDefaults>();

    std::unique_ptr<PermissionLoop> make() {
        return std::make_unique<PermissionLoop>(PermissionLoop::Checks{
            [this] {
                ++reads_;
                return screen_;
            },
            [this] { return control_; }});
    }
    PermissionLoop::Launch launch(std::string path = "/opt/ostrel/bin/ostrel") {
        return {[this] { ++starts_; }, defaults_, std::move(path), [this] { ++relaunches_; }, &queue_,
                [this] { return usable_; }, {}};
    }
};

TEST_F(PermissionLoopTest, StartsTheHostRemembersThePathOnceAndWatchesEverySecond) {
    auto loop = make();
    loop->start(launch());
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(defaults_->string("permissionsAskedAt"), "/opt/ostrel/bin/ostrel");
    EXPECT_EQ(loop->opening(), std::nullopt) << "no prompt here, so nobody is sent anywhere";
    EXPECT_TRUE(loop->running());

    const int before = reads_;
    queue_.advance(0.5);
    EXPECT_EQ(reads_, before);
    control_ = true;
    screen_ = true;
    queue_.advance(0.5);
    EXPECT_EQ(reads_, before + 1);
    EXPECT_TRUE(loop->screenOK() && loop->axOK());
    // Withdrawn later: seen within a second, also once everything held.
    screen_ = false;
    queue_.advance(1.0);
    EXPECT_FALSE(loop->screenOK());

    loop->stop();
    EXPECT_FALSE(loop->running());
    queue_.advance(5.0);
    EXPECT_EQ(reads_, before + 2) << "no passes after stop";
    EXPECT_EQ(queue_.pendingTimers(), 0u);
}

TEST_F(PermissionLoopTest, TheOneTimeStepSkipsAPathAlreadyAskedAndAnythingNotMissing) {
    defaults_->set("permissionsAskedAt", "/somewhere/else");
    make()->start(launch());
    EXPECT_EQ(defaults_->string("permissionsAskedAt"), "/opt/ostrel/bin/ostrel") << "another path asks once more";

    defaults_->set("permissionsAskedAt", "marker");
    screen_ = control_ = true;
    make()->start(launch());
    EXPECT_EQ(defaults_->string("permissionsAskedAt"), "marker") << "nothing missing: no step";

    screen_ = control_ = false;
    auto loop = make();
    loop->start({[this] { ++starts_; }, nullptr, "/x", {}, &queue_, {}, {}});
    EXPECT_TRUE(loop->running()) << "with nowhere to remember, the step is skipped and the loop runs";
    EXPECT_EQ(starts_, 3);
}

TEST_F(PermissionLoopTest, AskingSetsOpeningExplainsWhileMissingAndARefreshClearsIt) {
    auto loop = make();
    std::vector<Permission> explained;
    QObject::connect(loop.get(), &PermissionLoop::explain, [&](Permission p) { explained.push_back(p); });
    loop->start(launch());
    loop->ask(Permission::accessibility);
    EXPECT_EQ(loop->opening(), Permission::accessibility);
    EXPECT_EQ(explained, std::vector<Permission>{Permission::accessibility});
    screen_ = true;
    queue_.advance(1.0);
    EXPECT_EQ(loop->opening(), Permission::accessibility) << "the screen holding does not clear it";
    control_ = true;
    queue_.advance(1.0);
    EXPECT_EQ(loop->opening(), std::nullopt);
    loop->ask(Permission::screen);
    EXPECT_EQ(loop->opening(), std::nullopt) << "holds already: cleared by the ask's own read";
    EXPECT_EQ(explained.size(), 1u) << "nothing to explain";
}

TEST_F(PermissionLoopTest, RelaunchesOnlyWhileSentForTheScreenAndCaptureWorksUnreported) {
    auto loop = make();
    loop->start(launch());
    usable_ = true;
    queue_.advance(3.0);
    EXPECT_EQ(relaunches_, 0) << "not sent for the screen";
    loop->ask(Permission::screen);
    queue_.advance(1.0);
    EXPECT_EQ(relaunches_, 1);
    EXPECT_FALSE(loop->running()) << "the task ends with the relaunch";
    queue_.advance(5.0);
    EXPECT_EQ(relaunches_, 1);
}

}  // namespace
