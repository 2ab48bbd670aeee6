#include "Kelderin/protocol/KeyCode.h"

#include <gtest/gtest.h>

#include <set>

using namespace kelderin;

TEST(KeyCode, CharactersMapToUSLayoutCodes) {
    EXPECT_EQ(KeyCode::characterCodes().size(), 48u);
    const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
        {"a", 0},  {"A", 0},  {"v", 9},  {"b", 11}, {"t", 17}, {"5", 23}, {"=", 24}, {"p", 35},
        {"l", 37}, {"/", 44}, {".", 47}, {" ", 49}, {"`", 50}, {"\\", 42}, {"'", 39},
        {"!", std::nullopt}, {"\u00e9", std::nullopt}, {"\n", std::nullopt}, {"\t", std::nullopt},
        {"ab", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [character, code] : cases) EXPECT_EQ(KeyCode::code(character), code) << character;
    // Every listed code is distinct and none is a named special key.
    std::set<std::uint16_t> codes;
    for (const auto& [character, code] : KeyCode::characterCodes()) codes.insert(code);
    EXPECT_EQ(codes.size(), 48u);
    EXPECT_FALSE(codes.contains(KeyCode::returnKey));
    EXPECT_FALSE(codes.contains(KeyCode::tab));
}

TEST(HIDKeys, UsagesMapToKeyCodes) {
    EXPECT_EQ(HIDKeys::table().size(), 73u);
    const std::pair<std::uint16_t, std::optional<std::uint16_t>> cases[] = {
        {4, 0},     {29, 6},    {30, 18},   {39, 29},   {58, 122},          {69, 111},
        {40, 36},   {56, 44},   {74, 115},  {76, 117},  {82, 126},          {57, std::nullopt},
        {50, std::nullopt},     {70, std::nullopt},     {3, std::nullopt},  {83, std::nullopt},
        {224, std::nullopt},
    };
    for (const auto& [usage, code] : cases) EXPECT_EQ(HIDKeys::keyCode(usage), code) << usage;
}

TEST(HIDKeys, PrintableKeysWithoutCommandModifiersTravelAsText) {
    const Modifiers none, shift = Modifiers::shift;
    const struct {
        std::uint16_t usage;
        Modifiers modifiers;
        bool asKey;
    } cases[] = {
        {4, none, false},          {4, shift, false},          {4, Modifiers::command, true},
        {4, Modifiers::option, true}, {4, Modifiers::control, true}, {4, shift | Modifiers::command, true},
        {41, none, true},          {43, none, true},           {40, none, false},
        {58, none, true},          {80, shift, true},          {57, Modifiers::command, false},
        {44, none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HIDKeys::sendsAsKey(c.usage, c.modifiers), c.asKey) << c.usage << " " << int(c.modifiers.rawValue());
    for (std::uint16_t usage = 0; usage < 300; ++usage) {
        const bool special = usage == 41 || usage == 43 || (usage >= 58 && usage <= 69) || (usage >= 74 && usage <= 82);
        EXPECT_EQ(HIDKeys::isSpecial(usage), special) << usage;
    }
}
