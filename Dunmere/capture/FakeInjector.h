#pragma once

#include "Dunmere/capture/FakeClickAssist.h"
#include "Dunmere/capture/InjectorApi.h"

#include <vector>

namespace dunmere {

// Records every event the host passes on and answers with `performs`.
class FakeInjector final : public InjectorApi {
public:
    bool handle(const kelderin::InputEvent& event) override {
        events.push_back(event);
        return performs;
    }
    void reset() override { ++resets; }
    ClickAssistApi& assist() override { return clickAssist; }

    bool performs = true;
    int resets = 0;
    std::vector<kelderin::InputEvent> events;
    FakeClickAssist clickAssist;
};

}  // namespace dunmere
