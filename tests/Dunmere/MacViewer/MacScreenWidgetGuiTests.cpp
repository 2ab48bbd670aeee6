#include "Dunmere/MacViewer/MacScreenWidget.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using dunmere::MacScreenWidget;
using E = kelderin::InputEvent;
using kelderin::Modifiers;

namespace {

// The events with their fractions rounded, so 0.75 reached through a widget's coordinates compares as 0.75.
std::vector<E> rounded(std::vector<E> events) {
    const auto round = [](double& value) { value = std::round(value * 1e9) / 1e9; };
    for (E& event : events) {
        std::visit(
            [&](auto& kind) {
                if constexpr (requires { kind.x; kind.y; }) {
                    round(kind.x);
                    round(kind.y);
                }
            },
            event.value);
    }
    return events;
}

// A 1000 × 800 view of a 1920 × 1080 stream: the picture is 1000 × 562.5, with bars of 118.75 above and below.
class ScreenView : public ::testing::Test {
protected:
    ScreenView() {
        view.resize(1000, 800);
        view.streamSize = kelderin::Size{1920, 1080};
        view.onEvent = [this](const E& event) { sent.push_back(event); };
    }

    // Mouse events with their own time stamps: QTest spaces its presses so they never make a double click.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::LeftButton, quint64 time = 0) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton
                                      : type == QEvent::MouseMove         ? buttons_
                                                                          : Qt::MouseButtons(button);
        if (type == QEvent::MouseButtonPress) buttons_ = button;
        if (type == QEvent::MouseButtonRelease) buttons_ = Qt::NoButton;
        QMouseEvent event(type, at, view.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                          Qt::NoModifier);
        event.setTimestamp(time ? time : (clock_ += 1000));
        QCoreApplication::sendEvent(&view, &event);
    }
    void click(QPointF at, quint64 time) {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, time);
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, time + 1);
    }

    dunmere::VideoLayer layer;
    MacScreenWidget view{layer};
    std::vector<E> sent;

private:
    Qt::MouseButtons buttons_;
    quint64 clock_ = 100'000;
};

}  // namespace

TEST_F(ScreenView, FitsThePictureAndMapsPointsToFractionsOfIt) {
    EXPECT_EQ(view.videoRect(), QRectF(0, 118.75, 1000, 562.5));
    const struct {
        QPointF at;
        std::optional<QPointF> point;
    } cases[] = {
        {{500, 400}, QPointF(0.5, 0.5)},
        {{0, 118.75}, QPointF(0, 0)},
        {{1000, 681.25}, QPointF(1, 1)},
        {{500, 100}, std::nullopt},  // on the bar above
        {{500, 700}, std::nullopt},  // on the bar below
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacScreenWidget::normalizedPoint(c.at, view.videoRect()), c.point) << c.at.x() << "," << c.at.y();
    }
    // Until the size is known, positions are taken over the whole view.
    EXPECT_EQ(MacScreenWidget::videoRect(QRectF(0, 0, 1000, 800), std::nullopt), QRectF(0, 0, 1000, 800));
}

TEST_F(ScreenView, APressClicksOnReleaseAtItsPointAndABarPressSendsNothing) {
    mouse(QEvent::MouseButtonPress, {500, 400});
    EXPECT_TRUE(sent.empty()) << "nothing goes out on the press";
    mouse(QEvent::MouseButtonRelease, {510, 410});
    mouse(QEvent::MouseButtonPress, {500, 50});  // on the bar
    mouse(QEvent::MouseMove, {500, 400});
    mouse(QEvent::MouseButtonRelease, {500, 400});
    mouse(QEvent::MouseButtonPress, {250, 400}, Qt::RightButton);
    mouse(QEvent::MouseButtonPress, {750, 400}, Qt::MiddleButton);
    EXPECT_EQ(rounded(sent), (std::vector<E>{E::Click{0.5, 0.5, E::Button::left, 1, 0},
                                    E::Click{0.25, 0.5, E::Button::right, 1, 0},
                                    E::Click{0.75, 0.5, E::Button::middle, 1, 0}}));
}

