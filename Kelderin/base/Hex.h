#pragma once

#include "Kelderin/base/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelderin::Hex {

// Lower-case, two digits a byte.
std::string encode(ByteView bytes);
// Either case; odd length or a non-digit gives nothing.
std::optional<Bytes> decode(std::string_view text);

}  // namespace kelderin::Hex
