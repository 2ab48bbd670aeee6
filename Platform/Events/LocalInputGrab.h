#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct xcb_connection_t;

namespace platform {

// Keeps the keyboards and pointers at the computer from acting, through XInput 2 grabs of each physical slave
// device on a connection of its own. The XTEST devices are never grabbed, so synthesized input still reaches
// applications. Devices are neither floated nor disabled: the X server ends every grab when this connection
// closes, so a host that dies never leaves the owner locked out. Main thread only.
class LocalInputGrab {
public:
    // A key of a grabbed keyboard, with the keysym the keycode carries on its first level.
    struct Key {
        std::uint8_t keycode = 0;
        std::uint32_t keysym = 0;
        bool press = false;
    };

    // Connects to `display` (none: $DISPLAY). Nothing when no X server answers or it lacks XInput 2.
    static std::unique_ptr<LocalInputGrab> open(const char* display = nullptr);
    ~LocalInputGrab();
    LocalInputGrab(const LocalInputGrab&) = delete;
    LocalInputGrab& operator=(const LocalInputGrab&) = delete;

    // Grabs every physical keyboard and pointer not yet held (also those plugged in while holding, see read);
    // a device another client holds stays free. Returns how many devices are held.
    std::size_t grab();
    // Lets every device go.
    void release();
    bool holding() const { return holding_; }
    const std::vector<std::uint16_t>& held() const { return held_; }

    // The physical keyboards and pointers now attached: slave devices that are not XTEST devices.
    std::vector<std::uint16_t> physicalDevices();

    // The connection's socket, readable when the server has sent something.
    int fd() const;
    // Reads what the server sent without waiting: the keys of the grabbed keyboards in order. A device plugged
    // in meanwhile is grabbed at once.
    std::vector<Key> read();

private:
    explicit LocalInputGrab(xcb_connection_t* connection);
    void readKeymap();

    xcb_connection_t* connection_;
    std::uint32_t root_ = 0;
    std::uint8_t opcode_ = 0;
    bool holding_ = false;
    std::vector<std::uint16_t> held_;
    std::uint8_t minKeycode_ = 0;
    std::uint8_t keysymsPerKeycode_ = 0;
    std::vector<std::uint32_t> keysyms_;
};

}  // namespace platform
