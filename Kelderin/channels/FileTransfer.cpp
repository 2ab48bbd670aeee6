#include "Kelderin/channels/FileTransfer.h"

#include "Kelderin/base/ByteReader.h"
#include "Kelderin/base/Hex.h"
#include "Kelderin/base/JsonFields.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/FileDescriptor.h"
#include "Kelderin/security/Crypto.h"

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace kelderin::FileTransfer {

std::optional<Kind> kindOf(ByteView message) {
    if (message.empty()) return std::nullopt;
    const std::uint8_t kind = ByteReader(message).readUInt8();
    if (kind < 1 || kind > 8) return std::nullopt;
    return static_cast<Kind>(kind);
}

bool Manifest::isValid() const {
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(maxFileSize)) return false;
    if (fileHash.size() != digestSize) return false;
    if (blockCount() != blockCountFor(size)) return false;
    return std::all_of(blockHashes.begin(), blockHashes.end(),
                       [](const Bytes& digest) { return digest.size() == digestSize; });
}

// The keys of each record, spelled once for both directions.
constexpr auto manifestFields = Json::fields(
    Json::field("id", &Manifest::id),
    Json::field("name", &Manifest::name),
    Json::field("size", &Manifest::size),
    Json::field("blockHashes", &Manifest::blockHashes),
    Json::field("fileHash", &Manifest::fileHash));
constexpr auto acceptFields = Json::fields(Json::field("id", &Accept::id), Json::field("have", &Accept::have));
constexpr auto refuseFields = Json::fields(Json::field("id", &Refuse::id), Json::field("reason", &Refuse::reason));
constexpr auto blockReplyFields = Json::fields(
    Json::field("id", &BlockReply::id),
    Json::field("block", &BlockReply::block));
constexpr auto doneFields = Json::fields(Json::field("id", &Done::id), Json::field("ok", &Done::ok));

Json::Out Manifest::toJson() const { return Json::writeFields(*this, manifestFields); }
Manifest Manifest::fromJson(const Json::Value& json) { return Json::readFields<Manifest>(json, manifestFields); }

Json::Out Accept::toJson() const { return Json::writeFields(*this, acceptFields); }
Accept Accept::fromJson(const Json::Value& json) { return Json::readFields<Accept>(json, acceptFields); }

Json::Out Refuse::toJson() const { return Json::writeFields(*this, refuseFields); }
Refuse Refuse::fromJson(const Json::Value& json) { return Json::readFields<Refuse>(json, refuseFields); }

Json::Out BlockReply::toJson() const { return Json::writeFields(*this, blockReplyFields); }
BlockReply BlockReply::fromJson(const Json::Value& json) {
    return Json::readFields<BlockReply>(json, blockReplyFields);
}

Json::Out Done::toJson() const { return Json::writeFields(*this, doneFields); }
Done Done::fromJson(const Json::Value& json) { return Json::readFields<Done>(json, doneFields); }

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

TransferError::TransferError(Kind kind) : Error(kind, transferErrorText(kind)) {}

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
    const ByteView id = reader.readView(16);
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

Manifest makeManifest(const std::filesystem::path& path, const UUID& id) {
    const FileDescriptor file = FileDescriptor::openRegularForReading(path);
    if (!file.isOpen()) throw TransferError(TransferError::Kind::unreadable);
    return makeManifest(file, path.filename().native(), id);
}

namespace {
constexpr std::int64_t readPiece = 1 << 20;
}  // namespace

