#include "Kelderin/interaction/KeyRepeat.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(KeyRepeat, KeysWithoutCommandAndNonEmptyTextRepeat) {
    const std::pair<InputEvent, bool> cases[] = {
        {InputEvent::Key{51, Modifiers(0)}, true},
        {InputEvent::Key{51, Modifiers(1)}, false},
        {InputEvent::Key{51, Modifiers(2)}, true},
        {InputEvent::Key{51, Modifiers(9)}, false},
        {InputEvent::Text{"x"}, true},
        {InputEvent::Text{""}, false},
        {InputEvent::Click{0.5, 0.5, InputEvent::Button::left, 1, 0}, false},
        {InputEvent::ShowDock{}, false},
    };
    for (const auto& [event, repeats] : cases) EXPECT_EQ(KeyRepeat::repeats(event), repeats) << event.caseName();
}
