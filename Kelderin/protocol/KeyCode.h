#pragma once

#include "Kelderin/protocol/Modifiers.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace kelderin {

// Keys are named by macOS virtual key code on the wire, whatever the platform of either side.
namespace KeyCode {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;  // Delete (backspace)
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;

// The modifier bits a key event may carry: command, shift, option, control.
inline constexpr std::uint8_t modifierMask = 15;

// The 48 unshifted characters of the US (ANSI) layout and their key codes.
const std::map<char, std::uint16_t>& characterCodes();

// The key code of one character (UTF-8), looked up by its lower-case form: "A" finds a's code;
// "!" and "é" find nothing.
std::optional<std::uint16_t> code(std::string_view character);

}  // namespace KeyCode

// USB HID keyboard usages (usage page 7) of a hardware keyboard, and whether a press travels as a key event.
namespace HIDKeys {

// The 73 usages that have a key code.
const std::map<std::uint16_t, std::uint16_t>& table();

std::optional<std::uint16_t> keyCode(std::uint16_t usage);
// Escape, Tab, F1...F12, Home, Page Up, Delete Forward, End, Page Down and the arrows.
bool isSpecial(std::uint16_t usage);
// True for a known usage held with any modifier but shift, or for a special key; a printable key alone or
// with shift is typed as text instead.
bool sendsAsKey(std::uint16_t usage, Modifiers modifiers);

}  // namespace HIDKeys

}  // namespace kelderin
