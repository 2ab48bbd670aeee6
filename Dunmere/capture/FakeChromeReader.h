#pragma once

#include "Dunmere/capture/ChromeReaderApi.h"

#include <vector>

namespace dunmere {

// Gives `chrome` for every display and remembers which displays were read.
class FakeChromeReader final : public ChromeReaderApi {
public:
    std::optional<kelderin::ScreenChrome> read(std::uint32_t displayID) override {
        displaysRead.push_back(displayID);
        return chrome;
    }

    std::optional<kelderin::ScreenChrome> chrome;
    std::vector<std::uint32_t> displaysRead;
};

}  // namespace dunmere
