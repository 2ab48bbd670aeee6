#include "Platform/Events/KeyTable.h"

#include <utility>

namespace platform::KeyTable {
namespace {

// (macOS virtual key code, evdev code), position for position. Notable choices: the Command keys are the
// Super (Meta) keys; Help stands where PC keyboards have Insert; keypad Clear stands where they have Num Lock;
// the JIS Eisu and Kana keys are the Hanja and Hangul (LANG2, LANG1) keys, as Linux reads them from a Mac keyboard.
constexpr std::pair<std::uint16_t, std::uint16_t> pairs[] = {
    // Letters, digits and punctuation of the main block.
    {0, 30}, {1, 31}, {2, 32}, {3, 33}, {4, 35}, {5, 34}, {6, 44}, {7, 45}, {8, 46}, {9, 47},     // a s d f h g z x c v
    {10, 86}, {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20},              // ISO § b q w e r y t
    {18, 2}, {19, 3}, {20, 4}, {21, 5}, {22, 7}, {23, 6}, {24, 13}, {25, 10}, {26, 8}, {27, 12},  // 1 2 3 4 6 5 = 9 7 -
    {28, 9}, {29, 11}, {30, 27}, {31, 24}, {32, 22}, {33, 26}, {34, 23}, {35, 25},               // 8 0 ] o u [ i p
    {37, 38}, {38, 36}, {39, 40}, {40, 37}, {41, 39}, {42, 43}, {43, 51}, {44, 53}, {45, 49},    // l j ' k ; \ , / n
    {46, 50}, {47, 52}, {50, 41},                                                                // m . `
    // Editing keys.
    {36, 28}, {48, 15}, {49, 57}, {51, 14}, {53, 1},  // Return Tab Space Delete Escape
    // Modifier keys: Command is Super.
    {54, 126}, {55, 125}, {56, 42}, {57, 58}, {58, 56}, {59, 29}, {60, 54}, {61, 100}, {62, 97},
    // Function keys F1 to F20.
    {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66}, {101, 67}, {109, 68},
    {103, 87}, {111, 88}, {105, 183}, {107, 184}, {113, 185}, {106, 186}, {64, 187}, {79, 188}, {80, 189}, {90, 190},
    // Navigation: Help (Insert), Home, Page Up, Forward Delete, End, Page Down, the arrows left right down up.
    {114, 110}, {115, 102}, {116, 104}, {117, 111}, {119, 107}, {121, 109},
    {123, 105}, {124, 106}, {125, 108}, {126, 103},
    // Keypad: Clear (Num Lock), = / * - + Enter . and the digits 0 to 9.
    {71, 69}, {81, 117}, {75, 98}, {67, 55}, {78, 74}, {69, 78}, {76, 96}, {65, 83},
    {82, 82}, {83, 79}, {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72}, {92, 73},
    // Sound: volume up, volume down, mute; the context-menu key of PC keyboards.
    {72, 115}, {73, 114}, {74, 113}, {110, 127},
    // JIS: Yen, Ro (underscore), keypad comma, Eisu, Kana.
    {93, 124}, {94, 89}, {95, 95}, {102, 123}, {104, 122},
};

}  // namespace

std::optional<std::uint16_t> evdevCode(std::uint16_t macCode) {
    for (const auto& [mac, evdev] : pairs)
        if (mac == macCode) return evdev;
    return std::nullopt;
}

std::optional<std::uint16_t> macCode(std::uint16_t evdevCode) {
    for (const auto& [mac, evdev] : pairs)
        if (evdev == evdevCode) return mac;
    return std::nullopt;
}

std::optional<std::uint8_t> xKeycode(std::uint16_t macCode) {
    const auto evdev = evdevCode(macCode);
    if (!evdev || *evdev + xKeycodeOffset > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*evdev + xKeycodeOffset);
}

}  // namespace platform::KeyTable
