#pragma once

#include "Dunmere/capture/EventOutlet.h"
#include "Dunmere/capture/Gestures.h"
#include "Dunmere/capture/InjectorApi.h"
#include "Kelderin/interaction/EdgePush.h"

#include <memory>
#include <optional>

namespace dunmere {

// Turns the phone's input events into synthesized pointer, scroll and keyboard input on the streamed display.
// It decides what to post (SyntheticInput records) and hands that to its outlet: XTest on the real display,
// a recorder in tests. Lives as long as the host service; main thread only.
class InputInjector final : public InjectorApi {
public:
    // Posts on $DISPLAY; gesture timers on the main queue.
    explicit InputInjector(ClickAssistApi& assist);
    InputInjector(ClickAssistApi& assist, std::unique_ptr<EventOutlet> outlet);
    InputInjector(ClickAssistApi& assist, std::unique_ptr<EventOutlet> outlet, kelderin::Queue& queue,
                  const kelderin::Clock& clock);
    ~InputInjector() override;

    bool handle(const kelderin::InputEvent& event) override;
    void reset() override;
    ClickAssistApi& assist() override { return assist_; }

    // Where a relative move from `base` (none: the pointer) by `delta` leaves the pointer: kept on the display,
    // the overshoot fed to the edge push unless the delta is zero or a drag is held.
    kelderin::Point movedPoint(std::optional<kelderin::Point> base, kelderin::Point delta);

private:
    using Events = SyntheticInput::Events;

    bool click(const kelderin::InputEvent::Click& event);
    bool pressHere(const kelderin::InputEvent::PressHere& event);
    bool gesture(const kelderin::InputEvent& event);
    void checkTextInput(kelderin::Point at);
    void post(const Events& events) { outlet_->post(events); }

    ClickAssistApi& assist_;
    std::unique_ptr<EventOutlet> outlet_;
    kelderin::EdgePush edgePush_{60};
    // Drags, pans with momentum and window grabs.
    Gestures gestures_;
    // Callbacks that run later hold this weakly: they do nothing once the injector is gone.
    std::shared_ptr<InputInjector*> self_;
};

}  // namespace dunmere
