#pragma once

#include "Kelderin/protocol/ScreenChrome.h"

#include <cstdint>
#include <optional>

namespace dunmere {

// The desktop's panels on one display as fractions of its size, or none when they cannot be read.
class ChromeReaderApi {
public:
    virtual ~ChromeReaderApi() = default;
    virtual std::optional<kelderin::ScreenChrome> read(std::uint32_t displayID) = 0;
};

}  // namespace dunmere
