#pragma once

#include "Kelderin/base/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelderin::WakeOnLAN {

using MACAddress = std::array<std::uint8_t, 6>;

// Six 0xFF bytes, then the address sixteen times.
inline constexpr std::size_t packetSize = 6 + 16 * 6;

// Six hexadecimal pieces (either case, 1 or more digits, each at most ff) separated by ':' or '-' in any mix;
// empty pieces are dropped. The all-zero address and anything else give nothing.
std::optional<MACAddress> parseMAC(std::string_view text);

// The magic packet for an address text, or nothing when it does not parse.
std::optional<Bytes> magicPacket(std::string_view macText);

}  // namespace kelderin::WakeOnLAN
