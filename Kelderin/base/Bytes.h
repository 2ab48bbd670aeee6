#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QByteArray;

namespace kelderin {

// Owned bytes. Large buffers travel by value and are moved, never copied, on the video and file paths.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string toString(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Conversions at a Qt call only.
QByteArray toQByteArray(ByteView bytes);
Bytes fromQByteArray(const QByteArray& bytes);

inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace kelderin
