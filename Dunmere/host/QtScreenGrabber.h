#pragma once

#include "Dunmere/host/ScreenGrabber.h"

class QScreen;

namespace dunmere {

// Grabs the X screen through Qt. Under X11 each QScreen is a RandR monitor (virtual monitors included) and a
// display's id is the atom of its monitor name, the one identity RandR gives a monitor; without an X
// connection (another platform) the id is the screen's position in Qt's list. Needs a QGuiApplication;
// main thread only.
class QtScreenGrabber final : public ScreenGrabber {
public:
    std::vector<Display> displays() override;
    QImage grab(std::uint32_t id) override;

private:
    std::vector<std::pair<Display, QScreen*>> screens();
};

}  // namespace dunmere
