#pragma once

#include "Dunmere/capture/NamedControlsApi.h"

namespace dunmere {

// Presses a control when its name is in `names`; lists `names`.
class FakeNamedControls final : public NamedControlsApi {
public:
    std::optional<std::string> pressControlNamed(const std::string& name) override {
        pressed.push_back(name);
        for (const auto& known : names) {
            if (known == name) return known;
        }
        return std::nullopt;
    }
    std::vector<std::string> listControlNames() override { return names; }

    std::vector<std::string> names;
    std::vector<std::string> pressed;
};

}  // namespace dunmere
