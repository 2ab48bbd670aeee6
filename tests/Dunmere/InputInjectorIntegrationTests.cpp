// The injector on a real X display (Xvfb from scripts/test-services.sh): what it posts reaches a Qt window as the
// phone meant it.

#include "Dunmere/InputInjector.h"

#include "Dunmere/capture/NoClickAssist.h"
#include "Dunmere/capture/XTestOutlet.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/protocol/KeyCode.h"
#include "Platform/Events/XTestConnection.h"
#include "support/Wait.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

using namespace dunmere;
using kelderin::InputEvent;
using kelderin::Modifiers;
using Btn = InputEvent::Button;

namespace {

// The probe window in its own process, and the lines it printed.
class Probe {
public:
    Probe() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(OSTREL_INPUT_PROBE, {});
    }
    ~Probe() {
        process_.kill();
        process_.waitForFinished(5000);
    }

    // Waits for the window to be shown and focused; false when it never was. A window manager may keep the focus
    // where it is when a new window asks for it: ask it as a pager would, and give the window the input focus.
    // After many keymap changes (earlier tests type through borrowed keycodes) the window manager may take
    // several seconds to map a new window.
    bool ready() {
        if (!waitForLine([](const QString& l) { return l.startsWith("window "); })) return false;
        const QString window = lines_.filter(QRegularExpression("^window ")).front().section(' ', 1);
        QDeadlineTimer deadline(40000);
        while (!std::any_of(lines_.begin(), lines_.end(), [](const QString& l) { return l.startsWith("ready "); })) {
            if (deadline.hasExpired()) return false;
            QProcess quiet;  // xdotool complains about a window not mapped yet
            quiet.setStandardErrorFile(QProcess::nullDevice());
            quiet.start("xdotool", {"windowactivate", window});
            quiet.waitForFinished(5000);
            quiet.start("xdotool", {"windowfocus", window});
            quiet.waitForFinished(5000);
            testsupport::waitFor([&] { return read(), lines_.filter(QRegularExpression("^ready ")).size() > 0; }, 1000);
        }
        const auto parts = lines_.filter(QRegularExpression("^ready ")).front().split(' ');
        x = parts[1].toInt();
        y = parts[2].toInt();
        width = parts[3].toInt();
        height = parts[4].toInt();
        lines_.clear();
        return true;
    }

    // The lines printed since the last take, once one satisfies `last`.
    QStringList take(const std::function<bool(const QString&)>& last) {
        waitForLine(last);
        QStringList out = lines_;
        lines_.clear();
        return out;
    }
    QStringList takeCount(int count) {
        testsupport::waitFor([&] { return read(), lines_.size() >= count; }, 10000);
        QStringList out = lines_;
        lines_.clear();
        return out;
    }

    // What it printed that no take has collected, for failure messages.
    std::string pending() const { return lines_.join(" | ").toStdString(); }

    int x = 0, y = 0, width = 0, height = 0;

private:
    void read() {
        while (process_.canReadLine()) lines_ << QString::fromUtf8(process_.readLine()).trimmed();
    }
    bool waitForLine(const std::function<bool(const QString&)>& match) {
        return testsupport::waitFor(
            [&] {
                read();
                return std::any_of(lines_.begin(), lines_.end(), match);
            },
            10000);
    }

    QProcess process_;
    QStringList lines_;
};

class InjectorOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
        injector = std::make_unique<InputInjector>(assist);
        const auto display = platform::XTestConnection::open();
        ASSERT_TRUE(display);
        screen = display->monitorBounds(0);
        ASSERT_TRUE(probe.ready()) << "the probe window never got the focus: " << probe.pending();
    }

    // A point in the probe window, normalised to the main display.
    double normalX(int dx) const { return (probe.x + dx - screen.x) / screen.width; }
    double normalY(int dy) const { return (probe.y + dy - screen.y) / screen.height; }
    InputEvent::Click click(int dx, int dy, Btn button, int count) const {
        return {normalX(dx), normalY(dy), button, count, 0};
    }

    kelderin::Rect screen;
    NoClickAssist assist;
    std::unique_ptr<InputInjector> injector;
    Probe probe;
};

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

}  // namespace

