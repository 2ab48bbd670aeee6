#pragma once

#include "Dunmere/capture/EventOutlet.h"

namespace dunmere {

// The fake outlet: one display of fixed bounds, a pointer that follows the moves it is given, and every posted
// record kept in order.
class RecordingOutlet final : public EventOutlet {
public:
    kelderin::Rect bounds{0, 0, 1920, 1080};
    kelderin::Point pointerAt{0, 0};
    bool allowed = true;
    SyntheticInput::Events posted;

    bool controlAllowed() override { return allowed; }
    kelderin::Rect displayBounds(std::uint32_t) override { return bounds; }
    kelderin::Point pointer() override { return pointerAt; }
    void post(std::span<const SyntheticInput::Event> events) override {
        for (const auto& event : events) {
            if (const auto* move = std::get_if<SyntheticInput::Move>(&event)) pointerAt = move->at;
            posted.push_back(event);
        }
    }
};

}  // namespace dunmere
