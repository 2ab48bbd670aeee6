// A peer's byte stream cut into chunks of any size: what the decoder returns are exactly the frames in it,
// none above the limit, and an oversized header stops it with the bytes from that header kept.
//
// Input: one control byte, then the stream. The control byte picks the largest chunk (its low three bits)
// and the frame limit (its top bit: a small limit that fuzzing reaches, or a host's real one).
#include "Harness.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/link/FrameDecoder.h"
#include "Kelderin/link/Framing.h"

#include <algorithm>
#include <array>

using namespace kelderin;

namespace {

constexpr std::array<std::size_t, 8> maxChunks{1, 2, 3, 4, 5, 7, 64, 4096};

bool startsWith(ByteView whole, ByteView part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

bool fuzzing::fuzzOne(ByteView input) {
    if (input.empty()) return false;
    const std::uint8_t control = input[0];
    const ByteView stream = input.subspan(1);
    const std::size_t maxChunk = maxChunks[control & 7];
    const std::size_t limit = (control & 0x80) ? 64 : Framing::maxChannelFrame;

    FrameDecoder decoder(limit);
    Bytes reframed;  // every returned payload framed again, in order
    std::size_t payloads = 0;
    std::uint32_t state = control | 0x100u;  // chunk sizes from a small fixed generator
    for (std::size_t offset = 0; offset < stream.size();) {
        state = state * 1'103'515'245u + 12'345u;
        const std::size_t size = std::min(1 + (state >> 16) % maxChunk, stream.size() - offset);
        std::vector<Bytes> out;
        try {
            out = decoder.push(stream.subspan(offset, size));
        } catch (const Framing::FramingError&) {
            // Fatal for the connection: the buffer holds the stream from the oversized header on.
            const Bytes& held = decoder.buffer();
            check(held.size() >= Framing::headerSize && held.size() <= offset + size, "the refused header is not held");
            check(BigEndian::load<std::uint32_t>(held.data()) > limit, "a header within the limit was refused");
            check(startsWith(stream, reframed), "the payloads returned before the refusal are not the stream's");
            check(std::equal(held.begin(), held.end(), stream.begin() + offset + size - held.size()),
                  "the held bytes are not the end of what was pushed");
            return payloads > 0;
        }
        for (const Bytes& payload : out) {
            check(payload.size() <= limit, "a payload above the limit was returned");
            append(reframed, Framing::encode(payload));
            ++payloads;
        }
        offset += size;
    }
    // Nothing lost, nothing made up: the frames returned and the held partial frame are the whole stream.
    append(reframed, decoder.buffer());
    check(reframed == Bytes(stream.begin(), stream.end()), "the returned frames and the buffer are not the stream");
    const Bytes& held = decoder.buffer();
    check(held.size() < Framing::headerSize ||
              held.size() < Framing::headerSize + BigEndian::load<std::uint32_t>(held.data()),
          "a whole frame was left in the buffer");
    return payloads > 0;
}
