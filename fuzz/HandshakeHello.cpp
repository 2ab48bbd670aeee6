// A peer's hello, the first JSON any stranger can send: refused, or decoded to a hello that encodes and
// decodes back to an equal hello.
#include "Harness.h"

#include "Kelderin/security/HandshakeHello.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    const std::optional<HandshakeHello> hello = HandshakeHello::decode(input);
    if (!hello) return false;
    check(HandshakeHello::decode(hello->encoded()) == hello, "the encoding decodes to another hello");
    return true;
}
