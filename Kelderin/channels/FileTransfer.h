#pragma once

#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Error.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/base/UUID.h"
#include "Kelderin/protocol/Channel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What both ends of a file transfer on the files channel agree on: the offer, the message kinds and
// layouts, the constants and the name rules. A file travels in 4 MiB blocks, each checked against its
// SHA-256 digest as soon as it is complete.
namespace kelderin {
class FileDescriptor;
}

namespace kelderin::FileTransfer {

inline constexpr std::int64_t blockSize = 4'194'304;  // block i starts at i << 22
inline constexpr int window = 3;                      // most blocks a sender has in flight
inline constexpr std::int64_t clipboardImageLimit = 20'971'520;
inline constexpr std::int64_t maxFileSize = 20'971'520'000;  // shown as "20 GB": 20,000 MiB
inline constexpr std::string_view clipboardPrefix = "ostrel-clipboard-";
inline constexpr std::size_t digestSize = 32;

// A block chunk: kind byte, 16-byte id, 4-byte block index, 4-byte offset in the block, then data,
// so that the largest chunk is exactly one channel payload (262,144 bytes).
inline constexpr std::size_t chunkHeaderSize = 25;
inline constexpr std::size_t chunkDataLimit = 262'119;
static_assert(chunkHeaderSize + chunkDataLimit == Channel::maxPayload);

// The first byte of every files-channel message.
enum class Kind : std::uint8_t {
    manifest = 1,  // sender -> receiver: the offer
    accept = 2,    // receiver -> sender: `have` lists the blocks already held
    refuse = 3,    // receiver -> sender: the offer is declined with a reason
    block = 4,     // sender -> receiver: a binary block chunk
    verified = 5,  // receiver -> sender: a block matched its digest
    resend = 6,    // receiver -> sender: a block did not match; send it again
    done = 7,      // receiver -> sender: the whole-file check passed or failed
    cancel = 8,    // either way, with block -1
};

// The kind of a message, or nothing when its first byte is not one of the eight.
std::optional<Kind> kindOf(ByteView message);

// Number of blocks a file of `size` bytes takes (0 for an empty file).
constexpr std::int64_t blockCountFor(std::int64_t size) { return (size + blockSize - 1) / blockSize; }

// The file offer.
struct Manifest {
    UUID id;
    std::string name;  // already cleaned by safeFileName
    std::int64_t size = 0;
    std::vector<Bytes> blockHashes;  // SHA-256 of each block, in order
    Bytes fileHash;                  // SHA-256 of the whole file

    std::int64_t blockCount() const { return static_cast<std::int64_t>(blockHashes.size()); }
    // Length of block `index` (< blockCount): every block is 4 MiB but the last.
    std::int64_t blockLength(std::int64_t index) const { return std::min(size - index * blockSize, blockSize); }
    // The receiver's rule for an acceptable offer: a size up to maxFileSize (a negative one is not),
    // 32-byte digests, and exactly as many block digests as the size needs.
    bool isValid() const;

