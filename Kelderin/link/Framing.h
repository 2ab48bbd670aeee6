#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"

#include <cstddef>

namespace kelderin::Framing {

// Every byte stream of the peer link is cut into frames: a 4-byte big-endian payload length, then the payload.
// The caps below allow 64 bytes on top of each payload cap for the sealing overhead and the kind byte.
inline constexpr std::size_t overhead = 64;
inline constexpr std::size_t maxMessageFrame = 65'536 + overhead;
// The limit of encode, and what a client-role connection accepts (video packets from the host).
inline constexpr std::size_t maxVideoFrame = 3'145'728 + overhead;
// What a host-role connection accepts: a channel payload plus its kind byte (a host never receives video).
inline constexpr std::size_t maxChannelFrame = 262'144 + 1 + overhead;

inline constexpr std::size_t headerSize = 4;

enum class FramingErrorKind { tooLarge };

class FramingError : public Error<FramingErrorKind> {
public:
    explicit FramingError(Kind kind) : Error(kind, "frame too large") {}
};

// The length prefix followed by the payload. Throws FramingError(tooLarge) above maxVideoFrame bytes.
Bytes encode(ByteView payload);

}  // namespace kelderin::Framing
