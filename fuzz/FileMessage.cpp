// A JSON message of the files channel, from either side: refused, or decoded to a record that encodes and
// decodes back to an equal one. An offer's block lengths add up to its size when it is valid, and the name
// it carries cleans to one safe to create in the receiving folder.
#include "Harness.h"

#include "Kelderin/channels/FileTransfer.h"

#include <algorithm>

using namespace kelderin;
using namespace kelderin::FileTransfer;
using fuzzing::check;

namespace {

template <Json::Record T>
std::optional<T> roundTrip(ByteView input, Kind kind) {
    std::optional<T> record = decodeBody<T>(input);
    if (record) check(decodeBody<T>(encodeMessage(kind, *record)) == record, "the encoding decodes to another record");
    return record;
}

void checkName(std::string_view name) {
    const std::string safe = safeFileName(name);
    check(!safe.empty() && safe.size() <= maxNameBytes, "a cleaned name is empty or too long");
    check(safe.find_first_of("/\\:") == std::string::npos, "a cleaned name holds a path separator");
    check(safe.front() != '.', "a cleaned name starts with a dot");
    check(std::none_of(safe.begin(), safe.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "a cleaned name holds a control character");
}

void checkOffer(const Manifest& manifest) {
    checkName(manifest.name);
    if (!manifest.isValid()) return;
    std::int64_t total = 0;
    for (std::int64_t block = 0; block < manifest.blockCount(); ++block) {
        const std::int64_t length = manifest.blockLength(block);
        check(length > 0 && length <= blockSize, "a block of a valid offer has a length outside 1...4 MiB");
        total += length;
    }
    check(total == manifest.size, "the blocks of a valid offer do not add up to its size");
}

}  // namespace

bool fuzzing::fuzzOne(ByteView input) {
    const std::optional<Kind> kind = kindOf(input);
    if (!kind) return false;
    switch (*kind) {
    case Kind::manifest:
        if (const auto manifest = roundTrip<Manifest>(input, *kind)) {
            checkOffer(*manifest);
            return true;
        }
        return false;
    case Kind::accept: return roundTrip<Accept>(input, *kind).has_value();
    case Kind::refuse: return roundTrip<Refuse>(input, *kind).has_value();
    case Kind::verified:
    case Kind::resend:
    case Kind::cancel: return roundTrip<BlockReply>(input, *kind).has_value();
    case Kind::done: return roundTrip<Done>(input, *kind).has_value();
    case Kind::block: return false;  // binary: the chunk target's
    }
    return false;
}
