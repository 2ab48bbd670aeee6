#pragma once

#include "Dunmere/capture/ClickAssistApi.h"

#include <vector>

namespace dunmere {

// Finds what the test says it finds: by default nothing to snap to, no text field, and a prefill skip.
class FakeClickAssist final : public ClickAssistApi {
public:
    std::optional<kelderin::Point> snapPoint(double x, double y, double radius) override {
        snapAsked.push_back({x, y, radius});
        return snapTo;
    }
    void whenTextInput(double, double, std::function<void(bool)> done) override { done(textInput); }
    kelderin::TypingPrefill::Result typingPrefill() override { return prefill; }

    struct Ask {
        double x, y, radius;
    };
    std::vector<Ask> snapAsked;
    std::optional<kelderin::Point> snapTo;
    bool textInput = false;
    kelderin::TypingPrefill::Result prefill = kelderin::TypingPrefill::Result::skip("");
};

}  // namespace dunmere
