#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelderin {

// A 128-bit identifier: version 4 from the system's random source, written in upper case,
// read in either case.
class UUID {
public:
    using Storage = std::array<std::uint8_t, 16>;

    UUID() : bytes_{} {}
    explicit UUID(const Storage& bytes) : bytes_(bytes) {}

    static UUID random();
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", in either case; nothing for any other shape.
    static std::optional<UUID> parse(std::string_view text);

    std::string text() const;
    const Storage& bytes() const { return bytes_; }

    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Storage bytes_;
};

}  // namespace kelderin

template <>
struct std::hash<kelderin::UUID> {
    std::size_t operator()(const kelderin::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes()) h = h * 131 + b;
        return h;
    }
};
