#pragma once

#include <cstdint>
#include <map>

namespace dunmere {

// What the curtain decides about local input, apart from the X parts that carry it out: which events it lets
// through, when the person at the computer lifts it, and when the watchdog gives local input back.
namespace CurtainRules {

// Modifier bits as X numbers them; only these matter to the lift shortcut.
inline constexpr std::uint32_t shift = 0x01, capsLock = 0x02, control = 0x04, alt = 0x08, super = 0x40;
inline constexpr std::uint32_t escapeKeysym = 0xFF1B;

// The watchdog looks every interval and gives local input back once the peer was silent longer than the limit.
inline constexpr double watchdogInterval = 2.0;
inline constexpr double silenceLimit = 20.0;

enum class Verdict { pass, swallow, lift };

struct Event {
    bool injected = false;    // synthesized through XTEST (the phone's input)
    bool keyPress = false;    // a key went down (not up, not a pointer event)
    std::uint32_t keysym = 0; // of the key, on its first level
    std::uint32_t held = 0;   // modifier bits of the keys held down when it came
};

// Injected input passes; Escape pressed with Control, Alt and Super held (Shift and Caps Lock do not matter)
// lifts the curtain; everything else is swallowed.
Verdict decide(const Event& event);

// The modifier bit a key carries by its keysym (Control, Alt or Meta, Super, Shift, Caps Lock); 0 for others.
std::uint32_t modifierOf(std::uint32_t keysym);

// The keys of the grabbed keyboards as they come: which modifiers are held (by keycode, so that releasing one
// of two Control keys leaves Control held) and what each key means.
class Keyboard {
public:
    Verdict feed(std::uint8_t keycode, std::uint32_t keysym, bool press);
    void clear() { held_.clear(); }
    std::uint32_t held() const;

private:
    std::map<std::uint8_t, std::uint32_t> held_;
};

// Whether the watchdog stops blocking: the peer was last heard from more than the limit before now.
bool peerSilent(double now, double lastAlive);

}  // namespace CurtainRules
}  // namespace dunmere