TEST_F(InjectorOnDisplay, ClicksArriveWithTheirButtonsAndCounts) {
    const int X = probe.x + 200, Y = probe.y + 150;
    const QString at = QStringLiteral("%1 %2").arg(X).arg(Y);

    ASSERT_TRUE(injector->handle(click(200, 150, Btn::left, 1)));
    EXPECT_EQ(probe.take([](const QString& l) { return l.startsWith("release"); }),
              QStringList({"press 1 " + at, "release 1 " + at}));
    EXPECT_EQ(run("xdotool", {"getmouselocation", "--shell"}).split('\n').mid(0, 2),
              QStringList({QStringLiteral("X=%1").arg(X), QStringLiteral("Y=%1").arg(Y)}));

    // Qt counts up to a double click.
    ASSERT_TRUE(injector->handle(click(200, 150, Btn::right, 2)));
    EXPECT_EQ(probe.takeCount(4), QStringList({"press 2 " + at, "release 2 " + at, "double 2 " + at,
                                               "release 2 " + at}));
    ASSERT_TRUE(injector->handle(click(200, 150, Btn::middle, 3)));
    EXPECT_EQ(probe.takeCount(2), QStringList({"press 4 " + at, "release 4 " + at}));
}

TEST_F(InjectorOnDisplay, PointerFollowsHoverAndRelativeMoves) {
    const auto at = [](double x, double y) { return QStringList({QStringLiteral("X=%1").arg(x), QStringLiteral("Y=%1").arg(y)}); };
    ASSERT_TRUE(injector->handle(InputEvent::Hover{0.25, 1}));
    EXPECT_EQ(run("xdotool", {"getmouselocation", "--shell"}).split('\n').mid(0, 2),
              at(screen.x + screen.width / 4, screen.maxY() - 1)) << "the last row, not the one below the display";
    ASSERT_TRUE(injector->handle(InputEvent::MoveBy{5000, -30}));
    EXPECT_EQ(run("xdotool", {"getmouselocation", "--shell"}).split('\n').mid(0, 2),
              at(screen.maxX() - 1, screen.maxY() - 31));
}

TEST_F(InjectorOnDisplay, ScrollsInWheelClicksOfFortyPixels) {
    // 130 pixels up: three clicks now, 10 kept; then 70 to the left and 30 up: one click each way.
    ASSERT_TRUE(injector->handle(InputEvent::Scroll{normalX(100), normalY(100), 0, 130}));
    EXPECT_EQ(probe.takeCount(3), QStringList({"wheel 0 120", "wheel 0 120", "wheel 0 120"}));
    ASSERT_TRUE(injector->handle(InputEvent::ScrollHere{70, 30}));
    EXPECT_EQ(probe.takeCount(2), QStringList({"wheel 0 120", "wheel 120 0"}));
    ASSERT_TRUE(injector->handle(InputEvent::ScrollHere{0, -40}));
    EXPECT_EQ(probe.takeCount(1), QStringList({"wheel 0 -120"}));
}

TEST_F(InjectorOnDisplay, SelectionShiftClicksHoldShiftAroundTheButton) {
    const QString at = QStringLiteral("%1 %2").arg(probe.x + 120).arg(probe.y + 80);
    ASSERT_TRUE(injector->handle(InputEvent::SelectDrag{InputEvent::Phase::down, normalX(40), normalY(80)}));
    ASSERT_TRUE(injector->handle(InputEvent::SelectDrag{InputEvent::Phase::up, normalX(120), normalY(80)}));
    const QStringList lines = probe.take([&](const QString& l) { return l.startsWith("release 1 " + at); });
    // Qt may fold the quick presses into one pair: what matters is Shift held (2000000), and the last release
    // at the up.
    EXPECT_FALSE(lines.contains("release 1 " + at)) << "the first click let go at the second: " << lines.join(" | ").toStdString();
    EXPECT_GE(lines.indexOf(QRegularExpression("key 1000020 .*")), 0) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines.contains("press 1 " + at + " 2000000")) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines.back().startsWith("release 1 " + at)) << lines.join(" | ").toStdString();
    ASSERT_TRUE(injector->handle(InputEvent::Key{0, kelderin::Modifiers(0)}));
    const QStringList after = probe.take([](const QString& l) { return l.startsWith("key "); });
    ASSERT_FALSE(after.isEmpty());
    EXPECT_TRUE(after.back().startsWith("key 41 0 ")) << "Shift was let go: " << after.join(" | ").toStdString();
}

