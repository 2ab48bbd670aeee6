#pragma once

#include "Kelderin/base/OptionSet.h"

#include <cstdint>

namespace kelderin {

// The modifier keys held during a key event; in JSON the bare raw value 0...255. Any 8-bit value can be
// built, but only the four named bits are meaningful: a key event carrying another bit is invalid.
class Modifiers : public OptionSet<Modifiers, std::uint8_t> {
public:
    using OptionSet::OptionSet;

    static const Modifiers command;
    static const Modifiers shift;
    static const Modifiers option;
    static const Modifiers control;
    // The union of the four named members.
    static const Modifiers all;
};

inline constexpr Modifiers Modifiers::command{1};
inline constexpr Modifiers Modifiers::shift{2};
inline constexpr Modifiers Modifiers::option{4};
inline constexpr Modifiers Modifiers::control{8};
inline constexpr Modifiers Modifiers::all{15};

}  // namespace kelderin
