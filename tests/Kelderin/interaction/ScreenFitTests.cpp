#include "Kelderin/interaction/ScreenFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelderin;

namespace {

void expectRect(const Rect& actual, const Rect& expected, const char* what) {
    EXPECT_DOUBLE_EQ(actual.x, expected.x) << what;
    EXPECT_DOUBLE_EQ(actual.y, expected.y) << what;
    EXPECT_DOUBLE_EQ(actual.width, expected.width) << what;
    EXPECT_DOUBLE_EQ(actual.height, expected.height) << what;
}

}  // namespace

TEST(ScreenFit, ModesHaveTheirTitlesRawValuesAndCycle) {
    struct Case {
        ScreenFit mode;
        std::string_view raw, title;
        ScreenFit next;
    };
    const Case cases[] = {
        {ScreenFit::fit, "fit", "Whole screen", ScreenFit::fill},
        {ScreenFit::fill, "fill", "Fill", ScreenFit::stretch},
        {ScreenFit::stretch, "stretch", "Stretch", ScreenFit::fit},
    };
    ASSERT_EQ(ScreenFit::allCases().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ScreenFit::allCases()[i], c.mode) << "all cases in order";
        EXPECT_EQ(rawValue(c.mode), c.raw);
        EXPECT_EQ(fromRawValue<ScreenFit>(c.raw), c.mode);
        EXPECT_EQ(c.mode.title(), c.title);
        EXPECT_EQ(c.mode.next(), c.next);
    }
    for (std::string_view bad : {"Fill", "", "whole", "fit "}) EXPECT_FALSE(fromRawValue<ScreenFit>(bad)) << bad;
}

TEST(ScreenFit, RectLetterboxesFillsOrStretchesTheContent) {
    struct Case {
        const char* what;
        ScreenFit mode;
        double a, b, c, d;
        Rect expected;
    };
    const double fillWidth = 1920 * 844 / 1080.0;  // 1500.44...
    const Case cases[] = {
        {"phone fit", ScreenFit::fit, 1920, 1080, 390, 844, {0, 312.3125, 390, 219.375}},
        {"phone fill", ScreenFit::fill, 1920, 1080, 390, 844, {(390 - fillWidth) / 2, 0, fillWidth, 844}},
        {"phone stretch is fill", ScreenFit::stretch, 1920, 1080, 390, 844, {(390 - fillWidth) / 2, 0, fillWidth, 844}},
        {"pillarboxed fit", ScreenFit::fit, 1000, 1000, 1100, 1000, {50, 0, 1000, 1000}},
        {"wide fill overflows at the bottom only", ScreenFit::fill, 1000, 1000, 1100, 1000, {0, 0, 1100, 1100}},
        {"stretch 10 % apart is fill", ScreenFit::stretch, 1000, 1000, 1100, 1000, {0, 0, 1100, 1100}},
        {"stretch 5 % apart", ScreenFit::stretch, 1000, 1000, 1050, 1000, {0, 0, 1050, 1000}},
        {"stretch 5 % apart, taller", ScreenFit::stretch, 1000, 1000, 1000, 1050, {0, 0, 1000, 1050}},
        {"same shape", ScreenFit::fill, 800, 600, 400, 300, {0, 0, 400, 300}},
    };
    for (const auto& c : cases) expectRect(c.mode.rect(c.a, c.b, c.c, c.d), c.expected, c.what);
    EXPECT_NEAR(ScreenFit(ScreenFit::fill).rect(1920, 1080, 390, 844).x, -555.22, 0.01);
}

TEST(ScreenFit, RectGivesTheWholeContainerForAnEmptyOrUnreadableSize) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double sizes[][4] = {{0, 1080, 390, 844}, {1920, -1, 390, 844}, {nan, 1080, 390, 844}, {1920, nan, 390, 844}};
    for (const auto mode : ScreenFit::allCases())
        for (const auto& s : sizes) expectRect(mode.rect(s[0], s[1], s[2], s[3]), {0, 0, 390, 844}, "empty content");
    for (const auto mode : ScreenFit::allCases())
        expectRect(mode.rect(1920, 1080, 0, 844), {0, 0, 0, 844}, "empty container");
}
