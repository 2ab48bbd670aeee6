#pragma once

#include "Kelderin/protocol/Permissions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace kelderin {

// The side channels of a peer connection; the raw value is the kind byte of the channel's frames
// (0 is a control message and 1 video, which are not channels).
class Channel {
public:
    enum Value : std::uint8_t {
        audio = 2,      // sound frames
        files = 3,      // file transfer messages
        terminal = 4,   // terminal messages
        console = 5,    // nothing here serves it: both ends drop its frames
        viewdrive = 6,  // nothing here serves it: both ends drop its frames
    };

    // The most bytes one channel frame carries after its kind byte.
    static constexpr std::size_t maxPayload = 262'144;

    static constexpr std::array<Channel, 5> allCases() { return {audio, files, terminal, console, viewdrive}; }

    // 2...6 only.
    static constexpr std::optional<Channel> fromRawValue(std::uint8_t raw) {
        if (raw < audio || raw > viewdrive) return std::nullopt;
        return Channel(static_cast<Value>(raw));
    }

    constexpr Channel(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr std::uint8_t rawValue() const { return value_; }

    // The permission a viewer needs to use the channel.
    constexpr Permissions permission() const {
        switch (value_) {
        case audio: return Permissions::sound;
        case files: return Permissions::files;
        case terminal: return Permissions::terminal;
        case console: return Permissions::console;
        case viewdrive: return Permissions::viewdrive;
        }
        return Permissions();
    }

private:
    Value value_;
};

}  // namespace kelderin

template <>
struct std::hash<kelderin::Channel> {
    std::size_t operator()(kelderin::Channel channel) const noexcept { return channel.rawValue(); }
};
