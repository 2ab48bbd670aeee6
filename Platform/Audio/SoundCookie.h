#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstdint>
#include <optional>

namespace platform {

// The codec configuration a setup frame carries. The encoder sends an MPEG-4 AudioSpecificConfig wrapped in an
// elementary-stream descriptor (the form a converter's magic cookie takes); the decoder accepts that form and
// the bare AudioSpecificConfig.
namespace SoundCookie {

// The cookie the encoder sends for an AudioSpecificConfig.
kelderin::Bytes make(kelderin::ByteView audioSpecificConfig, std::uint32_t averageBitRate);

// The AudioSpecificConfig inside a cookie of either form; nothing for an empty cookie or a descriptor that
// does not hold one.
std::optional<kelderin::Bytes> audioSpecificConfig(kelderin::ByteView cookie);

}  // namespace SoundCookie

}  // namespace platform
