#include "Platform/Events/KeyTable.h"

#include "Kelderin/protocol/KeyCode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace platform;

namespace {

// The evdev code the Linux kernel gives each USB HID keyboard usage (usage page 7), written out independently
// of the key table for the usages the core's HID table knows.
const std::map<std::uint16_t, std::uint16_t>& hidToEvdev() {
    static const std::map<std::uint16_t, std::uint16_t> table = [] {
        std::map<std::uint16_t, std::uint16_t> t;
        // a...z
        const std::uint16_t letters[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                         49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
        for (std::uint16_t i = 0; i < 26; ++i) t[4 + i] = letters[i];
        // 1...9, 0
        for (std::uint16_t i = 0; i < 10; ++i) t[30 + i] = 2 + i;
        // F1...F10, F11, F12
        for (std::uint16_t i = 0; i < 10; ++i) t[58 + i] = 59 + i;
        t[68] = 87;
        t[69] = 88;
        const std::pair<std::uint16_t, std::uint16_t> pairs[] = {
            {40, 28},  {41, 1},   {42, 14},  {43, 15},  {44, 57},  {45, 12},  {46, 13},  {47, 26},  {48, 27},
            {49, 43},  {51, 39},  {52, 40},  {53, 41},  {54, 51},  {55, 52},  {56, 53},  {74, 102}, {75, 104},
            {76, 111}, {77, 107}, {78, 109}, {79, 106}, {80, 105}, {81, 108}, {82, 103}};
        for (const auto& [usage, evdev] : pairs) t[usage] = evdev;
        return t;
    }();
    return table;
}

}  // namespace

TEST(KeyTable, AgreesWithTheHIDTablePositionForPosition) {
    // The phone maps a hardware key's HID usage to a key code; the host must land on the key the kernel would
    // have reported for that same usage.
    ASSERT_EQ(kelderin::HIDKeys::table().size(), 73u);
    for (const auto& [usage, macCode] : kelderin::HIDKeys::table()) {
        ASSERT_TRUE(hidToEvdev().contains(usage)) << usage;
        EXPECT_EQ(KeyTable::evdevCode(macCode), hidToEvdev().at(usage)) << "usage " << usage << " code " << macCode;
    }
}

TEST(KeyTable, MapsOneToOneOntoXKeycodes) {
    std::set<std::uint16_t> evdevCodes;
    int mapped = 0;
    for (std::uint16_t code = 0; code < 128; ++code) {
        const auto evdev = KeyTable::evdevCode(code);
        if (!evdev) continue;
        ++mapped;
        EXPECT_TRUE(evdevCodes.insert(*evdev).second) << "two codes share evdev " << *evdev;
        EXPECT_EQ(KeyTable::macCode(*evdev), code);
        EXPECT_EQ(KeyTable::xKeycode(code), *evdev + 8) << "every key has an X keycode";
    }
    EXPECT_EQ(mapped, 119);
    // fn, the unassigned codes and anything past 127 have no key.
    for (const std::uint16_t code : {52, 63, 66, 68, 70, 77, 108, 112, 127, 128})
        EXPECT_FALSE(KeyTable::evdevCode(code)) << code;
}

TEST(KeyTable, PlacesModifiersAndSpecialKeys) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {55, 125},  // Command: Super
        {56, KeyTable::leftShift},
        {58, KeyTable::leftAlt},  // Option
        {59, KeyTable::leftControl},
        {114, 110},  // Help: Insert
        {71, 69},    // keypad Clear: Num Lock
        {76, 96},    // keypad Enter
        {105, 183},  // F13
        {90, 190},   // F20
    };
    for (const auto& [mac, evdev] : cases) EXPECT_EQ(KeyTable::evdevCode(mac), evdev) << mac;
}
