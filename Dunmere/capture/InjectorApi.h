#pragma once

#include "Dunmere/capture/ClickAssistApi.h"
#include "Kelderin/protocol/InputEvent.h"
#include "Kelderin/protocol/ScreenEdge.h"

#include <cstdint>
#include <functional>

namespace dunmere {

// What the host drives of remote input: made once, fed one event at a time on the main thread.
// InputInjector is the real one (XTest); FakeInjector records events for the host's tests.
class InjectorApi {
public:
    virtual ~InjectorApi() = default;

    // The display that normalised points refer to; the host sets it to the captured display.
    std::uint32_t displayID = 0;
    // Set by the host before each event.
    std::function<void(double x, double y)> onAssisted;  // where an assisted click landed, normalised
    std::function<void()> onOpenKeyboard;                 // a click landed in a text field
    std::function<void(bool)> onSelectingText;            // a text-selection gesture began or ended
    std::function<void(kelderin::ScreenEdge, double)> onEdge;  // the pointer was pushed against an edge

    // Posts the event; false when it was not performed (invalid, no permission, a move or up with no gesture).
    virtual bool handle(const kelderin::InputEvent& event) = 0;
    // Ends momentum, forgets gestures and releases a held drag.
    virtual void reset() = 0;
    virtual ClickAssistApi& assist() = 0;
};

}  // namespace dunmere