// A window manager that focuses on click takes every press in a synchronous grab and lets it through when it
// gets to it; meanwhile the server keeps the pointer's later events, but not the keyboard's. Here the test is
// that window manager, a slow one: it lets a press through only once the next events were posted.
TEST_F(InjectorOnDisplay, KeysWaitForClicksAGrabHoldsBack) {
    xcb_connection_t* wm = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(wm));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(wm)).data->root;
    xcb_generic_error_t* error = xcb_request_check(
        wm, xcb_grab_button_checked(wm, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC,
                                    XCB_NONE, XCB_NONE, XCB_BUTTON_INDEX_1, XCB_MOD_MASK_ANY));
    ASSERT_EQ(error, nullptr) << "the grab was refused";
    int caught = 0;
    const auto catchPresses = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(wm)) {
            if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) ++caught;
            std::free(event);
        }
        return caught;
    };
    const auto letThrough = [&] {
        xcb_allow_events(wm, XCB_ALLOW_REPLAY_POINTER, XCB_CURRENT_TIME);
        xcb_flush(wm);
    };

    const QString first = QStringLiteral("%1 %2").arg(probe.x + 40).arg(probe.y + 80);
    const QString at = QStringLiteral("%1 %2").arg(probe.x + 120).arg(probe.y + 80);
    ASSERT_TRUE(injector->handle(InputEvent::SelectDrag{InputEvent::Phase::down, normalX(40), normalY(80)}));
    ASSERT_TRUE(testsupport::waitFor([&] { return catchPresses() == 1; }, 10000)) << "the grab caught no press";
    // The shift-click and a key, while the first click waits in the grab.
    ASSERT_TRUE(injector->handle(InputEvent::SelectDrag{InputEvent::Phase::up, normalX(120), normalY(80)}));
    ASSERT_TRUE(injector->handle(InputEvent::Key{0, kelderin::Modifiers(0)}));
    letThrough();
    ASSERT_TRUE(testsupport::waitFor([&] { return catchPresses() == 2; }, 10000)) << "the shift-click never came";
    letThrough();
    xcb_ungrab_button(wm, XCB_BUTTON_INDEX_1, root, XCB_MOD_MASK_ANY);
    xcb_flush(wm);
    const QStringList lines = probe.take([](const QString& l) { return l.startsWith("key 41 "); });
    xcb_disconnect(wm);

    const std::string seen = lines.join(" | ").toStdString();
    const auto index = [&](const QString& prefix) {
        return lines.indexOf(QRegularExpression(QRegularExpression::escape(prefix) + ".*"));
    };
    EXPECT_GE(index("release 1 " + first), 0) << seen;
    EXPECT_GE(lines.indexOf("press 1 " + at + " 2000000"), 0) << "Shift held at the press: " << seen;
    EXPECT_GT(index("key 41 0 "), index("release 1 " + at)) << "the key after the click: " << seen;
    EXPECT_GT(index("key 41 0 "), index("release 1 " + first)) << seen;
}

TEST_F(InjectorOnDisplay, KeysArriveByPositionWithTheirModifiers) {
    const struct {
        std::uint16_t code;
        std::uint8_t modifiers;
        QString line;  // Qt key, modifiers, X keycode, text
    } cases[] = {
        {0, 0, "key 41 0 38 61"},                  // a
        {0, 2, "key 41 2000000 38 41"},            // shift-a: A
        {8, 1, "key 43 4000000 54 3"},             // command-c: Control-C
        {9, 8, "key 56 4000000 55 16"},            // control-v
        {2, 4, "key 44 8000000 40 64"},            // option-d: Alt-D
        {126, 2, "key 1000013 2000000 111 -"},     // shift-up
        {36, 0, "key 1000004 0 36 d"},             // Return
        {48, 0, "key 1000001 0 23 9"},             // Tab
        {122, 0, "key 1000030 0 67 -"},            // F1
        {117, 0, "key 1000007 0 119 7f"},          // Forward Delete
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(injector->handle(InputEvent::Key{c.code, Modifiers(c.modifiers)}));
        const QStringList lines = probe.take([&](const QString& l) { return l == c.line; });
        EXPECT_TRUE(lines.contains(c.line)) << "code " << c.code << " modifiers " << int(c.modifiers) << ": "
                                            << lines.join(" | ").toStdString();
    }
}

TEST_F(InjectorOnDisplay, TypesTextWhateverTheLayoutHas) {
    // a and é have keys (é through its Latin-1 keysym needs a spare keycode on a US map), € and the emoji do not.
    ASSERT_TRUE(injector->handle(InputEvent::Text{"a\u00e9\u20ac\U0001F600 Hi!"}));
    // Shift comes as a key of its own for H and !.
    const QStringList lines = probe.takeCount(10).filter(QRegularExpression("^key (?!100002)"));
    QStringList typed;
    for (const auto& line : lines) typed << line.section(' ', 4);
    EXPECT_EQ(typed, QStringList({"61", "e9", "20ac", "1f600", "20", "48", "69", "21"})) << lines.join(" | ").toStdString();
}

