#include "Kelderin/protocol/TerminalMessage.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/ByteReader.h"
#include "Kelderin/base/Overloaded.h"

#include <algorithm>

namespace kelderin {
namespace {

// The type bytes; close and exited do not follow the order of the cases.
enum class Type : std::uint8_t { open = 1, data = 2, resize = 3, close = 4, exited = 5 };

void appendType(Bytes& out, Type type) { out.push_back(static_cast<std::uint8_t>(type)); }

constexpr int minWindowSize = 1;
constexpr int maxWindowSize = 1000;

// High byte clamped to 0...255, low byte the value's lowest 8 bits: 0...65535 round-trips.
void appendSize(Bytes& out, int value) {
    out.push_back(static_cast<std::uint8_t>(std::clamp(value >> 8, 0, 255)));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void appendWindow(Bytes& out, Type type, int cols, int rows) {
    appendType(out, type);
    appendSize(out, cols);
    appendSize(out, rows);
}

// Reads cols and rows; nothing when the rest is not exactly four bytes or a size is out of range.
template <typename Case>
std::optional<TerminalMessage> readWindow(ByteReader& reader) {
    if (reader.remaining() != 4) return std::nullopt;
    const int cols = reader.readUInt16();
    const int rows = reader.readUInt16();
    const auto valid = [](int size) { return size >= minWindowSize && size <= maxWindowSize; };
    if (!valid(cols) || !valid(rows)) return std::nullopt;
    return TerminalMessage{Case{cols, rows}};
}

}  // namespace

Bytes TerminalMessage::encode() const {
    Bytes out;
    std::visit(Overloaded{
                   [&](const Open& m) { appendWindow(out, Type::open, m.cols, m.rows); },
                   [&](const Resize& m) { appendWindow(out, Type::resize, m.cols, m.rows); },
                   [&](const Data& m) {
                       const ByteView kept = ByteView(m.bytes).first(std::min(m.bytes.size(), maxData));
                       out.reserve(1 + kept.size());
                       appendType(out, Type::data);
                       append(out, kept);
                   },
                   [&](const Exited& m) {
                       appendType(out, Type::exited);
                       BigEndian::append(out, static_cast<std::uint32_t>(m.code));
                   },
                   [&](const Close&) { appendType(out, Type::close); },
               },
               value);
    return out;
}

std::optional<TerminalMessage> TerminalMessage::decode(ByteView bytes) {
    ByteReader reader(bytes);
    if (reader.atEnd()) return std::nullopt;
    switch (static_cast<Type>(reader.readUInt8())) {
    case Type::open: return readWindow<Open>(reader);
    case Type::resize: return readWindow<Resize>(reader);
    case Type::data:
        if (reader.remaining() > maxData) return std::nullopt;
        return TerminalMessage{Data{reader.readRest()}};
    case Type::close:
        if (!reader.atEnd()) return std::nullopt;
        return TerminalMessage{Close{}};
    case Type::exited:
        if (reader.remaining() != 4) return std::nullopt;
        return TerminalMessage{Exited{static_cast<std::int32_t>(reader.readUInt32())}};
    default: return std::nullopt;
    }
}

void ReplayBuffer::append(ByteView output) {
    if (output.size() >= cap_) {
        storage_.assign(output.end() - static_cast<std::ptrdiff_t>(cap_), output.end());
        start_ = 0;
        return;
    }
    kelderin::append(storage_, output);
    if (storage_.size() - start_ > cap_) start_ = storage_.size() - cap_;
    if (start_ >= cap_) {
        storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

std::vector<Bytes> ReplayBuffer::chunks() const {
    std::vector<Bytes> pieces;
    const ByteView kept = bytes();
    for (std::size_t offset = 0; offset < kept.size(); offset += TerminalMessage::maxData) {
        const ByteView piece = kept.subspan(offset, std::min(TerminalMessage::maxData, kept.size() - offset));
        pieces.emplace_back(piece.begin(), piece.end());
    }
    return pieces;
}

}  // namespace kelderin
