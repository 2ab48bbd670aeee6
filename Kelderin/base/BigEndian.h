#pragma once

#include "Kelderin/base/Bytes.h"

#include <concepts>
#include <cstddef>

namespace kelderin::BigEndian {

// Appends the value most significant byte first.
template <std::unsigned_integral T>
void append(Bytes& out, T value) {
    for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Writes the value at the start of `out`, which the caller has sized.
template <std::unsigned_integral T>
void store(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

// Reads sizeof(T) bytes that the caller has checked are there.
template <std::unsigned_integral T>
T load(const std::uint8_t* in) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
    return value;
}

}  // namespace kelderin::BigEndian