TEST(XTestOutlet, GivesBorrowedKeycodesBackOnceTypingPauses) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue(clock);
    XTestOutlet outlet(platform::XTestConnection::open(), queue, clock);
    const auto observer = platform::XTestConnection::open();
    ASSERT_TRUE(outlet.controlAllowed() && observer);
    const auto keymap = [&] { return run("xmodmap", {"-pke"}); };
    const QString before = keymap();

    const SyntheticInput::Event text[] = {SyntheticInput::Character{U'\u20ac'}};
    outlet.post(text);
    EXPECT_NE(keymap(), before);
    queue.advance(XTestOutlet::keymapHold - 0.5);
    outlet.post(text);  // typing goes on: the hold starts again
    queue.advance(XTestOutlet::keymapHold - 0.5);
    EXPECT_NE(keymap(), before);
    queue.advance(0.5);
    EXPECT_EQ(keymap(), before);
}

TEST(XTestOutlet, ReadsDisplayBoundsByMonitorAndFollowsChanges) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb, -noreset)";
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue(clock);
    auto connection = platform::XTestConnection::open();
    ASSERT_TRUE(connection);
    xcb_connection_t* x = connection->connection();
    XTestOutlet outlet(std::move(connection), queue, clock);
    const auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, std::strlen(name), name), nullptr);
        const std::uint32_t value = reply->atom;
        std::free(reply);
        return value;
    };
    const auto* root = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const kelderin::Rect screen{0, 0, double(root->width_in_pixels), double(root->height_in_pixels)};
    EXPECT_EQ(outlet.displayBounds(0), screen) << "the main monitor";

    // A monitor added by hand: found by its name once the last reading has aged.
    run("xrandr", {"--setmonitor", "ostrel-right", "640/100x400/100+640+400", "none"});
    const std::uint32_t right = atom("ostrel-right");
    EXPECT_EQ(outlet.displayBounds(right), (kelderin::Rect{640, 400, 640, 400})) << "another display is read at once";
    run("xrandr", {"--delmonitor", "ostrel-right"});
    EXPECT_EQ(outlet.displayBounds(right), (kelderin::Rect{640, 400, 640, 400})) << "within its lifetime";
    clock.advance(XTestOutlet::boundsLifetime);
    EXPECT_EQ(outlet.displayBounds(right), screen) << "gone: the main monitor again";
}

TEST_F(InjectorOnDisplay, TypesTextsOfMoreCharactersThanSpareKeycodesInOrder) {
    // Xvfb's map has under twenty empty keycodes: 30 distinct ideographs need some of them twice. (Each keycode
    // mapped is a keymap change every client reloads; a window manager takes a while over many of them.)
    std::string text;
    QStringList expected;
    for (char32_t c = 0x4E00; c < 0x4E00 + 30; ++c) {
        text += QString::fromUcs4(&c, 1).toStdString();
        expected << QString::number(c, 16);
    }
    expected << "d";  // Return, posted after the text, comes after it
    ASSERT_TRUE(injector->handle(InputEvent::Text{text}));
    ASSERT_TRUE(injector->handle(InputEvent::Key{kelderin::KeyCode::returnKey, Modifiers(0)}));
    const QStringList lines = probe.takeCount(31);
    QStringList typed;
    for (const auto& line : lines) typed << line.section(' ', 4);
    EXPECT_EQ(typed, expected) << lines.join(" | ").toStdString();
}

TEST(XTestOutlet, KeepsWhatWaitsBehindATextInPartsBounded) {
    ASSERT_NE(qgetenv("DISPLAY"), "") << "needs an X display (scripts/test-services.sh starts Xvfb)";
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue(clock);
    XTestOutlet outlet(platform::XTestConnection::open(), queue, clock);
    ASSERT_TRUE(outlet.controlAllowed());

    std::vector<SyntheticInput::Event> text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 30; ++c) text.push_back(SyntheticInput::Character{c});
    outlet.post(text);
    ASSERT_GT(outlet.waiting(), 0u) << "more distinct characters than spare keycodes";
    const std::vector<SyntheticInput::Event> moves(2 * XTestOutlet::maxWaiting, SyntheticInput::Move{{5, 5}});
    outlet.post(moves);
    EXPECT_EQ(outlet.waiting(), XTestOutlet::maxWaiting);

    for (int part = 0; part < 20 && outlet.waiting() > 0; ++part) queue.advance(1.0);
    EXPECT_EQ(outlet.waiting(), 0u);
}
