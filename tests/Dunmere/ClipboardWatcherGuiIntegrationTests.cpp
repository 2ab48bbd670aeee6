// The clipboard watcher on the test services' X server, with a real clipboard owner (xclip) stopped with
// SIGSTOP: the owner never answers, and the host's main thread must not wait for it.
#include "Dunmere/ClipboardWatcher.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Pasteboard/QtPasteboard.h"
#include "support/Wait.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>

namespace {

using testsupport::waitFor;

// xclip owning the clipboard with `text` in the foreground.
struct XclipOwner {
    explicit XclipOwner(const QByteArray& text) {
        process.start("xclip", {"-quiet", "-selection", "clipboard", "-i"});
        EXPECT_TRUE(process.waitForStarted(5000)) << "xclip did not start";
        process.write(text);
        process.closeWriteChannel();
    }
    ~XclipOwner() {
        ::kill(pid_t(process.processId()), SIGCONT);
        process.kill();
        process.waitForFinished(5000);
    }
    QProcess process;
};

TEST(ClipboardWatcherOnX, AStoppedOwnerNeitherHoldsTheMainThreadNorSendsAnything) {
    ASSERT_FALSE(qEnvironmentVariable("DISPLAY").isEmpty()) << "needs the test X server";
    QTemporaryDir dir;
    platform::QtPasteboard pasteboard;
    dunmere::ClipboardWatcher watcher(pasteboard, kelderin::Queue::main(), dir.path().toStdString());
    std::vector<std::string> sent;
    watcher.send = [&](const std::string& text) { sent.push_back(text); };

    auto before = pasteboard.changeCount();
    XclipOwner stuck("held by a stopped program");
    ASSERT_TRUE(waitFor([&] { return pasteboard.changeCount() > before; }));
    ASSERT_EQ(::kill(pid_t(stuck.process.processId()), SIGSTOP), 0);

    // Before, the poll itself asked the owner on the main thread and waited seconds for each answer.
    const auto start = std::chrono::steady_clock::now();
    watcher.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - start, dunmere::ClipboardWatcher::readTimeout);
    EXPECT_TRUE(watcher.reading());
    // The main thread goes on with other work (input, pings, messages) while the read waits.
    bool ran = false;
    kelderin::Queue::main().post([&] { ran = true; });
    ASSERT_TRUE(waitFor([&] { return ran; }));
    ASSERT_TRUE(waitFor([&] { return !watcher.reading(); }));
    EXPECT_TRUE(sent.empty()) << "a read that timed out sends nothing";

    // Once another program copies, the watcher reads again.
    before = pasteboard.changeCount();
    auto next = std::make_unique<XclipOwner>("copied after");
    ASSERT_TRUE(waitFor([&] { return pasteboard.changeCount() > before; }));
    watcher.tick();
    ASSERT_TRUE(waitFor([&] { return !watcher.reading(); }));
    EXPECT_EQ(sent, std::vector<std::string>{"copied after"});
    // The owner's end is a change too: let it arrive here, not in the next test.
    before = pasteboard.changeCount();
    next.reset();
    EXPECT_TRUE(waitFor([&] { return pasteboard.changeCount() > before; }));
}

}  // namespace
