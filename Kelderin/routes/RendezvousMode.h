#pragma once

#include "Kelderin/base/RawValue.h"

#include <array>
#include <string_view>
#include <utility>

namespace kelderin {

// How the host publishes its address for use away from home. Stored, shown in the settings picker and
// written in JSON as its raw value, which also serves as its id.
enum class RendezvousMode {
    duckDNS,  // keeps a DuckDNS host name pointed at the public address
    iCloud,   // publishes the address as a cloud record
};

constexpr auto rawValues(RendezvousMode*) {
    return std::array{
        std::pair{RendezvousMode::duckDNS, std::string_view("DuckDNS")},
        std::pair{RendezvousMode::iCloud, std::string_view("iCloud")},
    };
}

// In the order the settings picker lists them.
inline constexpr std::array<RendezvousMode, 2> allRendezvousModes{RendezvousMode::duckDNS, RendezvousMode::iCloud};

}  // namespace kelderin
