#pragma once

#include "Dunmere/host/ScreenGrabber.h"

#include <map>

namespace dunmere {

// Displays with fixed pictures; records which display was grabbed.
class FakeScreenGrabber final : public ScreenGrabber {
public:
    struct Screen {
        Display display;
        QImage picture;  // a null image makes the grab fail
    };

    std::vector<Screen> screens;
    std::vector<std::uint32_t> grabbed;

    std::vector<Display> displays() override {
        std::vector<Display> out;
        for (const auto& screen : screens) out.push_back(screen.display);
        return out;
    }
    QImage grab(std::uint32_t id) override {
        grabbed.push_back(id);
        for (const auto& screen : screens)
            if (screen.display.id == id) return screen.picture;
        return {};
    }
};

}  // namespace dunmere