    Json::Out toJson() const;
    static Manifest fromJson(const Json::Value& value);
    bool operator==(const Manifest&) const = default;
};

// The JSON bodies of the replies.
struct Accept {
    UUID id;
    std::vector<std::int64_t> have;  // blocks the receiver already holds verified, ascending
    Json::Out toJson() const;
    static Accept fromJson(const Json::Value& value);
    bool operator==(const Accept&) const = default;
};
struct Refuse {
    UUID id;
    std::string reason;
    Json::Out toJson() const;
    static Refuse fromJson(const Json::Value& value);
    bool operator==(const Refuse&) const = default;
};
struct BlockReply {
    UUID id;
    std::int64_t block = 0;  // -1 in a cancel
    Json::Out toJson() const;
    static BlockReply fromJson(const Json::Value& value);
    bool operator==(const BlockReply&) const = default;
};
struct Done {
    UUID id;
    bool ok = false;
    Json::Out toJson() const;
    static Done fromJson(const Json::Value& value);
    bool operator==(const Done&) const = default;
};

enum class TransferErrorKind {
    tooLarge,     // longer than maxFileSize
    unreadable,   // cannot be opened or read
    badManifest,  // declared for completeness; nothing raises it
};

class TransferError : public Error<TransferErrorKind> {
public:
    explicit TransferError(Kind kind);
};

// One JSON message: the kind byte, then the record's JSON (the kind byte alone if encoding fails).
template <Json::Record T>
Bytes encodeMessage(Kind kind, const T& value) {
    Bytes message{static_cast<std::uint8_t>(kind)};
    try {
        append(message, asBytes(Json::encode(value)));
    } catch (const JsonError&) {
    }
    return message;
}

// The record in a JSON message's body (what follows the kind byte); nothing when it does not decode.
template <Json::Record T>
std::optional<T> decodeBody(ByteView message) {
    if (message.empty()) return std::nullopt;
    try {
        return Json::decode<T>(std::string_view(reinterpret_cast<const char*>(message.data()) + 1, message.size() - 1));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// One block chunk as read from a message; `data` views that message.
struct Chunk {
    UUID id;
    std::uint32_t block = 0;
    std::uint32_t offset = 0;  // of the data within the block
    ByteView data;

    // Where the data belongs in the file.
    std::uint64_t fileOffset() const { return static_cast<std::uint64_t>(block) * blockSize + offset; }
};

// The one chunk writer: a kind-4 message with its header written and room for `dataLength` bytes
// (1 ... chunkDataLimit), which the caller fills through chunkData(), so a block can be read from the
// file straight into its messages.
Bytes makeChunkMessage(const UUID& id, std::uint32_t block, std::uint32_t offset, std::size_t dataLength);
std::span<std::uint8_t> chunkData(Bytes& message);
Bytes encodeChunk(const Chunk& chunk);

// The one chunk reader: a kind-4 message with its 24 header bytes and at least one data byte.
std::optional<Chunk> readChunk(ByteView message);

// True when the chunk lies wholly inside one block of the offer, computed without overflow.
bool chunkFits(const Manifest& manifest, const Chunk& chunk);

// The offer for the file at `path`: its size, the digest of every 4 MiB block and of the whole file,
// read in 4 MiB pieces with one block in memory. Reads the whole file, so it never runs on the main
// thread. Throws TransferError: tooLarge beyond maxFileSize, unreadable when it cannot be opened or read,
// or is not a regular file (a FIFO or a device is refused at once, never waited on).
Manifest makeManifest(const std::filesystem::path& path, const UUID& id);
// The same for a file already open (see FileDescriptor::openRegularForReading), offered as `name` (cleaned
// here). When `cancelled` turns true, reading stops at the next block and TransferError (unreadable) is
// thrown, so whoever waits for the work is not held for the rest of a large file. `piecesRead`, when given,
// counts the reads done (a mebibyte at most each), so a watcher on another thread sees whether the reading moves.
Manifest makeManifest(const FileDescriptor& file, std::string_view name, const UUID& id,
                      const std::atomic<bool>* cancelled = nullptr, std::atomic<std::int64_t>* piecesRead = nullptr);

// A name safe to create inside a folder: only the last piece after any "/", "\\" or ":", control
// characters removed, white space trimmed, leading dots dropped, "file" when nothing is left, at most
// 200 characters and at most `maxNameBytes` UTF-8 bytes (a Linux file name holds 255). A longer name
// loses characters from the end of its stem, so its extension stays (a short inner one too, as in
// ".tar.gz"), unless the extension leaves no room for a character before it.
inline constexpr std::size_t maxNameLength = 200;
inline constexpr std::size_t maxNameBytes = 240;
std::string safeFileName(std::string_view name);

// True for the name of a clipboard image sent as a file.
bool isClipboardName(std::string_view name);

// Two lower-case hexadecimal digits per byte: names the resume files of a digest.
std::string hexString(ByteView data);

}  // namespace kelderin::FileTransfer
