// The curtain's covering windows on a real X display, for screens whose gamma cannot be set: black over every
// screen with the notice, gone again when the curtain is hidden.
#include "Dunmere/Curtain.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "support/Wait.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

using namespace dunmere;

namespace {

TEST(CurtainWindows, CoverEveryScreenInBlackWithTheNotice) {
    kelderin::FakeClock clock;
    kelderin::ManualQueue queue(clock);
    Curtain curtain(queue, clock, nullptr, Curtain::Cover::windows);
    curtain.show();
    ASSERT_TRUE(curtain.coversWithWindows());
    EXPECT_EQ(curtain.windowCount(), std::size_t(QGuiApplication::screens().size()));
    EXPECT_TRUE(curtain.isBlocking());

    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect frame = screen->geometry();
    // A corner away from the notice is black on the screen itself, once the window is drawn.
    const auto cornerColour = [&] {
        return screen->grabWindow(0, frame.x() + 10, frame.y() + 10, 1, 1).toImage().pixelColor(0, 0);
    };
    EXPECT_TRUE(testsupport::waitFor([&] { return cornerColour() == QColor(Qt::black); }))
        << cornerColour().name().toStdString();

    QLabel* notice = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == "curtainWindow" && window->isVisible()) {
            notice = window->findChild<QLabel*>("curtainLabel");
            break;
        }
    }
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text().toStdString(),
              "This Mac is being used remotely with Ostrel \u00B7 \u2303\u2325\u2318 Esc to end the curtain");
    // Centred across, its bottom edge on the middle line.
    const QWidget* window = notice->window();
    EXPECT_NEAR(notice->x() + notice->width() / 2.0, window->width() / 2.0, 1.0);
    EXPECT_EQ(notice->y() + notice->height(), window->height() / 2);

    curtain.hide();
    EXPECT_FALSE(curtain.coversWithWindows());
    EXPECT_FALSE(curtain.isBlocking());
    for (QWidget* top : QApplication::topLevelWidgets()) EXPECT_NE(top->objectName(), "curtainWindow");
}

}  // namespace
