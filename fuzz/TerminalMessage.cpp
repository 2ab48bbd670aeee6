// A terminal channel payload from either side: refused, or decoded to a message that encodes back to exactly
// the same bytes.
#include "Harness.h"

#include "Kelderin/protocol/TerminalMessage.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    const std::optional<TerminalMessage> message = TerminalMessage::decode(input);
    if (!message) return false;
    check(message->encode() == Bytes(input.begin(), input.end()), "the message does not encode back to its bytes");
    return true;
}
