#include "Dunmere/CurtainRules.h"

namespace dunmere::CurtainRules {

Verdict decide(const Event& event) {
    if (event.injected) return Verdict::pass;
    constexpr std::uint32_t shortcut = control | alt | super;
    if (event.keyPress && event.keysym == escapeKeysym && (event.held & shortcut) == shortcut) return Verdict::lift;
    return Verdict::swallow;
}

std::uint32_t modifierOf(std::uint32_t keysym) {
    switch (keysym) {
    case 0xFFE1: case 0xFFE2: return shift;    // Shift_L, Shift_R
    case 0xFFE5: return capsLock;              // Caps_Lock
    case 0xFFE3: case 0xFFE4: return control;  // Control_L, Control_R
    case 0xFFE7: case 0xFFE8:                  // Meta_L, Meta_R
    case 0xFFE9: case 0xFFEA: return alt;      // Alt_L, Alt_R
    case 0xFFEB: case 0xFFEC: return super;    // Super_L, Super_R
    default: return 0;
    }
}

Verdict Keyboard::feed(std::uint8_t keycode, std::uint32_t keysym, bool press) {
    const Verdict verdict = decide({false, press, keysym, held()});
    if (const std::uint32_t bit = modifierOf(keysym)) {
        if (press) {
            held_[keycode] = bit;
        } else {
            held_.erase(keycode);
        }
    }
    return verdict;
}

std::uint32_t Keyboard::held() const {
    std::uint32_t bits = 0;
    for (const auto& [keycode, bit] : held_) bits |= bit;
    return bits;
}

bool peerSilent(double now, double lastAlive) { return now - lastAlive > silenceLimit; }

}  // namespace dunmere::CurtainRules
