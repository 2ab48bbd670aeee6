// A block chunk as the receiver reads it: refused unless it is a block message with its header and data,
// read back to exactly the same bytes, and placed in the file only where the offer has room for it.
#include "Harness.h"

#include "Kelderin/channels/FileTransfer.h"

using namespace kelderin;
using namespace kelderin::FileTransfer;

namespace {

// An offer of two blocks: 4 MiB, then 10 bytes.
Manifest twoBlockOffer() {
    Manifest manifest{*UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "a.bin", blockSize + 10, {},
                      Bytes(digestSize, 0xee)};
    manifest.blockHashes.assign(2, Bytes(digestSize, 0xaa));
    return manifest;
}

}  // namespace

bool fuzzing::fuzzOne(ByteView input) {
    const std::optional<Chunk> chunk = readChunk(input);
    if (!chunk) {
        check(input.size() <= chunkHeaderSize || input[0] != static_cast<std::uint8_t>(Kind::block),
              "a block message with data was refused");
        return false;
    }
    // The channel delivers at most one payload, the largest chunk the writer makes.
    if (input.size() <= Channel::maxPayload)
        check(encodeChunk(*chunk) == Bytes(input.begin(), input.end()), "the chunk does not encode back to its bytes");

    static const Manifest offer = twoBlockOffer();
    if (chunkFits(offer, *chunk)) {
        const std::uint64_t end = std::uint64_t{chunk->offset} + chunk->data.size();
        check(end <= static_cast<std::uint64_t>(offer.blockLength(chunk->block)), "a chunk said to fit runs past its block");
        check(chunk->fileOffset() + chunk->data.size() <= static_cast<std::uint64_t>(offer.size),
              "a chunk said to fit runs past the end of the file");
    }
    return true;
}
