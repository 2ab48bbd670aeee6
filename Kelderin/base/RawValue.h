#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace kelderin {

// An enumeration that travels or persists as text declares, beside itself,
//     constexpr auto rawValues(MyEnum*) { return std::array{std::pair{MyEnum::a, std::string_view("a")}, ...}; }
// and then rawValue(e) gives its text and fromRawValue<MyEnum>(text) reads it back.
template <typename E>
concept RawValued = requires(E* tag) { rawValues(tag); };

template <RawValued E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [candidate, text] : rawValues(static_cast<E*>(nullptr)))
        if (candidate == value) return text;
    return {};
}

template <RawValued E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [candidate, candidateText] : rawValues(static_cast<E*>(nullptr)))
        if (candidateText == text) return candidate;
    return std::nullopt;
}

}  // namespace kelderin
