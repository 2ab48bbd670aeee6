// A host's video packet as a viewer parses it: refused with the right error, or decoded to a packet that
// encodes back to the same bytes (the six unused flag bits, which a parse ignores, written as 0).
#include "Harness.h"

#include "Kelderin/protocol/VideoPacket.h"

using namespace kelderin;

bool fuzzing::fuzzOne(ByteView input) {
    VideoPacket packet;
    try {
        packet = VideoPacket::decode(input);
    } catch (const VideoPacket::DecodeError& error) {
        const auto expected = input.size() > VideoPacket::maxSize ? VideoPacket::DecodeError::Kind::tooLarge
                                                                  : VideoPacket::DecodeError::Kind::truncated;
        check(error.kind() == expected, "a refusal gave the wrong error");
        return false;
    }
    check(packet.encodedSize() == input.size(), "the encoded size is not the decoded size");
    Bytes expected(input.begin(), input.end());
    expected[0] &= 3;
    check(packet.encode() == expected, "the packet does not encode back to its bytes");
    return true;
}
