#include "Dunmere/TerminalHost.h"

#include "Kelderin/base/Clock.h"
#include "support/Wait.h"
#include "support/ScopedEnv.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using dunmere::TerminalHost;
using kelderin::Bytes;
using kelderin::TerminalMessage;

namespace {

using testsupport::ScopedEnv;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A terminal host on /bin/sh whose messages and log lines the test reads.
class TerminalHostTest : public ::testing::Test {
protected:
    TerminalHostTest() : queue_(clock_) {
        host_.send = [this](const std::string& peer, const TerminalMessage& message) {
            sent_.push_back({peer, message});
        };
        host_.log = [this](const std::string& line) { log_.push_back(line); };
    }

    void open(const std::string& peer, int cols = 80, int rows = 24) {
        host_.handle({TerminalMessage::Open{cols, rows}}, peer);
    }
    void type(const std::string& peer, const std::string& text) {
        host_.handle({TerminalMessage::Data{Bytes(text.begin(), text.end())}}, peer);
    }
    std::string output(const std::string& peer) const {
        std::string text;
        for (const auto& [to, message] : sent_) {
            if (const auto* data = std::get_if<TerminalMessage::Data>(&message.value); data && to == peer) {
                text.append(data->bytes.begin(), data->bytes.end());
            }
        }
        return text;
    }
    bool waitForOutput(const std::string& peer, const std::string& needle) {
        return testsupport::waitFor([&] { return output(peer).find(needle) != std::string::npos; });
    }
    std::optional<std::int32_t> exitCode(const std::string& peer) const {
        for (const auto& [to, message] : sent_) {
            if (const auto* exited = std::get_if<TerminalMessage::Exited>(&message.value); exited && to == peer) {
                return exited->code;
            }
        }
        return std::nullopt;
    }

