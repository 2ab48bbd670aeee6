#pragma once

#include "Kelderin/base/Bytes.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelderin::Base64 {

// Standard alphabet with padding, as the JSON of every record carries byte strings.
std::string encode(ByteView bytes);
// Strict: padding required, no whitespace, no stray characters, zero trailing bits.
std::optional<Bytes> decode(std::string_view text);

// URL-safe alphabet without padding.
std::string encodeURL(ByteView bytes);
std::optional<Bytes> decodeURL(std::string_view text);

}  // namespace kelderin::Base64
