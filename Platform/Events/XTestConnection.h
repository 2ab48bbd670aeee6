#pragma once

#include "Kelderin/base/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace platform {

// Synthesized input on an X display through XTest, on a connection of its own so that posting never waits
// behind the application's other X traffic. Events arrive at clients exactly as if from a device; the server
// marks them as coming from its XTEST slave devices (see XTestSources). Main thread only.
class XTestConnection {
public:
    // Connects to `display` (none: $DISPLAY). Nothing when no X server answers.
    static std::unique_ptr<XTestConnection> open(const char* display = nullptr);
    ~XTestConnection();
    XTestConnection(const XTestConnection&) = delete;
    XTestConnection& operator=(const XTestConnection&) = delete;

    // Whether the server offers XTest; without it every post below does nothing.
    bool hasXTest() const { return hasXTest_; }

    // A display by its id, the name atom of its RandR monitor; the main monitor (primary, else the one at the
    // origin, else the first) for 0 or an id no monitor has; the whole screen when RandR lists none.
    kelderin::Rect monitorBounds(std::uint32_t id);
    // Whether RandR reported a change of the screen's outputs or modes since the last call. Also drops the other
    // events the server sends every client (keymap changes), which would otherwise pile up unread.
    bool displaysChanged();
    // The pointer on the screen, (0, 0) when it cannot be read.
    kelderin::Point pointer();
    // Whether the server has processed a press of the pointer button and holds it down. False while a press
    // still waits in the server's queue (a client's synchronous grab has frozen the pointer); true when the
    // pointer cannot be read, as there is then nothing to wait for.
    bool buttonDown(std::uint8_t button);

    void motion(int x, int y);
    void button(std::uint8_t button, bool down);
    void key(std::uint8_t keycode, bool down);

    // Types the code points in order: each through the keycode that already carries its keysym (with Shift for
    // the second level), else through a spare keycode (one the server has no key on) borrowed for it. '\n' is
    // Return and '\t' Tab; other control characters, and every character when the server has no spare keycode,
    // are skipped. Returns how many code points it handled: fewer than all when the text needs more distinct
    // borrowed keycodes than there are; the caller types the rest once the clients have caught up.
    //
    // Borrowed keycodes stay mapped until restoreKeymap: a client reads the new map from the server when it sees
    // the mapping change, which may be after it was already changed again, and would then misread the press. So
    // a keycode is never remapped within one call, and a later text reuses it without remapping.
    std::size_t type(std::u32string_view text);
    // How many keycodes the last call of type mapped anew; each makes every client reread the keyboard map.
    std::size_t remappedByLastType() const { return remappedByLastType_; }
    // Gives every borrowed keycode back (no keysym again). The owner calls it once typing has settled; the
    // destructor does too.
    void restoreKeymap();
    bool hasBorrowedKeycodes() const { return !borrowed_.empty(); }

    // Sends what was posted.
    void flush();

    // The keysym X gives a Unicode code point (Latin-1 as itself, the rest as 0x1000000 + code point); none
    // for a control character.
    static std::optional<std::uint32_t> keysym(char32_t codePoint);

    xcb_connection_t* connection() const { return connection_; }

private:
    explicit XTestConnection(xcb_connection_t* connection);

    struct Keymap;
    Keymap readKeymap();
    void writeKeymap(const Keymap& keymap, std::vector<std::uint8_t> keycodes);
    void drainEvents();

    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    std::uint16_t screenWidth_ = 0;
    std::uint16_t screenHeight_ = 0;
    bool hasXTest_ = false;
    std::uint8_t randrFirstEvent_ = 0;  // 0: no RandR
    bool displaysChanged_ = false;
    std::size_t remappedByLastType_ = 0;
    // Borrowed keycodes and the keysym each carries, least recently used first.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> borrowed_;
};

}  // namespace platform
