#pragma once

#include "Dunmere/capture/SyntheticInput.h"

#include <cstdint>
#include <span>

namespace dunmere {

// Where the injector's synthesized input goes and what it reads of the screen. XTestOutlet posts on the X
// display; RecordingOutlet keeps the records for tests. Main thread only.
class EventOutlet {
public:
    virtual ~EventOutlet() = default;

    // Whether this session may drive the screen at all; without it no event is posted.
    virtual bool controlAllowed() = 0;
    // The display's rectangle in screen pixels, read anew for every event.
    virtual kelderin::Rect displayBounds(std::uint32_t displayID) = 0;
    // Where the pointer is now.
    virtual kelderin::Point pointer() = 0;
    // Posts the events in order; one the platform cannot make is skipped and the rest still go.
    virtual void post(std::span<const SyntheticInput::Event> events) = 0;
};

}  // namespace dunmere
