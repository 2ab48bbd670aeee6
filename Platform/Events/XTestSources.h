#pragma once

#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace platform {

// Tells injected input from the user's own. The X server delivers XTest events through its XTEST slave devices
// (one pointer, one keyboard per master, marked by the device property "XTEST Device"), so an XInput 2 event
// whose source device is one of them was synthesized, whoever synthesized it.
class XTestSources {
public:
    // Reads the XTEST slave devices now present; empty when the server lacks XInput 2.
    static XTestSources read(xcb_connection_t* connection);

    bool isInjected(std::uint16_t sourceDevice) const;
    const std::vector<std::uint16_t>& devices() const { return devices_; }

private:
    std::vector<std::uint16_t> devices_;
};

}  // namespace platform
