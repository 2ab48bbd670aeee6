#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/protocol/RemoteMessage.h"

#include <cstddef>

namespace kelderin {

// The one place where control messages become bytes and bytes become messages. Stateless: every call
// stands alone, on any thread.
namespace MessageCodec {

// The largest encoded message, in either direction.
inline constexpr std::size_t maxBytes = 65'536;

enum class CodecErrorKind { tooLarge };

class CodecError : public Error<CodecErrorKind> {
public:
    explicit CodecError(Kind kind);
};

// The compact JSON of the message, nothing added. Throws CodecError (tooLarge) above maxBytes, JsonError
// (invalidValue) for a NaN or infinite Double anywhere in it.
Bytes encode(const RemoteMessage& message);

// Throws CodecError (tooLarge) for input above maxBytes before looking at it, JsonError for anything that
// is not exactly one message.
RemoteMessage decode(ByteView bytes);

}  // namespace MessageCodec
}  // namespace kelderin
