// A control message from a peer: refused (too large before anything is read, or not exactly one message),
// or decoded to a message that encodes and decodes back to an equal one.
#include "Harness.h"

#include "Kelderin/protocol/MessageCodec.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    std::optional<RemoteMessage> message;
    try {
        message = MessageCodec::decode(input);
    } catch (const MessageCodec::CodecError&) {
        check(input.size() > MessageCodec::maxBytes, "a message within the cap was refused as too large");
        return false;
    } catch (const JsonError&) {
        check(input.size() <= MessageCodec::maxBytes, "a message above the cap was read");
        return false;
    }
    Bytes encoded;
    try {
        encoded = MessageCodec::encode(*message);
    } catch (const MessageCodec::CodecError&) {
        // Escaping ("/" is written "\/") can take a message that arrived just under the cap above it.
        return true;
    } catch (const JsonError& error) {
        fail(std::string("a decoded message does not encode: ") + error.what());
    }
    try {
        check(MessageCodec::decode(encoded) == *message, "the encoding decodes to another message");
    } catch (const std::exception& error) {
        fail(std::string("the encoding of a decoded message does not decode: ") + error.what());
    }
    return true;
}
