#pragma once

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/base/Bytes.h"

#include <stdexcept>

namespace kelderin {

// Thrown by ByteReader on any read past the end; parsers turn it into their own error.
class ReadPastEnd : public std::runtime_error {
public:
    ReadPastEnd() : std::runtime_error("read past the end of the input") {}
};

// The one bounded reader of every binary parser: it refuses any read past what it was given.
class ByteReader {
public:
    explicit ByteReader(ByteView input) : input_(input) {}

    std::size_t remaining() const { return input_.size() - offset_; }
    bool atEnd() const { return offset_ == input_.size(); }
    std::size_t offset() const { return offset_; }

    std::uint8_t readUInt8() { return read<std::uint8_t>(); }
    std::uint16_t readUInt16() { return read<std::uint16_t>(); }
    std::uint32_t readUInt32() { return read<std::uint32_t>(); }
    std::uint64_t readUInt64() { return read<std::uint64_t>(); }

    // A view into the input; valid while the input lives.
    ByteView readView(std::size_t count) {
        require(count);
        ByteView view = input_.subspan(offset_, count);
        offset_ += count;
        return view;
    }
    Bytes readBytes(std::size_t count) {
        ByteView view = readView(count);
        return Bytes(view.begin(), view.end());
    }
    ByteView readRestView() { return readView(remaining()); }
    Bytes readRest() { return readBytes(remaining()); }

private:
    template <std::unsigned_integral T>
    T read() {
        require(sizeof(T));
        T value = BigEndian::load<T>(input_.data() + offset_);
        offset_ += sizeof(T);
        return value;
    }
    void require(std::size_t count) const {
        if (count > remaining()) throw ReadPastEnd();
    }

    ByteView input_;
    std::size_t offset_ = 0;
};

}  // namespace kelderin
