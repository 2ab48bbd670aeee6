#include "Kelderin/channels/FileTransfer.h"

#include "Kelderin/base/ByteReader.h"
#include "Kelderin/base/Hex.h"

#include <algorithm>

namespace kelderin::FileTransfer {

std::optional<Kind> kindOf(ByteView message) {
    if (message.empty() || message[0] < 1 || message[0] > 8) return std::nullopt;
    return static_cast<Kind>(message[0]);
}

bool Manifest::isValid() const {
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(maxFileSize)) return false;
    if (fileHash.size() != digestSize) return false;
    if (blockCount() != blockCountFor(size)) return false;
    return std::all_of(blockHashes.begin(), blockHashes.end(),
                       [](const Bytes& digest) { return digest.size() == digestSize; });
}

namespace {

const char* transferErrorText(TransferError::Kind kind) {
    switch (kind) {
    case TransferError::Kind::tooLarge: return "the file is too large to send";
    case TransferError::Kind::unreadable: return "the file cannot be read";
    case TransferError::Kind::badManifest: return "the file details are not valid";
    }
    return "file transfer error";
}

}  // namespace

TransferError::TransferError(Kind kind) : std::runtime_error(transferErrorText(kind)), kind_(kind) {}

Bytes makeChunkMessage(const UUID& id, std::uint32_t block, std::uint32_t offset, std::size_t dataLength) {
    if (dataLength == 0 || dataLength > chunkDataLimit) throw std::length_error("a chunk carries 1 to 262,119 bytes");
    Bytes message;
    message.reserve(chunkHeaderSize + dataLength);
    message.push_back(static_cast<std::uint8_t>(Kind::block));
    append(message, id.bytes());
    BigEndian::append(message, block);
    BigEndian::append(message, offset);
    message.resize(chunkHeaderSize + dataLength);
    return message;
}

std::span<std::uint8_t> chunkData(Bytes& message) {
    return std::span<std::uint8_t>(message).subspan(std::min(chunkHeaderSize, message.size()));
}

Bytes encodeChunk(const Chunk& chunk) {
    Bytes message = makeChunkMessage(chunk.id, chunk.block, chunk.offset, chunk.data.size());
    std::copy(chunk.data.begin(), chunk.data.end(), chunkData(message).begin());
    return message;
}

std::optional<Chunk> readChunk(ByteView message) {
    if (message.size() <= chunkHeaderSize) return std::nullopt;
    ByteReader reader(message);
    if (reader.readUInt8() != static_cast<std::uint8_t>(Kind::block)) return std::nullopt;
    Chunk chunk;
    ByteView id = reader.readView(16);
    UUID::Storage storage;
    std::copy(id.begin(), id.end(), storage.begin());
    chunk.id = UUID(storage);
    chunk.block = reader.readUInt32();
    chunk.offset = reader.readUInt32();
    chunk.data = reader.readRestView();
    return chunk;
}

bool chunkFits(const Manifest& manifest, const Chunk& chunk) {
    if (static_cast<std::int64_t>(chunk.block) >= manifest.blockCount()) return false;
    const auto length = static_cast<std::uint64_t>(manifest.blockLength(chunk.block));
    return chunk.offset <= length && chunk.data.size() <= length - chunk.offset;
}

bool isClipboardName(std::string_view name) { return name.starts_with(clipboardPrefix); }

std::string hexString(ByteView data) { return Hex::encode(data); }

}  // namespace kelderin::FileTransfer
