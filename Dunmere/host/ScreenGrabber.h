#pragma once

#include <QImage>

#include <cstdint>
#include <vector>

namespace dunmere {

// One-shot pictures of whole displays, for the screen preview. QtScreenGrabber grabs the X screen;
// FakeScreenGrabber serves tests. Used on the main thread.
class ScreenGrabber {
public:
    struct Display {
        std::uint32_t id = 0;  // the display id the host and the phone name displays by
        int width = 0;         // pixels
        int height = 0;
    };

    virtual ~ScreenGrabber() = default;
    // The displays, the main one first.
    virtual std::vector<Display> displays() = 0;
    // The display's whole picture without the pointer; a null image when it cannot be taken.
    virtual QImage grab(std::uint32_t id) = 0;
};

}  // namespace dunmere
