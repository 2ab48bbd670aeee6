// Gestures on the test display (Xvfb with openbox): a window drag moves a GTK window, edge pans resize it
// through the window manager (frames checked with xwininfo), and a drag selects the text of an entry (checked
// with xclip).
#include "Dunmere/ClickAssist.h"
#include "Dunmere/InputInjector.h"

#include "Kelderin/base/Queue.h"
#include "Platform/Accessibility/AtspiAccessibility.h"
#include "Platform/Accessibility/X11Windows.h"
#include "Platform/Events/XTestConnection.h"
#include "support/A11yWindow.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <deque>

namespace {

using kelderin::InputEvent;
using kelderin::Point;
using kelderin::Rect;
using Phase = InputEvent::Phase;

// The client area's place and size as xwininfo reports them.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> xwininfo(std::uint32_t id) {
    QProcess process;
    process.start("xwininfo", {"-id", QString::number(id)});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) return std::nullopt;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const auto field = [&](const char* name) {
        const auto match = QRegularExpression(QString(name) + R"(:\s+(-?\d+))").match(out);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return Geometry{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// Lets the event loop run for a while: the drag timer and the window manager work meanwhile.
void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    testsupport::waitFor([&] { return timer.elapsed() >= milliseconds; }, milliseconds + 1000);
}

struct GtkWindowOnDisplay : ::testing::Test {
    std::unique_ptr<testsupport::A11yWindow> window;
    std::shared_ptr<dunmere::ClickAssist> assist;
    std::unique_ptr<dunmere::InputInjector> injector;
    Rect screen;
    platform::X11Windows::Window top;

    void SetUp() override {
        ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
        ASSERT_TRUE(platform::AtspiAccessibility::enable());
        window = std::make_unique<testsupport::A11yWindow>("gestures");
        ASSERT_TRUE(window->ready());
        auto windows = platform::X11Windows::connect();
        ASSERT_TRUE(windows);
        ASSERT_TRUE(testsupport::waitFor([&] {
            for (const auto& w : windows->stacking()) {
                if (w.pid == window->pid() && !w.hidden) {
                    top = w;
                    return true;
                }
            }
            return false;
        }, 10000));
        ASSERT_TRUE(top.resizable && top.movable) << "the window manager lets a normal window move and resize";
        auto accessibility = platform::AtspiAccessibility::connect();
        ASSERT_TRUE(accessibility);
        assist = dunmere::ClickAssist::make(std::move(accessibility), kelderin::Queue::main());
        injector = std::make_unique<dunmere::InputInjector>(*assist);
        screen = platform::XTestConnection::open()->monitorBounds(0);
    }
    void TearDown() override {
        if (injector) injector->reset();
    }

    // A gesture from `from` by `by` in steps, with time between them as a finger takes.
    template <typename Event>
    void gesture(Point from, Point by) {
        const auto at = [&](Phase phase, double f) {
            return Event{phase, (from.x + by.x * f - screen.x) / screen.width, (from.y + by.y * f - screen.y) / screen.height};
        };
        ASSERT_TRUE(injector->handle(at(Phase::down, 0)));
        settle(100);
        for (int step = 1; step <= 5; ++step) {
            ASSERT_TRUE(injector->handle(at(Phase::move, step / 5.0)));
            settle(40);
        }
        settle(100);
        ASSERT_TRUE(injector->handle(at(Phase::up, 1)));
        settle(200);
    }
};

// A pan carries its lift velocity; these gestures start from still fingers.
struct StillPan : InputEvent::Pan {
    StillPan(Phase phase, double x, double y) : InputEvent::Pan{phase, x, y, 0, 0} {}
};

TEST_F(GtkWindowOnDisplay, WindowDragMovesTheWindowByItsTitleBar) {
    const auto before = xwininfo(top.id);
    ASSERT_TRUE(before);
    gesture<InputEvent::WindowDrag>(top.frame.centre(), {60, 40});
    std::optional<Geometry> after;
    EXPECT_TRUE(testsupport::waitFor([&] {
        after = xwininfo(top.id);
        return after && after->x != before->x;
    }, 5000));
    ASSERT_TRUE(after);
    // The window manager keeps the few pixels of its drag threshold.
    EXPECT_NEAR(after->x - before->x, 60, 8);
    EXPECT_NEAR(after->y - before->y, 40, 8);
    EXPECT_EQ(after->width, before->width);
}

TEST_F(GtkWindowOnDisplay, EdgePansResizeThroughTheWindowManager) {
    const auto before = xwininfo(top.id);
    ASSERT_TRUE(before);
    // The right edge grows the window by exactly the finger's way.
    gesture<StillPan>({top.frame.maxX() - 5, top.frame.midY()}, {80, 0});
    std::optional<Geometry> wider;
    EXPECT_TRUE(testsupport::waitFor([&] {
        wider = xwininfo(top.id);
        return wider && wider->width != before->width;
    }, 5000));
    ASSERT_TRUE(wider);
    EXPECT_EQ(wider->width, before->width + 80);
    EXPECT_EQ(wider->x, before->x);
    EXPECT_EQ(wider->height, before->height);

    // The left edge moves in while the right one stays.
    gesture<StillPan>({top.frame.minX() + 5, top.frame.midY()}, {50, 0});
    std::optional<Geometry> narrower;
    EXPECT_TRUE(testsupport::waitFor([&] {
        narrower = xwininfo(top.id);
        return narrower && narrower->width != wider->width;
    }, 5000));
    ASSERT_TRUE(narrower);
    EXPECT_EQ(narrower->width, wider->width - 50);
    EXPECT_EQ(narrower->x + narrower->width, wider->x + wider->width);
}

TEST_F(GtkWindowOnDisplay, ALeftEdgeDraggedPastTheWindowsMinimumStopsThereAndTheRightEdgeStays) {
    window->send("minimum 360 200");
    ASSERT_TRUE(testsupport::waitFor([&] { return window->said("minimum"); }, 5000));
    // The window manager has the hints once the stacking shows them (decorations added to the client's 360).
    auto windows = platform::X11Windows::connect();
    ASSERT_TRUE(windows);
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const auto& w : windows->stacking()) {
            if (w.id == top.id && w.sizes.min.width >= 360) {
                top = w;
                return true;
            }
        }
        return false;
    }, 5000));
    const auto before = xwininfo(top.id);
    ASSERT_TRUE(before);
    const int decorations = int(top.frame.width) - before->width;
    const int minimum = int(top.sizes.min.width) - decorations;
    ASSERT_GT(before->width, minimum) << "the window starts wider than its minimum";

    gesture<InputEvent::WindowDrag>({top.frame.minX() + 5, top.frame.midY()}, {300, 0});
    std::optional<Geometry> after;
    EXPECT_TRUE(testsupport::waitFor([&] {
        after = xwininfo(top.id);
        return after && after->width != before->width;
    }, 5000));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, minimum);
    EXPECT_EQ(after->x + after->width, before->x + before->width) << "the right edge stays";
}