Manifest makeManifest(const FileDescriptor& file, std::string_view name, const UUID& id,
                      const std::atomic<bool>* cancelled, std::atomic<std::int64_t>* piecesRead) {
    if (!file.isOpen()) throw TransferError(TransferError::Kind::unreadable);
    struct stat attributes {};
    const std::int64_t size = ::fstat(file.get(), &attributes) == 0 ? attributes.st_size : 0;
    if (size > maxFileSize) throw TransferError(TransferError::Kind::tooLarge);

    Manifest manifest{id, safeFileName(name), size, {}, {}};
    manifest.blockHashes.reserve(static_cast<std::size_t>(blockCountFor(size)));
    Crypto::Sha256 whole;
    Bytes piece(static_cast<std::size_t>(blockSize));
    // The digests cover the bytes actually read; a file that changed since its size was taken fails the
    // receiver's checks. Reading stops past the largest size, so a file that keeps growing cannot make
    // the list grow without bound.
    std::uint64_t offset = 0;
    for (;;) {
        if (cancelled && cancelled->load()) throw TransferError(TransferError::Kind::unreadable);
        // A block is read a mebibyte at a time, so a watcher sees a slow disk move.
        std::int64_t got = 0;
        while (got < blockSize) {
            const std::int64_t want = std::min(readPiece, blockSize - got);
            const auto into = std::span(piece).subspan(std::size_t(got), std::size_t(want));
            const std::int64_t read = file.readFully(offset + std::uint64_t(got), into);
            if (read < 0) throw TransferError(TransferError::Kind::unreadable);
            if (piecesRead) ++*piecesRead;
            got += read;
            if (read < want) break;
        }
        if (got == 0) break;
        const ByteView bytes = ByteView(piece).first(static_cast<std::size_t>(got));
        manifest.blockHashes.push_back(Crypto::sha256(bytes));
        whole.update(bytes);
        offset += static_cast<std::uint64_t>(got);
        if (offset > static_cast<std::uint64_t>(maxFileSize)) throw TransferError(TransferError::Kind::tooLarge);
        if (got < blockSize) break;  // the end of the file
    }
    manifest.fileHash = whole.finish();
    return manifest;
}

namespace {

// Where the extension of a name begins: its last dot, or the dot before that when the piece between is
// a short inner extension ("tar" of ".tar.gz"); npos when there is none or it would leave no stem.
std::size_t extensionStart(std::string_view name) {
    const std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string_view::npos;
    const std::size_t inner = name.rfind('.', last - 1);
    if (inner != std::string_view::npos && inner > 0 && last - inner - 1 >= 1 && last - inner - 1 <= 4 &&
        std::all_of(name.begin() + inner + 1, name.begin() + last,
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return inner;
    return last;
}

// The name cut to `limit` by `prefix` (in characters or in bytes), losing the end of its stem rather than
// its extension, which measures `extensionSize` in the same unit; a plain cut when the extension alone
// would leave no room for the stem.
template <typename Prefix>
std::string cutKeepingExtension(std::string_view name, std::size_t dot, std::size_t extensionSize, std::size_t limit,
                                Prefix prefix) {
    if (dot != std::string_view::npos && extensionSize < limit) {
        const std::string_view stem = prefix(name.substr(0, dot), limit - extensionSize);
        if (!stem.empty()) return std::string(stem) + std::string(name.substr(dot));
    }
    return std::string(prefix(name, limit));
}

}  // namespace

std::string safeFileName(std::string_view name) {
    const std::string valid = Unicode::validUTF8(name);
    std::string_view piece = valid;
    // The separators are ASCII, so cutting the UTF-8 bytes at them is safe.
    while (!piece.empty()) {
        const std::size_t last = piece.find_last_of("/\\:");
        if (last == std::string_view::npos) break;
        if (last + 1 < piece.size()) {
            piece = piece.substr(last + 1);
            break;
        }
        piece = piece.substr(0, last);  // an empty piece after a trailing separator is dropped
    }
    const std::string cleaned = Unicode::stripControlCharacters(piece);
    std::string_view trimmed = Unicode::trimWhitespace(cleaned);
    trimmed.remove_prefix(std::min(trimmed.find_first_not_of('.'), trimmed.size()));
    if (trimmed.empty()) return "file";

    // At most 200 characters, then at most maxNameBytes bytes once written as UTF-8; both cuts keep the
    // extension.
    std::string kept(trimmed);
    if (Unicode::characterCount(kept) > maxNameLength) {
        const std::size_t dot = extensionStart(kept);
        const std::size_t characters =
            dot == std::string::npos ? 0 : Unicode::characterCount(std::string_view(kept).substr(dot));
        kept = cutKeepingExtension(kept, dot, characters, maxNameLength, Unicode::prefixCharacters);
    }
    if (kept.size() > maxNameBytes) {
        const std::size_t dot = extensionStart(kept);
        kept = cutKeepingExtension(kept, dot, dot == std::string::npos ? 0 : kept.size() - dot, maxNameBytes,
                                   Unicode::prefixBytes);
    }
    return kept;
}

bool isClipboardName(std::string_view name) { return name.starts_with(clipboardPrefix); }

std::string hexString(ByteView data) { return Hex::encode(data); }

}  // namespace kelderin::FileTransfer
