#pragma once

#include <cstdint>
#include <optional>

// The phone names keys by macOS virtual key code, a position on the keyboard. Linux names the same positions by
// evdev code (the X keycode is the evdev code + 8). The table maps position to position, so the host's own layout
// decides which character a key types, as it would for a keyboard plugged into the host.
namespace platform::KeyTable {

// The evdev code at the position of a macOS virtual key code; none for a code with no key on a PC keyboard
// (fn, unassigned codes).
std::optional<std::uint16_t> evdevCode(std::uint16_t macCode);
// The reverse, for a viewer that reads the local keyboard: the macOS virtual key code at an evdev position.
std::optional<std::uint16_t> macCode(std::uint16_t evdevCode);

// X keycodes are evdev codes shifted by 8 (the xkb "evdev" rules every X server on Linux uses).
inline constexpr std::uint16_t xKeycodeOffset = 8;
std::optional<std::uint8_t> xKeycode(std::uint16_t macCode);

// The evdev codes of the modifier keys pressed for the phone's modifier flags.
inline constexpr std::uint16_t leftShift = 42;
inline constexpr std::uint16_t leftControl = 29;
inline constexpr std::uint16_t leftAlt = 56;

}  // namespace platform::KeyTable
