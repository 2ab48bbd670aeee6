#include "Dunmere/CurtainRules.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dunmere;
using namespace dunmere::CurtainRules;

namespace {

constexpr std::uint32_t controlL = 0xFFE3, controlR = 0xFFE4, altL = 0xFFE9, metaL = 0xFFE7, superL = 0xFFEB,
                        shiftL = 0xFFE1, capsLock_ = 0xFFE5, letterA = 0x61, escape = escapeKeysym;

TEST(CurtainRules, DecidesEachEvent) {
    const std::uint32_t all = control | alt | super;
    struct Case {
        Event event;
        Verdict verdict;
    };
    const std::vector<Case> cases{
        {{true, true, escape, 0}, Verdict::pass},                        // the phone's Escape
        {{true, false, 0, 0}, Verdict::pass},                            // the phone's click
        {{true, true, escape, all}, Verdict::pass},                      // injected input never lifts
        {{false, true, escape, all}, Verdict::lift},                     // the shortcut
        {{false, true, escape, all | shift}, Verdict::lift},             // Shift does not matter
        {{false, true, escape, all | shift | capsLock}, Verdict::lift},  // nor Caps Lock
        {{false, false, escape, all}, Verdict::swallow},                 // its release
        {{false, true, escape, control | alt}, Verdict::swallow},        // two of the three
        {{false, true, escape, control | super}, Verdict::swallow},
        {{false, true, escape, alt | super}, Verdict::swallow},
        {{false, true, letterA, all}, Verdict::swallow},                 // another key
        {{false, false, 0, 0}, Verdict::swallow},                        // the local mouse
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide(c.event), c.verdict) << "injected " << c.event.injected << " press " << c.event.keyPress
                                              << " keysym " << c.event.keysym << " held " << c.event.held;
    }
}

TEST(CurtainRules, TellsModifierKeys) {
    EXPECT_EQ(modifierOf(controlL), control);
    EXPECT_EQ(modifierOf(controlR), control);
    EXPECT_EQ(modifierOf(altL), alt);
    EXPECT_EQ(modifierOf(metaL), alt);  // Alt's second level on common layouts
    EXPECT_EQ(modifierOf(superL), super);
    EXPECT_EQ(modifierOf(0xFFEC), super);
    EXPECT_EQ(modifierOf(shiftL), shift);
    EXPECT_EQ(modifierOf(capsLock_), capsLock);
    EXPECT_EQ(modifierOf(0xFE03), 0u);  // AltGr (ISO_Level3_Shift) is not Alt
    EXPECT_EQ(modifierOf(escape), 0u);
}

TEST(CurtainRules, FollowsHeldKeysToTheShortcut) {
    struct Step {
        std::uint8_t keycode;
        std::uint32_t keysym;
        bool press;
        Verdict verdict;
    };
    const auto run = [](const std::vector<Step>& steps) {
        Keyboard keyboard;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(keyboard.feed(steps[i].keycode, steps[i].keysym, steps[i].press), steps[i].verdict)
                << "step " << i;
        }
    };
    // Control, Alt, Super, Shift, then Escape.
    run({{37, controlL, true, Verdict::swallow},
         {64, altL, true, Verdict::swallow},
         {133, superL, true, Verdict::swallow},
         {50, shiftL, true, Verdict::swallow},
         {9, escape, true, Verdict::lift}});
    // Control let go before Escape.
    run({{37, controlL, true, Verdict::swallow},
         {64, altL, true, Verdict::swallow},
         {133, superL, true, Verdict::swallow},
         {37, controlL, false, Verdict::swallow},
         {9, escape, true, Verdict::swallow}});
    // Both Control keys down and one let go: Control is still held.
    run({{37, controlL, true, Verdict::swallow},
         {105, controlR, true, Verdict::swallow},
         {105, controlR, false, Verdict::swallow},
         {64, altL, true, Verdict::swallow},
         {133, superL, true, Verdict::swallow},
         {9, escape, true, Verdict::lift}});
}

TEST(CurtainRules, WatchdogWaitsOutTheLimit) {
    EXPECT_FALSE(peerSilent(1000.0, 1000.0));
    EXPECT_FALSE(peerSilent(1020.0, 1000.0));  // exactly the limit: still alive
    EXPECT_TRUE(peerSilent(1020.5, 1000.0));
    EXPECT_TRUE(peerSilent(1021.0, 1000.0));
}

}  // namespace