    ScopedEnv shell_{"SHELL", "/bin/sh"};
    kelderin::FakeClock clock_;
    kelderin::ManualQueue queue_;
    TerminalHost host_{queue_};
    std::vector<std::pair<std::string, TerminalMessage>> sent_;
    std::vector<std::string> log_;
};

TEST_F(TerminalHostTest, ShellFollowsWindowSizeAndReopeningReplaysItsOutput) {
    open("phone", 80, 24);
    ASSERT_TRUE(host_.hasSession("phone"));
    const pid_t pid = *host_.shellPid("phone");
    type("phone", "stty size\n");
    ASSERT_TRUE(waitForOutput("phone", "24 80"));

    host_.handle({TerminalMessage::Resize{100, 30}}, "phone");
    type("phone", "stty size\n");
    ASSERT_TRUE(waitForOutput("phone", "30 100"));

    // Opening again keeps the shell, resizes it and replays what it printed.
    sent_.clear();
    open("phone", 120, 40);
    EXPECT_EQ(host_.shellPid("phone"), pid);
    const std::string replay = output("phone");
    EXPECT_NE(replay.find("24 80"), std::string::npos);
    EXPECT_NE(replay.find("30 100"), std::string::npos);
    type("phone", "stty size\n");
    ASSERT_TRUE(waitForOutput("phone", "40 120"));
    EXPECT_EQ(log_, (std::vector<std::string>{"Terminal opened for phone"}));
}

TEST_F(TerminalHostTest, ExitSendsTheRawWaitStatusAndTheNextOpenStartsAFreshShell) {
    open("phone");
    const pid_t first = *host_.shellPid("phone");
    type("phone", "echo first-shell; exit 3\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return exitCode("phone").has_value(); }));
    EXPECT_EQ(*exitCode("phone"), 3 << 8);
    EXPECT_FALSE(host_.hasSession("phone"));
    EXPECT_TRUE(testsupport::waitFor([&] { return processGone(first); })) << "the ended shell stays a zombie";

    sent_.clear();
    open("phone");
    ASSERT_TRUE(host_.hasSession("phone"));
    EXPECT_NE(*host_.shellPid("phone"), first);
    EXPECT_EQ(output("phone").find("first-shell"), std::string::npos) << "a new shell starts with an empty replay";
}

TEST_F(TerminalHostTest, AShellThatCannotBeExecutedEndsWithStatus127) {
    ScopedEnv missing("SHELL", "/nonexistent/shell");
    open("phone");
    ASSERT_TRUE(testsupport::waitFor([&] { return exitCode("phone").has_value(); }));
    EXPECT_EQ(*exitCode("phone"), 127 << 8);
    EXPECT_FALSE(host_.hasSession("phone"));
}

TEST_F(TerminalHostTest, AShellHoldsNoOtherDevicesTerminal) {
    open("first");
    open("second");
    // The quotes keep the terminal's echo of the command from matching before the shell runs it.
    type("second", "echo st''arted\n");
    ASSERT_TRUE(waitForOutput("second", "started"));

    const pid_t pid = *host_.shellPid("second");
    int descriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++descriptors;
        std::error_code gone;  // the listing's own descriptor is closed by the time it is read
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        EXPECT_EQ(target.find("ptmx"), std::string::npos) << entry.path() << " -> " << target;
    }
    EXPECT_GT(descriptors, 0);
}

TEST_F(TerminalHostTest, TheShellStartsWithEverySignalAtItsDefault) {
    // What a desktop process commonly carries: SIGPIPE ignored, a signal blocked on its threads.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, before;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    open("phone");
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    // A writer to a closed pipe ends by SIGPIPE (128 + 13), not with "Broken pipe" and status 1.
    type("phone", "(yes; echo yes-\"status=$?\" >&2) | head -c1 >/dev/null\n");
    ASSERT_TRUE(waitForOutput("phone", "yes-status=")) << output("phone");
    EXPECT_TRUE(waitForOutput("phone", "yes-status=141")) << output("phone");
    type("phone", "grep -E '^Sig(Ign|Blk)' /proc/self/status | tr -d ' \\t'; echo list-''done\n");
    ASSERT_TRUE(waitForOutput("phone", "list-done")) << output("phone");
    EXPECT_NE(output("phone").find("SigIgn:0000000000000000"), std::string::npos) << output("phone");
    EXPECT_NE(output("phone").find("SigBlk:0000000000000000"), std::string::npos) << output("phone");
}

TEST_F(TerminalHostTest, APasteIntoAStoppedProgramNeitherBlocksNorLosesBytes) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("pasted").toStdString();
    open("phone");
    type("phone", "stty -echo; echo RE''ADY; exec cat > " + file + "\n");
    ASSERT_TRUE(waitForOutput("phone", "READY"));
    const pid_t cat = *host_.shellPid("phone");
    ASSERT_EQ(::kill(cat, SIGSTOP), 0);

    // 64 KiB in lines the line discipline accepts; far more than the pty holds while nobody reads.
    const std::string line = std::string(1023, 'x') + "\n";
    for (int i = 0; i < 64; ++i) type("phone", line);  // would hang here if writes blocked

