#pragma once

// Files for the transfer tests: content that differs in every block, written and read back whole.
#include "Kelderin/base/Bytes.h"
#include "Kelderin/channels/FileTransfer.h"
#include "Kelderin/security/Crypto.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace transferfiles {

inline kelderin::Bytes content(std::int64_t size, std::uint32_t seed = 1) {
    kelderin::Bytes bytes(static_cast<std::size_t>(size));
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

inline void write(const std::filesystem::path& path, const kelderin::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<kelderin::Bytes> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return kelderin::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The offer of `bytes`, as the sender computes it from a file.
inline kelderin::FileTransfer::Manifest manifestOf(const kelderin::Bytes& bytes, const kelderin::UUID& id,
                                                   std::string name) {
    using namespace kelderin::FileTransfer;
    Manifest manifest{id, std::move(name), static_cast<std::int64_t>(bytes.size()), {}, kelderin::Crypto::sha256(bytes)};
    for (std::size_t offset = 0; offset < bytes.size(); offset += static_cast<std::size_t>(blockSize))
        manifest.blockHashes.push_back(kelderin::Crypto::sha256(
            kelderin::ByteView(bytes).subspan(offset, std::min<std::size_t>(blockSize, bytes.size() - offset))));
    return manifest;
}

// The chunk messages of one block, as a sender puts them on the channel.
inline std::vector<kelderin::Bytes> blockChunks(const kelderin::FileTransfer::Manifest& manifest,
                                                const kelderin::Bytes& bytes, std::int64_t block) {
    using namespace kelderin::FileTransfer;
    std::vector<kelderin::Bytes> chunks;
    const std::int64_t length = manifest.blockLength(block);
    for (std::int64_t offset = 0; offset < length; offset += static_cast<std::int64_t>(chunkDataLimit)) {
        const auto count = std::min<std::int64_t>(length - offset, chunkDataLimit);
        const auto data = kelderin::ByteView(bytes).subspan(static_cast<std::size_t>(block * blockSize + offset),
                                                            static_cast<std::size_t>(count));
        chunks.push_back(encodeChunk({manifest.id, static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(offset), data}));
    }
    return chunks;
}

// The descriptors of this process open on `path`.
inline int descriptorsOn(const std::filesystem::path& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

}  // namespace transferfiles
