#pragma once

#include "Kelderin/protocol/InputEvent.h"

// Auto-repeat of a held hardware key: after the press, wait initialDelay, then send the event again every
// interval while the key stays down.
namespace kelderin::KeyRepeat {

inline constexpr double initialDelay = 0.4;  // seconds
inline constexpr double interval = 0.05;     // seconds

// A key event repeats unless command is held; a non-empty text repeats; nothing else does.
bool repeats(const InputEvent& event);

}  // namespace kelderin::KeyRepeat