QString primarySelection() {
    QProcess clip;
    clip.start("xclip", {"-o", "-selection", "primary"});
    clip.waitForFinished(3000);
    return QString::fromUtf8(clip.readAllStandardOutput());
}

// Under this desktop GTK's entries take no selection from synthesized drags (xdotool's neither); Qt's line edit
// does, as a user's drag would.
TEST(QtWindowOnDisplay, DragSelectsTheTextOfAnEntry) {
    ASSERT_TRUE(testsupport::A11yWindow::desktopPresent());
    ASSERT_TRUE(platform::AtspiAccessibility::enable());
    testsupport::A11yWindow window("gesture selection", testsupport::A11yWindow::Toolkit::qt);
    ASSERT_TRUE(window.ready());
    auto ax = platform::AtspiAccessibility::connect();
    ASSERT_TRUE(ax);
    platform::AXElementPtr entry;
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto application = ax->frontmostApplication();
        if (!application || application->pid != window.pid()) return false;
        std::deque<platform::AXElementPtr> queue{ax->focusedWindow(*application)};
        while (!queue.empty() && queue.front() && !entry) {
            auto element = queue.front();
            queue.pop_front();
            if (element->role() == "AXTextField") entry = element;
            for (auto& child : element->children()) queue.push_back(child);
        }
        return entry != nullptr;
    }, 10000)) << "the Qt window's entry is found";
    const auto field = entry->frame();
    ASSERT_TRUE(field);

    // PRIMARY holds what is selected last: start from something else.
    QProcess reset;
    reset.start("xclip", {"-i", "-selection", "primary"});
    reset.write("before");
    reset.closeWriteChannel();
    reset.waitForFinished(3000);
    ASSERT_TRUE(testsupport::waitFor([] { return primarySelection() == "before"; }, 5000));

    auto assist = dunmere::ClickAssist::make(platform::AtspiAccessibility::connect(), kelderin::Queue::main());
    dunmere::InputInjector injector(*assist);
    const Rect screen = platform::XTestConnection::open()->monitorBounds(0);
    // Put the pointer before the first letter, then drag from there past the last.
    ASSERT_TRUE(injector.handle(InputEvent::Hover{(field->minX() + 2 - screen.x) / screen.width,
                                                  (field->midY() - screen.y) / screen.height}));
    ASSERT_TRUE(injector.handle(InputEvent::DragHere{Phase::down, 0, 0, 1}));
    settle(100);
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(injector.handle(InputEvent::DragHere{Phase::move, (field->width - 6) / 4, 0, 1}));
        settle(40);
    }
    ASSERT_TRUE(injector.handle(InputEvent::DragHere{Phase::up, 0, 0, 1}));
    EXPECT_TRUE(testsupport::waitFor([] { return primarySelection() == "abc"; }, 5000))
        << "\"abc\" is selected; PRIMARY holds \"" << primarySelection().toStdString() << "\"";
}

}  // namespace
