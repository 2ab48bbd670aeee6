#include "Dunmere/MacViewer/MacScreenWidget.h"

#include "support/ChildProcess.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using dunmere::MacScreenWidget;
using E = kelderin::InputEvent;

namespace {

// The screen view on the real X server, driven by xdotool: only here do presses carry real timestamps and keys
// their real X keycodes.
class RealInput : public ::testing::Test {
protected:
    void SetUp() override {
        view.setWindowTitle("ostrel-screen-view-probe");
        view.resize(800, 450);
        view.streamSize = kelderin::Size{1600, 900};
        view.onEvent = [this](const E& event) {
            if (event.caseIndex() != E(E::Hover{0, 0}).caseIndex()) sent.push_back(event);
        };
        view.show();
        window = QString::number(view.winId());
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", window}));
        ASSERT_TRUE(testsupport::waitFor([&] { return view.isActiveWindow() && view.hasFocus(); }));
        ASSERT_TRUE(xdotool({"mousemove", "--window", window, "400", "225"}));
    }

    static bool xdotool(const QStringList& arguments) {
        return testsupport::runChild("xdotool", arguments).exitCode == 0;
    }
    bool waitForEvents(std::size_t count) {
        return testsupport::waitFor([&] { return sent.size() >= count; }, 10000);
    }

    dunmere::VideoLayer layer;
    MacScreenWidget view{layer};
    QString window;
    std::vector<E> sent;
};

TEST_F(RealInput, ARunOfThreeClicksCountsOneTwoThreeAndTheWheelScrollsStreamPixels) {
    ASSERT_TRUE(xdotool({"click", "--repeat", "3", "--delay", "60", "1"}));
    ASSERT_TRUE(xdotool({"click", "4"}));
    ASSERT_TRUE(waitForEvents(4));
    std::vector<std::int64_t> counts;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* click = std::get_if<E::Click>(&sent[i].value);
        ASSERT_TRUE(click);
        EXPECT_NEAR(click->x, 0.5, 0.002);
        EXPECT_NEAR(click->y, 0.5, 0.003);
        counts.push_back(click->count);
    }
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3}));
    // One wheel step away from the user: ten lines' worth of stream pixels, two per view point.
    const auto* scroll = std::get_if<E::Scroll>(&sent[3].value);
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->dx, 0);
    EXPECT_EQ(scroll->dy, 20);
}

TEST_F(RealInput, KeysGoOutByPositionAndASuperKeyAloneSendsNothing) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+c", "Super_L", "Tab", "KP_1"}));
    ASSERT_TRUE(waitForEvents(3));
    std::vector<std::uint16_t> codes;
    for (const E& event : sent) {
        const auto* key = std::get_if<E::Key>(&event.value);
        ASSERT_TRUE(key) << event.caseName();
        codes.push_back(key->code);
    }
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{8, 48, 83}));
    EXPECT_EQ(std::get<E::Key>(sent[0].value).modifiers, kelderin::Modifiers::command);
    EXPECT_TRUE(std::get<E::Key>(sent[1].value).modifiers.isEmpty());
}

}  // namespace
