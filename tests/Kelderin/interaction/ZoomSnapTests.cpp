#include "Kelderin/interaction/ZoomSnap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kelderin;

TEST(ZoomSnap, RubberBandResistsOnlyPastTheLimit) {
    EXPECT_DOUBLE_EQ(ZoomSnap::rubberBand(1.5, 2), 1.5);
    EXPECT_DOUBLE_EQ(ZoomSnap::rubberBand(2, 2), 2);
    EXPECT_DOUBLE_EQ(ZoomSnap::rubberBand(3, 2), 2 * (1 + 0.35 * std::log(1.5)));
    EXPECT_LT(ZoomSnap::rubberBand(20, 2) - ZoomSnap::rubberBand(10, 2), 10 * 0.1) << "growth slows past the limit";
}

TEST(ZoomSnap, StepClampsTheAmountHasADeadZoneAndStaysWithinOneAndTheMaximum) {
    struct Case {
        double zoom, amount, maximum, expected;
    };
    const Case cases[] = {
        {2, 0.4, 5, 2},                          // dead zone: unchanged
        {2, -0.5, 5, 2},                         // the dead zone includes its bound
        {0.5, 0.4, 5, 1},                        // dead zone still clamps into 1...maximum
        {7, 0, 5, 5},
        {2, 1, 5, 2 * std::exp(0.12)},           // just past the dead zone
        {2, -1, 5, 2 * std::exp(-0.12)},
        {2, 100, 5, 2 * std::exp(0.72)},         // amount clamped to 6: 4.1089...
        {2, -100, 5, 1},                         // amount clamped to -6, then to the floor of 1
        {4, 6, 5, 5},                            // capped at the maximum
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ZoomSnap::step(c.zoom, c.amount, c.maximum), c.expected)
            << c.zoom << " by " << c.amount << " up to " << c.maximum;
    EXPECT_NEAR(ZoomSnap::step(2, 100, 5), 4.1089, 1e-4);
}

TEST(ZoomSnap, SnapTakesTheFirstPositivePresetWithinTolerance) {
    const std::vector<double> presets{1, 2, 4};
    struct Case {
        double zoom;
        double value;
        bool snapped;
    };
    const Case cases[] = {
        {2.1, 2, true},     // 5 % off
        {1.9, 2, true},
        {2.15, 2, true},    // 7.5 % off
        {2.2, 2.2, false},  // 10 % off
        {1.05, 1, true},
        {3, 3, false},
    };
    for (const auto& c : cases) {
        const auto result = ZoomSnap::snap(c.zoom, presets);
        EXPECT_DOUBLE_EQ(result.value, c.value) << c.zoom;
        EXPECT_EQ(result.snapped, c.snapped) << c.zoom;
    }

    const std::vector<double> withNonPositive{0, -1, 1.02, 1};
    const auto skipped = ZoomSnap::snap(1, withNonPositive);
    EXPECT_DOUBLE_EQ(skipped.value, 1.02) << "presets of 0 or below are skipped; the first match wins";
    EXPECT_TRUE(skipped.snapped);
    EXPECT_FALSE(ZoomSnap::snap(0, std::vector<double>{0}).snapped);
    EXPECT_FALSE(ZoomSnap::snap(1, {}).snapped);
}

TEST(ZoomSnap, MarginShiftBringsAPointBackToTheMargin) {
    struct Case {
        double x, y, width, height, margin, dx, dy;
    };
    const Case cases[] = {
        {5, 50, 100, 100, 20, 15, 0},
        {95, 50, 100, 100, 20, -15, 0},
        {50, 5, 100, 100, 20, 0, 15},
        {50, 90, 100, 100, 20, 0, -10},
        {20, 80, 100, 100, 20, 0, 0},    // exactly on the margin: no shift
        {-10, 130, 100, 100, 20, 30, -50},
        {25, 50, 30, 100, 20, -15, 0},   // narrower than two margins, past the high edge only
        {15, 50, 30, 100, 20, 5, 0},     // narrower than two margins: the low edge wins
    };
    for (const auto& c : cases) {
        const auto shift = ZoomSnap::marginShift(c.x, c.y, c.width, c.height, c.margin);
        EXPECT_DOUBLE_EQ(shift.dx, c.dx) << c.x << "," << c.y;
        EXPECT_DOUBLE_EQ(shift.dy, c.dy) << c.x << "," << c.y;
    }
}
