// An audio channel message: refused, or read to a frame within the length bounds whose encoding reads back
// to an equal frame (byte for byte, but for a want flag other than 0 or 1, which reads as false).
#include "Harness.h"

#include "Kelderin/channels/MacSound.h"

using namespace kelderin;
using MacSound::Frame;

bool fuzzing::fuzzOne(ByteView input) {
    const std::optional<Frame> frame = Frame::read(input);
    if (!frame) return false;
    check(input.size() >= Frame::minimumLength && input.size() <= Frame::maximumLength,
          "a frame outside the length bounds was read");
    const Bytes encoded = frame->encoded();
    check(Frame::read(encoded) == frame, "the encoding does not read back to the frame");
    if (frame->kind() != Frame::Kind::want || input[1] <= 1)
        check(encoded == Bytes(input.begin(), input.end()), "the frame does not encode back to its bytes");
    return true;
}
