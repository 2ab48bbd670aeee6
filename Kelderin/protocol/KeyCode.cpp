#include "Kelderin/protocol/KeyCode.h"

#include "Kelderin/base/Unicode.h"

#include <array>

namespace kelderin {

namespace KeyCode {

const std::map<char, std::uint16_t>& characterCodes() {
    static const std::map<char, std::uint16_t> codes = [] {
        constexpr std::string_view characters = "asdfhgzxcv" "bqweryt" "123465" "=97-80]ou[ip" "lj'k;\\,/nm." " `";
        constexpr std::array<std::uint16_t, 48> keyCodes{
            0,  1,  2,  3,  4,  5,  6,  7,  8,  9,                           // a s d f h g z x c v
            11, 12, 13, 14, 15, 16, 17,                                      // b q w e r y t
            18, 19, 20, 21, 22, 23,                                          // 1 2 3 4 6 5
            24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,                  // = 9 7 - 8 0 ] o u [ i p
            37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,                      // l j ' k ; \ , / n m .
            49, 50,                                                          // space, grave accent
        };
        static_assert(characters.size() == keyCodes.size());
        std::map<char, std::uint16_t> built;
        for (std::size_t i = 0; i < characters.size(); ++i) built.emplace(characters[i], keyCodes[i]);
        return built;
    }();
    return codes;
}

std::optional<std::uint16_t> code(std::string_view character) {
    const std::string lower = Unicode::lowercased(character);
    if (lower.size() != 1) return std::nullopt;
    const auto& codes = characterCodes();
    const auto found = codes.find(lower[0]);
    if (found == codes.end()) return std::nullopt;
    return found->second;
}

}  // namespace KeyCode

namespace HIDKeys {

const std::map<std::uint16_t, std::uint16_t>& table() {
    static const std::map<std::uint16_t, std::uint16_t> usages = [] {
        constexpr std::array<std::uint16_t, 26> letters{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
        constexpr std::array<std::uint16_t, 10> digits{18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
        constexpr std::array<std::uint16_t, 12> functionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 25> pairs{{
            {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},  {45, 27},  {46, 24},  {47, 33},  {48, 30},
            {49, 42},  {51, 41},  {52, 39},  {53, 50},  {54, 43},  {55, 47},  {56, 44},  {74, 115}, {75, 116},
            {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125}, {82, 126},
        }};
        std::map<std::uint16_t, std::uint16_t> built;
        for (std::size_t i = 0; i < letters.size(); ++i) built.emplace(4 + i, letters[i]);
        for (std::size_t i = 0; i < digits.size(); ++i) built.emplace(30 + i, digits[i]);
        for (std::size_t i = 0; i < functionKeys.size(); ++i) built.emplace(58 + i, functionKeys[i]);
        for (const auto& [usage, keyCode] : pairs) built.emplace(usage, keyCode);
        return built;
    }();
    return usages;
}

std::optional<std::uint16_t> keyCode(std::uint16_t usage) {
    const auto& usages = table();
    const auto found = usages.find(usage);
    if (found == usages.end()) return std::nullopt;
    return found->second;
}

bool isSpecial(std::uint16_t usage) {
    return usage == 41 || usage == 43 || (usage >= 58 && usage <= 69) || (usage >= 74 && usage <= 82);
}

bool sendsAsKey(std::uint16_t usage, Modifiers modifiers) {
    if (!keyCode(usage)) return false;
    return !(modifiers - Modifiers::shift).isEmpty() || isSpecial(usage);
}

}  // namespace HIDKeys

}  // namespace kelderin
