// Agent windows on a real X display with its window manager (Xvfb and openbox from scripts/test-services.sh): an
// xterm whose title names the project is brought forward and gets Return through the real injector.
#include "Dunmere/host/AgentWindows.h"

#include "Dunmere/InputInjector.h"
#include "Dunmere/capture/FakeInjector.h"
#include "Dunmere/capture/NoClickAssist.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "support/Wait.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace dunmere;

namespace {

// An xterm titled with the project that writes "got" once a line is entered.
class AgentTerminal {
public:
    explicit AgentTerminal(const QString& title) {
        EXPECT_TRUE(folder.isValid());
        answer = folder.filePath("answer");
        xterm.start("xterm", {"-T", title, "-geometry", "50x8+300+200", "-e", "sh", "-c",
                              QString("read x; echo got > '%1'; sleep 30").arg(answer)});
        EXPECT_TRUE(xterm.waitForStarted());
        QProcess search;
        search.start("xdotool", {"search", "--sync", "--onlyvisible", "--name", title});
        EXPECT_TRUE(search.waitForFinished(20000));
        window = QString::fromUtf8(search.readAllStandardOutput()).split('\n').front().trimmed();
        // Visible is not yet managed: the window manager maps a window before it adds it to its client list,
        // and the client list is where AgentWindows looks.
        EXPECT_TRUE(!window.isEmpty() && testsupport::waitFor([&] { return managed(); }, 20000))
            << "the window manager never listed the terminal";
    }
    ~AgentTerminal() {
        xterm.kill();
        xterm.waitForFinished(5000);
    }
    // Whether the window manager's client list (_NET_CLIENT_LIST on the root window) holds the window.
    bool managed() const {
        QProcess xprop;
        xprop.start("xprop", {"-root", "_NET_CLIENT_LIST"});
        xprop.waitForFinished(5000);
        // "_NET_CLIENT_LIST(WINDOW): window id # 0x600002, 0x800002"
        const QString list = QString::fromUtf8(xprop.readAllStandardOutput()).section('#', 1);
        for (const QString& id : list.split(',', Qt::SkipEmptyParts)) {
            bool ok = false;
            if (id.trimmed().toULongLong(&ok, 0) == window.toULongLong() && ok) return true;
        }
        return false;
    }
    QString active() {
        QProcess xdotool;
        xdotool.start("xdotool", {"getactivewindow"});
        xdotool.waitForFinished(5000);
        return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir folder;
    QString answer;
    QProcess xterm;
    QString window;
};

QString unique() { return QString::number(QRandomGenerator::global()->generate(), 16); }

TEST(AgentWindowsIntegration, ReturnReachesTheProjectsTerminal) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs the X display of scripts/test-services.sh";
    const QString project = "demo-" + unique();
    AgentTerminal terminal("~/src/" + project + " \u2014 claude");
    ASSERT_FALSE(terminal.window.isEmpty());
    // Another window has the focus first: the answer must bring the agent's forward itself.
    AgentTerminal other("elsewhere-" + unique());
    ASSERT_FALSE(other.window.isEmpty());
    ASSERT_TRUE(testsupport::waitFor([&] { return other.active() == other.window; }, 10000));

    NoClickAssist assist;
    const auto injector = std::make_shared<InputInjector>(assist);
    AgentWindows agentWindows(injector, kelderin::Queue::main());
    EXPECT_FALSE(agentWindows.answer(("no-such-project-" + unique()).toStdString(), true));
    ASSERT_TRUE(agentWindows.answer(project.toUpper().toStdString(), true));
    EXPECT_TRUE(testsupport::waitFor([&] { return terminal.active() == terminal.window; }, 10000));
    ASSERT_TRUE(testsupport::waitFor([&] { return QFileInfo(terminal.answer).size() > 0; }));
    QFile file(terminal.answer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "got\n");
    EXPECT_FALSE(QFileInfo::exists(other.answer));
}

TEST(AgentWindowsIntegration, TheKeyFollowsAfterAQuarterSecondAndOnlyWhileTheInjectorLives) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs the X display of scripts/test-services.sh";
    const QString project = "ask-" + unique();
    AgentTerminal terminal(project);
    ASSERT_FALSE(terminal.window.isEmpty());

    kelderin::FakeClock clock;
    kelderin::ManualQueue queue(clock);
    auto injector = std::make_shared<FakeInjector>();
    AgentWindows agentWindows(injector, queue);
    ASSERT_TRUE(agentWindows.answer(project.toStdString(), false));
    queue.advance(0.2);
    EXPECT_TRUE(injector->events.empty());
    queue.advance(0.05);
    ASSERT_EQ(injector->events.size(), 1u);
    EXPECT_EQ(injector->events[0], kelderin::InputEvent(kelderin::InputEvent::Key{53, kelderin::Modifiers()}));

    // The host gone before the key is due: nothing is pressed, and nothing breaks.
    ASSERT_TRUE(agentWindows.answer(project.toStdString(), true));
    std::weak_ptr<FakeInjector> gone = injector;
    injector.reset();
    queue.advance(1);
    EXPECT_TRUE(gone.expired());
}

}  // namespace
