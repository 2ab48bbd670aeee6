#include "Kelderin/interaction/TouchLook.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace kelderin;

TEST(TouchLook, CurrentHueCyclesOnceEveryFourUnitsUnlessFixed) {
    const TouchLook cycling;
    struct Case {
        double t, offset, expected;
    };
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 0.25}, {5, 0, 0.25}, {-1, 0, 0.75}, {-4, 0, 0}, {1, 0.9, 0.15}, {0, -2.5, 0.5},
    };
    for (const auto& c : cases) {
        const double hue = cycling.currentHue(c.t, c.offset);
        EXPECT_NEAR(hue, c.expected, 1e-12) << c.t << " + " << c.offset;
        EXPECT_GE(hue, 0);
        EXPECT_LE(hue, 1);
    }

    TouchLook fixed;
    fixed.hue = 0.6;
    EXPECT_DOUBLE_EQ(fixed.currentHue(3, 0.1), 0.6);
}

TEST(TouchLook, SoundScaleGrowsWithTheLevelOnlyWhenReactingToSound) {
    TouchLook look;
    EXPECT_DOUBLE_EQ(look.soundScale(0.5), 1) << "reactToSound is off by default";

    look.reactToSound = true;
    const std::pair<double, double> cases[] = {{0.5, 1.3}, {1, 1.6}, {2, 1.6}, {0, 1}, {-1, 1}};
    for (const auto& [level, expected] : cases) EXPECT_DOUBLE_EQ(look.soundScale(level), expected) << level;
}

TEST(TouchLook, DecodingFillsMissingKeysWithDefaultsAndFallsBackWhole) {
    TouchLook size80;
    size80.size = 80;
    TouchLook custom{TouchLook::Style::ring, 0.25, 48, false, false, true, TouchLook::Background::photo, false};
    struct Case {
        std::string_view json;
        TouchLook expected;
    };
    const Case cases[] = {
        {"{}", TouchLook{}},
        {R"({"size":80})", size80},
        {R"({"size":80,"hue":null,"unknown":[1]})", size80},
        {R"({"style":"ring","hue":0.25,"size":48,"trail":false,"ripple":false,"reactToSound":true,)"
         R"("background":"photo","showOnScreen":false})",
         custom},
        // Any failure gives the whole default look, not the keys read before it.
        {R"({"size":"80"})", TouchLook{}},
        {R"({"size":80,"style":"Glow"})", TouchLook{}},
        {R"({"size":80,"background":"sky"})", TouchLook{}},
        {R"({"size":80,"trail":1})", TouchLook{}},
        {"not json", TouchLook{}},
        {"[]", TouchLook{}},
        {"", TouchLook{}},
    };
    for (const auto& c : cases) EXPECT_EQ(TouchLook::fromJson(c.json), c.expected) << c.json;
}

TEST(TouchLook, EncodingRoundTripsAndLeavesAnAbsentHueOut) {
    const TouchLook defaults;
    const std::string text = defaults.json();
    for (std::string_view key : {"style", "size", "trail", "ripple", "reactToSound", "background", "showOnScreen"})
        EXPECT_NE(text.find("\"" + std::string(key) + "\":"), std::string::npos) << key;
    EXPECT_EQ(text.find("hue"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("style":"glow")"), std::string::npos) << text;
    EXPECT_EQ(TouchLook::fromJson(defaults.json()), defaults);

    TouchLook custom{TouchLook::Style::none, 0.9, 12.5, false, true, true, TouchLook::Background::aurora, false};
    EXPECT_EQ(TouchLook::fromJson(custom.json()), custom);
    EXPECT_EQ(custom.json(), R"({"style":"none","hue":0.9,"size":12.5,"trail":false,"ripple":true,"reactToSound":true,)"
                             R"("background":"aurora","showOnScreen":false})")
        << "the stored keys keep their order";

    custom.size = std::numeric_limits<double>::infinity();
    EXPECT_EQ(custom.json(), "") << "a number that cannot be written gives the empty text";
}
