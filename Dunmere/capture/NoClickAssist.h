#pragma once

#include "Dunmere/capture/ClickAssistApi.h"

namespace dunmere {

// A click assist that finds nothing: clicks land where the phone put them, no field opens the keyboard, and
// no text is offered for loading. For a host without an accessibility bus.
class NoClickAssist final : public ClickAssistApi {
public:
    std::optional<kelderin::Point> snapPoint(double, double, double) override { return std::nullopt; }
    // Answers at once: nothing here takes text.
    void whenTextInput(double, double, std::function<void(bool)> done) override {
        if (done) done(false);
    }
    kelderin::TypingPrefill::Result typingPrefill() override { return kelderin::TypingPrefill::Result::skip(""); }
};

}  // namespace dunmere
