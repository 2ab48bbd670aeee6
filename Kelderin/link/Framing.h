#pragma once

#include "Kelderin/base/Bytes.h"

#include <cstddef>
#include <stdexcept>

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

class FramingError : public std::runtime_error {
public:
    enum class Kind { tooLarge };

    explicit FramingError(Kind kind) : std::runtime_error("frame too large"), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The length prefix followed by the payload. Throws FramingError(tooLarge) above maxVideoFrame bytes.
Bytes encode(ByteView payload);

}  // namespace kelderin::Framing
