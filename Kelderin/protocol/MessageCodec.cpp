#include "Kelderin/protocol/MessageCodec.h"

namespace kelderin::MessageCodec {

CodecError::CodecError(Kind kind) : Error(kind, "The message is larger than 65,536 bytes.") {}

Bytes encode(const RemoteMessage& message) {
    Bytes bytes = Json::dumpBytes(message.toJson());
    if (bytes.size() > maxBytes) throw CodecError(CodecError::Kind::tooLarge);
    return bytes;
}

RemoteMessage decode(ByteView bytes) {
    // The cap bounds the parser's work and memory, so it is checked before anything is read.
    if (bytes.size() > maxBytes) throw CodecError(CodecError::Kind::tooLarge);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return RemoteMessage::fromJson(Json::parse(text));
}

}  // namespace kelderin::MessageCodec