    ASSERT_EQ(::kill(cat, SIGCONT), 0);
    EXPECT_TRUE(testsupport::waitFor([&] { return QFileInfo(QString::fromStdString(file)).size() == 65'536; }))
        << "size " << QFileInfo(QString::fromStdString(file)).size();
}

TEST_F(TerminalHostTest, AViewerThatStopsReadingPausesTheShellsOutputUntilItsLinkDrains) {
    // The viewer reads nothing until told: everything sent since the last drain counts as unsent.
    std::size_t total = 0, drainedAt = 0;
    host_.send = [&, record = host_.send](const std::string& peer, const TerminalMessage& message) {
        if (const auto* data = std::get_if<TerminalMessage::Data>(&message.value)) total += data->bytes.size();
        record(peer, message);
    };
    host_.unsent = [&](const std::string&) { return total - drainedAt; };
    open("phone");
    type("phone", "exec yes\n");

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(testsupport::waitFor([&] { return host_.outputPaused("phone"); })) << "round " << round;
        const std::size_t held = total - drainedAt;
        EXPECT_GT(held, TerminalHost::maxUnsentOutput);
        EXPECT_LE(held, TerminalHost::maxUnsentOutput + TerminalHost::readSize);
        // Paused, the pty is not read at all: the shell blocks on its full buffer.
        testsupport::waitFor([] { return false; }, 300);
        EXPECT_EQ(total - drainedAt, held);
        queue_.advance(TerminalHost::drainCheckSeconds);
        EXPECT_TRUE(host_.outputPaused("phone")) << "resumed before the link drained";

        // Drained, reading resumes on the next check.
        drainedAt = total;
        queue_.advance(TerminalHost::drainCheckSeconds);
        EXPECT_FALSE(host_.outputPaused("phone"));
    }
    host_.close("phone");
}

TEST_F(TerminalHostTest, ADetachedShellClosesAfterHalfAnHourUnlessTheViewerComesBack) {
    open("phone");
    const pid_t pid = *host_.shellPid("phone");
    host_.detach("phone");
    queue_.advance(TerminalHost::idleSeconds - 1);
    EXPECT_TRUE(host_.hasSession("phone"));

    // Coming back stops the countdown.
    open("phone");
    queue_.advance(TerminalHost::idleSeconds * 2);
    EXPECT_TRUE(host_.hasSession("phone"));

    host_.detach("phone");
    queue_.advance(TerminalHost::idleSeconds);
    EXPECT_FALSE(host_.hasSession("phone"));
    EXPECT_EQ(log_.back(), "Terminal closed for phone");
    EXPECT_TRUE(testsupport::waitFor([&] { return processGone(pid); })) << "the closed shell was not collected";
}

TEST_F(TerminalHostTest, MessagesWithoutAShellDoNothing) {
    type("nobody", "echo hi\n");
    host_.handle({TerminalMessage::Resize{10, 10}}, "nobody");
    host_.handle({TerminalMessage::Close{}}, "nobody");
    host_.detach("nobody");
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(queue_.pendingTimers(), 0u);
}

TEST(TerminalHostEnvironment, HoldsExactlySevenEntriesInOrder) {
    struct Case {
        const char* lang;
        std::string expected;
    };
    const std::string fallback = [] {
        ScopedEnv none("LANG", nullptr);
        return TerminalHost::shellEnvironment("/bin/sh")[1];
    }();
    EXPECT_TRUE(fallback == "LANG=en_US.UTF-8" || fallback == "LANG=C.UTF-8") << fallback;
    for (const Case& c : {Case{"de_DE.UTF-8", "LANG=de_DE.UTF-8"}, Case{"", "LANG="}}) {
        ScopedEnv lang("LANG", c.lang);
        const auto environment = TerminalHost::shellEnvironment("/bin/sh");
        ASSERT_EQ(environment.size(), 7u);
        EXPECT_EQ(environment[0], "TERM=xterm-256color");
        EXPECT_EQ(environment[1], c.expected);
        EXPECT_EQ(environment[2].rfind("HOME=", 0), 0u);
        EXPECT_EQ(environment[3], "SHELL=/bin/sh");
        EXPECT_EQ(environment[4].rfind("USER=", 0), 0u);
        EXPECT_EQ(environment[5].substr(8), environment[4].substr(5)) << "LOGNAME equals USER";
        EXPECT_EQ(environment[6], "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    }
}

TEST(TerminalHostEnvironment, ShellFallsBackToTheAccountsLoginShell) {
    {
        ScopedEnv shell("SHELL", "/bin/dash");
        EXPECT_EQ(TerminalHost::shellPath(), "/bin/dash");
    }
    ScopedEnv empty("SHELL", "");
    const std::string path = TerminalHost::shellPath();
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path;
}

}  // namespace