TEST_F(ScreenView, ADragStartsAtThePressWithItsCountAndEndsWhereItLeftTheVideo) {
    mouse(QEvent::MouseButtonPress, {500, 400});
    mouse(QEvent::MouseMove, {750, 400});
    mouse(QEvent::MouseMove, {750, 50});  // off the picture: nothing
    mouse(QEvent::MouseMove, {250, 400});
    mouse(QEvent::MouseButtonRelease, {250, 750});  // released off the picture: ends at the press point
    EXPECT_EQ(rounded(sent), (std::vector<E>{E::Drag{E::Phase::down, 0.5, 0.5, 1}, E::Drag{E::Phase::move, 0.75, 0.5, 1},
                                    E::Drag{E::Phase::move, 0.25, 0.5, 1}, E::Drag{E::Phase::up, 0.5, 0.5, 1}}));
}

TEST_F(ScreenView, CountsItsOwnRunsOfClicksUpToThree) {
    const auto interval = quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const QPointF centre(500, 400);
    quint64 t = 1'000'000;
    for (int i = 0; i < 4; ++i, t += interval / 4) click(centre, t);
    click(centre, t + 2 * interval);  // too late: a new run
    // Qt reports the second press of a run as a double click; it is a press like the others.
    QMouseEvent twice(QEvent::MouseButtonDblClick, centre, view.mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    twice.setTimestamp(t + 2 * interval + interval / 4);
    QCoreApplication::sendEvent(&view, &twice);
    mouse(QEvent::MouseButtonRelease, centre, Qt::LeftButton, t + 2 * interval + interval / 4 + 1);
    std::vector<std::int64_t> counts;
    for (const E& event : sent) counts.push_back(std::get<E::Click>(event.value).count);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 3, 1, 2}));
}

TEST_F(ScreenView, WheelStepsBecomePixelsOfTheStreamOnlyOnceItsSizeIsKnown) {
    view.resize(960, 540);  // a 1920-pixel stream shown 960 wide: two stream pixels a view point
    const auto wheel = [&](QPoint pixels, QPoint angle) {
        QWheelEvent event(QPointF(480, 270), view.mapToGlobal(QPointF(480, 270)), pixels, angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view, &event);
    };
    wheel({}, {0, 120});   // one line away from the user: up
    wheel({}, {120, 0});   // tilted left
    wheel({3, -5}, {});    // a touchpad's pixels
    view.streamSize.reset();
    wheel({}, {0, 120});
    EXPECT_EQ(rounded(sent), (std::vector<E>{E::Scroll{0.5, 0.5, 0, 20}, E::Scroll{0.5, 0.5, 20, 0},
                                    E::Scroll{0.5, 0.5, 6, -10}}));
}

TEST_F(ScreenView, KeysGoOverByPositionWithTheirModifiersAndOnlyCtrlWAndCtrlQStayHere) {
    // X keycodes: the evdev code + 8.
    const auto key = [](int qtKey, Qt::KeyboardModifiers modifiers, quint32 evdev) {
        return QKeyEvent(QEvent::KeyPress, qtKey, modifiers, evdev + 8, 0, 0);
    };
    const struct {
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        quint32 evdev;
        std::optional<E> sent;
    } cases[] = {
        {Qt::Key_C, Qt::ControlModifier, 46, E(E::Key{8, Modifiers::command})},
        {Qt::Key_Tab, Qt::NoModifier, 15, E(E::Key{48, {}})},
        {Qt::Key_1, Qt::KeypadModifier, 79, E(E::Key{83, {}})},
        {Qt::Key_A, Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier, 30,
         E(E::Key{0, Modifiers::shift | Modifiers::option | Modifiers::control})},
        {Qt::Key_Super_L, Qt::NoModifier, 125, std::nullopt},
        {Qt::Key_Shift, Qt::ShiftModifier, 42, std::nullopt},
        {Qt::Key_CapsLock, Qt::NoModifier, 58, std::nullopt},
        {Qt::Key_NumLock, Qt::NoModifier, 69, std::nullopt},
        {Qt::Key_unknown, Qt::NoModifier, 240, std::nullopt},  // no such position over there
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacScreenWidget::keyEvent(key(c.qtKey, c.modifiers, c.evdev)), c.sent) << c.evdev;
    }
    EXPECT_TRUE(MacScreenWidget::staysLocal(key(Qt::Key_W, Qt::ControlModifier, 17)));
    EXPECT_TRUE(MacScreenWidget::staysLocal(key(Qt::Key_Q, Qt::ControlModifier, 16)));
    EXPECT_FALSE(MacScreenWidget::staysLocal(key(Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, 17)));
    EXPECT_FALSE(MacScreenWidget::staysLocal(key(Qt::Key_C, Qt::ControlModifier, 46)));
}
